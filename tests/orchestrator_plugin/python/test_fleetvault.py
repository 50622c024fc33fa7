"""The per-cluster record store as the provisioner sees it, in this interpreter."""

import json
import os
import signal
import subprocess
import sys
import time
import unittest

import support

# The suites share one interpreter: the package is loaded once, beside a private copy of the
# stand-in orchestrator.
support.orchestrator_in_process()
from corvane_skypilot import fleetvault  # noqa: E402
from corvane_skypilot.fleetvault import ClusterRecord  # noqa: E402

KEYS = ["cluster_name_on_cloud", "reservation_id", "region", "zone", "instance_type"]


def record(name="gpu-a.1_b", **changes):
    fields = dict(cluster_name_on_cloud=name, reservation_id="res-1", region="any", zone="us-1",
                  instance_type="corvane-h100-1")
    fields.update(changes)
    return ClusterRecord(**fields)


class RecordStoreTest(unittest.TestCase):
    def setUp(self):
        self.dir = support.temp_dir(self) / "home" / ".corvane" / "clusters"
        saved = fleetvault._CLUSTERS_DIR
        fleetvault._CLUSTERS_DIR = self.dir
        self.addCleanup(setattr, fleetvault, "_CLUSTERS_DIR", saved)

    def test_directory_comes_from_home_at_load(self):
        home = support.temp_dir(self)
        out = subprocess.run(
            [support.BASE_PYTHON, "-c", "from corvane_skypilot import fleetvault as f; print(f._CLUSTERS_DIR)"],
            capture_output=True, text=True, timeout=60, env=support.child_env(home, [support.PACKAGE.parent]))
        self.assertEqual(out.stdout.strip(), str(home / ".corvane" / "clusters"), out.stderr)

    def test_file_names(self):
        cases = [("gpu-a.1_b", "gpu-a.1_b.json"), ("team/alpha beta:1", "team_alpha_beta_1.json"),
                 ("caf\u00e9-\u00bd", "caf\u00e9-\u00bd.json"), ("x\U0001F680y", "x_y.json"), ("", ".json"),
                 ("..", "...json"), ("/", "_.json")]
        for name, file_name in cases:
            with self.subTest(name=name):
                self.assertEqual(fleetvault._path(name), self.dir / file_name)

    def test_saved_bytes_mode_and_round_trip(self):
        cases = ["caf\u00e9-\u00bd", "del\x7f", "rocket\U0001F680", 'q"b\\s/\n\t']
        for name in cases:
            with self.subTest(name=name):
                rec = record(name, region="r\u00e9gion")
                fleetvault.save(rec)
                path = fleetvault._path(name)
                data = path.read_bytes()
                # The layout is json.dumps(..., indent=2) of the five fields in order: ASCII only.
                self.assertEqual(data, json.dumps({k: getattr(rec, k) for k in KEYS}, indent=2).encode("ascii"))
                self.assertTrue(data.endswith(b"}"))
                self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
                self.assertEqual(fleetvault.load(name), rec)
        self.assertIn(b'"cluster_name_on_cloud": "caf\\u00e9-\\u00bd"', fleetvault._path(cases[0]).read_bytes())
        self.assertIn(b"\\u007f", fleetvault._path(cases[1]).read_bytes())
        self.assertIn(b"\\ud83d\\ude80", fleetvault._path(cases[2]).read_bytes())

    def test_owner_only_even_with_open_umask(self):
        old = os.umask(0)
        try:
            fleetvault.save(record())
        finally:
            os.umask(old)
        self.assertEqual(os.stat(fleetvault._path("gpu-a.1_b")).st_mode & 0o777, 0o600)

    def test_missing_records_and_repeated_delete(self):
        self.assertIsNone(fleetvault.load("gpu-a.1_b"))
        fleetvault.delete("gpu-a.1_b")
        fleetvault.delete("gpu-a.1_b")
        fleetvault.save(record())
        fleetvault.delete("gpu-a.1_b")
        self.assertIsNone(fleetvault.load("gpu-a.1_b"))
        self.assertEqual(os.listdir(self.dir), [])

    def test_longer_record_replaced_without_trace(self):
        fleetvault.save(record(instance_type="x" * 5000))
        fleetvault.save(record())
        self.assertEqual(fleetvault.load("gpu-a.1_b"), record())
        self.assertNotIn(b"xxx", fleetvault._path("gpu-a.1_b").read_bytes())
        self.assertEqual(os.listdir(self.dir), ["gpu-a.1_b.json"])  # no temporary files left

    def test_unreadable_records_fail_and_stay(self):
        good = json.loads(json.dumps({k: k for k in KEYS}))
        cases = [
            ("extra key", json.dumps(dict(good, extra="x")).encode(), "extra"),
            ("missing zone", json.dumps({k: v for k, v in good.items() if k != "zone"}).encode(), "zone"),
            ("number", json.dumps(dict(good, reservation_id=7)).encode(), "reservation_id"),
            ("not json", b"{\"cluster_name_on_cloud\": ", "JSON"),
            ("truncated", json.dumps(good, indent=2).encode()[:40], "JSON"),
            ("list", b"[]", "object"),
            ("latin-1", json.dumps(dict(good, cluster_name_on_cloud="cluster_name_on_cloud")).encode()
             .replace(b'"region"', b'"r\xe9gion"'), "UTF-8"),
        ]
        for label, content, mention in cases:
            with self.subTest(label):
                self.dir.mkdir(parents=True, exist_ok=True)
                path = fleetvault._path("cluster_name_on_cloud")
                path.write_bytes(content)
                with self.assertRaises(ValueError) as caught:
                    fleetvault.load("cluster_name_on_cloud")
                self.assertIn(mention, str(caught.exception))
                self.assertEqual(path.read_bytes(), content)

    def test_names_sharing_a_file_are_not_confused(self):
        fleetvault.save(record("a/b", reservation_id="res-a"))
        with self.assertRaises(ValueError) as caught:
            fleetvault.load("a b")
        self.assertIn("'a/b'", str(caught.exception))
        self.assertEqual(fleetvault.load("a/b").reservation_id, "res-a")
        fleetvault.save(record("a b", reservation_id="res-b"))  # the later save replaces the record
        self.assertEqual(fleetvault.load("a b").reservation_id, "res-b")

    def test_file_system_errors_reach_the_caller(self):
        fleetvault._path("d").parent.mkdir(parents=True)
        fleetvault._path("d").mkdir()
        with self.assertRaises(IsADirectoryError):
            fleetvault.load("d")
        with self.assertRaises(IsADirectoryError):
            fleetvault.delete("d")
        with self.assertRaises(OSError):
            fleetvault.save(record("d"))
        self.assertTrue(fleetvault._path("d").is_dir())

    def test_interrupted_save_leaves_a_whole_record(self):
        fleetvault.save(record())
        code = ("import sys; sys.path.insert(0, %r)\n"
                "from corvane_skypilot import fleetvault\n"
                "import pathlib; fleetvault._CLUSTERS_DIR = pathlib.Path(%r)\n"
                "print('go', flush=True)\n"
                "n = 0\n"
                "while True:\n"
                "    n += 1\n"
                "    fleetvault.save(fleetvault.ClusterRecord(cluster_name_on_cloud='gpu-a.1_b',\n"
                "        reservation_id='res-%%d' %% n, region='any', zone='us-1', instance_type='t' * 200000))\n"
                % (str(support.PACKAGE.parent), str(self.dir)))
        child = subprocess.Popen([support.BASE_PYTHON, "-c", code], stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, env=support.child_env(support.temp_dir(self)))
        try:
            self.assertEqual(child.stdout.readline().strip(), b"go")
            for _ in range(20):
                time.sleep(0.01)
                rec = fleetvault.load("gpu-a.1_b")  # never a half-written file
                self.assertIn(rec.instance_type, ("corvane-h100-1", "t" * 200000))
        finally:
            child.send_signal(signal.SIGKILL)
            child.wait()
            child.stdout.close()
        rec = fleetvault.load("gpu-a.1_b")
        self.assertIn(rec.instance_type, ("corvane-h100-1", "t" * 200000))


class ClusterRecordTest(unittest.TestCase):
    def test_plain_mutable_value(self):
        rec = record()
        self.assertEqual(rec, record())
        rec.zone = "us-2"
        self.assertNotEqual(rec, record())
        self.assertIn("zone='us-2'", repr(rec))
        with self.assertRaises(TypeError):
            ClusterRecord(cluster_name_on_cloud="c", reservation_id="r", region="r", zone="z")


if __name__ == "__main__":
    unittest.main()
