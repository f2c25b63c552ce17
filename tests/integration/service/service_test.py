#!/usr/bin/env python3
"""orvik-relay and orvik-host as services run them. Their metrics, read by the Prometheus client's
own text parser: every family has HELP and TYPE, counters end in _total, the labelled families
carry their labels, and the counters move. Both take their options from a configuration file. The
credential commands, run as root on a state folder another account owns, leave it that account's."""

import argparse
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import unittest
import urllib.request

from prometheus_client.parser import text_string_to_metric_families

ARGS = None


def fetch(address, path):
    with urllib.request.urlopen(f"http://{address}{path}", timeout=10) as response:
        return response.status, response.headers.get("Content-Type", ""), response.read().decode()


def parse(text):
    """Families by name, and samples as {(name, sorted labels): value}."""
    families, samples = {}, {}
    for family in text_string_to_metric_families(text):
        families[family.name] = family
        for sample in family.samples:
            samples[(sample.name, tuple(sorted(sample.labels.items())))] = sample.value
    return families, samples


def check_exposition(test, text):
    test.assertIn("# HELP ", text)
    for line in text.splitlines():
        if line.startswith("# TYPE ") and line.endswith(" counter"):
            test.assertTrue(line.split()[2].endswith("_total"), line)
    families, _ = parse(text)
    for family in families.values():
        test.assertTrue(family.documentation, family.name)
        test.assertIn(family.type, ("counter", "gauge"), family.name)
    return families


class Program:
    """A child process whose stdout lines are read until one starts with `ready_prefix`."""

    def __init__(self, argv, ready_prefix):
        self.process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = {}
        for line in self.process.stdout:
            key, _, value = line.strip().partition(" ")
            self.lines[key] = value
            if line.startswith(ready_prefix):
                return
        raise RuntimeError(f"{argv[0]} ended before '{ready_prefix}': {self.process.stderr.read()}")

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)
        self.process.stdout.close()
        self.process.stderr.close()


class RelayMetrics(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        config = os.path.join(self.dir.name, "relay.conf")
        with open(config, "w") as f:
            f.write("# as in /etc/orvik/orvik-relay.conf\nlisten = 127.0.0.1:0\nmax-connections = 50\n")
        self.relay = Program([ARGS.relay, "--config", config], "listen ")
        self.address = self.relay.lines["listen"]

    def tearDown(self):
        self.relay.stop()
        self.dir.cleanup()

    def test_metrics_parse_and_count(self):
        self.assertEqual(fetch(self.address, "/health")[0], 200)
        status, content_type, text = fetch(self.address, "/metrics")
        self.assertEqual(status, 200)
        self.assertTrue(content_type.startswith("text/plain; version=0.0.4"), content_type)
        families = check_exposition(self, text)
        self.assertEqual(families["orvik_relay_accepted"].type, "counter")
        self.assertEqual(families["orvik_relay_connections"].type, "gauge")
        _, samples = parse(text)
        for reason in ("queue_full", "unroutable"):
            self.assertIn(("orvik_relay_frames_dropped_total", (("reason", reason),)), samples)
        accepted = samples[("orvik_relay_accepted_total", ())]
        self.assertGreaterEqual(accepted, 2)  # /health and this request
        info = [k for k in samples if k[0] == "orvik_relay_build_info"]
        self.assertEqual(dict(info[0][1])["version"], ARGS.version)

        _, later = parse(fetch(self.address, "/metrics")[2])
        self.assertEqual(later[("orvik_relay_accepted_total", ())], accepted + 1)


class HostMetrics(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        config = os.path.join(self.dir.name, "host.conf")
        with open(config, "w") as f:
            f.write(f"gateway = 127.0.0.1:9\nstate-dir = {self.dir.name}/state\nlisten = 127.0.0.1:0\n"
                    "metrics-listen = 127.0.0.1:0\nno-beacon\nno-candidates\n")
        self.host = Program([ARGS.host, "--config", config], "ready")
        self.address = self.host.lines["metrics"]

    def tearDown(self):
        self.host.stop()
        self.dir.cleanup()

    def test_metrics_parse(self):
        status, content_type, text = fetch(self.address, "/metrics")
        self.assertEqual(status, 200)
        self.assertTrue(content_type.startswith("text/plain; version=0.0.4"), content_type)
        families = check_exposition(self, text)
        for name in ("orvik_host_connections", "orvik_host_streams"):
            self.assertEqual(families[name].type, "gauge")
        for name in ("orvik_host_connections", "orvik_host_access_granted", "orvik_host_access_refused",
                     "orvik_host_streams", "orvik_host_relayed_bytes"):
            self.assertIn(name, families)
        _, samples = parse(text)
        for reason in ("unknown", "wrong_secret", "revoked", "expired", "malformed", "timeout",
                       "store_unreadable", "displaced"):
            self.assertEqual(samples[("orvik_host_access_refused_total", (("reason", reason),))], 0)
        for direction in ("to_gateway", "from_gateway"):
            self.assertIn(("orvik_host_relayed_bytes_total", (("direction", direction),)), samples)
        self.assertEqual(fetch(self.address, "/health")[2], "ok\n")

    def test_only_loopback_is_accepted(self):
        result = subprocess.run([ARGS.host, "--gateway", "127.0.0.1:9", "--metrics-listen", "0.0.0.0:9465"],
                                capture_output=True, text=True, timeout=10)
        self.assertEqual(result.returncode, 2)
        self.assertIn("loopback", result.stderr)


class CredentialsOnTheServiceFolder(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to act for another account")
        self.dir = tempfile.TemporaryDirectory()
        os.chmod(self.dir.name, 0o755)
        self.state = os.path.join(self.dir.name, "state")
        os.mkdir(self.state, 0o700)
        self.account = pwd.getpwnam("nobody")
        os.chown(self.state, self.account.pw_uid, self.account.pw_gid)

    def tearDown(self):
        self.dir.cleanup()

    def run_host(self, *args):
        return subprocess.run([ARGS.host, *args, "--state-dir", self.state], capture_output=True, text=True,
                              timeout=30)

    def test_issue_and_revoke_as_root_leave_the_files_to_the_owner(self):
        issued = self.run_host("credential", "issue")
        self.assertEqual(issued.returncode, 0, issued.stderr)
        lines = dict(line.split(" ", 1) for line in issued.stdout.splitlines())
        revoked = self.run_host("credential", "revoke", lines["credential-id"])
        self.assertEqual(revoked.returncode, 0, revoked.stderr)
        listed = self.run_host("credential", "list")
        self.assertIn("status=revoked", listed.stdout)
        names = sorted(os.listdir(self.state))
        self.assertIn("credentials.json", names)
        self.assertIn("identity", names)
        for name in names:
            st = os.stat(os.path.join(self.state, name))
            self.assertEqual((st.st_uid, st.st_gid), (self.account.pw_uid, self.account.pw_gid), name)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--relay", required=True)
    parser.add_argument("--host", required=True)
    parser.add_argument("--version", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
