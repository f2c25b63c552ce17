"""The base of the desktop cases: a display, the demo host, the viewer, and the steps they share."""

import json
import os
import re
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_harness import Demo, Display, Processes, SHOT_DIR, Viewer, new_workdir, wait_for  # noqa: E402

MAIN_TITLE = "^Orvik Viewer$"


# Locations the host-page tests add to the demo gateway: a login that sets a session cookie, a probe
# whose access line shows the cookies that came back, an upload and an intercepted download path.
PROBE_LOCATIONS = """
        location = /login { add_header Set-Cookie "sess=$arg_v; Path=/; HttpOnly" always; return 200 "ok\\n"; }
        location = /probe { return 200 "probe\\n"; }
        location = /upload { client_max_body_size 20m; return 200 "got\\n"; }
        location /videos/ { alias @ROOT@/; }
"""


class DesktopCase(unittest.TestCase):
    window_manager = False
    tray = False
    with_demo = True
    demo_locations = ""
    slow_file_mb = 0

    def setUp(self):
        self.work = new_workdir(self.id().split(".")[-1])
        self.procs = Processes()
        self.addCleanup(self.cleanup)
        self.display = Display(self.procs, self.work, window_manager=self.window_manager, tray=self.tray)
        self.demo = (Demo(self.procs, os.path.join(self.work, "demo"), self.slow_file_mb, self.demo_locations)
                     if self.with_demo else None)

    def cleanup(self):
        self.procs.stop_all()
        if os.environ.get("ORVIK_KEEP_WORK") is None:
            shutil.rmtree(self.work, ignore_errors=True)

    def start_viewer(self, *args, name="viewer", **kwargs):
        viewer = Viewer(self.procs, os.path.join(self.work, name), self.display.env, self.demo, args, **kwargs)
        self.addCleanup(lambda: self.dump_on_failure(viewer))
        return viewer

    def dump_on_failure(self, viewer):
        # Cleanups run after the test method has returned: its outcome, not sys.exc_info(), says whether it failed.
        result = getattr(getattr(self, "_outcome", None), "result", None)
        failed = result is not None and any(test is self for test, _ in result.failures + result.errors)
        if failed or os.environ.get("ORVIK_VERBOSE"):
            print("--- viewer stderr\n" + viewer.stderr_text()[-4000:], file=sys.stderr)
            print("--- viewer log\n" + "\n".join(viewer.log_lines()[-40:]), file=sys.stderr)

    def visible_windows(self, title_regex):
        return self.display.xdotool("search", "--onlyvisible", "--name", title_regex).split()

    def shown_windows(self, title_regex):
        """The windows once the display maps them: a page can load before its window is shown."""
        return wait_for("a window titled " + title_regex, lambda: self.visible_windows(title_regex))

    def geometry(self, window_id):
        text = self.display.xdotool("getwindowgeometry", window_id)
        position = re.search(r"Position: (-?\d+),(-?\d+)", text)
        size = re.search(r"Geometry: (\d+)x(\d+)", text)
        return (int(position.group(1)), int(position.group(2)), int(size.group(1)), int(size.group(2)))

    def drag_title_bar(self, page, window):
        """Presses on an empty spot of the page's drag region, moves the pointer until the window
        follows, then checks that a further move of the pointer moves the window as far."""
        spot = page.evaluate("""(() => {
            const bar = document.querySelector('[data-drag-region]');
            const r = bar.getBoundingClientRect();
            for (let x = r.right - 20; x > r.left; x -= 10) {
                const el = document.elementFromPoint(x, r.top + r.height / 2);
                if (el && el.closest('[data-drag-region]') && !el.closest('button, [tabindex], a')) return [x, r.top + r.height / 2];
            }
            return null;
        })()""")
        self.assertIsNotNone(spot, "no free spot in the drag region")
        x, y, _, _ = self.geometry(window)
        self.display.xdotool("mousemove", str(x + int(spot[0])), str(y + int(spot[1])), "mousedown", "1")
        try:
            wait_for("the window to start moving", lambda: (
                self.display.xdotool("mousemove_relative", "--", "3", "2"), self.geometry(window)[:2] != (x, y))[1], 20)
            wx, wy, _, _ = self.geometry(window)
            self.display.xdotool("mousemove_relative", "--", "100", "60")
            # Small moves sent while waiting for the start may still be on their way: at least as far.
            wait_for("the window to follow the pointer", lambda: (
                lambda gx, gy: gx >= wx + 100 and gy >= wy + 60)(*self.geometry(window)[:2]), 10)
        finally:
            self.display.xdotool("mouseup", "1")

    def paste_and_connect(self, main, code):
        """Like a user: the code goes into the text area and the connect button is clicked. Pages
        without that markup get the command the button sends."""
        has_form = main.evaluate("!!(document.getElementById('pairing-code') && document.getElementById('connect-btn'))")
        if has_form:
            main.evaluate("""(() => {
                const area = document.getElementById('pairing-code');
                area.value = %s;
                area.dispatchEvent(new Event('input', {bubbles: true}));
                document.getElementById('connect-btn').click();
            })()""" % json.dumps(code))
        else:
            main.evaluate("window.orvikShell.invoke('connect_viewer', {pairingCode: %s, autoOpenRemote: true}); 0"
                          % json.dumps(code))

    def tray_icon_point(self):
        """The middle of our icon, once the tray has docked it."""
        def docked():
            for window in self.display.xdotool("search", "--classname", "orvik-viewer").split():
                x, y, w, h = self.geometry(window)
                if w <= 64 and h <= 64 and "Orvik Viewer" in self.display.xdotool("getwindowname", window):
                    return x + w // 2, y + h // 2
            return None
        return wait_for("the tray icon", docked)

    def assert_left_cleanly(self, viewer):
        """The viewer exits 0 and the host logs its close: it left the host as a user expects."""
        self.assertEqual(viewer.wait_exit(), 0)
        wait_for("the host to see the viewer disconnect", self.demo.closed_by_viewer)

    def open_tray_menu(self):
        """A right click on the tray icon; the geometry of the menu it opens."""
        x, y = self.tray_icon_point()
        self.display.xdotool("mousemove", str(x), str(y), "click", "3")

        def menu_window():
            for w in self.display.xdotool("search", "--onlyvisible", "--classname", "orvik-viewer").split():
                wx, wy, ww, wh = self.geometry(w)
                on_icon = wx <= x < wx + ww and wy <= y < wy + wh
                if wh < 100 and not on_icon:
                    return [w]
            return None
        return self.geometry(wait_for("the tray menu", menu_window)[0])

    def click_tray_menu_item(self, menu):
        """A click on the menu's one item, 退出."""
        mx, my, mw, mh = menu
        self.display.xdotool("mousemove", str(mx + mw // 2), str(my + mh // 2), "click", "1")

    def quit_from_tray(self):
        self.click_tray_menu_item(self.open_tray_menu())

    def put_on_clipboard(self, text):
        """The X clipboard holds text, served by xclip as another program would."""
        clipboard = self.procs.start(["xclip", "-quiet", "-selection", "clipboard", "-i"], env=self.display.child_env(
            self.work), stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        clipboard.stdin.write(text.encode())
        clipboard.stdin.close()
        wait_for("the text on the clipboard",
                 lambda: text.strip() in self.display.run(["xclip", "-o", "-selection", "clipboard"]))

    def click(self, page, window, selector):
        """A click of the X pointer in the middle of the element, as a person makes it."""
        x, y = page.evaluate("""(() => {
            const r = document.querySelector(%s).getBoundingClientRect();
            return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];
        })()""" % json.dumps(selector))
        wx, wy, _, _ = self.geometry(window)
        self.display.xdotool("mousemove", str(wx + x), str(wy + y), "click", "1")

    def screenshot_when_painted(self, page, name):
        """The screen once the page's transitions have ended and two more frames were drawn."""
        page.wait_true("document.getAnimations().every((a) => a.playState !== 'running')")
        page.evaluate("new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(0))))")
        self.display.screenshot(name)

    def host_page_drawn(self, path, window=None):
        """Whether a screenshot of the display, saved at path, shows the host page's heading (top
        left, under the title bar of the window, or of the screen)."""
        x, y = self.geometry(window)[:2] if window else (0, 0)
        self.display.run(["import", "-window", "root", path])
        spread = self.display.run(["convert", path, "-crop", "300x40+%d+%d" % (x + 30, y + 70), "-format",
                                   "%[fx:standard_deviation]", "info:"])
        return float(spread or 0) > 0.02

    def wait_host_page_on_screen(self, window, when):
        """The window's frames reach the screen: what the views drew is what the user sees."""
        path = os.path.join(SHOT_DIR or self.work, "not-drawn-%s.png" % when.replace(" ", "-"))
        wait_for("the host page on the screen " + when, lambda: self.host_page_drawn(path, window), 30)
        if SHOT_DIR:
            os.remove(path)

    def light_element_drawn(self, path, window, page, selector):
        """Whether a screenshot of the display, saved at path, shows the page's light element (a
        panel, a dialog card) where the page lays it out, rather than the dark page under it."""
        x, y = self.geometry(window)[:2]
        left, top, width, height = page.evaluate(
            "(() => { const r = document.querySelector(%s).getBoundingClientRect(); "
            "return [r.left, r.top, r.width, r.height].map(Math.round); })()" % json.dumps(selector))
        self.display.run(["import", "-window", "root", path])
        mean = self.display.run(["convert", path, "-crop", "%dx%d+%d+%d" % (width - 24, height - 24, x + left + 12,
                                                                            y + top + 12),
                                 "-format", "%[fx:mean]", "info:"])
        return float(mean or 0) > 0.7

    def wait_element_on_screen(self, window, page, selector, when):
        """The chrome's frame with the element reaches the screen, over the host's view."""
        path = os.path.join(SHOT_DIR or self.work, "not-drawn-%s.png" % when.replace(" ", "-"))
        wait_for("%s on the screen %s" % (selector, when),
                 lambda: self.light_element_drawn(path, window, page, selector), 30)
        if SHOT_DIR:
            os.remove(path)

    def wait_host_frame(self, viewer, remote, timeout=60):
        """The host's view once its page has loaded: (target, evaluate)."""
        target, page = viewer.host_view(timeout=timeout)
        return target, page.evaluate

    def connect_demo(self, viewer):
        main = viewer.main_page()
        self.paste_and_connect(main, self.demo.pairing_code)
        remote = viewer.remote_page()
        frame, evaluate = self.wait_host_frame(viewer, remote)
        return main, remote, frame, evaluate

    def start_and_connect(self, name="viewer"):
        """A viewer started and ready, connected to the demo host with its page loaded:
        (viewer, main, remote, host frame, evaluate in the host's page)."""
        viewer = self.start_viewer(name=name)
        viewer.wait_ready()
        return (viewer,) + self.connect_demo(viewer)


def new_url_query(url):
    return url.split("?", 1)[1] if "?" in url else ""


def downloaded_bytes(viewer):
    total = 0
    for name in viewer.downloads():
        try:
            total += os.path.getsize(os.path.join(viewer.home, "Downloads", name))
        except OSError:
            pass
    return total
