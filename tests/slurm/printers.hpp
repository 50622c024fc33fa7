#pragma once
// Readable GoogleTest output for the Slurm records.
#include <ostream>

#include "common/json.hpp"
#include "slurm/job_status.hpp"

namespace corvane::slurm {

inline void PrintTo(const JobStatus& status, std::ostream* os) { *os << common::dumps(to_json(status)); }

}  // namespace corvane::slurm
