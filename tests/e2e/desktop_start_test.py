"""Start-up, the link registration, a second start and single instance (label: desktop)."""

import os
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_case import DesktopCase, MAIN_TITLE  # noqa: E402
from desktop_harness import PageError, VIEWER, instance_key, read_text, wait_for  # noqa: E402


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
                done = subprocess.run([VIEWER], env={**env, **extra}, capture_output=True, timeout=60)
                stderr = done.stderr.decode("utf-8", "replace")
                self.assertEqual(done.returncode, 1, stderr)
                self.assertTrue(stderr.startswith("Orvik Viewer 启动失败: "), stderr)
                self.assertIn(reason, stderr)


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


if __name__ == "__main__":
    unittest.main()
