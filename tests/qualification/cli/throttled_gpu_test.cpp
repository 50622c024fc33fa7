// The built `corvane` program on an H100 node whose GPUs are held back by heat or the power
// brake: power_clock_health WARNs, and its value shows the GPUs the finding is about, wherever
// they sit among the eight, not the first two that idle.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "environment/process.hpp"
#include "support/fake_tools.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace corvane::qualification::throttled_gpu_test {
namespace {

using common::Json;

// nvidia-smi's answer to the power and clock query of an idle eight-GPU H100 node (csv, no
// header, no units), the GPUs of `reasons` reporting that clock event bitmask instead of idle.
std::string nvidia_smi(const std::vector<std::pair<int, std::string>>& reasons) {
  std::string cases;
  for (const auto& [gpu, mask] : reasons) cases += "    " + std::to_string(gpu) + ") r=" + mask + " c=1755 ;;\n";
  return "case \"$*\" in\n"
         "  --query-gpu=index,power.draw,power.limit,clocks.gr,clocks.max.gr,clocks_event_reasons.active*)\n"
         "    for i in 0 1 2 3 4 5 6 7; do\n"
         "      r=0x0000000000000001 c=345\n"
         "      case $i in\n" +
         cases +
         "      esac\n"
         "      printf '%s, 71.%s0, 700.00, %s, 1980, %s\\n' \"$i\" \"$i\" \"$c\" \"$r\"\n"
         "    done ;;\n"
         "  *) echo \"Invalid combination of input arguments. Please run 'nvidia-smi -h' for help.\"; exit 2 ;;\n"
         "esac\n";
}

Json power_check(const std::vector<std::pair<int, std::string>>& reasons) {
  testing_support::TempDir dir{"corvane-throttled"};
  testing_support::FakeTools tools;
  tools.add("nvidia-smi", nvidia_smi(reasons));
  const auto r = testing_support::run_capture(
      {testing_support::corvane_program(), "--registry", (dir.path() / "trust.db").string(), "test", "--quick",
       "--node", "localhost", "--json", "--include", "power_clock_health"},
      {.env = tools.env_overrides(), .timeout = std::chrono::seconds(120)});
  Json results;
  EXPECT_NO_THROW(results = Json::parse(r.out)) << r.out << r.err;
  for (const Json& check : results.at(0)["checks"]) {
    if (check["name"] == "power_clock_health") return check;
  }
  ADD_FAILURE() << r.out << r.err;
  return Json::object();
}

TEST(ThrottledGpus, TheFindingNamesTheThrottledGpus) {
  if (environment::command_exists("nvidia-smi")) GTEST_SKIP() << "nvidia-smi is installed on this host";
  // GPU 6 in hardware thermal slowdown.
  const Json hot = power_check({{6, "0x0000000000000040"}});
  EXPECT_EQ(hot["status"], "WARN");
  EXPECT_EQ(hot["summary"], "Hardware thermal/power throttle active");
  EXPECT_EQ(hot["value"], "gpu6 1755/1980MHz power=71.60/700.00W throttle=0x0000000000000040");
  // The power brake on three GPUs: two readings, the third named.
  const Json braked = power_check({{2, "0x0000000000000080"}, {5, "0x0000000000000088"}, {7, "0x0000000000000080"}});
  EXPECT_EQ(braked["status"], "WARN");
  EXPECT_EQ(braked["value"],
            "gpu2 1755/1980MHz power=71.20/700.00W throttle=0x0000000000000080; "
            "gpu5 1755/1980MHz power=71.50/700.00W throttle=0x0000000000000088; also throttled: gpu7");
  // Idle GPUs pass, the first two shown as before.
  const Json idle = power_check({});
  EXPECT_EQ(idle["status"], "PASS");
  EXPECT_EQ(idle["value"],
            "gpu0 345/1980MHz power=71.00/700.00W throttle=0x0000000000000001; "
            "gpu1 345/1980MHz power=71.10/700.00W throttle=0x0000000000000001");
}

}  // namespace
}  // namespace corvane::qualification::throttled_gpu_test
