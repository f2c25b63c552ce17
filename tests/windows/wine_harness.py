"""Processes, a gateway and fetches for the Wine test scripts in this folder (standard library only).

Every wait is for an event (a line a process prints, a process's end) within a deadline.
"""

import hashlib
import http.server
import os
import socket
import subprocess
import threading
import time
import urllib.error
import urllib.request
from pathlib import Path

BUILD_LINUX = Path(os.environ["ORVIK_BUILD_LINUX"])
BUILD_WINDOWS = Path(os.environ["ORVIK_BUILD_WINDOWS"])


class Program:
    """A built program of one side: Linux runs it as it is, Windows under Wine."""

    def __init__(self, side, linux_rel, windows_rel):
        self.side = side
        self.path = BUILD_LINUX / linux_rel if side == "linux" else BUILD_WINDOWS / windows_rel
        if not self.path.exists():
            raise SystemExit(f"missing {self.path}: build it first")

    def argv(self, *args):
        prefix = ["wine"] if self.side == "windows" else []
        return prefix + [str(self.path), *args]


def host_program(side):
    return Program(side, "tools/host/orvik-host", "tools/host/orvik-host.exe")


def viewer_program(side):
    return Program(side, "src/cli/orvik-viewer-cli", "src/cli/orvik-viewer-cli.exe")


def relay_program():
    return Program("linux", "tools/relay/orvik-relay", None)


def native_path(side, path):
    """A folder as the program on `side` names it (Wine's Z: drive is the Linux root)."""
    return str(path) if side == "linux" else "Z:" + str(path).replace("/", "\\")


class Process:
    """A child whose stdout lines are collected as they come; stderr goes to a file."""

    def __init__(self, label, argv, env=None, stdin=subprocess.DEVNULL, log_dir=None):
        self.label = label
        self.lines = []
        self._changed = threading.Condition()
        self._ended = False
        self.stderr_path = Path(log_dir or "/tmp") / f"{label}.stderr"
        self._stderr = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen(argv, stdin=stdin, stdout=subprocess.PIPE, stderr=self._stderr,
                                     env={**os.environ, **(env or {})})
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
            with self._changed:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\r\n"))
                self._changed.notify_all()
        with self._changed:
            self._ended = True
            self._changed.notify_all()

    def wait_for_line(self, prefix, timeout):
        """The first stdout line starting with prefix (seen or to come); fails at the deadline."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                for line in self.lines:
                    if line.startswith(prefix):
                        return line
                left = deadline - time.monotonic()
                if self._ended or left <= 0:
                    raise AssertionError(f"{self.label}: no line {prefix!r} within {timeout} s; "
                                         f"stderr:\n{self.stderr_text()[-3000:]}")
                self._changed.wait(left)

    def wait_for_stderr(self, text, timeout):
        """The first stderr line holding text; stderr goes to a file, so it is polled until the deadline."""
        deadline = time.monotonic() + timeout
        while True:
            for line in self.stderr_text().splitlines():
                if text in line:
                    return line
            if time.monotonic() >= deadline or self.proc.poll() is not None:
                raise AssertionError(f"{self.label}: no stderr line with {text!r} within {timeout} s")
            time.sleep(0.1)  # the poll's pace; the deadline above bounds it

    def stderr_text(self):
        self._stderr.flush()
        return self.stderr_path.read_text(errors="replace")

    def send(self, text):
        self.proc.stdin.write(text.encode())
        self.proc.stdin.flush()

    def finish(self, timeout):
        """Closes stdin and waits for the exit code."""
        self.proc.stdin.close()
        return self.proc.wait(timeout)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._stderr.close()


class Gateway:
    """A static web gateway on 127.0.0.1 serving one folder, in this process."""

    def __init__(self, folder):
        handler = lambda *a, **k: _QuietHandler(*a, directory=str(folder), **k)
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class _QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def wait_for_file_line(path, timeout):
    """The first line of a file another program writes; polled until the deadline."""
    deadline = time.monotonic() + timeout
    while True:
        if path.exists():
            lines = path.read_text(errors="replace").splitlines()
            if lines:
                return lines[0]
        if time.monotonic() >= deadline:
            raise AssertionError(f"nothing written to {path} within {timeout} s")
        time.sleep(0.1)  # the poll's pace; the deadline above bounds it


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def fetch(side, port, path, out):
    """GETs http://127.0.0.1:PORT/PATH through a viewer's proxy into `out`; returns the status code.

    For a viewer under Wine the client is a Windows program too: the proxy admits only sockets of the
    viewer's own user, and under Wine only a Windows process's socket has such an owner.
    """
    if side == "linux":
        with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=120) as answer:
            out.write_bytes(answer.read())
            return answer.status
    tool = BUILD_WINDOWS / "tests/windows/orvik-http-get.exe"
    if not tool.exists():
        raise SystemExit(f"missing {tool}: build the Windows tree first")
    done = subprocess.run(["wine", str(tool), str(port), path, native_path("windows", out)],
                          capture_output=True, timeout=180, check=True)
    status_line = done.stdout.decode(errors="replace").splitlines()[0]
    return int(status_line.split()[1])


def linux_answer(port, path):
    """The status and body a plain Linux client (no Wine process) gets from http://127.0.0.1:PORT/PATH."""
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=60) as answer:
            return answer.status, answer.read().decode(errors="replace")
    except urllib.error.HTTPError as error:
        return error.code, error.read().decode(errors="replace")
