/*
 * Checks how memory slots and fitted modules are counted and reported. The upper tests run
 * check_dimm_inventory with fake dmidecode and lshw programs, whose output is built by the helpers
 * here, and look at which tool was called and with what arguments. The last test skips the tools
 * and gives dimm_inventory_result finished command results, to cover odd output and failures. The
 * search path has to be narrowed before the check runs, or the machine's own tools could answer.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "qualification/host/host_checks.hpp"
#include "qualification/host/host_fixture.hpp"
#include "support/fake_tools.hpp"

namespace corvane::qualification::host::test::dimm_inventory_test {
namespace {

using common::Json;

// dmidecode -t memory for `slots` devices of which the first `populated` hold a module, each
// device in the SMBIOS 3.2 layout with its extra size lines.
std::string dmidecode_output(int slots, int populated) {
  std::string out =
      "# dmidecode 3.4\nGetting SMBIOS data from sysfs.\nSMBIOS 3.3.0 present.\n\n"
      "Handle 0x1000, DMI type 16, 23 bytes\nPhysical Memory Array\n\tLocation: System Board\n"
      "\tMaximum Capacity: 2 TB\n\tNumber Of Devices: " +
      std::to_string(slots) + "\n\n";
  for (int i = 0; i < slots; ++i) {
    const bool full = i < populated;
    // Adding 10 to the index keeps the handle at four digits for up to 90 devices: slot 0 gets
    // 0x1110 and slot 31 gets 0x1141.
    out += "Handle 0x11" + std::to_string(10 + i) + ", DMI type 17, 92 bytes\nMemory Device\n";
    out += "\tTotal Width: 72 bits\n";
    out += full ? "\tSize: 64 GB\n" : "\tSize: No Module Installed\n";
    out += "\tForm Factor: DIMM\n\tLocator: DIMM_" + std::to_string(i) + "\n";
    // These lines also contain "Size:" with a capacity, so a loose match on that word would count
    // one module more than once.
    out += full ? "\tType: DDR4\n\tNon-Volatile Size: None\n\tVolatile Size: 64 GB\n\tCache Size: None\n"
                  "\tLogical Size: None\n"
                : "\tType: Unknown\n\tNon-Volatile Size: None\n\tVolatile Size: None\n";
    out += "\n";
  }
  // The type 20 heading starts with the same words as a real "Memory Device" heading. Counting by
  // prefix would turn 32 slots into 33.
  out += "Handle 0x1300, DMI type 19, 31 bytes\nMemory Array Mapped Address\n\tRange Size: 1 TB\n\n";
  out += "Handle 0x1400, DMI type 20, 35 bytes\nMemory Device Mapped Address\n\tRange Size: 64 GB\n";
  return out;
}

// Every bank has a size, yet the expected result for 8 banks is slots=8 populated=0: on this route
// the banks give the slot count and the populated count stays 0. The firmware and memory nodes
// above them must not be counted.
std::string lshw_output(int banks) {
  std::string out =
      "  *-firmware\n       description: BIOS\n  *-memory\n       description: System Memory\n"
      "       size: 512GiB\n";
  for (int i = 0; i < banks; ++i) {
    out += "     *-bank:" + std::to_string(i) +
           "\n          description: DIMM DDR4 Synchronous\n"
           "          size: 64GiB\n";
  }
  return out;
}

// Only the fakes (and the tools the script needs) on the search path, so a dmidecode or lshw of
// this machine cannot answer instead.
void isolate_path(LocalNode& node) {
  for (const std::string tool : {"awk", "cat", "mkdir", "env"}) {
    // Each wrapper calls the real tool by its full path, so it still works once the search path is
    // narrowed, and the quoted "$@" passes arguments on unsplit.
    node.tools.add(tool, "exec /usr/bin/" + tool + " \"$@\"");
  }
  only_fakes_on_path(node);
}

// dmidecode is preferred and lshw is the fallback: when both exist, lshw must not be called at
// all.
TEST(DimmInventory, ToolsPresentOneOrNone) {
  struct Case {
    bool dmidecode;
    bool lshw;
    std::string status;
    std::string value;
  };
  const std::vector<Case> cases = {
      {true, true, "PASS", "slots=32 populated=16"},
      {true, false, "PASS", "slots=32 populated=16"},
      {false, true, "PASS", "slots=8 populated=0"},
      {false, false, "SKIP", "unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    LocalNode node;
    isolate_path(node);
    if (c.dmidecode) {
      // The warning on stderr must not reach the value when the counts could be read.
      node.tools.add_recorder("dmidecode", {.out = dmidecode_output(32, 16), .err = "some warning\n"});
    }
    if (c.lshw) node.tools.add_recorder("lshw", {.out = lshw_output(8)});
    const CheckResult r = check_dimm_inventory(kLocal, node.config);
    EXPECT_EQ(r.name, "dimm_inventory");
    EXPECT_EQ(r.stage, "system");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.summary, c.status == "PASS" ? "DIMM inventory sampled" : "DIMM inventory unavailable");
    EXPECT_EQ(r.value, c.value);
    EXPECT_EQ(r.details, Json::object());
    if (c.dmidecode) {
      // The size is asserted first because the next line indexes the first call.
      ASSERT_EQ(node.tools.calls("dmidecode").size(), 1u);
      EXPECT_EQ(node.tools.calls("dmidecode")[0].args, (std::vector<std::string>{"-t", "memory"}));
      if (c.lshw) {
        EXPECT_TRUE(node.tools.calls("lshw").empty());
      }
    } else if (c.lshw) {
      ASSERT_EQ(node.tools.calls("lshw").size(), 1u);
      EXPECT_EQ(node.tools.calls("lshw")[0].args, (std::vector<std::string>{"-class", "memory"}));
    }
  }
}

// A tool that runs but lists no devices is told apart from having no tool: the value shows zero
// counts instead of "unavailable", while the status is SKIP in both cases.
TEST(DimmInventory, DmidecodeWithoutTablesGivesZeroCounts) {
  LocalNode node;
  isolate_path(node);
  node.tools.add_canned("dmidecode",
                        {.out = "# dmidecode 3.4\n", .err = "/dev/mem: Permission denied\n", .exit_code = 1});
  const CheckResult r = check_dimm_inventory(kLocal, node.config);
  EXPECT_EQ(r.status, "SKIP");
  EXPECT_EQ(r.summary, "DIMM inventory unavailable");
  EXPECT_EQ(r.value, "slots=0 populated=0");
}

// The script prints "slots,populated". Spaces around the numbers are dropped, a missing second
// number counts as 0, and text that is not a number reads as 0, which leaves no slots and skips.
// With no usable counts the value comes from stdout, then stderr, then "unavailable".
TEST(DimmInventory, CountsFromTheScriptOutput) {
  struct Case {
    CommandResult run;
    std::string status;
    std::string value;
  };
  auto ran = [](std::string out, std::int64_t rc = 0, std::string err = "") {
    return CommandResult{{"bash", "-lc", "x"}, rc, std::move(out), std::move(err)};
  };
  const std::vector<Case> cases = {
      {ran("32,16"), "PASS", "slots=32 populated=16"},
      {ran(" 4 , 2 \n"), "PASS", "slots=4 populated=2"},
      {ran("8,0"), "PASS", "slots=8 populated=0"},
      {ran("8"), "PASS", "slots=8 populated=0"},
      {ran("x,y"), "SKIP", "slots=0 populated=0"},
      {ran("0,0"), "SKIP", "slots=0 populated=0"},
      {ran("", 0, "dmidecode: warning"), "SKIP", "dmidecode: warning"},
      {ran("", 0, ""), "SKIP", "unavailable"},
      {ran("partial", 124, ""), "SKIP", "partial"},
      {ran("", 1, "Timed out after 30 s"), "SKIP", "Timed out after 30 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.run.stdout_text);
    const CheckResult r = dimm_inventory_result(c.run);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.value, c.value);
  }
}

}  // namespace
}  // namespace corvane::qualification::host::test::dimm_inventory_test
