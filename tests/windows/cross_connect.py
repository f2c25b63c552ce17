"""Cross-system connects under Wine (see cross_connect_test.sh): one case per row of CASES."""

import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import wine_harness as w  # noqa: E402

# (viewer's system, host's system, route)
CASES = [
    ("windows", "linux", "direct"),
    ("windows", "linux", "relay"),
    ("linux", "windows", "direct"),
    ("linux", "windows", "relay"),
]
LARGE_BYTES = 4 * 1024 * 1024
# Wine starts programs slowly on a loaded machine; these bound the wait, they do not pace it.
START_TIMEOUT = 90
CONNECT_TIMEOUT = 120


def issue_invite(host_side, state_dir, relay_url):
    args = ["credential", "issue", "--state-dir", w.native_path(host_side, state_dir)]
    if relay_url:
        args += ["--relay", relay_url]
    done = subprocess.run(w.host_program(host_side).argv(*args), capture_output=True, timeout=120, check=True)
    for line in done.stdout.decode().splitlines():
        if line.startswith("invite "):
            return line.split(" ", 1)[1]
    raise AssertionError("credential issue printed no invite")


def run_case(viewer_side, host_side, route, content, relay_url, work):
    name = f"{viewer_side}-viewer_{host_side}-host_{route}"
    case_dir = Path(tempfile.mkdtemp(prefix=name + ".", dir=work))
    state = case_dir / "state"
    beacon_port = w.free_udp_port()
    host_args = ["--gateway", f"127.0.0.1:{content['gateway'].port}", "--listen", "127.0.0.1:0",
                 "--state-dir", w.native_path(host_side, state)]
    viewer_env = {"ORVIK_LAN_BEACON_PORT": str(beacon_port),
                  "XDG_DATA_HOME": str(case_dir / "data"), "XDG_CONFIG_HOME": str(case_dir / "config")}
    if route == "direct":
        # Found by its beacon on a loopback port, as on a LAN.
        host_args += ["--beacon-target", f"127.0.0.1:{beacon_port}"]
    else:
        # Neither side offers an address: the relay is the only way in.
        host_args += ["--relay", relay_url, "--no-candidates", "--no-observed", "--no-beacon"]
        viewer_env["ORVIK_CANDIDATE_ADDRESSES"] = ""
    host = w.Process(f"{name}.host", w.host_program(host_side).argv(*host_args), log_dir=case_dir)
    viewer = None
    try:
        host.wait_for_line("ready", START_TIMEOUT)
        invite = issue_invite(host_side, state, relay_url if route == "relay" else None)
        # The first case lets the viewer open its browser, which Wine's shell hands to xdg-open:
        # a stand-in on PATH writes down what it was given instead.
        opened = case_dir / "opened-url"
        browser = route == "direct" and viewer_side == "windows"
        if browser:
            fake_bin = case_dir / "bin"
            fake_bin.mkdir()
            (fake_bin / "xdg-open").write_text(f'#!/bin/sh\nprintf "%s\\n" "$*" >> "{opened}"\n')
            (fake_bin / "xdg-open").chmod(0o755)
            viewer_env["PATH"] = f"{fake_bin}:{os.environ['PATH']}"
        viewer_args = [invite] if browser else ["--no-browser", invite]
        started = time.monotonic()
        viewer = w.Process(f"{name}.viewer", w.viewer_program(viewer_side).argv(*viewer_args),
                           env=viewer_env, stdin=subprocess.PIPE, log_dir=case_dir)
        viewer.wait_for_line('{"id":"connect","ok":true', CONNECT_TIMEOUT)
        connect_s = time.monotonic() - started
        url = json.loads(viewer.wait_for_line('{"event":"proxy-address"', 10))["payload"]["url"]
        port = int(url.rstrip("/").rsplit(":", 1)[1])
        if browser:
            got = w.wait_for_file_line(opened, 60)
            if got != url:
                raise AssertionError(f"the browser was asked to open {got!r}, not {url!r}")
            figures_browser = f"browser opened on {got}; "
        else:
            figures_browser = ""

        figures = []
        for source in ("index.html", "large.bin"):
            out = case_dir / ("got-" + source)
            t0 = time.monotonic()
            status = w.fetch(viewer_side, port, "/" + source, out)
            took = time.monotonic() - t0
            want = content["dir"] / source
            if status != 200:
                raise AssertionError(f"{source}: status {status}")
            if w.sha256(out) != w.sha256(want):
                raise AssertionError(f"{source}: {out.stat().st_size} bytes arrived, "
                                     f"{want.stat().st_size} sent, and they differ")
            figures.append(f"{source} {out.stat().st_size} B in {took:.2f} s")

        if viewer_side == "windows":
            # Under Wine a socket only a Linux process holds has no Windows owner (process 0 in
            # the TCP table); the proxy's same-user gate must refuse it, not let it through.
            status, body = w.linux_answer(port, "/index.html")
            if status != 403 or "本机当前用户" not in body:
                raise AssertionError(f"a Linux client's request was answered {status}: {body[:80]!r}")
            figures.append("a Linux client refused with 403")

        # The path the host saw the connection arrive on.
        accepted = host.wait_for_stderr("connection_accepted", 30)
        path = accepted.split(" path=", 1)[1]
        if (route == "relay") != path.startswith("relay"):
            raise AssertionError(f"a {route} connect arrived on path {path}")
        code = viewer.finish(60)
        if code != 0:
            raise AssertionError(f"viewer exited with {code}")
        print(f"PASS {name}: connected in {connect_s:.1f} s, path {path}; {figures_browser}"
              + "; ".join(figures) + "; sha256 equal", flush=True)
        return True
    except Exception as error:  # one case's failure must not hide the others'
        print(f"FAIL {name}: {error}", flush=True)
        return False
    finally:
        if viewer:
            viewer.stop()
        host.stop()


def main():
    with tempfile.TemporaryDirectory(prefix="orvik-cross.") as work:
        work = Path(work)
        site = work / "site"
        site.mkdir()
        (site / "index.html").write_text("<!doctype html><title>Stage</title><p>Live view: 显微镜 1</p>\n",
                                         encoding="utf-8")
        (site / "large.bin").write_bytes(os.urandom(LARGE_BYTES))
        gateway = w.Gateway(site)
        relay = w.Process("relay", w.relay_program().argv("--listen", "127.0.0.1:0"), log_dir=work)
        try:
            relay_url = "http://" + relay.wait_for_line("listen ", START_TIMEOUT).split(" ", 1)[1]
            content = {"dir": site, "gateway": gateway}
            results = [run_case(*case, content, relay_url, work) for case in CASES]
        finally:
            relay.stop()
            gateway.stop()
    print(f"{sum(results)} of {len(results)} cross-system cases passed")
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
