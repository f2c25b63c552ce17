"""Each host's page in a view of its own: logins, isolation, full screen, uploads and downloads
(label: desktop)."""

import json
import os
import sys
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_case import DesktopCase, PROBE_LOCATIONS  # noqa: E402
from desktop_harness import Demo, SHOT_DIR, wait_for  # noqa: E402


class HostPageTest(DesktopCase):
    """The host's page in a view of its own, on a browser profile of its host's own."""
    demo_locations = PROBE_LOCATIONS

    def shot(self, name):
        """A screenshot of the display once the host page's heading shows on it: a resized view can
        take a moment to show its next frame on a loaded machine."""
        if not SHOT_DIR:
            return
        os.makedirs(SHOT_DIR, exist_ok=True)
        path = os.path.join(SHOT_DIR, name + ".png")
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

    def notice_drawn(self, path):
        """Whether a screenshot saved at path shows the notice's light text at the top middle of the
        screen, where the demo host's page draws nothing but its plain background."""
        self.display.run(["import", "-window", "root", path])
        spread = self.display.run(["convert", path, "-crop", "100x14+750+41", "-format",
                                   "%[fx:standard_deviation]", "info:"])
        return float(spread or 0) > 0.1

    def dismiss_question(self, remote):
        remote.wait_true("!document.getElementById('confirm-modal').hidden")
        remote.evaluate("document.getElementById('confirm-modal-confirm').click(); 0")
        remote.wait_true("document.getElementById('confirm-modal').hidden")

    def start_with_demo_host(self):
        """A viewer connected to the demo host: (viewer, main page, the host's proxy address, its port)."""
        viewer = self.start_viewer()
        viewer.wait_ready()
        main = viewer.main_page()
        url = self.connect(main, self.demo)
        return viewer, main, url, int(url.rsplit(":", 1)[1].strip("/"))

    def test_each_host_keeps_its_login_and_nothing_crosses(self):
        viewer, main, url_a, port_a = self.start_with_demo_host()
        a, node_a = self.demo, self.demo.node_id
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
        # B's view blocks the request itself: it never reaches A's proxy, let alone A's gateway.
        viewer.wait_log("remote_request_blocked host_node_id=%s to=%s" % (b.node_id, url_a))
        self.assertEqual([l for l in viewer.log_lines() if "proxy_request_refused host_node_id=" + node_a in l], [])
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

    def click_link_in_view(self, window, view, href):
        """A click of the X pointer on a link the host's page shows, to href."""
        view.evaluate("""(() => {
            let a = document.getElementById('probe-link');
            if (!a) {
                a = document.createElement('a');
                a.id = 'probe-link';
                a.textContent = 'probe';
                a.style.cssText = 'position:fixed;left:600px;top:300px;width:240px;height:80px;display:block;' +
                    'z-index:99999;background:#fc0';
                document.body.append(a);
            }
            a.href = %s;
        })(); 0""" % json.dumps(href))
        wx, wy, _, wh = self.geometry(window)
        top = wh - view.evaluate("innerHeight")  # the title bar above the host's view
        self.display.xdotool("mousemove", str(wx + 720), str(wy + top + 340), "click", "1")

    def test_an_ended_hosts_page_and_its_links_reach_no_other_host(self):
        viewer, main, url_a, port_a = self.start_with_demo_host()
        a, node_a = self.demo, self.demo.node_id
        b = Demo(self.procs, os.path.join(self.work, "demo-b"), extra_locations=PROBE_LOCATIONS)
        url_b = self.connect(main, b)
        port_b = int(url_b.rsplit(":", 1)[1].strip("/"))
        remote = viewer.remote_page()
        remote.wait_true("document.querySelectorAll('.remote-tab').length === 2")
        self.dismiss_question(remote)
        remote.evaluate("document.querySelector('.remote-tab[data-host=\"%s\"] .tab-name').click(); 0" % node_a)
        _, view_a = viewer.host_view(url_a + "/")
        window = self.shown_windows("^Orvik Viewer - ")[0]
        self.wait_host_page_on_screen(window, "with A's tab selected")

        # A's page asks B's proxy and the internet: neither request leaves A's view.
        refused_at_b = "proxy_request_refused host_node_id=" + b.node_id
        self.assertEqual(view_a.evaluate("fetch(%s, {mode: 'no-cors'}).then(() => 'sent', () => 'blocked')"
                                         % json.dumps(url_b + "/probe?from=a")), "blocked")
        viewer.wait_log("remote_request_blocked host_node_id=%s to=%s" % (node_a, url_b))
        view_a.evaluate("new Promise((r) => { const i = new Image(); i.onerror = () => r(0); "
                        "i.src = 'https://example.invalid/x.png'; })")
        viewer.wait_log("remote_request_blocked host_node_id=%s to=https://example.invalid" % node_a)
        self.assertEqual([l for l in b.access_lines() if "from=a" in l], [])
        self.assertEqual([l for l in viewer.log_lines() if refused_at_b in l], [])

        # Links the user clicks to this machine go nowhere: the desktop's browser would reach B's
        # proxy with a request no gate can tell from the user's own typing.
        links = [url_b + "/probe?from=link", "http://localhost:%d/" % port_b, "http://[::1]:%d/" % port_b,
                 "http://0x7f.1:%d/" % port_b, "http://2130706433:%d/" % port_b, "http://app.localhost/",
                 "http://0.0.0.0:%d/" % port_b]
        refused = "remote_link_refused host_node_id=" + node_a
        for count, href in enumerate(links, start=1):
            self.click_link_in_view(window, view_a, href)
            wait_for("the link to %s refused" % href,
                     lambda: len([l for l in viewer.log_lines() if refused in l]) == count)
        self.assertEqual([l for l in viewer.log_lines() if "remote_link_opened_outside" in l], [])
        self.assertEqual(view_a.evaluate("location.href"), url_a + "/?access=remote")

        # A's page keeps asking its own origin. Once A is disconnected its view goes at once: the
        # remote page is frozen, so it is not what asks. B then gets A's port while nothing of ours
        # looks at the views, and never hears from A's page.
        view_a.evaluate("setInterval(() => fetch('/probe?from=a-old').catch(() => 0), 20); 0")
        wait_for("A's page polling", lambda: [l for l in self.access(a, "/probe") if "from=a-old" in l])
        remote.call("Debugger.enable")
        remote.call("Debugger.pause")
        main.invoke("disconnect_viewer_host", {"hostNodeId": node_a})
        viewer.wait_log("remote_view_dropped host_node_id=" + node_a)
        wait_for("A's view gone", lambda: viewer.host_views(url_a + "/") == [])
        main.invoke("disconnect_viewer_host", {"hostNodeId": b.node_id})
        main.invoke("connect_viewer", {"pairingCode": b.pairing_code, "autoOpenRemote": False, "preferredPort": port_a},
                    timeout=120)
        self.assertEqual(self.proxy_url(main, b.node_id), url_a)
        with urllib.request.urlopen(url_a + "/probe?from=b-new", timeout=10) as answer:
            self.assertEqual(answer.status, 200)
        wait_for("B's own probe", lambda: [l for l in self.access(b, "/probe") if "from=b-new" in l])
        self.assertEqual([l for l in b.access_lines() if "from=a-old" in l], [])
        remote.call("Debugger.resume")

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

        # The downloads panel and a question sit over a picture of the host's page, taken by the
        # shell as the chrome grows over its view, and gone with them.
        picture = "document.getElementById('host-picture')"
        remote.evaluate("document.getElementById('btn-downloads').click(); 0")
        remote.wait_true("!document.getElementById('remote-backdrop').hidden")
        remote.wait_true("!%s.hidden && %s.src.startsWith('data:image/jpeg;base64,')" % (picture, picture))
        self.assertGreater(remote.evaluate("%s.naturalWidth" % picture), 0)
        self.wait_element_on_screen(window, remote, "#download-panel", "with the panel open")
        self.shot("downloads-panel-over-host")
        remote.evaluate("document.getElementById('download-panel-close').click(); 0")
        remote.wait_true("%s.hidden" % picture)
        remote.evaluate("document.getElementById('btn-close').click(); 0")
        remote.wait_true("document.getElementById('confirm-modal-title').textContent === '关闭远程窗口'")
        self.wait_element_on_screen(window, remote, "#confirm-modal .modal-card", "with the question open")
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

        # Full screen from the host's page fills the screen under our notice of how to leave it;
        # Escape leaves it even when the page would keep the key for itself.
        view.evaluate("addEventListener('keydown', (e) => { if (e.key === 'Escape') { e.preventDefault(); "
                      "e.stopImmediatePropagation(); window.__kept = (window.__kept || 0) + 1; } }, true); 0")
        self.assertEqual(view.evaluate("document.documentElement.requestFullscreen().then(() => 'full')",
                                       user_gesture=True), "full")
        wait_for("the full screen window", lambda: self.geometry(window)[2:] == (1600, 1000))
        wait_for("the host page filling it", lambda: view.evaluate("[innerWidth, innerHeight]") == [1600, 1000])
        viewer.wait_log("remote_full_screen host_node_id=" + node)
        notice = os.path.join(SHOT_DIR or self.work, "full-screen-notice.png")
        wait_for("our notice over the page", lambda: self.notice_drawn(notice))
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


if __name__ == "__main__":
    unittest.main()
