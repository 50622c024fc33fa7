"""Client of the reservation service behind the corvane cloud.

A launch is a POST to /reservations, then /reservations/{id}/fulfill and a wait until the
service reports the reservation READY; status and SSH details come from GET
/reservations/{id}; teardown is POST /reservations/{id}/cancel. Requests go through the
hosted service's HTTP layer with the hosted credentials (bearer token), one request per call,
no retries."""

import json
import time

from corvane_skypilot import _reservations

# Statuses after which a reservation never becomes ready (compared without regard to case).
_ENDED = frozenset({"cancelled", "canceled", "expired", "ended", "failed", "terminated", "released"})


class CorvaneApiError(Exception):
    """An error answer of the reservation service; `status` is its HTTP status."""

    def __init__(self, message, status=None, body=""):
        super().__init__(message)
        self.status = status
        self.body = body


class Reservation:
    """One reservation as the service describes it; `raw` is the whole answer."""

    __slots__ = ("id", "status", "ssh_host", "ssh_port", "ssh_user", "raw")

    def __init__(self, raw):
        if not isinstance(raw, dict) or raw.get("id") in (None, ""):
            raise RuntimeError("corvane: the reservation service answered without a reservation id")
        self.raw = raw
        self.id = str(raw["id"])
        self.status = raw.get("status")
        self.ssh_host = raw.get("ssh_host")
        self.ssh_port = raw.get("ssh_port")
        self.ssh_user = raw.get("ssh_user")

    def __repr__(self):
        return "Reservation(id=%r, status=%r)" % (self.id, self.status)


class CorvaneClient:
    """Reservation operations with one set of credentials (see credentials.load)."""

    def __init__(self, credentials, poll_interval=5.0, ready_timeout=1800.0, request_timeout=30.0):
        self._credentials = credentials
        self.poll_interval = poll_interval
        self.ready_timeout = ready_timeout
        self.request_timeout = request_timeout

    def __repr__(self):
        return "CorvaneClient(api_url=%r)" % self._credentials.api_url

    def _call(self, method, path, body=None):
        try:
            text = _reservations.call(self._credentials.api_url, self._credentials.token, method, path,
                                      None if body is None else json.dumps(body), self.request_timeout)
        except _reservations.ServiceError as error:
            message, status, answer = error.args
            raise CorvaneApiError(message, status=status, body=answer) from None
        return json.loads(text)

    @staticmethod
    def _path(reservation_id, action=""):
        return "/reservations/" + _reservations.segment(str(reservation_id)) + action

    def create_reservation(self, *, sku_key, gpu_count, hours, ssh_public_key, is_spot, until_cancelled,
                           region=None):
        body = {"sku_key": sku_key, "gpu_count": int(gpu_count), "hours": hours,
                "ssh_public_key": ssh_public_key, "is_spot": bool(is_spot),
                "until_cancelled": bool(until_cancelled), "region": region}
        return Reservation(self._call("POST", "/reservations", body))

    def fulfill(self, reservation_id):
        return self._call("POST", self._path(reservation_id, "/fulfill"))

    def get_reservation(self, reservation_id):
        return Reservation(self._call("GET", self._path(reservation_id)))

    def cancel(self, reservation_id):
        return self._call("POST", self._path(reservation_id, "/cancel"))

    def wait_until_ready(self, reservation_id):
        """Polls until the reservation is READY and returns it. Fails with RuntimeError when it
        ends first, with TimeoutError when it is not ready within `ready_timeout` seconds."""
        deadline = time.monotonic() + self.ready_timeout
        while True:
            reservation = self.get_reservation(reservation_id)
            word = str(reservation.status or "").strip().lower()
            if word == "ready":
                return reservation
            if word in _ENDED:
                raise RuntimeError("corvane: reservation %s ended before it was ready (status=%s)"
                                   % (reservation_id, reservation.status))
            if time.monotonic() + self.poll_interval > deadline:
                raise TimeoutError("corvane: reservation %s not ready after %g s (status=%s)"
                                   % (reservation_id, self.ready_timeout, reservation.status))
            time.sleep(self.poll_interval)
