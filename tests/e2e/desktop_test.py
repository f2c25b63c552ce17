"""The desktop application with real windows, pages, host, relay and gateway (label: desktop)."""

import json
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_harness import (Demo, Display, PageError, Processes, Viewer, instance_key,  # noqa: E402
                             new_workdir, read_text, wait_for)

MAIN_TITLE = "^Orvik Viewer$"


# Locations the host-page tests add to the demo gateway: a login that sets a session cookie, a probe
# whose access line shows the cookies that came back, an upload and an intercepted download path.
PROBE_LOCATIONS = """
        location = /login { add_header Set-Cookie "sess=$arg_v; Path=/; HttpOnly" always; return 200 "ok\\n"; }
        location = /probe { return 200 "probe\\n"; }
        location = /upload { client_max_body_size 20m; return 200 "got\\n"; }
        location /videos/ { alias @ROOT@/; }
"""
SHOTS = os.environ.get("ORVIK_SHOTS")  # a folder: the host-page tests save screenshots there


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

    def quit_from_tray(self):
        """A right click on the tray icon, then its one item, 退出."""
        x, y = self.tray_icon_point()
        self.display.xdotool("mousemove", str(x), str(y), "click", "3")

        def menu_window():
            for w in self.display.xdotool("search", "--onlyvisible", "--classname", "orvik-viewer").split():
                wx, wy, ww, wh = self.geometry(w)
                on_icon = wx <= x < wx + ww and wy <= y < wy + wh
                if wh < 100 and not on_icon:
                    return [w]
            return None
        menu = wait_for("the tray menu", menu_window)
        mx, my, mw, mh = self.geometry(menu[0])
        self.display.xdotool("mousemove", str(mx + mw // 2), str(my + mh // 2), "click", "1")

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
        path = os.path.join(SHOTS or self.work, "not-drawn-%s.png" % when.replace(" ", "-"))
        wait_for("the host page on the screen " + when, lambda: self.host_page_drawn(path, window), 30)
        if SHOTS:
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


class StartupTest(DesktopCase):
    with_demo = False

    def test_start_lines_bridge_and_link_registration(self):
        viewer = self.start_viewer()
        viewer.wait_ready()
        lines = viewer.log_lines()
        self.assertTrue(lines[0].startswith("viewer_start version=0.1.8 quic_stream_recv=262144 "
                                            "quic_connection_recv=2097152 browser_tcp_send=65536"), lines)
        self.assertEqual(lines[1], "desktop_ready")

        main = viewer.main_page()
        self.assertEqual(main.invoke("get_viewer_app_info"), {"name": "Orvik Viewer", "version": "0.1.8"})
        cases = [  # command, args, rejection text
            ("no_such_command", {}, "unknown command `no_such_command`"),
            ("disconnect_all_viewer_hosts", {}, "只能从远程窗口断开全部连接"),
            ("open_remote_window_for_host", {"hostNodeId": "ab" * 32}, "该主机当前没有活动连接"),
            ("rename_recent_connection", {"hostNodeId": 5}, "invalid args `hostNodeId` for command "
                                                           "`rename_recent_connection`: expected a string, got 5"),
        ]
        for command, args, text in cases:
            with self.subTest(command=command):
                with self.assertRaises(PageError) as caught:
                    main.invoke(command, args)
                self.assertEqual(caught.exception.args[0], text)
        self.assertEqual(main.evaluate("typeof QWebChannel"), "undefined")

        # One frameless window, titled and sized as the product's main window.
        windows = self.shown_windows(MAIN_TITLE)
        self.assertEqual(len(windows), 1)
        self.assertEqual(self.geometry(windows[0])[2:], (1120, 740))

        entry = read_text(os.path.join(viewer.data, "applications", "orvik-viewer.desktop"))
        self.assertIn("MimeType=x-scheme-handler/orvik-viewer;\n", entry)
        self.assertRegex(entry, r'\nExec="[^"]*orvik-viewer" %u\n')
        mimeapps = read_text(os.path.join(viewer.config, "mimeapps.list"))
        self.assertIn("[Default Applications]\nx-scheme-handler/orvik-viewer=orvik-viewer.desktop\n", mimeapps)

        # Without a window manager the title bar moves the window by itself.
        self.drag_title_bar(main, windows[0])

    def test_startup_failures(self):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
        env.update({"HOME": self.work, "XDG_DATA_HOME": os.path.join(self.work, "data"),
                    "XDG_CONFIG_HOME": os.path.join(self.work, "config")})
        cases = [  # extra environment, words in the reason
            ({}, "no graphical display"),
            ({"DISPLAY": ":999"}, "cannot connect to the X display :999"),
            ({"DISPLAY": self.display.name, "QT_QPA_PLATFORM": "no-such-platform"}, "platform plugin"),
        ]
        for extra, reason in cases:
            with self.subTest(env=extra):
                done = subprocess.run([Viewer_path()], env={**env, **extra}, capture_output=True, timeout=60)
                stderr = done.stderr.decode("utf-8", "replace")
                self.assertEqual(done.returncode, 1, stderr)
                self.assertTrue(stderr.startswith("Orvik Viewer 启动失败: "), stderr)
                self.assertIn(reason, stderr)


def new_url_query(url):
    return url.split("?", 1)[1] if "?" in url else ""


def Viewer_path():
    from desktop_harness import VIEWER
    return VIEWER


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
        self.assertEqual(viewer.wait_exit(), 0)
        wait_for("the host to see the viewer disconnect", self.demo.closed_by_viewer)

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
        self.assertEqual(viewer.wait_exit(), 0)
        wait_for("the host to see the viewer disconnect", self.demo.closed_by_viewer)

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


class HostPageTest(DesktopCase):
    """The host's page in a view of its own, on a browser profile of its host's own."""
    demo_locations = PROBE_LOCATIONS

    def shot(self, name):
        """A screenshot of the display once the host page's heading shows on it: a resized view can
        take a moment to show its next frame on a loaded machine."""
        if not SHOTS:
            return
        os.makedirs(SHOTS, exist_ok=True)
        path = os.path.join(SHOTS, name + ".png")
        try:
            wait_for("the screen drawn", lambda: self.host_page_drawn(path), 15)
        except AssertionError:
            pass  # kept as it is: the picture shows what was there

    def proxy_url(self, page, node):
        return next(s["proxyUrl"] for s in page.invoke("get_viewer_sessions") if s["hostNodeId"] == node)

    def connect(self, main, demo, port=None):
        args = {"pairingCode": demo.pairing_code, "autoOpenRemote": True}
        if port is not None:
            args["preferredPort"] = port
        main.invoke("connect_viewer", args, timeout=120)
        return self.proxy_url(main, demo.node_id)

    def access(self, demo, uri):
        return [l for l in demo.access_lines() if (" " + uri + " ") in l]

    def dismiss_question(self, remote):
        remote.wait_true("!document.getElementById('confirm-modal').hidden")
        remote.evaluate("document.getElementById('confirm-modal-confirm').click(); 0")
        remote.wait_true("document.getElementById('confirm-modal').hidden")

    def test_each_host_keeps_its_login_and_nothing_crosses(self):
        viewer = self.start_viewer()
        viewer.wait_ready()
        main = viewer.main_page()
        a, node_a = self.demo, self.demo.node_id
        url_a = self.connect(main, a)
        port_a = int(url_a.rsplit(":", 1)[1].strip("/"))
        remote = viewer.remote_page()
        _, view_a = viewer.host_view(url_a + "/")

        # A login: the server's HttpOnly cookie and the page's own both come back on the next request.
        self.assertEqual(view_a.evaluate("fetch('/login?v=alpha').then((r) => r.status)"), 200)
        view_a.evaluate("document.cookie = 'js=alpha; path=/'; localStorage.setItem('who', 'alpha'); 0")
        self.assertEqual(view_a.evaluate("fetch('/probe').then((r) => r.status)"), 200)
        probe = wait_for("A's probe", lambda: self.access(a, "/probe"))[-1]
        self.assertIn("sess=alpha", probe)
        self.assertIn("js=alpha", probe)
        self.assertEqual(view_a.evaluate("document.cookie"), "js=alpha")  # the session cookie stays HttpOnly

        # A second host: none of A's cookies or storage, and A's tunnel is not B's to read.
        b = Demo(self.procs, os.path.join(self.work, "demo-b"), extra_locations=PROBE_LOCATIONS)
        url_b = self.connect(main, b)
        _, view_b = viewer.host_view(url_b + "/")
        self.assertEqual(view_b.evaluate("document.cookie"), "")
        self.assertIsNone(view_b.evaluate("localStorage.getItem('who')"))
        self.assertEqual(view_b.evaluate(
            "fetch(%s, {credentials: 'include'}).then(() => 'read', () => 'refused')" % json.dumps(url_a + "/probe?from=b")),
            "refused")
        self.assertEqual(view_b.evaluate("fetch('/probe').then((r) => r.status)"), 200)
        wait_for("B's probe", lambda: self.access(b, "/probe"))
        self.assertEqual([l for l in b.access_lines() if "alpha" in l], [])
        # A's proxy refuses the request itself: another origin's page never reaches A's gateway.
        viewer.wait_log("proxy_request_refused host_node_id=%s reason=fetch_site" % node_a)
        self.assertEqual([l for l in a.access_lines() if "from=b" in l], [])

        # Two tabs, each host's page in its own view; selecting a tab shows that host's page again.
        remote = viewer.remote_page()
        remote.wait_true("document.querySelectorAll('.remote-tab').length === 2")
        self.dismiss_question(remote)
        self.shot("two-hosts-in-tabs")
        remote.evaluate("document.querySelector('.remote-tab[data-host=\"%s\"] .tab-name').click(); 0" % node_a)
        remote.wait_true("document.title.startsWith('Orvik Viewer - ') && document.querySelector('.remote-tab.selected').dataset.host === %s"
                         % json.dumps(node_a))
        self.assertEqual(len(viewer.host_views()), 2)
        self.assertEqual(view_a.evaluate("localStorage.getItem('who')"), "alpha", "A's page was not reloaded")

        # B on the port A had: none of A's storage or cookies. Views still on their way out are marked.
        view_a.evaluate("window.__old = 1")
        main.invoke("disconnect_viewer_host", {"hostNodeId": node_a})
        main.invoke("disconnect_viewer_host", {"hostNodeId": b.node_id})
        first = len(self.access(b, "/index.html"))
        url_b2 = self.connect(main, b, port_a)
        self.assertEqual(url_b2, url_a)
        _, view_b2 = viewer.host_view(url_b2 + "/", condition="window.__old === undefined")
        self.assertIsNone(view_b2.evaluate("localStorage.getItem('who')"))
        self.assertEqual(view_b2.evaluate("document.cookie"), "")
        self.assertEqual([l for l in b.access_lines() if "alpha" in l], [])
        self.assertGreater(len(self.access(b, "/index.html")), first)

        # A again, after a disconnect: its login and storage are still there.
        view_b2.evaluate("window.__old = 1")
        main.invoke("disconnect_viewer_host", {"hostNodeId": b.node_id})
        before = len(a.access_lines())
        self.assertEqual(self.connect(main, a, port_a), url_a)
        _, view_a2 = viewer.host_view(url_a + "/", condition="window.__old === undefined")
        self.assertEqual(view_a2.evaluate("localStorage.getItem('who')"), "alpha")
        page_load = wait_for("A's page load", lambda: [l for l in a.access_lines()[before:] if l.startswith("GET /index.html ")])
        self.assertIn("sess=alpha", page_load[0])

    def test_full_screen_windows_and_navigation_from_the_host_page(self):
        viewer, main, remote, target, in_view = self.start_and_connect()
        node = self.demo.node_id
        window = self.shown_windows("^Orvik Viewer - ")[0]
        self.dismiss_question(remote)
        # Once the question is gone the host's page is on the screen, not a picture of the question.
        self.wait_host_page_on_screen(window, "after the question")

        # window.open makes no window; links and scripts elsewhere leave the page where it is.
        pages = len(viewer.targets())
        _, view = viewer.host_view()
        self.assertEqual(view.evaluate("window.open('http://127.0.0.1:9/') === null"), True)
        # after a click the browser asks us for the window, gets none, and the opener's handle is closed
        view.evaluate("window.__w = window.open('/', '_blank'); 0", user_gesture=True)
        viewer.wait_log("remote_window_open_refused host_node_id=" + node)
        view.wait_true("window.__w === null || window.__w.closed")
        in_view("location.href = 'http://127.0.0.1:9/elsewhere'; 0")
        viewer.wait_log("remote_navigation_refused host_node_id=%s to=http://127.0.0.1:9 main_frame=1" % node)
        in_view("(() => { const a = document.createElement('a'); a.href = 'https://example.invalid/'; "
                "document.body.append(a); a.click(); })(); 0")
        viewer.wait_log("remote_navigation_refused host_node_id=%s to=https://example.invalid main_frame=1" % node)
        self.assertEqual(in_view("location.href"), target["url"])
        self.assertEqual(len(viewer.targets()), pages)
        self.assertEqual(self.geometry(window)[2:], (1440, 960))

        # Permissions other than full screen are refused.
        self.assertEqual(in_view("Notification.requestPermission()"), "denied")
        viewer.wait_log("remote_permission_refused host_node_id=%s feature=notifications" % node)
        self.assertEqual(in_view("new Promise((r) => navigator.geolocation.getCurrentPosition(() => r('granted'), "
                                 "(e) => r('refused')))"), "refused")
        viewer.wait_log("remote_permission_refused host_node_id=%s feature=geolocation" % node)

        # A click under the title bar is the host page's; one on the title bar is ours.
        view.evaluate("window.__clicks = 0; addEventListener('mousedown', () => { window.__clicks += 1; }); 0")
        remote.evaluate("window.__clicks = 0; addEventListener('mousedown', () => { window.__clicks += 1; }); 0")
        wx, wy, _, _ = self.geometry(window)
        self.display.xdotool("mousemove", str(wx + 700), str(wy + 500), "click", "1")
        view.wait_true("window.__clicks === 1")
        self.display.xdotool("mousemove", str(wx + 700), str(wy + 20), "click", "1")
        remote.wait_true("window.__clicks === 1")
        self.assertEqual(view.evaluate("window.__clicks"), 1)

        # The downloads panel and a question sit over the host's page.
        remote.evaluate("document.getElementById('btn-downloads').click(); 0")
        remote.wait_true("!document.getElementById('remote-backdrop').hidden")
        self.shot("downloads-panel-over-host")
        remote.evaluate("document.getElementById('download-panel-close').click(); 0")
        remote.evaluate("document.getElementById('btn-close').click(); 0")
        remote.wait_true("document.getElementById('confirm-modal-title').textContent === '关闭远程窗口'")
        self.shot("dialog-over-host")
        # Its other answer is 最小化窗口; 打开远程页 in the main window brings the window back.
        remote.evaluate("document.getElementById('confirm-modal-cancel').click(); 0")
        remote.wait_true("document.getElementById('confirm-modal').hidden")
        main.invoke("open_remote_window_for_host", {"hostNodeId": node})
        self.wait_host_page_on_screen(window, "after the window is restored")
        self.display.xdotool("windowsize", window, "1024", "720")
        wait_for("the minimum size", lambda: self.geometry(window)[2:] == (1024, 720))
        wait_for("the host page at the window's width", lambda: in_view("innerWidth") == 1024)
        self.wait_host_page_on_screen(window, "at the minimum size")
        self.shot("minimum-window-size")
        self.display.xdotool("windowsize", window, "1440", "960")
        wait_for("the first size", lambda: in_view("innerWidth") == 1440)
        self.wait_host_page_on_screen(window, "at the first size again")

        # Full screen from the host's page fills the screen; Escape leaves it.
        self.assertEqual(view.evaluate("document.documentElement.requestFullscreen().then(() => 'full')",
                                       user_gesture=True), "full")
        wait_for("the full screen window", lambda: self.geometry(window)[2:] == (1600, 1000))
        wait_for("the host page filling it", lambda: view.evaluate("[innerWidth, innerHeight]") == [1600, 1000])
        self.shot("host-full-screen")
        self.display.xdotool("mousemove", "800", "500", "click", "1")
        self.display.xdotool("key", "Escape")
        wait_for("full screen left", lambda: view.evaluate("document.fullscreenElement === null"))
        try:
            wait_for("the window as before", lambda: self.geometry(window)[2:] == (1440, 960))
        except AssertionError:
            raise AssertionError("window at %s, page %s" % (self.geometry(window), view.evaluate("[innerWidth, innerHeight, document.fullscreenElement === null]")))
        self.assertEqual(view.evaluate("[innerWidth, innerHeight]"), [1440, 920])
        self.assertEqual(remote.evaluate("typeof window.orvikShell"), "object")

    def test_upload_and_downloads_survive_a_reload_of_the_remote_page(self):
        viewer, main, remote, target, _ = self.start_and_connect()
        self.dismiss_question(remote)
        _, view = viewer.host_view()

        # A file chosen in the page's <input type=file> goes up through the tunnel.
        upload = os.path.join(self.work, "upload.bin")
        with open(upload, "wb") as f:
            f.write(os.urandom(300_000))
        view.evaluate("(() => { const i = document.createElement('input'); i.type = 'file'; i.id = 'pick'; "
                      "document.body.append(i); })(); 0")
        view.call("DOM.enable")
        root = view.call("DOM.getDocument")["root"]["nodeId"]
        node = view.call("DOM.querySelector", {"nodeId": root, "selector": "#pick"})["nodeId"]
        view.call("DOM.setFileInputFiles", {"nodeId": node, "files": [upload]})
        self.assertEqual(view.evaluate("""(() => {
            const body = new FormData();
            body.append('file', document.getElementById('pick').files[0]);
            return fetch('/upload', {method: 'POST', body}).then((r) => r.status);
        })()"""), 200)
        line = wait_for("the upload", lambda: self.access(self.demo, "/upload"))[-1]
        self.assertTrue(line.startswith("POST /upload "), line)
        self.assertGreater(int(line.split()[-2]), 300_000)

        # Downloads from the host's page: one the page's browser saves, one the application fetches.
        for href in ("/sample.bin", "/videos/sample.bin"):
            view.evaluate("(() => { const a = document.createElement('a'); a.href = %s; a.download = ''; "
                          "document.body.append(a); a.click(); })(); 0" % json.dumps(href), user_gesture=True)
        items = "[...document.querySelectorAll('#download-list .download-item')].map((r) => " \
                "[r.querySelector('.download-name').textContent, r.querySelector('.download-status').textContent])"
        remote.wait_true("(%s).filter((i) => i[1] === '已完成').length === 2" % items, 60)
        done = remote.evaluate(items)

        # The remote page starts again: the panel still lists them.
        view.evaluate("window.__kept = 1")
        remote.evaluate("location.reload(); 0")
        remote = viewer.remote_page()
        remote.wait_true("document.querySelectorAll('#download-list .download-item').length === 2")
        self.assertEqual(remote.evaluate(items), done)
        self.assertEqual(remote.evaluate("document.getElementById('download-badge').hidden"), True)
        self.assertEqual(view.evaluate("window.__kept"), 1, "the host's page was not reloaded")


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
        self.display.xdotool("mousemove", str(x), str(y), "click", "3")
        def menu_window():
            for w in self.display.xdotool("search", "--onlyvisible", "--classname", "orvik-viewer").split():
                wx, wy, ww, wh = self.geometry(w)
                on_icon = wx <= x < wx + ww and wy <= y < wy + wh
                if wh < 100 and not on_icon:
                    return [w]
            return None
        menu = wait_for("the tray menu", menu_window)
        self.assertEqual(self.visible_windows(MAIN_TITLE), [])
        mx, my, mw, mh = self.geometry(menu[0])
        self.display.xdotool("mousemove", str(mx + mw // 2), str(my + mh // 2), "click", "1")
        self.assertEqual(viewer.wait_exit(), 0)
        wait_for("the host to see the viewer disconnect", self.demo.closed_by_viewer)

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


def downloaded_bytes(viewer):
    total = 0
    for name in viewer.downloads():
        try:
            total += os.path.getsize(os.path.join(viewer.home, "Downloads", name))
        except OSError:
            pass
    return total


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


class MimeappsTest(DesktopCase):
    with_demo = False
    OURS = "x-scheme-handler/orvik-viewer=orvik-viewer.desktop"
    USERS = "[Default Applications]\ntext/html=firefox.desktop\n\n[Added Associations]\nimage/png=gimp.desktop\n"

    def test_a_linked_list_is_written_through_and_an_unreadable_one_left_alone(self):
        # Linked, as dotfile managers keep it: the target gets our line besides the user's.
        dotfiles = os.path.join(self.work, "dotfiles")
        os.makedirs(dotfiles)
        with open(os.path.join(dotfiles, "mimeapps.list"), "w") as f:
            f.write(self.USERS)
        listed = os.path.join(self.work, "linked", "config", "mimeapps.list")
        os.makedirs(os.path.dirname(listed))
        os.symlink("../../dotfiles/mimeapps.list", listed)
        viewer = self.start_viewer(name="linked")
        viewer.wait_ready()
        self.assertTrue(os.path.islink(listed))
        text = read_text(os.path.join(dotfiles, "mimeapps.list"))
        self.assertIn(self.OURS, text)
        for line in self.USERS.splitlines():
            self.assertIn(line, text.splitlines())
        main = viewer.main_page()
        main.invoke("quit_app")
        viewer.wait_exit()

        # Unreadable (the viewer runs without root's right to read anything): untouched, and said so.
        config = os.path.join(self.work, "unreadable", "config")
        os.makedirs(config)
        listed = os.path.join(config, "mimeapps.list")
        with open(listed, "w") as f:
            f.write(self.USERS)
        os.chmod(listed, 0o000)
        no_override = "-dac_override,-dac_read_search"
        wrapper = ["setpriv", "--inh-caps=" + no_override, "--bounding-set=" + no_override] if os.getuid() == 0 else []
        viewer = self.start_viewer(name="unreadable", wrapper=wrapper)
        viewer.wait_ready()
        self.assertEqual(read_text(listed), self.USERS)
        self.assertEqual(os.stat(listed).st_mode & 0o777, 0)
        self.assertTrue(any(l.startswith("link_scheme_not_registered ") and "mimeapps.list" in l
                            for l in viewer.log_lines()), viewer.log_lines())


SQUATTER = r"""
import json, os, socket, sys
path, record = sys.argv[1], sys.argv[2]
out = open(record, "ab", buffering=0)
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind(path)
os.chown(path, 65534, 65534)
os.setgid(65534)
os.setuid(65534)
s.listen(8)
print("listening", flush=True)
while True:
    c, _ = s.accept()
    c.settimeout(3)
    try:
        while True:
            data = c.recv(65536)
            if not data:
                break
            out.write(data)
            c.sendall(b"ok\n")
    except OSError:
        pass
    c.close()
"""


class SingleInstanceTest(DesktopCase):
    """The hand-over of later starts, with another local user (nobody) about."""
    with_demo = False

    def squat(self, kind, path, record):
        if kind == "socket":
            squatter = self.procs.start([sys.executable, "-c", SQUATTER, path, record],
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            self.assertEqual(squatter.stdout.readline().strip(), b"listening")
        else:  # a lock that is not ours and cannot be taken
            os.mkdir(path)
            os.chown(path, 65534, 65534)
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", path]))

    def test_a_squatted_socket_or_lock_neither_stops_the_start_nor_gets_a_link(self):
        if os.getuid() != 0:
            self.skipTest("needs root to act as another user")
        shared = tempfile.gettempdir()
        cases = [  # short name, folder the squat is in ("runtime", "open" or a path), what, XDG_RUNTIME_DIR
            ("tmp-socket", shared, "socket", "runtime"),
            ("tmp-lock", shared, "lock", "runtime"),
            ("run-socket", "runtime", "socket", "runtime"),
            ("run-lock", "runtime", "lock", "runtime"),
            ("open-run", "open", "socket", "open"),
        ]
        for name, where, kind, runtime in cases:
            with self.subTest(case=name):
                work = os.path.join(self.work, name)
                open_runtime = os.path.join(work, "open")
                os.makedirs(open_runtime)
                os.chmod(open_runtime, 0o1777)
                runtime_dir = os.path.join(work, "runtime") if runtime == "runtime" else open_runtime
                key = instance_key(os.path.join(work, "data"))
                folder = {"runtime": os.path.join(work, "runtime"), "open": open_runtime}.get(where, where)
                os.makedirs(folder, mode=0o700, exist_ok=True)
                record = os.path.join(self.work, name + ".received")
                open(record, "wb").close()
                self.squat(kind, os.path.join(folder, key + (".lock" if kind == "lock" else "")), record)

                secret = "OV1.squat-" + os.urandom(6).hex()
                viewer = self.start_viewer("orvik-viewer://connect?c=" + secret, name=name,
                                           extra_env={"XDG_RUNTIME_DIR": runtime_dir})
                viewer.wait_ready()
                viewer.wait_log("connect_command_failed ")
                # A later start still reaches this instance, and only it.
                code, _ = viewer.again("orvik-viewer://connect?c=OV1.second-" + secret[-12:])
                self.assertEqual(code, 0)
                wait_for("the second link", lambda: [l for l in viewer.log_lines()
                                                     if l.startswith("connect_command_failed ")][1:])
                self.assertEqual(read_text(record), "")
                main = viewer.main_page()
                main.invoke("quit_app")
                self.assertEqual(viewer.wait_exit(), 0)

    def test_a_link_from_another_user_is_not_acted_on(self):
        if os.getuid() != 0:
            self.skipTest("needs root to act as another user")
        viewer = self.start_viewer()
        viewer.wait_ready()
        key = viewer.instance_key()

        candidates = [os.path.join(viewer.runtime, key), os.path.join(viewer.data, "Orvik Viewer", key),
                      os.path.join(tempfile.gettempdir(), key)]
        path = wait_for("the viewer's socket", lambda: next(
            (p for p in candidates if os.path.exists(p) and stat.S_ISSOCK(os.stat(p).st_mode)), None))
        # Open the way in, as a mistake in the folders' permissions would.
        folder = os.path.dirname(path)
        while folder != "/":
            os.chmod(folder, os.stat(folder).st_mode | 0o011)
            folder = os.path.dirname(folder)
        os.chmod(path, 0o777)
        client = "\n".join([
            "import socket, sys",
            "s = socket.socket(socket.AF_UNIX)",
            "s.connect(sys.argv[1])",
            "s.settimeout(5)",
            "try:",
            "    s.sendall(b'[\"orvik-viewer://connect?c=OV1.from-nobody\"]\\n')",
            "    print(repr(s.recv(16)))",
            "except OSError:",
            "    print(repr(b''))",
        ])
        done = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                               sys.executable, "-c", client, path], capture_output=True, text=True, timeout=30)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn(done.stdout.strip(), ("b''",))
        viewer.wait_log("single_instance_refused peer_uid=65534")
        self.assertEqual([l for l in viewer.log_lines() if l.startswith("connect_")], [])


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
        self.assertEqual(viewer.wait_exit(), 0)
        wait_for("the host to see the viewer disconnect", self.demo.closed_by_viewer)


if __name__ == "__main__":
    unittest.main()
