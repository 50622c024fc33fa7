/*
 * Pins how findings are stored, compared and stripped of repeats, along with the stop flag and the
 * kernel log patterns. Findings go into a FindingList, which keeps repeats; a copy of the list
 * then passes through a SignatureSet, which remembers what it has let through and returns only
 * findings with a new signature. The threaded tests join their threads before the last checks, so
 * those read settled state.
 */
#include "monitoring/records.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "common/regex.hpp"

namespace records_test {

using namespace corvane::monitoring;

TEST(MonitorFinding, DetailsAreNeverShared) {
  MonitorFinding a{"training_hang", "CRITICAL", "No output"};
  MonitorFinding b{"training_hang", "CRITICAL", "No output"};
  a.details["x"] = 1;
  EXPECT_TRUE(a.details.is_object());
  EXPECT_TRUE(b.details.is_object());
  EXPECT_TRUE(b.details.empty());
  // The signatures match although only a.details holds "x": an arbitrary detail key does not count
  // towards identity, while the GPU keys in KeepsOneFindingPerGpu do.
  EXPECT_EQ(a.signature(), b.signature());
}

TEST(LaunchResult, BatchFieldsStartEmpty) {
  LaunchResult r{.job_id = "job-12345678", .returncode = 0};
  EXPECT_FALSE(r.recovery);
  EXPECT_FALSE(r.sbatch_job_id || r.sbatch_script_path || r.sbatch_output_path || r.sbatch_node_list);
  EXPECT_FALSE(r.sbatch_exit_code);
}

TEST(FindingList, ConcurrentAppendsAllLandOnce) {
  FindingList list;
  constexpr int kThreads = 5, kEach = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&list, t] {
      for (int i = 0; i < kEach; ++i) {
        MonitorFinding f{"pcie_aer", "WARN", "s"};
        // Ids are unique across threads: t = 2, i = 5 gives 2 * 400 + 5 = 805, and the five ranges
        // together cover 0 to 1999.
        f.details["id"] = t * kEach + i;
        list.append(std::move(f));
      }
    });
  }
  for (auto& th : threads) th.join();
  auto all = list.copy();
  ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
  std::vector<bool> seen(kThreads * kEach, false);
  for (const auto& f : all) {
    const int id = f.details["id"].get<int>();
    EXPECT_FALSE(seen[id]);
    seen[id] = true;
  }
  // The same finding twice stays twice: only delivery removes repeats.
  MonitorFinding dup{"x", "WARN", "y"};
  FindingList two;
  two.append(dup);
  two.append(dup);
  EXPECT_EQ(two.size(), 2u);
  SignatureSet delivered;
  EXPECT_EQ(delivered.new_findings(two.copy()).size(), 1u);
  // The set keeps its memory between calls, so a second copy of the same list yields nothing.
  EXPECT_TRUE(delivered.new_findings(two.copy()).empty());
}

TEST(FindingList, FirstCriticalIsExact) {
  FindingList list;
  list.append({"a", "critical", "lower case"});
  list.append({"b", "WARN", "warn"});
  list.append({"c", "CRITICAL", "first"});
  list.append({"d", "CRITICAL", "second"});
  // The match is exact in case, so "a" is passed over, and insertion order decides between "c" and
  // "d".
  auto f = list.first_with_severity("CRITICAL");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->summary, "first");
}

TEST(Vocabulary, KernelPatterns) {
  // The kernel writes "NVRM: Xid" and "pcieport"; the changed case here checks that matching does
  // not depend on it.
  EXPECT_TRUE(dmesg_xid_pattern().contains_match("nvrm: xid (pci:0000:3b:00): 48, pid=1"));
  EXPECT_TRUE(pcie_aer_pattern().contains_match("PCIEPORT 0000:00:01.0: AER: Corrected error received"));
}

TEST(StopEvent, WaitEndsWhenSetFromAnotherThread) {
  StopEvent stop;
  EXPECT_FALSE(stop.wait(0.01));
  const auto start = std::chrono::steady_clock::now();
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.set();
  });
  EXPECT_TRUE(stop.wait(30));
  setter.join();
  // A wait that slept out its full 30 seconds would break this bound, even if it returned true at
  // the end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(stop.is_set());
  EXPECT_TRUE(stop.wait(0));
}

// The same fault on two GPUs is two findings; the same GPU written two ways is one.
TEST(SignatureSet, KeepsOneFindingPerGpu) {
  const auto xid = [](const char* pci, std::optional<int> index) {
    MonitorFinding f{"xid_critical", "CRITICAL", "Kernel reported XID 149 (NVLink NETIR error)"};
    f.details["pci_bus_id"] = pci;
    f.details["gpu_index"] = index ? corvane::common::Json(*index) : corvane::common::Json(nullptr);
    f.details["xid"] = 149;
    return f;
  };
  MonitorFinding by_index{"thermal_warning", "WARN", "same text"};
  by_index.details["gpu_index"] = 2;
  MonitorFinding other_index = by_index;
  other_index.details["gpu_index"] = 3;
  SignatureSet delivered;
  // Seven findings go in and four come out, in order of first appearance. The third names the same
  // device as the first, with a longer domain and a function suffix; the fourth repeats the second
  // and the seventh repeats the fifth.
  const auto fresh = delivered.new_findings({xid("0019:01:00", std::nullopt), xid("0000:00:00", 0),
                                             xid("00000019:01:00.0", std::nullopt), xid("0000:00:00", 0), by_index,
                                             other_index, by_index});
  ASSERT_EQ(fresh.size(), 4u);
  EXPECT_EQ(fresh[0].details["pci_bus_id"], "0019:01:00");
  EXPECT_EQ(fresh[1].details["pci_bus_id"], "0000:00:00");
  EXPECT_EQ(fresh[2].details["gpu_index"], 2);
  EXPECT_EQ(fresh[3].details["gpu_index"], 3);
}

}  // namespace records_test
