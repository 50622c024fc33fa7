#pragma once
// The collective benchmark runner: finds the nccl-tests programs, runs their message-size sweep
// on one host or across several (locally, srun inside a Slurm job, or mpirun), parses their
// result tables and judges the headline all-reduce bus bandwidth per GPU type and scope.
#include "collectives/launch_commands.hpp"
#include "collectives/parse.hpp"
#include "collectives/records.hpp"
#include "collectives/runner.hpp"
#include "collectives/sweeps.hpp"
#include "collectives/thresholds.hpp"
