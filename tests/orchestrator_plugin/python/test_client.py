"""The reservation client against a loopback stand-in of the reservation service."""

import functools
import http.server
import json
import os
import threading
import unittest

import support

support.orchestrator_in_process()
import corvane_skypilot  # noqa: E402,F401
from corvane_skypilot import client, credentials, fleetvault, provisioner  # noqa: E402
from corvane_skypilot.client import CorvaneApiError, CorvaneClient  # noqa: E402
from sky.provision import common  # noqa: E402

TOKEN = "crvn_secret_token_1"


class Service:
    """Reservations by id; each GET moves a reservation one step along its status script."""

    def __init__(self, statuses=("PENDING", "READY")):
        self.requests = []
        self.statuses = list(statuses)
        self.reservations = {}
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def _reply(self, status, body):
                data = json.dumps(body).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def _handle(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = json.loads(self.rfile.read(length)) if length else None
                service.requests.append((self.command, self.path, self.headers.get("Authorization"), body))
                status, answer = service.answer(self.command, self.path, body)
                self._reply(status, answer)

            do_GET = do_POST = _handle

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()

    def answer(self, method, path, body):
        if method == "POST" and path == "/reservations":
            rid = "res/%d" % (len(self.reservations) + 1)
            self.reservations[rid] = {"id": rid, "status": "CREATED", "step": 0}
            return 201, {"id": rid, "status": "CREATED"}
        for rid, res in self.reservations.items():
            base = "/reservations/" + rid.replace("/", "%2F")
            if path == base and method == "GET":
                res["status"] = self.statuses[min(res["step"], len(self.statuses) - 1)]
                res["step"] += 1
                ready = res["status"] == "READY"
                return 200, {"id": rid, "status": res["status"], "ssh_host": "127.0.0.1" if ready else None,
                             "ssh_port": 2222 if ready else None, "ssh_user": "ubuntu" if ready else None}
            if path == base + "/fulfill" and method == "POST":
                return 200, {}
            if path == base + "/cancel" and method == "POST":
                res["status"] = "CANCELLED"
                return 200, {"id": rid, "status": "CANCELLED"}
        if path.startswith("/reservations/echo"):
            return 500, {"error": "bad token " + TOKEN}
        return 404, {"error": "no such reservation"}


class ClientTest(unittest.TestCase):
    def setUp(self):
        self.service = Service()
        self.addCleanup(self.service.stop)
        self.creds = credentials.Credentials(self.service.url, TOKEN)
        self.client = CorvaneClient(self.creds, poll_interval=0.01, ready_timeout=5)

    def test_create_fulfil_wait_get_cancel(self):
        created = self.client.create_reservation(sku_key="h100-x1", gpu_count=1, hours=2.5, ssh_public_key="ssh-ed25519 K",
                                                 is_spot=False, until_cancelled=True, region=None)
        self.assertEqual((created.id, created.status), ("res/1", "CREATED"))
        self.client.fulfill(created.id)
        ready = self.client.wait_until_ready(created.id)
        self.assertEqual((ready.id, ready.status, ready.ssh_host, ready.ssh_port, ready.ssh_user),
                         ("res/1", "READY", "127.0.0.1", 2222, "ubuntu"))
        self.assertEqual(self.client.get_reservation("res/1").status, "READY")
        self.client.cancel("res/1")
        self.assertEqual([r[:2] for r in self.service.requests], [
            ("POST", "/reservations"), ("POST", "/reservations/res%2F1/fulfill"), ("GET", "/reservations/res%2F1"),
            ("GET", "/reservations/res%2F1"), ("GET", "/reservations/res%2F1"), ("POST", "/reservations/res%2F1/cancel")])
        self.assertEqual({r[2] for r in self.service.requests}, {"Bearer " + TOKEN})
        self.assertEqual(self.service.requests[0][3], {
            "sku_key": "h100-x1", "gpu_count": 1, "hours": 2.5, "ssh_public_key": "ssh-ed25519 K", "is_spot": False,
            "until_cancelled": True, "region": None})

    def test_error_answers_and_refused_transport(self):
        with self.assertRaises(CorvaneApiError) as caught:
            self.client.get_reservation("../nope")
        self.assertEqual(caught.exception.status, 404)
        self.assertEqual(self.service.requests[-1][1], "/reservations/..%2Fnope")
        with self.assertRaises(CorvaneApiError) as caught:
            self.client.get_reservation("echo")
        self.assertEqual(caught.exception.status, 500)
        self.assertNotIn(TOKEN, str(caught.exception))
        self.assertIn("[redacted]", str(caught.exception))
        # The token never travels over plain http to another host; nothing is sent.
        remote = CorvaneClient(credentials.Credentials("http://corvane.invalid", TOKEN))
        with self.assertRaises(ConnectionError) as caught:
            remote.get_reservation("x")
        self.assertNotIn(TOKEN, str(caught.exception))
        self.assertNotIn(TOKEN, repr(self.creds) + repr(self.client))

    def test_wait_ends_on_a_failed_reservation_or_after_the_time_allowed(self):
        self.service.statuses = ["PENDING", "FAILED"]
        rid = self.client.create_reservation(sku_key="k", gpu_count=1, hours=1.0, ssh_public_key="k", is_spot=False,
                                             until_cancelled=True).id
        with self.assertRaisesRegex(RuntimeError, "ended before it was ready"):
            self.client.wait_until_ready(rid)
        self.service.statuses = ["PENDING"]
        slow = CorvaneClient(self.creds, poll_interval=0.01, ready_timeout=0.05)
        rid = slow.create_reservation(sku_key="k", gpu_count=1, hours=1.0, ssh_public_key="k", is_spot=False,
                                      until_cancelled=True).id
        with self.assertRaisesRegex(TimeoutError, "not ready after"):
            slow.wait_until_ready(rid)

    def test_launch_and_teardown_through_the_provisioner(self):
        home = support.temp_dir(self)
        saved_dir = fleetvault._CLUSTERS_DIR
        fleetvault._CLUSTERS_DIR = home / "clusters"
        self.addCleanup(setattr, fleetvault, "_CLUSTERS_DIR", saved_dir)
        self.addCleanup(setattr, provisioner, "CorvaneClient", provisioner.CorvaneClient)
        provisioner.CorvaneClient = functools.partial(CorvaneClient, poll_interval=0.01, ready_timeout=5)
        env = {"CORVANE_TOKEN": TOKEN, "CORVANE_API_URL": self.service.url, "CORVANE_HOSTED_ENABLED": "1"}
        saved_env = {k: os.environ.get(k) for k in env}
        os.environ.update(env)
        self.addCleanup(lambda: [os.environ.pop(k, None) if v is None else os.environ.__setitem__(k, v)
                                 for k, v in saved_env.items()])
        node = {"InstanceType": corvane_skypilot.catalog.INSTANCE_TYPES[0].instance_type, "PublicKey": "ssh-ed25519 K"}
        cfg = common.ProvisionConfig(provider_config={}, authentication_config={}, docker_config={}, node_config=node,
                                     count=1, tags={}, resume_stopped_nodes=False)
        result = provisioner.run_instances("any", "c", "c-1", cfg)
        self.assertEqual(result.head_instance_id, "res/1")
        info = provisioner.get_cluster_info("any", "c-1")
        self.assertEqual((info.ssh_user, info.instances["res/1"][0].ssh_port), ("ubuntu", 2222))
        provisioner.terminate_instances("c-1")
        self.assertEqual(self.service.reservations["res/1"]["status"], "CANCELLED")
        self.assertEqual(provisioner.query_instances("c", "c-1"), {})
        # A reservation that fails while being waited for is cancelled, and nothing is recorded.
        self.service.statuses = ["PENDING", "FAILED"]
        with self.assertRaisesRegex(RuntimeError, "ended before it was ready"):
            provisioner.run_instances("any", "c", "c-2", cfg)
        self.assertEqual(self.service.requests[-1][:2], ("POST", "/reservations/res%2F2/cancel"))
        self.assertIsNone(fleetvault.load("c-2"))


if __name__ == "__main__":
    unittest.main()
