#pragma once
// The environment layer: records, local command execution and duration texts.
#include "environment/cluster_record.hpp"
#include "environment/duration.hpp"
#include "environment/gpu_inventory.hpp"
#include "environment/gpu_telemetry.hpp"
#include "environment/node.hpp"
#include "environment/process.hpp"
#include "environment/records.hpp"
#include "environment/slurm_step.hpp"
#include "environment/ssh.hpp"
