#pragma once
// The environment layer: records, local and remote command execution, configuration, durations,
// detection, GPU inventory and telemetry, host readings and the DCGM probe.
#include "environment/cluster_record.hpp"
#include "environment/dcgm.hpp"
#include "environment/detection.hpp"
#include "environment/duration.hpp"
#include "environment/gpu_inventory.hpp"
#include "environment/gpu_telemetry.hpp"
#include "environment/host_memory.hpp"
#include "environment/host_snapshot.hpp"
#include "environment/network_interfaces.hpp"
#include "environment/node.hpp"
#include "environment/process.hpp"
#include "environment/records.hpp"
#include "environment/slurm_step.hpp"
#include "environment/ssh.hpp"
