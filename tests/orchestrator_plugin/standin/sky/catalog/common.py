"""Catalog records of the stand-in orchestrator."""

from typing import NamedTuple, Optional


class InstanceTypeInfo(NamedTuple):
    cloud: str
    instance_type: Optional[str]
    accelerator_name: str
    accelerator_count: float
    cpu_count: Optional[float]
    device_memory: Optional[float]
    memory: Optional[float]
    price: float
    spot_price: float
    region: str
