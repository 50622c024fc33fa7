"""The local instance catalog of the corvane cloud: every SKU the reservation service offers,
with its accelerators, size, prices and location. The catalog modules answer the
orchestrator from this table; the provisioner translates instance types through it."""

from dataclasses import dataclass
from typing import Optional


@dataclass(frozen=True)
class InstanceType:
    instance_type: str
    accelerator_name: str
    accelerator_count: int
    vcpus: float
    memory_gb: float
    list_per_hour: float
    spot_per_hour: Optional[float]  # None: no spot offering
    region: str
    zone: str
    corvane_sku_key: str


def _sku(gpu, count, vcpus, memory_gb, list_per_hour, spot_per_hour, region, zone, sku):
    return InstanceType(
        instance_type="corvane-%s-%d-%s" % (gpu.lower(), count, zone),
        accelerator_name=gpu,
        accelerator_count=count,
        vcpus=vcpus,
        memory_gb=memory_gb,
        list_per_hour=list_per_hour,
        spot_per_hour=spot_per_hour,
        region=region,
        zone=zone,
        corvane_sku_key=sku,
    )


# Table order matters: regions are listed, and half-given region/zone pairs resolved, in it.
INSTANCE_TYPES = [
    _sku("H100", 1, 26, 225.0, 2.99, 1.79, "us", "us-1", "h100-sxm5-80gb-x1"),
    _sku("H100", 8, 208, 1800.0, 23.92, 14.32, "us", "us-1", "h100-sxm5-80gb-x8"),
    _sku("H100", 8, 208, 1800.0, 23.92, None, "us", "us-2", "h100-sxm5-80gb-x8"),
    _sku("H200", 8, 224, 2000.0, 31.92, None, "us", "us-2", "h200-sxm5-141gb-x8"),
    _sku("A100", 1, 30, 200.0, 1.49, 0.89, "us", "us-1", "a100-sxm4-80gb-x1"),
    _sku("A100", 8, 240, 1800.0, 11.92, 7.12, "us", "us-1", "a100-sxm4-80gb-x8"),
    _sku("L40S", 1, 16, 64.0, 0.99, 0.59, "eu", "eu-1", "l40s-48gb-x1"),
    _sku("L40S", 4, 64, 256.0, 3.96, 2.36, "eu", "eu-1", "l40s-48gb-x4"),
    _sku("H100", 8, 208, 1800.0, 24.92, None, "eu", "eu-1", "h100-sxm5-80gb-x8"),
]


def get(instance_type):
    """The entry of that instance type (exact name), or None."""
    for entry in INSTANCE_TYPES:
        if entry.instance_type == instance_type:
            return entry
    return None


def find_for_accelerator(accelerator_name, accelerator_count):
    """Entries carrying exactly that many of the accelerator (name without regard to case),
    cheapest list price first, table order among equal prices."""
    wanted = str(accelerator_name).lower()
    found = [e for e in INSTANCE_TYPES
             if e.accelerator_name.lower() == wanted and e.accelerator_count == accelerator_count]
    return sorted(found, key=lambda e: e.list_per_hour)
