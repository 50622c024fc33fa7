#pragma once
// Runtime monitoring of GPU nodes: telemetry snapshots and their backends, the telemetry loop
// and its finding rules, the kernel-log watcher, supervised training runs, and the shared records.
#include "environment/child.hpp"
#include "monitoring/driver.hpp"
#include "monitoring/hook_monitor.hpp"
#include "monitoring/kernel_log.hpp"
#include "monitoring/nvml.hpp"
#include "monitoring/output.hpp"
#include "monitoring/records.hpp"
#include "monitoring/recovery_handover.hpp"
#include "monitoring/run_registry.hpp"
#include "monitoring/slurm_wrap.hpp"
#include "monitoring/snapshot.hpp"
#include "monitoring/telemetry.hpp"
#include "monitoring/watch.hpp"
#include "monitoring/worker.hpp"
