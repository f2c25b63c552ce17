"""Sessions from the desktop application: connect, close, quit and the first minutes by clicks
(label: desktop)."""

import json
import os
import signal
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_case import DesktopCase, MAIN_TITLE, downloaded_bytes, new_url_query  # noqa: E402
from desktop_harness import wait_for  # noqa: E402


class SessionTest(DesktopCase):
    # The close button hides the main window only where a tray icon can bring it back.
    tray = True

    def test_connect_opens_host_view_isolated_from_the_shell(self):
        viewer, main, remote, target, in_view = self.start_and_connect()
        self.assertEqual(in_view("document.title"), "Demo microscope")
        self.assertIn("hostNodeId=" + self.demo.node_id, remote.evaluate("location.href"))
        self.assertIn("promptRecent=1", remote.evaluate("location.href"))
        sessions = remote.invoke("get_viewer_sessions")
        self.assertEqual([s["phase"] for s in sessions], ["connected"])
        # The host's page is a top-level document of its own, not a frame of ours.
        self.assertTrue(target["url"].startswith(sessions[0]["proxyUrl"]))
        self.assertEqual(new_url_query(target["url"]).count("access=remote"), 1)
        self.assertEqual(remote.frames(), [])
        short = self.demo.node_id[:8] + "..." + self.demo.node_id[-6:]
        remote_windows = wait_for("the remote window", lambda: self.visible_windows("^Orvik Viewer - "))
        self.assertEqual(self.geometry(remote_windows[0])[2:], (1440, 960))
        self.assertIn(short, self.display.xdotool("getwindowname", remote_windows[0]))

        # The host's page sees neither the bridge nor the page scheme, and nothing embeds it.
        probes = {
            "typeof window.orvikShell": "undefined",
            "typeof window.qt": "undefined",
            "typeof window.QWebChannel": "undefined",
            "window.top === window && window.parent === window && window.opener === null": True,
            """new Promise((resolve) => {
                   const x = new XMLHttpRequest();
                   x.open('GET', 'orvik-ui://remote/remote.html');
                   x.onload = () => resolve('loaded ' + x.status);
                   x.onerror = () => resolve('refused');
                   try { x.send(); } catch (e) { resolve('refused'); }
               })""": "refused",
            "fetch('orvik-ui://remote/remote.html').then(() => 'loaded', () => 'refused')": "refused",
            "fetch('orvik-ui://main/index.html').then(() => 'loaded', () => 'refused')": "refused",
        }
        for probe, expected in probes.items():
            with self.subTest(probe=probe):
                self.assertEqual(in_view(probe), expected)

        # The host's page cannot put our page (or anything else) in its place: another address is
        # refused and logged; our scheme is not even handed to its browser profile, which shows its
        # own blocked page instead (the host's page blanked itself, our page is untouched).
        in_view("location.href = 'http://127.0.0.1:9/next'; 0")
        viewer.wait_log("remote_navigation_refused host_node_id=%s to=http://127.0.0.1:9 main_frame=1" % self.demo.node_id)
        self.assertEqual(in_view("location.href"), target["url"])
        in_view("top.location = 'orvik-ui://remote/remote.html?x=1'; 0")
        wait_for("the blocked page", lambda: viewer.host_views("about:blank#blocked"))
        self.assertEqual([t["url"] for t in viewer.targets() if t["url"].startswith("orvik-ui://remote/")],
                         [remote.evaluate("location.href")])
        self.assertEqual(remote.evaluate("typeof window.orvikShell"), "object")

        # Nothing may replace our page in the window's top frame either.
        remote.evaluate("location.href = %s; 0" % json.dumps(sessions[0]["proxyUrl"] + "/"))
        remote.evaluate("new Promise((r) => setTimeout(r, 500))")
        self.assertTrue(remote.evaluate("location.href").startswith("orvik-ui://remote/remote.html"))
        self.assertEqual(remote.evaluate("typeof window.orvikShell"), "object")

    def test_close_main_hides_remote_close_asks_quit_disconnects(self):
        viewer, main, remote, _, _ = self.start_and_connect()

        main.invoke("close_window")
        wait_for("the main window to hide", lambda: not self.visible_windows(MAIN_TITLE))
        self.assertEqual([s["phase"] for s in remote.invoke("get_viewer_sessions")], ["connected"])
        self.assertEqual(self.demo.closed_by_viewer(), [])

        # With a session the remote window asks its page instead of hiding.
        remote.evaluate("window.__closeAsked = 0; window.orvikShell.listen('viewer-remote-close-requested', "
                        "(e) => { window.__closeAsked += 1; window.__closePayload = e.payload; }); 0")
        self.assertIsNone(remote.invoke("close_window"))
        remote.wait_true("window.__closeAsked === 1")
        self.assertIsNone(remote.evaluate("window.__closePayload"))
        self.assertTrue(self.visible_windows("^Orvik Viewer - "))

        self.assertIsNone(main.invoke("quit_app"))
        self.assert_left_cleanly(viewer)

    def test_user_keeps_renames_diagnoses_and_disconnects_by_clicks(self):
        viewer, main, remote, _, _ = self.start_and_connect()
        node = self.demo.node_id

        def recent_names():
            return [r["displayName"] for r in main.invoke("get_viewer_preferences")["recentConnections"]
                    if r["hostNodeId"] == node]

        # After a fresh connection the remote page asks whether to keep the host, with a name.
        remote.wait_true("!document.getElementById('confirm-modal').hidden && "
                         "document.getElementById('confirm-modal-title').textContent === '添加到最近连接？'")
        remote.evaluate("""(() => {
            const input = document.getElementById('confirm-modal-input');
            input.value = '显微镜一号';
            input.dispatchEvent(new Event('input', {bubbles: true}));
            document.getElementById('confirm-modal-confirm').click();
        })()""")
        wait_for("the kept name", lambda: recent_names() == ["显微镜一号"])

        # Rename from the session row's menu in the main window.
        row = "document.querySelector('.session-row[data-host=\"%s\"]')" % node
        main.wait_true(row + " !== null")
        main.evaluate(row + ".querySelector('[data-action=\"menu\"]').click(); 0")
        main.wait_true("!" + row + ".querySelector('.row-menu').hidden")
        main.evaluate(row + ".querySelector('.menu-item[data-action=\"rename\"]').click(); 0")
        main.wait_true("!document.getElementById('rename-modal').hidden")
        main.evaluate("""(() => {
            const input = document.getElementById('rename-input');
            input.value = '  倒置显微镜  ';
            input.dispatchEvent(new Event('input', {bubbles: true}));
            document.getElementById('rename-modal-save').click();
        })()""")
        main.wait_true("document.getElementById('rename-modal').hidden")
        self.assertEqual(recent_names(), ["倒置显微镜"])

        # One-click diagnostics from the same menu: the dialog fills with the checks of a live session.
        main.evaluate(row + ".querySelector('[data-action=\"menu\"]').click(); 0")
        main.wait_true("!" + row + ".querySelector('.row-menu').hidden")
        main.evaluate(row + ".querySelector('.menu-item[data-action=\"diagnose\"]').click(); 0")
        main.wait_true("!document.getElementById('diagnostic-modal').hidden")
        main.wait_true("document.getElementById('diagnostic-modal-result').textContent.startsWith('诊断完成')", 60)
        self.assertEqual(main.evaluate("document.querySelectorAll('#diagnostic-modal-checks .check-row').length"), 5)
        main.evaluate("document.getElementById('diagnostic-modal-close').click(); 0")
        main.wait_true("document.getElementById('diagnostic-modal').hidden")

        # The remote window's close button asks first; minimizing keeps the host connected.
        remote.evaluate("document.getElementById('btn-close').click(); 0")
        remote.wait_true("!document.getElementById('confirm-modal').hidden && "
                         "document.getElementById('confirm-modal-title').textContent === '关闭远程窗口'")
        remote.evaluate("document.getElementById('confirm-modal-cancel').click(); 0")
        remote.wait_true("document.getElementById('confirm-modal').hidden")
        self.assertEqual([s["phase"] for s in main.invoke("get_viewer_sessions")], ["connected"])

        # Disconnect from the row: the host sees the viewer leave and the row goes.
        main.evaluate(row + ".querySelector('[data-action=\"disconnect\"]').click(); 0")
        wait_for("the host to see the viewer disconnect", self.demo.closed_by_viewer)
        main.wait_true(row + " === null")
        self.assertEqual(main.invoke("get_viewer_sessions"), [])
        self.assertEqual(recent_names(), ["倒置显微镜"])

    def test_sigterm_disconnects_and_exits_0(self):
        viewer, *_ = self.start_and_connect()
        viewer.process.send_signal(signal.SIGTERM)
        self.assert_left_cleanly(viewer)

    def test_second_start_hands_over_its_link(self):
        viewer = self.start_viewer()
        viewer.wait_ready()
        main = viewer.main_page()
        main.invoke("close_window")
        wait_for("the main window to hide", lambda: not self.visible_windows(MAIN_TITLE))

        code, _ = viewer.again(self.demo.invite)
        self.assertEqual(code, 0)
        wait_for("the main window to come back", lambda: self.visible_windows(MAIN_TITLE))
        remote = viewer.remote_page()
        self.wait_host_frame(viewer, remote)
        self.assertEqual(viewer.log_lines().count("desktop_ready"), 1)
        self.assertEqual(len([l for l in viewer.log_lines() if l.startswith("viewer_start")]), 1)
        self.assertEqual(len(self.visible_windows(MAIN_TITLE)), 1)

    def test_launch_link_connects(self):
        # The link is handed to the connect task before "desktop_ready" is written; the task logs
        # its own lines from the runtime, so their place around that line is not fixed.
        viewer = self.start_viewer(self.demo.invite)
        viewer.wait_ready()
        viewer.wait_log("connect_start")
        remote = viewer.remote_page()
        self.wait_host_frame(viewer, remote)
        self.assertEqual(viewer.log_lines().count("desktop_ready"), 1)
        self.assertTrue(self.visible_windows(MAIN_TITLE))


class QuitDuringDownloadTest(DesktopCase):
    window_manager = True
    tray = True
    slow_file_mb = 60

    def test_every_way_to_quit_removes_the_partial_file_and_exits_0(self):
        routes = {
            "quit_app": lambda viewer, main: main.evaluate("window.orvikShell.invoke('quit_app'); 0"),
            "SIGTERM": lambda viewer, main: viewer.process.send_signal(signal.SIGTERM),
            "SIGINT": lambda viewer, main: viewer.process.send_signal(signal.SIGINT),
            "tray": lambda viewer, main: self.quit_from_tray(),
        }
        for route, quit in routes.items():
            with self.subTest(route=route):
                viewer, main, remote, _, in_frame = self.start_and_connect(name="viewer-" + route.lower())
                # Through the host's own proxy: the viewer fetches nothing else itself.
                in_frame("""(() => {
                    const a = document.createElement('a');
                    a.href = '/snapshots/big.bin';
                    document.body.appendChild(a);
                    a.click();
                    return 0;
                })()""")
                wait_for("the download to be under way", lambda: downloaded_bytes(viewer) > 1_000_000)
                closes_before = len(self.demo.closed_by_viewer())
                quit(viewer, main)
                self.assertEqual(viewer.wait_exit(), 0)
                self.assertEqual(viewer.downloads(), [])
                # The close went out before the exit: the host hears the viewer leave, not an idle timeout.
                wait_for("the host to see the viewer disconnect",
                         lambda: len(self.demo.closed_by_viewer()) > closes_before)


class FirstMinutesTest(DesktopCase):
    """A person's first minutes, every step a click of the X pointer: the code pasted from the
    clipboard, connect, the host's page on the screen, a download from it, quit from the tray."""
    window_manager = True
    tray = True

    def test_paste_connect_download_and_quit_by_clicks(self):
        viewer = self.start_viewer()
        viewer.wait_ready()
        main = viewer.main_page()
        self.put_on_clipboard(self.demo.pairing_code)
        window = self.shown_windows(MAIN_TITLE)[0]
        self.click(main, window, "#paste-btn")
        main.wait_true("document.getElementById('pairing-code').value === %s" % json.dumps(self.demo.pairing_code))
        self.screenshot_when_painted(main, "first-minutes-1-pasted")
        self.click(main, window, "#connect-btn")

        remote = viewer.remote_page()
        _, view = viewer.host_view()
        remote_window = self.shown_windows("^Orvik Viewer - ")[0]
        remote.wait_true("!document.getElementById('confirm-modal').hidden")
        self.click(remote, remote_window, "#confirm-modal-confirm")
        remote.wait_true("document.getElementById('confirm-modal').hidden")
        self.wait_host_page_on_screen(remote_window, "after connecting")
        self.screenshot_when_painted(remote, "first-minutes-2-host-page")

        # The host's view sits under the title bar: its page's point plus the bar's height.
        x, y = view.evaluate("""(() => {
            const r = document.querySelector('a[download]').getBoundingClientRect();
            return [Math.round(r.left + 8), Math.round(r.top + r.height / 2)];
        })()""")
        wx, wy, _, wh = self.geometry(remote_window)
        bar = wh - view.evaluate("innerHeight")
        self.display.xdotool("mousemove", str(wx + x), str(wy + bar + y), "click", "1")
        items = "[...document.querySelectorAll('#download-list .download-item')].map((r) => " \
                "r.querySelector('.download-status').textContent)"
        remote.wait_true("(%s).includes('已完成')" % items, 90)
        remote.wait_true("!document.getElementById('download-panel').hidden")  # the panel opens by itself
        self.screenshot_when_painted(remote, "first-minutes-3-downloaded")
        self.assertEqual(viewer.downloads(), ["sample.bin"])
        self.assertGreater(os.path.getsize(os.path.join(viewer.home, "Downloads", "sample.bin")), 0)

        self.quit_from_tray()
        self.assert_left_cleanly(viewer)


if __name__ == "__main__":
    unittest.main()
