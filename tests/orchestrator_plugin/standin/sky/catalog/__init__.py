"""The stand-in orchestrator's global catalog: the eight functions a plug-in may replace and
the per-cloud dispatch that imports sky.catalog.<cloud>_catalog."""

import importlib


def _not_listed(what, clouds):
    raise ValueError("stand-in catalog has no %s for clouds=%r" % (what, clouds))


def get_region_zones_for_instance_type(instance_type, use_spot, clouds=None):
    return _not_listed("regions", clouds)


def get_vcpus_mem_from_instance_type(instance_type, clouds=None):
    return _not_listed("vcpus", clouds)


def get_hourly_cost(instance_type, use_spot=False, region=None, zone=None, clouds=None):
    return _not_listed("prices", clouds)


def get_default_instance_type(cpus=None, memory=None, disk_tier=None, region=None, zone=None, use_spot=False,
                              max_hourly_cost=None, clouds=None):
    return _not_listed("default type", clouds)


def get_accelerators_from_instance_type(instance_type, clouds=None):
    return _not_listed("accelerators", clouds)


def get_instance_type_for_accelerator(acc, acc_count, use_spot=False, cpus=None, memory=None, region=None,
                                      zone=None, max_hourly_cost=None, clouds=None):
    return _not_listed("instance types", clouds)


def instance_type_exists(instance_type, clouds=None):
    return _not_listed("instance types", clouds)


def validate_region_zone(region, zone, clouds=None):
    return _not_listed("regions", clouds)


def _map_clouds_catalog(clouds, method_name, *args, **kwargs):
    """Calls `method_name` of sky.catalog.<cloud>_catalog for one cloud name."""
    module = importlib.import_module("sky.catalog.%s_catalog" % clouds)
    return getattr(module, method_name)(*args, **kwargs)
