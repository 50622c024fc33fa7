"""The reservation service's statuses as the orchestrator's cluster statuses."""

from sky.utils import status_lib

# Raw statuses of the service (compared without regard to case).
_UP = frozenset({"ready", "active", "running"})
_ENDED = frozenset({"cancelled", "canceled", "expired", "ended", "failed", "terminated", "released"})


def reservation_to_cluster_status(status):
    """READY -> UP; ended (cancelled, expired, failed, ...) -> None; anything else (pending,
    fulfilling, an unknown word) -> INIT: the reservation may still come up and is billed."""
    word = str(status or "").strip().lower()
    if word in _UP:
        return status_lib.ClusterStatus.UP
    if word in _ENDED:
        return None
    return status_lib.ClusterStatus.INIT
