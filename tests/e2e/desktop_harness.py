"""Real processes for the desktop tests: an X display (Xvfb, optionally openbox and trayer), the
loopback demo chain (nginx gateway, orvik-relay, orvik-host) and orvik-viewer driven over the
DevTools protocol. Everything listens on 127.0.0.1 and is stopped by the test that started it."""

import hashlib
import json
import os
import signal
import socket
import subprocess
import tempfile
import time
import urllib.request

import websocket  # Debian: python3-websocket

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SHOT_DIR = os.environ.get("ORVIK_SHOT_DIR")  # a folder: the tests save screenshots of their screens there
VIEWER = os.environ.get("ORVIK_VIEWER", os.path.join(ROOT, "build", "src", "app", "orvik-viewer"))
HOST = os.environ.get("ORVIK_HOST", os.path.join(ROOT, "build", "tools", "host", "orvik-host"))
RELAY = os.environ.get("ORVIK_RELAY", os.path.join(ROOT, "build", "tools", "relay", "orvik-relay"))
NGINX = "/usr/sbin/nginx"

STEP = 0.05  # how often a wait looks again


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(what, check, timeout=30.0):
    """Returns check()'s first truthy value; fails the test after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(STEP)


def read_text(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def instance_key(data_home):
    """The single-instance socket's name for a viewer with this XDG_DATA_HOME, as the viewer derives it."""
    data_folder = os.path.join(data_home, "Orvik Viewer")
    digest = hashlib.sha256(b"com.orvik.viewer\0" + str(os.getuid()).encode() + b"\0" + data_folder.encode())
    return "orvik-viewer-" + digest.hexdigest()[:24]


class Processes:
    """Children started by one test; stopped in reverse order."""

    def __init__(self):
        self.children = []

    def start(self, args, **kwargs):
        child = subprocess.Popen(args, start_new_session=True, **kwargs)
        self.children.append(child)
        return child

    def stop_all(self):
        for child in reversed(self.children):
            if child.poll() is None:
                try:
                    os.killpg(child.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            child.wait()
        self.children.clear()


class Display:
    """Xvfb on a display number it picks itself; optionally a window manager and a tray."""

    def __init__(self, procs, work, window_manager=False, tray=False, size="1600x1000"):
        read_end, write_end = os.pipe()
        self.xvfb = procs.start(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", size + "x24", "-nolisten", "tcp"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as f:
            number = f.readline().strip()
        if not number:
            raise AssertionError("Xvfb did not start")
        self.name = ":" + number
        self.env = {"DISPLAY": self.name}
        if window_manager:
            procs.start(["openbox", "--sm-disable"], env=self.child_env(work),
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            # Under a loaded machine openbox has been seen to take more than 30 s to claim the screen.
            wait_for("openbox", lambda: "_NET_SUPPORTING_WM_CHECK" in self.xprop_root(), 90)
        if tray:
            self.start_tray(procs, work)

    def start_tray(self, procs, work):
        """A tray host (XEmbed); one may also come after the application. A trayer that exits before
        its window shows is started again; what it said is in trayer.log."""
        args = ["trayer", "--edge", "bottom", "--align", "right", "--widthtype", "pixel", "--width", "96",
                "--heighttype", "pixel", "--height", "32", "--SetDockType", "false"]
        log = open(os.path.join(work, "trayer.log"), "ab")
        tray = [procs.start(args, env=self.child_env(work), stdout=log, stderr=log)]

        def shown():
            if tray[0].poll() is not None:
                tray[0] = procs.start(args, env=self.child_env(work), stdout=log, stderr=log)
            return self.run(["xdotool", "search", "--class", "trayer"]).strip()
        try:
            wait_for("the tray", shown)
        finally:
            log.close()

    def child_env(self, work):
        env = dict(os.environ)
        env.update(self.env)
        env["HOME"] = work
        return env

    def run(self, args):
        env = dict(os.environ)
        env.update(self.env)
        return subprocess.run(args, env=env, capture_output=True, text=True).stdout

    def xprop_root(self):
        return self.run(["xprop", "-root"])

    def xdotool(self, *args):
        return self.run(["xdotool", *args])

    def window_state(self, window_id):
        return self.run(["xprop", "-id", window_id, "_NET_WM_STATE", "WM_STATE"])

    def screenshot(self, name):
        """The whole screen into $ORVIK_SHOT_DIR/<name>.png when that variable is set."""
        if SHOT_DIR:
            os.makedirs(SHOT_DIR, exist_ok=True)
            self.run(["import", "-window", "root", os.path.join(SHOT_DIR, name + ".png")])


class Demo:
    """The loopback chain of the demo: nginx gateway, relay, host announcing to a loopback beacon port."""

    SLOW_RATE = "2m"  # bytes per second for files under /snapshots/

    def __init__(self, procs, work, slow_file_mb=0, extra_locations=""):
        """extra_locations: nginx configuration placed in the gateway's server block; access lines of
        its own locations go to access.log (method, uri, query, cookie header, body length)."""
        self.work = work
        www = os.path.join(work, "www")
        os.makedirs(os.path.join(work, "tmp"), exist_ok=True)
        subprocess.run(["cp", "-r", os.path.join(ROOT, "demo", "www"), www], check=True)
        with open(os.path.join(www, "sample.bin"), "wb") as f:
            f.write(os.urandom(200_000))
        if slow_file_mb:
            # A result file the viewer fetches itself (snapshots are intercepted), served slowly.
            os.makedirs(os.path.join(www, "snapshots"), exist_ok=True)
            with open(os.path.join(www, "snapshots", "big.bin"), "wb") as f:
                f.truncate(slow_file_mb * 1_000_000)
        self.gateway_port = free_port()
        conf = read_text(os.path.join(ROOT, "demo", "nginx.conf.in"))
        conf = conf.replace("        location = /host/health",
                            "        location /snapshots/ { limit_rate %s; }\n        location = /host/health" % self.SLOW_RATE)
        conf = conf.replace("@DIR@", work).replace("@ROOT@", www).replace("@PORT@", str(self.gateway_port))
        if extra_locations:
            conf = conf.replace("    server {", '    log_format probe "$request_method $uri args=[$args] cookie=[$http_cookie] '
                                '$content_length $request_length";\n    server {', 1)
            conf = conf.replace("        location = /host/health",
                                "        access_log %s probe;\n%s\n        location = /host/health"
                                % (os.path.join(work, "access.log"), extra_locations.replace("@ROOT@", www)), 1)
        with open(os.path.join(work, "nginx.conf"), "w") as f:
            f.write(conf)
        procs.start([NGINX, "-p", work, "-c", os.path.join(work, "nginx.conf")],
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        relay_port = free_port()
        self.relay_url = "http://127.0.0.1:%d" % relay_port
        relay_out = os.path.join(work, "relay.out")
        with open(relay_out, "w") as out:
            procs.start([RELAY, "--listen", "127.0.0.1:%d" % relay_port], stdout=out, stderr=subprocess.STDOUT)
        wait_for("the relay", lambda: "listen " in read_text(relay_out))

        self.beacon_port = free_port(socket.SOCK_DGRAM)
        self.host_out = os.path.join(work, "host.out")
        self.host_err = os.path.join(work, "host.err")
        with open(self.host_out, "w") as out, open(self.host_err, "w") as err:
            procs.start([HOST, "--gateway", "127.0.0.1:%d" % self.gateway_port,
                         "--listen", "127.0.0.1:%d" % free_port(socket.SOCK_DGRAM),
                         "--state-dir", os.path.join(work, "host"),
                         "--relay", "http://127.0.0.1:%d" % relay_port, "--name", "Demo microscope",
                         "--candidate", "127.0.0.1", "--beacon-target", "127.0.0.1:%d" % self.beacon_port],
                        stdout=out, stderr=err)
        wait_for("the host", lambda: "\nready" in read_text(self.host_out))
        lines = read_text(self.host_out).splitlines()
        self.node_id = next(l.split(" ", 1)[1] for l in lines if l.startswith("node-id "))
        self.pairing_code = next(l.split(" ", 1)[1] for l in lines if l.startswith("pairing-code "))
        self.invite = next(l.split(" ", 1)[1] for l in lines if l.startswith("invite "))

    def access_lines(self):
        return read_text(os.path.join(self.work, "access.log")).splitlines()

    def host_log(self):
        return read_text(self.host_err)

    def closed_by_viewer(self):
        return [l for l in self.host_log().splitlines()
                if "connection_closed" in l and 'by=viewer code=1 reason="viewer disconnect"' in l]


class Viewer:
    """One orvik-viewer process with its own data, config and home folders."""

    def __init__(self, procs, work, display_env, demo=None, args=(), extra_env=None, devtools=True, wrapper=(), binary=None):
        self.procs = procs
        self.work = work
        self.home = os.path.join(work, "home")
        self.data = os.path.join(work, "data")
        self.config = os.path.join(work, "config")
        self.runtime = os.path.join(work, "runtime")
        for d in (self.home, self.data, self.config):
            os.makedirs(d, exist_ok=True)
        os.makedirs(self.runtime, mode=0o700, exist_ok=True)
        self.log_path = os.path.join(self.data, "Orvik Viewer", "logs", "viewer-ui.log")
        self.devtools_port = free_port() if devtools else None
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env.update(display_env)
        env.update({"HOME": self.home, "XDG_DATA_HOME": self.data, "XDG_CONFIG_HOME": self.config,
                    "XDG_RUNTIME_DIR": self.runtime, "ORVIK_CANDIDATE_ADDRESSES": "127.0.0.1"})
        if demo is not None:
            env["ORVIK_LAN_BEACON_PORT"] = str(demo.beacon_port)
        if devtools:
            env["QTWEBENGINE_REMOTE_DEBUGGING"] = "127.0.0.1:%d" % self.devtools_port
        env.update(extra_env or {})
        self.env = env
        self.stdout = os.path.join(work, "viewer.out")
        self.stderr = os.path.join(work, "viewer.err")
        self.started = time.monotonic()
        with open(self.stdout, "w") as out, open(self.stderr, "w") as err:
            self.process = procs.start([*wrapper, binary or VIEWER, *args], env=env, stdout=out, stderr=err)

    def again(self, *args, timeout=30):
        """A second start with the same folders; returns (exit code, seconds it ran)."""
        began = time.monotonic()
        done = subprocess.run([VIEWER, *args], env=self.env, capture_output=True, timeout=timeout)
        return done.returncode, time.monotonic() - began

    def log_lines(self):
        return [l.split("] ", 1)[1] if "] " in l else l for l in read_text(self.log_path).splitlines()]

    def wait_log(self, prefix, timeout=30):
        return wait_for("log line '%s'" % prefix,
                        lambda: next((l for l in self.log_lines() if l.startswith(prefix)), None), timeout)

    def wait_ready(self, timeout=60):
        self.wait_log("desktop_ready", timeout)

    def wait_exit(self, timeout=30):
        return self.process.wait(timeout=timeout)

    def downloads(self):
        folder = os.path.join(self.home, "Downloads")
        return sorted(os.listdir(folder)) if os.path.isdir(folder) else []

    def instance_key(self):
        return instance_key(self.data)

    def targets(self):
        try:
            with urllib.request.urlopen("http://127.0.0.1:%d/json/list" % self.devtools_port, timeout=2) as r:
                return json.load(r)
        except OSError:
            return []

    def page(self, url_prefix, timeout=30):
        target = wait_for("a page at " + url_prefix, lambda: next(
            (t for t in self.targets() if t.get("type") == "page" and t.get("url", "").startswith(url_prefix)), None),
                          timeout)
        return DevToolsPage(target["webSocketDebuggerUrl"])

    # The bridge exists from the document's creation, the page's handlers only once its scripts ran:
    # the scripts load from our scheme while the markup above them is already there to be clicked.
    PAGE_READY = "typeof window.orvikShell === 'object' && document.readyState === 'complete'"

    def main_page(self):
        page = self.page("orvik-ui://main/")
        page.wait_true(self.PAGE_READY)
        return page

    def remote_page(self, timeout=60):
        page = self.page("orvik-ui://remote/", timeout)
        page.wait_true(self.PAGE_READY)
        return page

    def stderr_text(self):
        return read_text(self.stderr)

    def frame_evaluator(self, page, frame):
        """evaluate(expression) in the frame's own main world, or None while it has none yet."""
        context = page.frame_context(frame["id"])
        if context is not None:
            return lambda expression: page.evaluate(expression, context)
        # A frame in a process of its own is a target of its own.
        target = next((t for t in self.targets() if t.get("type") == "iframe" and t.get("url") == frame["url"]), None)
        if target is None:
            return None
        return DevToolsPage(target["webSocketDebuggerUrl"]).evaluate

    def host_views(self, url_prefix="http://127.0.0.1:"):
        """The page targets of hosts' views (each a top-level page of its own) whose address starts
        with url_prefix."""
        return [t for t in self.targets() if t.get("type") == "page" and t.get("url", "").startswith(url_prefix)]

    def loaded_view(self, url_prefix="http://127.0.0.1:", condition="true"):
        """(target, DevToolsPage) of a host's view whose page has loaded and where the script
        `condition` holds, or None."""
        for target in self.host_views(url_prefix):
            if "access=remote" not in target["url"]:
                continue
            try:
                page = DevToolsPage(target["webSocketDebuggerUrl"])
            except (OSError, websocket.WebSocketException):
                continue
            try:
                if page.evaluate("document.readyState === 'complete' && !!document.title && (%s)" % condition):
                    return target, page
            except (PageError, AssertionError, OSError, websocket.WebSocketException):
                pass  # a view on its way out
            page.close()
        return None

    def host_view(self, url_prefix="http://127.0.0.1:", timeout=60, condition="true"):
        """A host's view once its page has loaded through the local proxy: (target, DevToolsPage)."""
        return wait_for("the host's view at " + url_prefix,
                        lambda: self.loaded_view(url_prefix, condition), timeout)

    def host_frame(self, remote, timeout=60, url_prefix="http://127.0.0.1:"):
        """Where the remote window shows the host's page: a view of its own, or, in builds that embed
        it, the remote page's frame: (target or frame, evaluate)."""
        def loaded():
            view = self.loaded_view(url_prefix)
            if view is not None:
                return view[0], view[1].evaluate
            for frame in remote.frames():
                if not (frame["url"].startswith(url_prefix) and "access=remote" in frame["url"]):
                    continue
                evaluate = self.frame_evaluator(remote, frame)
                if evaluate is None:
                    continue
                try:
                    if evaluate("document.readyState === 'complete' && document.title"):
                        return frame, evaluate
                except PageError:
                    pass
            return None
        return wait_for("the host page in the remote frame", loaded, timeout)


class DevToolsPage:
    """A page over the DevTools protocol: evaluate in its top frame or in one of its frames."""

    def __init__(self, ws_url):
        self.ws = websocket.create_connection(ws_url, suppress_origin=True, timeout=30)
        self.next_id = 0
        self.events = []
        self.call("Runtime.enable")

    def close(self):
        self.ws.close()

    def call(self, method, params=None, timeout=30):
        self.next_id += 1
        my_id = self.next_id
        self.ws.send(json.dumps({"id": my_id, "method": method, "params": params or {}}))
        deadline = time.monotonic() + timeout
        while True:
            self.ws.settimeout(max(0.1, deadline - time.monotonic()))
            message = json.loads(self.ws.recv())
            if message.get("id") == my_id:
                if "error" in message:
                    raise AssertionError("%s failed: %s" % (method, message["error"]))
                return message.get("result", {})
            if "method" in message:
                self.events.append(message)
            if time.monotonic() > deadline:
                raise AssertionError(method + " got no answer")

    def evaluate(self, expression, context_id=None, timeout=30, user_gesture=False):
        """The value of `expression` (promises awaited); a thrown error or rejection raises PageError.
        user_gesture: as if the user had just clicked (full screen asks for that)."""
        params = {"expression": expression, "awaitPromise": True, "returnByValue": True, "userGesture": user_gesture}
        if context_id is not None:
            params["contextId"] = context_id
        result = self.call("Runtime.evaluate", params, timeout)
        if "exceptionDetails" in result:
            details = result["exceptionDetails"]
            raise PageError(details.get("exception", {}).get("value", details.get("text")))
        return result["result"].get("value")

    def invoke(self, command, args=None, timeout=60):
        """window.orvikShell.invoke: the result, or PageError with the rejection value."""
        return self.evaluate("window.orvikShell.invoke(%s, %s)" % (json.dumps(command), json.dumps(args or {})),
                             timeout=timeout)

    def wait_true(self, expression, timeout=30):
        return wait_for(expression, lambda: self._truthy(expression), timeout)

    def _truthy(self, expression):
        try:
            return self.evaluate(expression)
        except (PageError, AssertionError):
            return False

    def frames(self):
        tree = self.call("Page.getFrameTree")["frameTree"]
        out = []

        def walk(node):
            for child in node.get("childFrames", []):
                out.append(child["frame"])
                walk(child)

        walk(tree)
        return out

    def frame_context(self, frame_id):
        """The id of the frame's main-world context, from the contexts announced so far."""
        self.call("Runtime.evaluate", {"expression": "1"})  # drains pending events
        for event in reversed(self.events):
            if event["method"] == "Runtime.executionContextCreated":
                ctx = event["params"]["context"]
                aux = ctx.get("auxData", {})
                if aux.get("frameId") == frame_id and aux.get("isDefault"):
                    return ctx["id"]
        return None


class PageError(Exception):
    pass


def new_workdir(test):
    # Short: socket paths under it must fit the 107 bytes of sun_path.
    return tempfile.mkdtemp(prefix="ov-%s-" % test[5:21])
