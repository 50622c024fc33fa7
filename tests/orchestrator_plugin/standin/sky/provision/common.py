"""Provisioning records of the stand-in orchestrator."""

import dataclasses
import importlib
from typing import Any, Dict, List, Optional


@dataclasses.dataclass
class ProvisionConfig:
    provider_config: Dict[str, Any]
    authentication_config: Dict[str, Any]
    docker_config: Dict[str, Any]
    node_config: Dict[str, Any]
    count: int
    tags: Dict[str, str]
    resume_stopped_nodes: bool
    ports_to_open_on_launch: Optional[List[int]] = None


@dataclasses.dataclass
class ProvisionRecord:
    provider_name: str
    region: str
    zone: Optional[str]
    cluster_name: str
    head_instance_id: str
    resumed_instance_ids: List[str]
    created_instance_ids: List[str]


@dataclasses.dataclass
class InstanceInfo:
    instance_id: str
    internal_ip: str
    external_ip: Optional[str]
    tags: Dict[str, str]
    ssh_port: int = 22
    node_name: Optional[str] = None


@dataclasses.dataclass
class ClusterInfo:
    instances: Dict[str, List[InstanceInfo]]
    head_instance_id: Optional[str]
    provider_name: str
    provider_config: Optional[Dict[str, Any]] = None
    docker_user: Optional[str] = None
    ssh_user: Optional[str] = None
    custom_ray_options: Optional[Dict[str, Any]] = None


def get_module(provider_name):
    """The provisioning module of a cloud: sky.provision.<provider_name>."""
    return importlib.import_module("sky.provision.%s" % provider_name.lower())
