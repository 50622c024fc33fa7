#pragma once
// Checks on the job and node ids that reach Slurm's command lines as arguments. An id beginning
// with "-" would be read as an option (scancel --user=... cancels other people's jobs), so only
// the plain id forms are let through.
#include <string_view>

namespace corvane::slurm {

// Slurm's job-id forms: 123, an array task 123_4, a heterogeneous component 123+1, a step
// 123.batch / 123.0, and their combinations in that order.
inline constexpr std::string_view kJobIdPattern = R"(^\d+(_\d+)?(\+\d+)?(\.\w+)?$)";

bool is_job_id(std::string_view job_id);
// Throws std::invalid_argument naming the value unless is_job_id.
void check_job_id(std::string_view job_id);

}  // namespace corvane::slurm
