#!/usr/bin/python3
"""Desktop application figures (a benchmark, not a test): start to "desktop_ready", paste-click to
the host page in the remote window, second-start hand-over, and the memory of the whole process tree
idle, with 1 session, with 3 sessions (one host page shown) and after each of the 3 tabs was shown
once. The baseline, measured in the same run on the same hosts, is the headless orvik-viewer-cli
holding the same 3 sessions, so the ratio shows what the desktop shell costs. With
ORVIK_VIEWER_BEFORE set, each round also runs that build of orvik-viewer and the memory figures
are compared with it (what a change to the windows costs).

usage: ORVIK_VIEWER=... ORVIK_HOST=... ORVIK_RELAY=... ORVIK_VIEWER_CLI=... [ORVIK_VIEWER_BEFORE=...]
       /usr/bin/python3 bench/desktop_bench.py [ROUNDS]
(defaults: the binaries in build/)."""

import json
import os
import shutil
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from desktop_harness import (Demo, Display, Processes, Viewer, free_port, new_workdir,  # noqa: E402
                             read_text, wait_for)
import socket  # noqa: E402

CLI = os.environ.get("ORVIK_VIEWER_CLI", os.path.join(ROOT, "build", "src", "cli", "orvik-viewer-cli"))
HOST = os.environ.get("ORVIK_HOST", os.path.join(ROOT, "build", "tools", "host", "orvik-host"))
BEFORE = os.environ.get("ORVIK_VIEWER_BEFORE")
MEMORY_KEYS = ("idle_pss_mib", "one_pss_mib", "three_pss_mib", "three_shown_pss_mib")


def tree(pid):
    """pid and every descendant."""
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        try:
            with open("/proc/%d/task/%d/children" % (p, p)) as f:
                todo.extend(int(c) for c in f.read().split())
        except OSError:
            pass
    return out


def memory_mib(pid):
    """(PSS, RSS) of the process tree in MiB; PSS shares common pages out fairly."""
    pss = rss = 0
    for p in tree(pid):
        for line in read_text("/proc/%d/smaps_rollup" % p).splitlines():
            if line.startswith("Pss:"):
                pss += int(line.split()[1])
            elif line.startswith("Rss:"):
                rss += int(line.split()[1])
    return pss / 1024, rss / 1024


def log_time(viewer, key):
    for line in read_text(viewer.log_path).splitlines():
        if line.split("] ", 1)[-1].startswith(key):
            return float(line[1:line.index("]")].removeprefix("unix."))
    return None


def extra_host(procs, demo, work, index):
    """Another host behind the demo's gateway and relay."""
    out = os.path.join(work, "host%d.out" % index)
    with open(out, "w") as o, open(out + ".err", "w") as e:
        procs.start([HOST, "--gateway", "127.0.0.1:%d" % demo.gateway_port,
                     "--listen", "127.0.0.1:%d" % free_port(socket.SOCK_DGRAM),
                     "--state-dir", os.path.join(work, "host%d" % index),
                     "--relay", demo.relay_url, "--candidate", "127.0.0.1", "--no-beacon"], stdout=o, stderr=e)
    wait_for("host %d" % index, lambda: "\nready" in read_text(out))
    return next(l.split(" ", 1)[1] for l in read_text(out).splitlines() if l.startswith("pairing-code "))


def settled_pss(viewer):
    time.sleep(3)  # let the pages settle before reading memory
    return memory_mib(viewer.process.pid)


def desktop_round(procs, display, demo, codes, vwork, results, binary=None):
    """One start of orvik-viewer through three sessions; its figures go into results."""
    began = time.time()
    viewer = Viewer(procs, vwork, display.env, demo, binary=binary)
    viewer.wait_ready(120)
    if "start_to_ready_s" in results:
        results["start_to_ready_s"].append(log_time(viewer, "desktop_ready") - began)
    main_page = viewer.main_page()
    if "start_to_main_page_s" in results:
        results["start_to_main_page_s"].append(time.time() - began)

    pss, rss = settled_pss(viewer)
    results["idle_pss_mib"].append(pss)
    if "idle_rss_mib" in results:
        results["idle_rss_mib"].append(rss)

    if "handover_s" in results:
        code, seconds = viewer.again()
        assert code == 0
        results["handover_s"].append(seconds)

    clicked = main_page.evaluate("Date.now()")
    main_page.evaluate("window.orvikShell.invoke('connect_viewer', {pairingCode: %s}); 0" % json.dumps(codes[0]))
    remote = viewer.remote_page(120)
    _, in_page = viewer.host_frame(remote, 120)
    loaded = wait_for("the load event", lambda: in_page("performance.timing.loadEventEnd"), 60)
    if "click_to_host_page_s" in results:
        results["click_to_host_page_s"].append((loaded - clicked) / 1000)
    results["one_pss_mib"].append(settled_pss(viewer)[0])

    for code_text in codes[1:]:
        main_page.invoke("connect_viewer", {"pairingCode": code_text}, timeout=120)
    wait_for("3 sessions", lambda: len(remote.invoke("get_viewer_sessions")) == 3, 60)
    remote = viewer.remote_page(120)
    pss, rss = settled_pss(viewer)
    results["three_pss_mib"].append(pss)
    if "three_rss_mib" in results:
        results["three_rss_mib"].append(rss)

    # Every tab shown once, its host page loaded.
    for session in remote.invoke("get_viewer_sessions"):
        remote.evaluate("document.querySelector('.remote-tab[data-host=\"%s\"] .tab-name').click(); 0"
                        % session["hostNodeId"])
        prefix = session["proxyUrl"].rstrip("/") + "/"
        viewer.host_frame(remote, 120, url_prefix=prefix)
    results["three_shown_pss_mib"].append(settled_pss(viewer)[0])
    main_page.close()
    remote.close()
    viewer.process.terminate()
    viewer.wait_exit(60)
    return viewer


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    work = new_workdir("bench")
    procs = Processes()
    results = {"start_to_ready_s": [], "start_to_main_page_s": [], "click_to_host_page_s": [],
               "handover_s": [], "idle_pss_mib": [], "idle_rss_mib": [], "one_pss_mib": [], "three_pss_mib": [],
               "three_rss_mib": [], "three_shown_pss_mib": [], "cli_three_pss_mib": [], "cli_run_s": [],
               "cli_connect_s": []}
    before = {k: [] for k in MEMORY_KEYS}
    try:
        display = Display(procs, work)
        demo = Demo(procs, os.path.join(work, "demo"))
        codes = [demo.pairing_code] + [extra_host(procs, demo, work, i) for i in (1, 2)]
        for r in range(rounds):
            vwork = os.path.join(work, "viewer%d" % r)
            if BEFORE:
                desktop_round(procs, display, demo, codes, os.path.join(work, "before%d" % r), before, BEFORE)
            viewer = desktop_round(procs, display, demo, codes, vwork, results)
            # Baseline: the headless viewer with the same three sessions.
            cli_env = dict(viewer.env)
            cli_env["XDG_DATA_HOME"] = os.path.join(vwork, "cli-data")
            cli = procs.start([CLI], env=cli_env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True)
            for i, code_text in enumerate(codes):
                asked = time.monotonic()
                cli.stdin.write(json.dumps({"id": i, "cmd": "connect_viewer",
                                            "args": {"pairingCode": code_text, "autoOpenRemote": False}}) + "\n")
                cli.stdin.flush()
                while True:
                    line = json.loads(cli.stdout.readline())
                    if line.get("id") == i:
                        assert line["ok"], line
                        break
                if i == 0:
                    results["cli_connect_s"].append(time.monotonic() - asked)
            time.sleep(3)
            results["cli_three_pss_mib"].append(memory_mib(cli.pid)[0])
            cli.stdin.close()
            cli.wait(30)
            # Baseline of a start that does nothing: the headless viewer answering one command.
            began = time.monotonic()
            subprocess.run([CLI, "get_viewer_app_info"], env=cli_env, capture_output=True, check=True)
            results["cli_run_s"].append(time.monotonic() - began)
    finally:
        procs.stop_all()
        shutil.rmtree(work, ignore_errors=True)

    print("desktop_bench: %d rounds (median, min..max)" % rounds)
    for key, values in results.items():
        print("  %-22s %8.3f  (%.3f..%.3f)" % (key, statistics.median(values), min(values), max(values)))
    med = {k: statistics.median(v) for k, v in results.items()}
    print("  paste-click to host page / headless connect: %.1fx (+%.2f s for windows and pages)"
          % (med["click_to_host_page_s"] / med["cli_connect_s"], med["click_to_host_page_s"] - med["cli_connect_s"]))
    print("  second-start hand-over / headless one-command run: %.1fx" % (med["handover_s"] / med["cli_run_s"]))
    desktop = statistics.median(results["three_pss_mib"])
    cli = statistics.median(results["cli_three_pss_mib"])
    print("  3 sessions, desktop tree PSS / headless viewer PSS: %.1fx (+%.0f MiB for the shell)"
          % (desktop / cli, desktop - cli))
    print("  3 sessions against idle (desktop PSS): +%.0f MiB"
          % (desktop - statistics.median(results["idle_pss_mib"])))
    print("  host pages (desktop PSS): 1 session +%.0f MiB over idle; 3 tabs each shown once +%.0f MiB over 1 session"
          % (med["one_pss_mib"] - med["idle_pss_mib"], med["three_shown_pss_mib"] - med["one_pss_mib"]))
    if BEFORE:
        print("  against %s (same run, median PSS MiB: before -> this build, difference):" % BEFORE)
        for key in MEMORY_KEYS:
            b = statistics.median(before[key])
            print("    %-22s %8.1f -> %8.1f  %+7.1f  (%.2fx)" % (key, b, med[key], med[key] - b, med[key] / b))


if __name__ == "__main__":
    main()
