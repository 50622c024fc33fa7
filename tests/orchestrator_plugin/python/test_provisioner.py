"""The corvane cloud's provisioner with a scripted reservation client and the real record
store under a temporary directory."""

import json
import logging
import subprocess
import textwrap
import unittest

import support

support.orchestrator_in_process()
import corvane_skypilot  # noqa: E402,F401  (registers the provisioner)
from corvane_skypilot import catalog, fleetvault, provisioner  # noqa: E402
from corvane_skypilot.client import CorvaneApiError  # noqa: E402
from sky.provision import common  # noqa: E402
from sky.utils.status_lib import ClusterStatus  # noqa: E402

TYPE = catalog.INSTANCE_TYPES[0]
NAME = "c-1"


class Reservation:
    def __init__(self, id, status="READY", ssh_host="10.0.0.5", ssh_port=22, ssh_user="ubuntu"):
        self.id, self.status, self.ssh_host, self.ssh_port, self.ssh_user = id, status, ssh_host, ssh_port, ssh_user


class Script:
    """What the fake client answers: a value is returned, an exception raised."""

    def __init__(self, calls, **answers):
        self.calls = calls
        self.answers = answers

    def client(self):
        self.calls.append(("_client",))
        return FakeClient(self)


class FakeClient:
    def __init__(self, script):
        self.script = script

    def _answer(self, name, *args, **kwargs):
        self.script.calls.append((name, args, kwargs))
        answer = self.script.answers.get(name)
        if isinstance(answer, BaseException):
            raise answer
        return answer

    def create_reservation(self, **kwargs):
        return self._answer("create_reservation", **kwargs)

    def fulfill(self, reservation_id):
        return self._answer("fulfill", reservation_id)

    def wait_until_ready(self, reservation_id):
        return self._answer("wait_until_ready", reservation_id)

    def get_reservation(self, reservation_id):
        return self._answer("get_reservation", reservation_id)

    def cancel(self, reservation_id):
        return self._answer("cancel", reservation_id)


class Vault:
    """The real record store, with its calls recorded."""

    ClusterRecord = fleetvault.ClusterRecord

    def __init__(self, calls):
        self.calls = calls

    def load(self, name):
        self.calls.append(("load", name))
        return fleetvault.load(name)

    def save(self, record):
        self.calls.append(("save", record.cluster_name_on_cloud))
        return fleetvault.save(record)

    def delete(self, name):
        self.calls.append(("delete", name))
        return fleetvault.delete(name)


def config(count=1, provider_config=None, **node_config):
    node = {"InstanceType": TYPE.instance_type, "PublicKey": "ssh-ed25519 AAAA test"}
    node.update(node_config)
    return common.ProvisionConfig(provider_config={} if provider_config is None else provider_config,
                                  authentication_config={}, docker_config={}, node_config=node, count=count, tags={},
                                  resume_stopped_nodes=False)


def record(reservation_id="old-1", region="us", zone="us-2", instance_type="old-type"):
    return fleetvault.ClusterRecord(cluster_name_on_cloud=NAME, reservation_id=reservation_id, region=region,
                                    zone=zone, instance_type=instance_type)


class ProvisionerCase(unittest.TestCase):
    def setUp(self):
        self.dir = support.temp_dir(self) / "clusters"
        saved_dir = fleetvault._CLUSTERS_DIR
        fleetvault._CLUSTERS_DIR = self.dir
        self.addCleanup(setattr, fleetvault, "_CLUSTERS_DIR", saved_dir)
        self.calls = []
        for name, value in (("fleetvault", Vault(self.calls)),):
            self.addCleanup(setattr, provisioner, name, getattr(provisioner, name))
            setattr(provisioner, name, value)
        self.addCleanup(setattr, provisioner, "_client", provisioner._client)
        self.logs = []
        logger = logging.getLogger("corvane_skypilot.provisioner")
        handler = logging.Handler()
        handler.emit = lambda r: self.logs.append((r.levelname, r.getMessage()))
        logger.addHandler(handler)
        logger.setLevel(logging.DEBUG)
        self.addCleanup(logger.removeHandler, handler)

    def script(self, **answers):
        script = Script(self.calls, **answers)
        provisioner._client = script.client
        return script

    def names(self):
        return [c[0] for c in self.calls]


class LaunchTest(ProvisionerCase):
    def test_new_reservation_in_order_and_recorded(self):
        self.script(create_reservation=Reservation("res-7", "PENDING"), wait_until_ready=Reservation("res-7"))
        result = provisioner.run_instances("us", "my-cluster", NAME, config(provider_config={"availability_zone": "us-2"}))
        self.assertEqual(self.names(), ["load", "_client", "create_reservation", "fulfill", "wait_until_ready", "save"])
        create = self.calls[2]
        self.assertEqual(list(create[2].items()), [
            ("sku_key", TYPE.corvane_sku_key), ("gpu_count", TYPE.accelerator_count), ("hours", 1.0),
            ("ssh_public_key", "ssh-ed25519 AAAA test"), ("is_spot", False), ("until_cancelled", True),
            ("region", "us")])
        self.assertEqual(self.calls[3][1], ("res-7",))
        self.assertEqual(self.logs, [("INFO", "corvane: creating reservation %s sku=%s count=%d spot=False region=us"
                                      % (NAME, TYPE.corvane_sku_key, TYPE.accelerator_count))])
        self.assertEqual(result, common.ProvisionRecord(
            provider_name="corvane", cluster_name=NAME, region="us", zone="us-2", head_instance_id="res-7",
            resumed_instance_ids=[], created_instance_ids=["res-7"]))
        self.assertEqual(fleetvault.load(NAME), fleetvault.ClusterRecord(
            cluster_name_on_cloud=NAME, reservation_id="res-7", region="us", zone="us-2",
            instance_type=TYPE.instance_type))

    def test_region_zone_and_spot_as_sent_logged_and_stored(self):
        cases = [
            # region, provider_config, node extras -> sent region, logged region, zone, spot
            ("any", {}, {}, None, "any", "us-1", False),
            ("", {"availability_zone": ""}, {"Preemptible": True}, "", "any", "us-1", True),
            ("eu", {"availability_zone": None}, {"Preemptible": 0}, "eu", "eu", "us-1", False),
        ]
        for region, provider_config, extras, sent, logged, zone, spot in cases:
            with self.subTest(region=region):
                fleetvault.delete(NAME)
                self.calls.clear()
                self.logs.clear()
                self.script(create_reservation=Reservation("r"), wait_until_ready=Reservation("r"))
                result = provisioner.run_instances(region, "x", NAME, config(provider_config=provider_config, **extras))
                kwargs = self.calls[2][2]
                self.assertEqual((kwargs["region"], kwargs["is_spot"]), (sent, spot))
                self.assertTrue(self.logs[0][1].endswith("spot=%s region=%s" % (spot, logged)), self.logs)
                self.assertEqual((result.region, result.zone), (region, zone))
                stored = fleetvault.load(NAME)
                self.assertEqual((stored.region, stored.zone), (region, zone))

    def test_up_reservation_is_reused_with_one_fetch(self):
        fleetvault.save(record())
        self.script(get_reservation=Reservation("old-1", "READY"))
        result = provisioner.run_instances("eu", "x", NAME, config(InstanceType="other", PublicKey=None))
        self.assertEqual(self.names(), ["load", "_client", "get_reservation"])
        self.assertEqual(self.calls[2][1], ("old-1",))
        self.assertEqual(self.logs, [])
        self.assertEqual(result, common.ProvisionRecord(
            provider_name="corvane", cluster_name=NAME, region="us", zone="us-2", head_instance_id="old-1",
            resumed_instance_ids=[], created_instance_ids=[]))
        self.assertEqual(fleetvault.load(NAME), record())
        node = config()
        del node.node_config["PublicKey"]
        self.assertEqual(provisioner.run_instances("eu", "x", NAME, node).head_instance_id, "old-1")

    def test_recorded_reservation_that_is_gone_or_not_up(self):
        cases = [
            ("404", CorvaneApiError("gone", status=404), ["delete"]),
            ("500", CorvaneApiError("broken", status=500), ["delete"]),
            ("no status", CorvaneApiError("odd"), ["delete"]),
            ("pending", Reservation("old-1", "PENDING"), []),
            ("ended", Reservation("old-1", "CANCELLED"), []),
        ]
        for label, answer, deleted in cases:
            with self.subTest(label):
                fleetvault.save(record())
                self.calls.clear()
                self.script(get_reservation=answer, create_reservation=Reservation("new-1"),
                            wait_until_ready=Reservation("new-1"))
                result = provisioner.run_instances("us", "x", NAME, config())
                self.assertEqual(self.names(), ["load", "_client", "get_reservation"] + deleted +
                                 ["_client", "create_reservation", "fulfill", "wait_until_ready", "save"])
                self.assertNotIn("cancel", self.names())  # the recorded one is left alone
                self.assertEqual(result.created_instance_ids, ["new-1"])
                self.assertEqual(fleetvault.load(NAME).reservation_id, "new-1")

    def test_other_failure_of_the_reuse_check_keeps_the_record(self):
        fleetvault.save(record())
        self.script(get_reservation=ConnectionError("unreachable"))
        with self.assertRaises(ConnectionError):
            provisioner.run_instances("us", "x", NAME, config())
        self.assertEqual(fleetvault.load(NAME), record())
        self.assertNotIn("create_reservation", self.names())

    def test_requests_refused_before_anything_is_sent(self):
        self.script()
        cases = [
            (config(count=2), ValueError, "corvane adapter supports count=1 only (got 2)", []),
            (config(PublicKey=""), ValueError, "corvane: missing ssh public key in node_config['PublicKey']", ["load"]),
            (config(PublicKey=None), ValueError, "corvane: missing ssh public key in node_config['PublicKey']",
             ["load"]),
            (config(InstanceType="nope"), ValueError, "unknown corvane instance_type: nope", ["load"]),
        ]
        for cfg, kind, message, calls in cases:
            with self.subTest(message):
                self.calls.clear()
                with self.assertRaises(kind) as caught:
                    provisioner.run_instances("us", "x", NAME, cfg)
                self.assertEqual(str(caught.exception), message)
                self.assertEqual(self.names(), calls)
        for key in ("PublicKey", "InstanceType"):
            cfg = config()
            del cfg.node_config[key]
            with self.assertRaises(KeyError) as caught:
                provisioner.run_instances("us", "x", NAME, cfg)
            self.assertEqual(caught.exception.args, (key,))

    def test_unknown_type_fails_before_credentials(self):
        loaded = []
        for name in ("load_credentials", "CorvaneClient"):
            self.addCleanup(setattr, provisioner, name, getattr(provisioner, name))
        provisioner.load_credentials = lambda: loaded.append("credentials")
        provisioner.CorvaneClient = lambda creds: loaded.append("client")
        with self.assertRaisesRegex(ValueError, "^unknown corvane instance_type: nope$"):
            provisioner.run_instances("us", "x", NAME, config(InstanceType="nope"))
        self.assertEqual(loaded, [])
        with self.assertRaisesRegex(TypeError, "instance_type"):
            provisioner._gpu_count_for_instance_type(None)
        self.assertEqual(provisioner._gpu_count_for_instance_type(TYPE.instance_type), TYPE.accelerator_count)
        provisioner._client()  # the real one: credentials, then a new client with them
        self.assertEqual(loaded, ["credentials", "client"])

    def test_a_reservation_created_for_a_failed_launch_is_cancelled(self):
        cases = [
            ("fulfil", {"fulfill": RuntimeError("fulfil refused")}),
            ("wait", {"wait_until_ready": TimeoutError("not ready")}),
            ("cancel fails too", {"wait_until_ready": TimeoutError("not ready"),
                                  "cancel": CorvaneApiError("no", status=500)}),
        ]
        for label, failures in cases:
            with self.subTest(label):
                fleetvault.delete(NAME)
                self.calls.clear()
                answers = dict(create_reservation=Reservation("res-9"), wait_until_ready=Reservation("res-9"))
                answers.update(failures)
                self.script(**answers)
                error = failures.get("fulfill") or failures.get("wait_until_ready")
                with self.assertRaises(type(error)) as caught:
                    provisioner.run_instances("us", "x", NAME, config())
                self.assertIs(caught.exception, error)
                self.assertEqual(self.calls[-1], ("cancel", ("res-9",), {}))
                self.assertIsNone(fleetvault.load(NAME))
        # A record that cannot be saved: the ready reservation is cancelled as well.
        self.calls.clear()
        self.script(create_reservation=Reservation("res-10"), wait_until_ready=Reservation("res-10"))
        full = OSError(28, "No space left on device")

        def save(record):
            self.calls.append(("save", record.cluster_name_on_cloud))
            raise full
        provisioner.fleetvault.save = save
        with self.assertRaises(OSError) as caught:
            provisioner.run_instances("us", "x", NAME, config())
        self.assertIs(caught.exception, full)
        self.assertEqual(self.names()[-2:], ["save", "cancel"])

    def test_bootstrap_and_wait(self):
        cfg = config()
        self.assertIs(provisioner.bootstrap_instances("us", NAME, cfg), cfg)
        self.assertIsNone(provisioner.wait_instances("us", NAME, None))
        self.assertIsNone(provisioner.wait_instances(region="us", cluster_name_on_cloud=NAME, state=object()))
        with self.assertRaisesRegex(TypeError, "cluster_name_on_cloud"):
            provisioner.run_instances("us", "x", None, cfg)
        with self.assertRaisesRegex(TypeError, "provider_config"):
            provisioner.query_instances("x", NAME, provider_config=[])
        self.assertEqual(self.calls, [])


class StatusAndTeardownTest(ProvisionerCase):
    def test_query(self):
        self.script()
        for live_only in (True, False):
            self.assertEqual(provisioner.query_instances("x", NAME, None, live_only, True), {})
        self.assertEqual(self.names(), ["load", "load"])
        cases = [
            # answer, non_terminated_only -> result, record kept
            (Reservation("r-1", "READY"), True, {"r-1": (ClusterStatus.UP, None)}, True),
            (Reservation("r-1", "PENDING"), True, {"r-1": (ClusterStatus.INIT, None)}, True),
            (Reservation("r-1", "EXPIRED"), True, {}, False),
            (Reservation("r-1", "EXPIRED"), False, {"r-1": (None, None)}, False),
            (CorvaneApiError("gone", status=404), False, {}, False),
        ]
        for answer, live_only, expected, kept in cases:
            with self.subTest(answer=getattr(answer, "status", None), live_only=live_only):
                fleetvault.save(record("r-1"))
                self.script(get_reservation=answer)
                self.assertEqual(provisioner.query_instances("x", NAME, non_terminated_only=live_only), expected)
                self.assertEqual(fleetvault.load(NAME) is not None, kept)
        for error in (CorvaneApiError("broken", status=500), CorvaneApiError("odd"),
                      CorvaneApiError("text", status="404"), ConnectionError("down")):
            with self.subTest(error=repr(error)):
                fleetvault.save(record("r-1"))
                self.script(get_reservation=error)
                with self.assertRaises(type(error)) as caught:
                    provisioner.query_instances("x", NAME)
                self.assertIs(caught.exception, error)
                self.assertEqual(fleetvault.load(NAME), record("r-1"))

    def test_cluster_info(self):
        self.script()
        with self.assertRaises(RuntimeError) as caught:
            provisioner.get_cluster_info("us", NAME)
        self.assertEqual(str(caught.exception), "corvane: no local record for cluster " + NAME)
        self.assertEqual(self.names(), ["load"])
        fleetvault.save(record("r-1"))
        for changes in ({"ssh_port": 0}, {"ssh_host": ""}, {"ssh_user": ""}, {"ssh_host": None}):
            with self.subTest(changes=changes):
                answer = Reservation("service-id", "PENDING")
                for k, v in changes.items():
                    setattr(answer, k, v)
                self.script(get_reservation=answer)
                with self.assertRaises(RuntimeError) as caught:
                    provisioner.get_cluster_info("us", NAME)
                self.assertEqual(str(caught.exception), "corvane: reservation r-1 has no SSH details (status=PENDING)")
        self.script(get_reservation=CorvaneApiError("gone", status=404))
        with self.assertRaises(CorvaneApiError):
            provisioner.get_cluster_info("us", NAME)
        self.assertIsNotNone(fleetvault.load(NAME))
        self.script(get_reservation=Reservation("r-1", ssh_port=2222))
        for provider_config in (None, {"availability_zone": "us-2"}):
            info = provisioner.get_cluster_info("us", NAME, provider_config)
            self.assertEqual(info, common.ClusterInfo(
                instances={"r-1": [common.InstanceInfo(instance_id="r-1", internal_ip="10.0.0.5",
                                                       external_ip="10.0.0.5", ssh_port=2222, tags={},
                                                       node_name="r-1")]},
                head_instance_id="r-1", provider_name="corvane", provider_config=provider_config, ssh_user="ubuntu"))
            self.assertIs(info.provider_config, provider_config)

    def test_teardown(self):
        for operation in (provisioner.terminate_instances, provisioner.stop_instances):
            with self.subTest(operation.__name__):
                fleetvault.save(record("r-1"))
                self.calls.clear()
                self.script()
                self.assertIsNone(operation(NAME, worker_only=True))
                self.assertEqual(self.calls, [])
                self.assertIsNone(operation(NAME, None, False))
                self.assertEqual(self.names(), ["load", "_client", "cancel", "delete"])
                self.assertEqual(self.calls[2][1], ("r-1",))
                self.assertIsNone(fleetvault.load(NAME))
                self.calls.clear()
                operation(NAME)
                self.assertEqual(self.names(), ["load"])
                # Already gone: absorbed and forgotten.
                fleetvault.save(record("r-1"))
                self.script(cancel=CorvaneApiError("gone", status=404))
                operation(NAME)
                self.assertIsNone(fleetvault.load(NAME))
                # Any other failure: raised, and the record stays for the retry.
                for error in (CorvaneApiError("broken", status=500), ConnectionError("down")):
                    fleetvault.save(record("r-1"))
                    self.script(cancel=error)
                    with self.assertRaises(type(error)) as caught:
                        operation(NAME)
                    self.assertIs(caught.exception, error)
                    self.assertEqual(fleetvault.load(NAME), record("r-1"))
                self.script()
                operation(NAME)
                self.assertIsNone(fleetvault.load(NAME))


class LoadAndInstallTest(unittest.TestCase):
    """Each case in a fresh interpreter: the hours variable is read once, at load."""

    def run_child(self, body, hours=None, package_init=True):
        root = support.temp_dir(self)
        env = support.child_env(root, [support.PACKAGE.parent, root])
        import shutil
        shutil.copytree(support.STANDIN / "sky", root / "sky")
        if hours is not None:
            env["CORVANE_SKYPILOT_RESERVATION_HOURS"] = hours
        prelude = "import json, os, sys\n"
        if not package_init:
            prelude += textwrap.dedent("""
                import types
                pkg = types.ModuleType("corvane_skypilot")
                pkg.__path__ = [%r]
                sys.modules["corvane_skypilot"] = pkg
            """ % str(support.PACKAGE))
        done = subprocess.run([support.BASE_PYTHON, "-c", prelude + textwrap.dedent(body)], capture_output=True,
                              text=True, timeout=60, env=env)
        return done

    def test_reservation_hours(self):
        body = """
            from corvane_skypilot import provisioner
            os.environ["CORVANE_SKYPILOT_RESERVATION_HOURS"] = "7"
            print(json.dumps(repr(provisioner._DEFAULT_HOURS)))
        """
        for raw, expected in [(None, "1.0"), (" 2.5 ", "2.5"), ("0", "0.0"), ("-1", "-1.0"), ("inf", "inf")]:
            with self.subTest(raw=raw):
                self.assertEqual(support.outcome(self.run_child(body, raw)), expected)
        for raw in ("", "abc"):
            with self.subTest(raw=raw):
                done = self.run_child(body, raw)
                self.assertNotEqual(done.returncode, 0)
                self.assertIn("ValueError: CORVANE_SKYPILOT_RESERVATION_HOURS", done.stderr)

    def test_install_registers_once(self):
        body = """
            import sky.provision
            from corvane_skypilot import provisioner
            before = ["sky.provision.corvane" in sys.modules, hasattr(sky.provision, "corvane")]
            provisioner.install(); provisioner.install()
            result = {"before": before, "table": sys.modules["sky.provision.corvane"] is provisioner,
                      "attribute": sky.provision.corvane is provisioner, "all": sky.provision.__all__,
                      "dispatch": sky.provision.common.get_module("corvane") is provisioner,
                      "router": sky.provision._route_to_cloud_impl("corvane") is provisioner}
            print(json.dumps(result))
        """
        self.assertEqual(support.outcome(self.run_child(body, package_init=False)), {
            "before": [False, False], "table": True, "attribute": True, "all": ["common", "corvane"],
            "dispatch": True, "router": True})
        for prepare, expected in [("sky.provision.__all__ = ('common',)", ["common"]),
                                  ("del sky.provision.__all__", None)]:
            body2 = """
                import sky.provision
                %s
                from corvane_skypilot import provisioner
                provisioner.install()
                print(json.dumps(getattr(sky.provision, "__all__", None)))
            """ % prepare
            with self.subTest(prepare):
                self.assertEqual(support.outcome(self.run_child(body2, package_init=False)), expected)


if __name__ == "__main__":
    unittest.main()
