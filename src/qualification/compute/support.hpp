#pragma once
// Pieces shared by the compute family's checks: reading payload answers with Python's
// conversions (a broken answer throws ReplyError), the GPU-count gate and the payload run.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "qualification/compute/compute_checks.hpp"
#include "qualification/node_exec.hpp"

namespace corvane::qualification::compute::detail {

using common::Json;

// The last line of a run's output text, or "unavailable" when the text is empty.
std::string last_line_or_unavailable(std::string_view text);

// True when the answer's "status" is the text "skip".
bool is_skip(const Json& answer);
// The answer's "summary" as text (Python str()), "skip" when absent.
std::string skip_summary(const Json& answer);

// float(value): numbers, booleans and numeric texts ("nan" and "inf" included); anything
// else throws ReplyError naming `what`.
double real_of(const Json& value, std::string_view what);
// real_of of object[key], `fallback` when the key is absent.
double real_or(const Json& object, std::string_view key, double fallback);
// int(value): integers, booleans, finite reals truncated, whole-number texts; else ReplyError.
std::int64_t integer_of(const Json& value, std::string_view what);

// The answer's "results" list copied (absent or Python-false: empty); every row must be a map.
std::vector<Json> result_rows(const Json& answer);

// cluster.expected_gpu_count as an integer (0 when absent); the cluster section is required.
std::int64_t expected_gpu_count(const ConfigView& config);

// The payload through the runner with a base-interpreter retry on `retry_summary`.
JsonAnswer run_payload(const std::string& node_id, const ConfigView& config, std::string_view script,
                       std::int64_t timeout, std::string_view retry_summary);

// A result made of parts (the checks' verdict rows).
CheckResult make_result(std::string_view name, std::string_view stage, std::string_view status, std::string summary,
                        std::string value = {}, Json details = Json::object());

}  // namespace corvane::qualification::compute::detail
