"""The windows with a tray host and a window manager, and the shell's own faults (label: desktop)."""

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_case import DesktopCase, MAIN_TITLE  # noqa: E402
from desktop_harness import wait_for  # noqa: E402


class TrayAndWindowManagerTest(DesktopCase):
    window_manager = True
    tray = True

    def test_tray_click_shows_main_right_click_does_not_quit_item_exits(self):
        viewer, main, remote, _, _ = self.start_and_connect()
        main.invoke("close_window")
        wait_for("the main window to hide", lambda: not self.visible_windows(MAIN_TITLE))

        x, y = self.tray_icon_point()
        self.display.xdotool("mousemove", str(x), str(y), "click", "1")
        wait_for("the main window to come back", lambda: self.visible_windows(MAIN_TITLE))

        main.invoke("close_window")
        wait_for("the main window to hide", lambda: not self.visible_windows(MAIN_TITLE))
        menu = self.open_tray_menu()
        self.assertEqual(self.visible_windows(MAIN_TITLE), [])
        self.click_tray_menu_item(menu)
        self.assert_left_cleanly(viewer)

    def test_window_manager_maximize_minimize_and_move(self):
        viewer = self.start_viewer()
        viewer.wait_ready()
        main = viewer.main_page()
        window = self.shown_windows(MAIN_TITLE)[0]

        main.invoke("toggle_maximize_window")
        wait_for("maximized", lambda: "_NET_WM_STATE_MAXIMIZED_HORZ" in self.display.run(
            ["xprop", "-id", window, "_NET_WM_STATE"]))
        main.invoke("toggle_maximize_window")
        wait_for("restored", lambda: "_NET_WM_STATE_MAXIMIZED_HORZ" not in self.display.run(
            ["xprop", "-id", window, "_NET_WM_STATE"]))

        main.invoke("minimize_window")
        wait_for("minimized", lambda: "_NET_WM_STATE_HIDDEN" in self.display.run(
            ["xprop", "-id", window, "_NET_WM_STATE"]))
        code, _ = viewer.again()
        self.assertEqual(code, 0)
        wait_for("shown again", lambda: "_NET_WM_STATE_HIDDEN" not in self.display.run(
            ["xprop", "-id", window, "_NET_WM_STATE"]))

        # The window manager moves the window from the page's title bar.
        self.drag_title_bar(main, window)


class ShellFaultsTest(DesktopCase):
    """What a person meets in the first minutes, without a host."""
    window_manager = True
    with_demo = False

    def test_paste_reads_the_x_clipboard(self):
        viewer = self.start_viewer()
        viewer.wait_ready()
        main = viewer.main_page()
        code = "OV1.eyJuIjoiZGVtbyIsInIiOltdLCJ0IjoidG9rZW4ifQ"
        self.put_on_clipboard("连接码：" + code + "\n")
        window = self.shown_windows(MAIN_TITLE)[0]

        self.click(main, window, "#paste-btn")
        main.wait_true("document.getElementById('pairing-code').value === %s" % json.dumps(code))
        main.wait_true("Array.from(document.querySelectorAll('#toast-container .toast-info'))"
                       ".some((t) => t.textContent === '已从剪贴板读取连接码，可以开始连接。')")
        self.screenshot_when_painted(main, "main-after-paste")

    def test_a_launch_link_that_fails_shows_the_error_dialog(self):
        # The error arrives before the page listens: sent at start-up (a malformed link) or by the
        # connect task, whichever is first. The page keeps it as its status and shows the dialog.
        cases = [  # name, link
            ("connect-fails", "orvik-viewer://connect?c=OV1.garbage"),
            ("malformed", "orvik-viewer://elsewhere?c=OV1.garbage"),
            ("no-code", "orvik-viewer://connect"),
        ]
        for name, link in cases:
            with self.subTest(link=link):
                viewer = self.start_viewer(link, name=name)
                viewer.wait_ready()
                main = viewer.main_page()
                main.wait_true("!document.getElementById('error-modal').hidden")
                self.assertEqual(main.evaluate("document.getElementById('connect-card').dataset.phase"), "error")
                if name == "connect-fails":
                    self.assertTrue(viewer.wait_log("connect_command_failed "))
                    self.screenshot_when_painted(main, "error-dialog-after-bad-launch-link")
                main.invoke("quit_app")
                self.assertEqual(viewer.wait_exit(), 0)

    def test_the_link_is_not_in_the_process_arguments(self):
        secret = "OV1.not-for-other-users-" + os.urandom(6).hex()
        viewer = self.start_viewer("orvik-viewer://connect?c=" + secret)
        viewer.wait_ready()
        viewer.wait_log("connect_command_failed ")  # the link was handled all the same
        readable = []
        for pid in os.listdir("/proc"):
            if pid.isdigit():
                try:
                    with open("/proc/%s/cmdline" % pid, "rb") as f:
                        readable.append((pid, f.read()))
                except OSError:
                    pass
        self.assertIn(viewer.process.pid, [int(pid) for pid, _ in readable])
        self.assertEqual([pid for pid, args in readable if secret.encode() in args], [])


class NoTrayHostTest(DesktopCase):
    window_manager = True
    with_demo = False

    def test_close_minimizes_while_no_tray_host_and_hides_once_one_is_there(self):
        viewer = self.start_viewer()
        viewer.wait_ready()
        main = viewer.main_page()
        window = self.shown_windows(MAIN_TITLE)[0]

        main.evaluate("document.getElementById('btn-close').click(); 0")
        wait_for("minimized", lambda: "_NET_WM_STATE_HIDDEN" in self.display.window_state(window))
        self.display.screenshot("main-minimized-without-tray-host")
        self.assertEqual(viewer.log_lines().count("main_window_minimized reason=no_tray_host"), 1)
        self.assertIsNone(viewer.process.poll())

        # A tray host comes: closing hides the window again; the tray brings it back.
        self.display.start_tray(self.procs, self.work)
        self.tray_icon_point()
        code, _ = viewer.again()
        self.assertEqual(code, 0)
        wait_for("shown again", lambda: "_NET_WM_STATE_HIDDEN" not in self.display.window_state(window)
                 and self.visible_windows(MAIN_TITLE))
        main.evaluate("document.getElementById('btn-close').click(); 0")
        wait_for("hidden", lambda: not self.visible_windows(MAIN_TITLE))
        self.assertNotIn("_NET_WM_STATE_HIDDEN", self.display.window_state(window))
        self.assertEqual(viewer.log_lines().count("main_window_minimized reason=no_tray_host"), 1)


if __name__ == "__main__":
    unittest.main()
