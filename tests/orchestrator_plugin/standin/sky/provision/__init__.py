"""Provisioning interface of the stand-in orchestrator: per-cloud modules are attributes of
this package (sky.provision.<cloud>)."""

from sky.provision import common

__all__ = ["common"]


def _route_to_cloud_impl(provider_name):
    """The cloud's provisioning module, found by attribute as the orchestrator's router does."""
    return getattr(__import__("sky.provision", fromlist=["_"]), provider_name)
