// The GPU family's pure judgements on chosen answers: the answers the tools give, and what each
// judgement makes of them, without running anything.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qualification/gpu/gpu_fixture.hpp"
#include "qualification/node_exec.hpp"

namespace corvane::qualification::gpu::test::judgements_test {
namespace {

using common::Json;

// Builds the answer a finished command would have left, so a judgement can be called directly with
// chosen text and nothing is run. The defaults stand for a quiet success (exit status 0, empty
// standard error), so a call spells out only what differs from that. Both texts are taken by value
// and moved into the result, and the command field stays empty because the rows judge output, not
// the call that produced it.
CommandResult ran(std::string out, int rc = 0, std::string err = "") {
  return CommandResult{.command = {}, .returncode = rc, .stdout_text = std::move(out), .stderr_text = std::move(err)};
}

// Pairs a finished judgement with the three texts expected of it. The result is computed while the
// braced list of rows is being built, so the judgements of a list have run before the first
// comparison; an exception from one of them ends the test with no row compared.
struct Row {
  std::string name;
  CheckResult result;
  std::string status, summary, value;
};

// Compares status, summary and value word for word. The name, stage and details of a result are
// not looked at here, so a test that cares about details has to check them itself, as the
// bandwidth and DCGM tests do.
void expect_rows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    // The rows share the same three expectation lines, so the name is what tells a reader which
    // case failed. Since the expectations do not abort, one run reports the mismatches of the
    // whole table.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.result.status, row.status);
    EXPECT_EQ(row.result.summary, row.summary);
    EXPECT_EQ(row.result.value, row.value);
  }
}

// Covers the judgements that read nvidia-smi text. A status of 0 is not enough for a pass here: a
// driver error or a lone "[N/A]" with exit status 0 is expected to be SKIP, because no GPU row can
// be read from it.
TEST(GpuJudgements, SmiAnswers) {
  // Expects eight GPUs and tolerates no uncorrectable ECC error: with the threshold at 0, the
  // single one in the ECC table is already a FAIL. The settings are a named object so that they
  // exist for as long as the view built on them is used.
  const Json settings{{"cluster", {{"expected_gpu_count", 8}}},
                      {"test", {{"quick", {{"ecc_dbe_threshold", 0}}}, {"full", Json::object()}}}};
  const environment::ConfigView eight(settings);
  // Counters are summed over lines. The ECC rows "0, 0, 1, 0, 0, 0" and "1, 2, 0, 0, 0, 0" give
  // corrected 0+2=2 and uncorrectable 1+0=1, and the NVLink counters 12 and 3 give errors=15. In
  // the five-column ECC answer "0, 0, 2, 5, 2" the value shows the second, third and fifth
  // columns; the 5 does not appear in it.
  expect_rows({
      {"power: idle clocks", power_clock_health_result(ran("0, 71.20, 700.00, 345, 1980, 0x0000000000000001\n")),
       "PASS", "Idle clocks and power rails look healthy",
       "gpu0 345/1980MHz power=71.20/700.00W throttle=0x0000000000000001"},
      {"power: hardware slowdown", power_clock_health_result(ran("0, 701.0, 700.00, 990, 1980, 0x0000000000000008\n")),
       "WARN", "Hardware thermal/power throttle active",
       "gpu0 990/1980MHz power=701.0/700.00W throttle=0x0000000000000008"},
      {"power: driver error with exit 0",
       power_clock_health_result(ran("NVIDIA-SMI has failed because it couldn't communicate with the NVIDIA driver.")),
       "SKIP", "Power and clock telemetry unavailable",
       "unreadable output: NVIDIA-SMI has failed because it couldn't communicate with the NVIDIA driver."},
      {"nvlink: one link idle",
       nvlink_status_result(ran("GPU 0: H100\n\t Link 0: 26.562 GB/s\n\t Link 1: <inactive>\n"), eight), "FAIL",
       "One or more NVLink links are inactive", "active_links=1"},
      {"nvlink: failed query", nvlink_status_result(ran("", 3), eight), "SKIP", "NVLink status unavailable", ""},
      {"nvlink errors: clean",
       nvlink_errors_result(ran("GPU 0: H100\n\t Link 0: Replay Errors: 0\n\t Link 0: CRC Errors: 0\n")), "PASS",
       "NVLink error counters are clean", "errors=0"},
      {"nvlink errors: counted",
       nvlink_errors_result(ran("GPU 0: H100\n\t Link 3: Replay Errors: 12\n\t Link 3: CRC Errors: 3\n")), "WARN",
       "NVLink error counters are non-zero", "errors=15"},
      {"ecc: an uncorrectable error", ecc_health_result(ran("0, 0, 1, 0, 0, 0\n1, 2, 0, 0, 0, 0\n"), eight), "FAIL",
       "Detected uncorrectable ECC errors", "corrected=2 uncorrectable=1 retired=0"},
      {"ecc: no rows", ecc_health_result(ran("[N/A]\n"), eight), "SKIP", "ECC telemetry unavailable", "no rows"},
      {"ecc: no nvidia-smi", ecc_health_result(ran("", 127, "bash: line 1: nvidia-smi: command not found\n"), eight),
       "SKIP", "ECC telemetry unavailable", "nvidia-smi not found"},
      // A board without ECC (RTX 4080): every counter "[N/A]", read as not exposed, as
      // gpu_ecc_counters reads the same board.
      {"ecc: counters not exposed",
       ecc_health_result(ran("0, [N/A], [N/A], [N/A], [N/A], [N/A]\n1, [N/A], [N/A], [N/A], [N/A], [N/A]\n"), eight),
       "SKIP", "GPU ECC counters not exposed on this GPU", "not supported"},
      {"ecc: not supported in words",
       ecc_health_result(ran("0, [Not Supported], [Not Supported], [N/A], [N/A], [N/A]\n"), eight), "SKIP",
       "GPU ECC counters not exposed on this GPU", "not supported"},
      // Retired pages missing (row remapping boards) while the counters read: judged.
      {"ecc: counters without retired pages", ecc_health_result(ran("0, 0, 0, [N/A], [N/A], [N/A]\n"), eight), "PASS",
       "ECC counters look healthy", "corrected=0 uncorrectable=0 retired=0"},
      {"ecc counters: volatile uncorrectable", gpu_ecc_counters_result(ran("0, 0, 2, 5, 2\n1, 0, 0, 0, 0\n")), "FAIL",
       "Uncorrectable GPU ECC errors detected (2 volatile)", "ce_vol=0 ue_vol=2 ue_agg=2"},
      {"ecc counters: history only", gpu_ecc_counters_result(ran("0, 0, 0, 0, 4\n")), "WARN",
       "Historical uncorrectable GPU ECC errors present (4 aggregate)", "ce_vol=0 ue_vol=0 ue_agg=4"},
      {"ecc counters: not supported", gpu_ecc_counters_result(ran("0, [N/A], [N/A], [N/A], [N/A]\n")), "SKIP",
       "GPU ECC counters not exposed on this GPU", "not supported"},
  });
}

// These judgements take an inventory that has already been collected, so the cases are built from
// JSON objects rather than from tool text.
TEST(GpuJudgements, InventoryAnswers) {
  // The two entries differ on purpose. The second has no driver version, and the expected answer
  // is still the version of the first; its 91.0 degrees is the higher reading, so a judgement that
  // looked at the first GPU alone would see 38.0 and pass.
  const NodeInventory two{
      .gpus = {Json{{"name", "NVIDIA H100 80GB HBM3"}, {"driver_version", "550.54.15"}, {"temperature_c", 38.0}},
               Json{{"name", "NVIDIA H100 80GB HBM3"}, {"temperature_c", 91.0}}}};
  const NodeInventory none{};
  // The reading of 91.0 lies above both limits, 80 for a warning and 90 for a failure, and FAIL is
  // expected. The fail limit therefore has to win over the warn limit.
  const Json settings{{"test", {{"quick", {{"idle_temp_fail", 90}, {"idle_temp_warn", 80}}}}}};
  const Json empty = Json::object();
  const environment::ConfigView limits(settings);
  // The visibility rows pin both ends: 2 of 8 fails, 2 of 2 passes, and 0 of 0 is a pass rather
  // than a skip, since a host that should have no GPUs is as expected. An empty inventory makes
  // the driver and temperature judgements skip instead.
  expect_rows({
      {"visibility: two of eight", gpu_visibility_result(two, 8), "FAIL", "GPU inventory below expected count", "2/8"},
      {"visibility: two of two", gpu_visibility_result(two, 2), "PASS", "GPU inventory matches expectation", "2/2"},
      {"visibility: none expected", gpu_visibility_result(none, 0), "PASS", "No GPUs expected on this host", "0/0"},
      {"driver", driver_version_result(two), "PASS", "Driver detected", "550.54.15"},
      {"driver: no GPUs", driver_version_result(none), "SKIP", "nvidia-smi unavailable or no GPUs detected", ""},
      {"temperature: the hottest decides", idle_temperature_result(two, limits), "FAIL",
       "Idle GPU temperature above fail threshold", "91.0C"},
      // No reading: the thresholds are not even read.
      {"temperature: no GPUs", idle_temperature_result(none, environment::ConfigView(empty)), "SKIP",
       "No GPU temperature source available", ""},
  });
}

// The first argument is the answer that holds the log; the optional second one is a probe that
// tells an empty log apart from one that could not be read.
TEST(GpuJudgements, KernelLogAnswers) {
  // The code is the number after the bracketed PCI address, 79 here. The line also carries a
  // timestamp, a bus address and a pid, and none of these may end up in the reported value.
  const std::string fallen = "[8812.4] NVRM: Xid (PCI:0000:3b:00): 79, pid=1234, GPU has fallen off the bus.\n";
  const std::string benign = "[77.1] NVRM: Xid (PCI:0000:18:00): 13, Graphics SM Warp Exception\n";
  // The order of evidence matters: log text first, then text on standard error, and the probe when
  // both are blank. A log of " \n" counts as blank. With no text, a probe with status 0 gives
  // PASS, while a probe with status 1 gives SKIP, its value being the probe's message or
  // "unavailable" when it said nothing.
  expect_rows({
      {"critical code", xid_result(ran(fallen)), "FAIL", "Critical XID events found in dmesg", "79"},
      {"benign code", xid_result(ran(benign)), "WARN", "Historical XID events found in dmesg", "13"},
      // The read failed but said something on standard error: that text is the log.
      {"text on standard error", xid_result(ran("", 1, benign)), "WARN", "Historical XID events found in dmesg", "13"},
      {"no code on the line", xid_result(ran("[5.5] NVRM: Xid (PCI:0000:18:00): unknown event\n")), "SKIP",
       "XID history unavailable", "[5.5] NVRM: Xid (PCI:0000:18:00): unknown event"},
      {"empty log, no probe", xid_result(ran("")), "PASS", "No XID events found since boot", "0 events"},
      {"empty log, readable", xid_result(ran(" \n"), ran("", 0)), "PASS", "No XID events found since boot", "0 events"},
      {"empty log, unreadable without a message", xid_result(ran(""), ran("", 1)), "SKIP",
       "Kernel log could not be read (dmesg and sudo -n dmesg failed)", "unavailable"},
      {"empty log, unreadable",
       xid_result(ran(""), ran("", 1, "dmesg: read kernel buffer failed: Operation not permitted")), "SKIP",
       "Kernel log could not be read (dmesg and sudo -n dmesg failed)",
       "dmesg: read kernel buffer failed: Operation not permitted"},
      // A probe only counts when the log gave no text.
      {"log text wins over a failed probe", xid_result(ran(benign), ran("", 1, "denied")), "WARN",
       "Historical XID events found in dmesg", "13"},
  });
}

// Current boards: Hopper and Blackwell report NVLink faults as 144-150 and the recovery they
// need as 154; GSP faults, failed page retirement and ECC errors the driver could not handle
// (140) need a reset too.
TEST(GpuJudgements, CurrentBoardsXidReports) {
  // Code 149 is judged by its wording, so this line and the next share the number but not the
  // outcome. "Nonfatal" contains the letters "fatal", so a search for that word that ignores case
  // would take both lines for fatal ones.
  const std::string netir_fatal = "[ 9001.2] NVRM: Xid (PCI:0019:01:00): 149, NETIR Fatal error detected on link 3\n";
  const std::string netir_nonfatal = "[ 9001.3] NVRM: Xid (PCI:0019:01:00): 149, NETIR Nonfatal error on link 3\n";
  // For code 154 the action after "to" decides. This line and the recovered one below both contain
  // "Reset Required", once as the new state and once as the old one, so finding the words
  // somewhere on the line is not enough.
  const std::string reset =
      "[ 9002.0] NVRM: Xid (PCI:0019:01:00): 154, GPU recovery action changed from 0x0 (None) to 0x1 (Reset "
      "Required)\n";
  const std::string recovered =
      "[ 9100.0] NVRM: Xid (PCI:0019:01:00): 154, GPU recovery action changed from 0x1 (Reset Required) to 0x0 "
      "(None)\n";
  const std::string gsp = "[ 50.1] NVRM: Xid (PCI:0000:3b:00): 119, Timeout after 6s of waiting for RPC response\n";
  const std::string retire = "[ 51.0] NVRM: Xid (PCI:0000:3b:00): 64, Dynamic Page Retirement: failed\n";
  // Serves twice: alone it is a warning with value 31, and in the mixed log at the end of the
  // table it must drop out of the list of critical codes.
  const std::string mmu = "[ 52.0] NVRM: Xid (PCI:0000:3b:00): 31, pid=9, MMU Fault: ENGINE GRAPHICS\n";
  // An H100's ECC error the driver could not handle, as its kernel log holds it (seven times).
  std::string unrecovered_ecc;
  // Seven lines go in and the expected value holds six codes, so the list is cut at six and
  // repeats are kept rather than merged.
  for (int i = 0; i < 7; ++i) {
    unrecovered_ecc += "[ 700" + std::to_string(i) +
                       ".5] NVRM: Xid (PCI:0000:cc:00): 140, pid='<unknown>', name=<unknown>, An uncorrectable ECC "
                       "error detected (possible firmware handling failure) DRAM:-1840691462, LTC:0, MMU:0, RM:0\n";
  }
  // When a log mixes grave and lesser events, the value lists the grave ones alone. The non-fatal
  // 149 followed by the reset line gives "154 (Reset Required)", and the four-line log gives
  // "149,119,154 (Reset Required)" without the 31. Code 154 carries its action in brackets because
  // the number by itself does not tell the two outcomes apart.
  expect_rows({
      {"unrecovered ECC error", xid_result(ran(unrecovered_ecc)), "FAIL", "Critical XID events found in dmesg",
       "140,140,140,140,140,140"},
      {"fatal NVLink error", xid_result(ran(netir_fatal)), "FAIL", "Critical XID events found in dmesg", "149"},
      {"non-fatal NVLink error", xid_result(ran(netir_nonfatal)), "WARN", "Historical XID events found in dmesg",
       "149"},
      {"reset required", xid_result(ran(netir_nonfatal + reset)), "FAIL", "Critical XID events found in dmesg",
       "154 (Reset Required)"},
      {"recovery action back to none", xid_result(ran(recovered)), "WARN", "Historical XID events found in dmesg",
       "154 (None)"},
      {"GSP timeout", xid_result(ran(gsp)), "FAIL", "Critical XID events found in dmesg", "119"},
      {"page retirement failed", xid_result(ran(retire)), "FAIL", "Critical XID events found in dmesg", "64"},
      // An application's page fault in a past log is not the board's fault.
      {"past page fault", xid_result(ran(mmu)), "WARN", "Historical XID events found in dmesg", "31"},
      {"critical codes in log order", xid_result(ran(mmu + netir_fatal + gsp + reset)), "FAIL",
       "Critical XID events found in dmesg", "149,119,154 (Reset Required)"},
  });
}

// Follows DCGM from access to the notes and then to one diagnostic level. Trouble with the tool
// itself gives WARN or SKIP in these rows, not FAIL.
TEST(GpuJudgements, DcgmAnswers) {
  // A pass reports the first output line, whereas a failed call reports its output whole, newline
  // included. A silent call has no text to show, so its value names the host, and the exit status
  // too when that is not 0. Notes are joined with " | " and repeats are dropped; an unsupported
  // CUDA version among them turns the outcome from WARN into SKIP.
  expect_rows({
      {"access: discovery lists the GPUs", dcgm_access_result(ran("1 GPU found.\nGPU ID  Name\n"), "gpu-1"), "PASS",
       "DCGM discovery succeeded", "1 GPU found."},
      {"access: host engine down", dcgm_access_result(ran("", 255, "Error: unable to establish a connection"), "gpu-1"),
       "WARN", "DCGM CLI unavailable", "Error: unable to establish a connection"},
      {"access: silent success", dcgm_access_result(ran(""), "gpu-1"), "WARN", "DCGM CLI unavailable",
       "no output from dcgmi discovery on gpu-1"},
      {"access: silent failure", dcgm_access_result(ran("", 3), "gpu-1"), "WARN", "DCGM CLI unavailable",
       "dcgmi exit status 3 on gpu-1"},
      {"access: tool gone", dcgm_access_result(ran("", 127, "bash: line 1: dcgmi: command not found\n"), "gpu-1"),
       "WARN", "DCGM CLI unavailable", "dcgmi not found"},
      {"access: output with a failure", dcgm_access_result(ran("partial\n", 1), "gpu-1"), "WARN",
       "DCGM CLI unavailable", "partial\n"},
      {"notes: cuda mismatch", dcgm_diag_notes_result({"Unsupported CUDA version 12.4", "level 1: no output"}), "SKIP",
       "Installed DCGM build does not support this host CUDA version",
       "Unsupported CUDA version 12.4 | level 1: no output"},
      {"notes: repeated notes once", dcgm_diag_notes_result({"level 3: no output", "level 3: no output"}), "WARN",
       "DCGM diagnostic could not complete", "level 3: no output"},
  });

  // One run of a diagnostic level and what should come of it. In each row the level yields either
  // named results or a note, never both.
  struct LevelRow {
    std::string name;
    CommandResult run;
    std::vector<std::string> names;  // the results' names, empty when the level only noted
    std::string note;
  };
  // One sub-test with a Pass for GPU 0 and a Fail for GPU 1, so that the split into one result per
  // GPU and the separate statuses can both be seen.
  const std::string passing =
      R"({"DCGM GPU Diagnostic": {"test_categories": [{"category": "Hardware", "tests": [{"name": "Memory",
          "results": [{"gpu_id": "0", "status": "Pass"}, {"gpu_id": "1", "status": "Fail"}]}]}]}})";
  // Plain text is sorted by its wording. An unsupported test, exit status 226, becomes a note,
  // while an unknown message such as a segmentation fault, exit status 139, becomes a result
  // called dcgm_diag so that the crash is not lost among the notes.
  const std::vector<LevelRow> levels = {
      {"sub-tests per GPU", ran(passing), {"dcgm_memory_gpu0", "dcgm_memory_gpu1"}, ""},
      {"silent level", ran(""), {}, "level 2: no output"},
      {"known trouble in plain text",
       ran("Error: the requested test is not supported\n", 226),
       {},
       "Error: the requested test is not supported"},
      {"plain text without known trouble", ran("Segmentation fault\n", 139), {"dcgm_diag"}, ""},
      {"runtime error in the document",
       ran(R"({"DCGM GPU Diagnostic": {"runtime_error": "GPU 3 is busy"}})"),
       {},
       "GPU 3 is busy"},
      {"document without sub-tests",
       ran(R"({"version": "3.3.5"})"),
       {},
       "level 2: diagnostic JSON did not expose sub-tests"},
  };
  for (const LevelRow& row : levels) {
    SCOPED_TRACE(row.name);
    // The level is passed in because the output does not carry it; it comes back in notes such as
    // "level 2: no output" and in the metrics of each sub-test.
    const DcgmLevelOutcome outcome = dcgm_diag_level_result(row.run, 2);
    std::vector<std::string> names;
    for (const CheckResult& r : outcome.results) names.push_back(r.name);
    // Comparing whole vectors checks the number and the order of the results as well as their
    // names.
    EXPECT_EQ(names, row.names);
    EXPECT_EQ(outcome.note, row.note);
    for (const CheckResult& r : outcome.results) {
      // The dcgm_diag result stands for the whole run rather than for a sub-test, so no level is
      // asked of it. The guard also matters for the lookup itself, because reading an absent key
      // from a constant JSON object with square brackets is undefined.
      if (r.name != "dcgm_diag") {
        EXPECT_EQ(r.details["metrics"]["dcgm_level"], 2.0);
      }
    }
  }
  const DcgmLevelOutcome mixed = dcgm_diag_level_result(ran(passing), 3);
  // Stops the test if the count is wrong, since the next lines index the second result.
  ASSERT_EQ(mixed.results.size(), 2u);
  EXPECT_EQ(mixed.results[1].status, "FAIL");
  EXPECT_EQ(mixed.results[1].value, "gpu=1");
}

TEST(GpuJudgements, MemoryBandwidthAnswers) {
  // Fills both halves of an answer from one string, the parsed document and the raw text, as if
  // the payload had printed exactly that.
  const auto answer = [](const std::string& json) {
    return JsonAnswer{.answer = common::parse_json(json), .text = json};
  };
  // The second reading is text, and it must still count as 1500, since it is the minimum that the
  // rows below expect.
  const std::string two = R"({"results": [{"gpu": 0, "gbps": 2900.4}, {"gpu": 1, "gbps": "1500"}]})";
  // The slowest GPU is held against the expected figure: 1500/3350 is 0.448, shown as 45% and
  // under half, so FAIL; 1500/2100 is 0.714, shown as 71% and under three quarters, so WARN.
  // Without a parsed answer, the last line of the text becomes the value, here the ImportError
  // below the traceback heading.
  expect_rows({
      {"no expectation: any reading passes", gpu_memory_bandwidth_result(answer(two), 0.0), "PASS",
       "GPU memory bandwidth healthy", "min=1500GB/s max=2900GB/s"},
      {"slowest under half", gpu_memory_bandwidth_result(answer(two), 3350.0), "FAIL",
       "GPU memory bandwidth under half of spec (45% of ~3350 GB/s)", "min=1500GB/s max=2900GB/s (45% of 3350)"},
      {"slowest under three quarters", gpu_memory_bandwidth_result(answer(two), 2100.0), "WARN",
       "GPU memory bandwidth below expected (71% of ~2100 GB/s)", "min=1500GB/s max=2900GB/s (71% of 2100)"},
      {"unreadable reading counts as zero",
       gpu_memory_bandwidth_result(answer(R"({"results": [{"gbps": "n/a"}]})"), 0.0), "PASS",
       "GPU memory bandwidth healthy", "min=0GB/s max=0GB/s"},
      {"payload skipped",
       gpu_memory_bandwidth_result(answer(R"({"status": "skip", "summary": "torch missing"})"), 3350.0), "SKIP",
       "GPU memory bandwidth benchmark skipped", "torch missing"},
      {"no results", gpu_memory_bandwidth_result(answer(R"({"results": []})"), 3350.0), "SKIP",
       "No GPU memory bandwidth results", ""},
      {"no answer", gpu_memory_bandwidth_result(JsonAnswer{.text = "Traceback\nImportError: torch\n"}, 3350.0), "SKIP",
       "GPU memory bandwidth benchmark unavailable", "ImportError: torch"},
      {"nothing at all", gpu_memory_bandwidth_result(JsonAnswer{}, 3350.0), "SKIP",
       "GPU memory bandwidth benchmark unavailable", "unavailable"},
  });
  // Repeats the warning case to look at its details, which the row helper does not compare: one
  // entry per GPU, and the minimum as a number although the reading came as text.
  const CheckResult r = gpu_memory_bandwidth_result(answer(two), 2100.0);
  EXPECT_EQ(r.details["per_gpu"].size(), 2u);
  EXPECT_EQ(r.details["metrics"]["gpu_mem_bw_min_gbps"], 1500.0);
}

}  // namespace
}  // namespace corvane::qualification::gpu::test::judgements_test
