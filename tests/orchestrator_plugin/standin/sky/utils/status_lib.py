"""Cluster statuses of the stand-in orchestrator."""

import enum


class ClusterStatus(enum.Enum):
    INIT = "INIT"
    UP = "UP"
    STOPPED = "STOPPED"
