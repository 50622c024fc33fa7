/*
 * Runs the tree's cmake/check_layers.cmake on small made-up source trees and checks its verdict.
 * Tree writes a project that keeps the rules; a test then changes a file or a target row and calls
 * check(), which writes the target list and starts the script. A pass is exit status 0 and a stamp
 * file, a fault is another status, a message on standard error and no stamp.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace corvane::testing_support::layers_test {
namespace {

// A small tree with the floor check's inputs: three floors, a module on each, and the target list
// the configure step writes ("<target> <kind> <directory> <files> <linked targets>").
struct Tree {
  TempDir dir{"corvane-layers"};
  // The rows stay in memory until check() writes them, so a test must edit them before that call.
  // corvane_top links just corvane_mid although top.cpp includes low/low.hpp: a module reached
  // through another link counts as linked.
  std::vector<std::string> rows{
      "corvane_low STATIC_LIBRARY src/low src/low/low.cpp",
      "corvane_mid STATIC_LIBRARY src/mid src/mid/mid.cpp corvane_low",
      "corvane_top STATIC_LIBRARY src/top src/top/top.cpp corvane_mid",
      "test_top EXECUTABLE tests/top tests/top/top_test.cpp corvane_top",
  };

  Tree() {
    // The floors are listed from lowest to highest, and that order decides which includes and
    // links point upwards. No exceptions are granted, so each fault planted below has to be
    // reported.
    dir.write("cmake/Floors.cmake",
              "set(CORVANE_FLOORS \"low: src/low\" \"mid: src/mid\" \"top: src/top */cli\")\n"
              "set(CORVANE_FLOOR_EXCEPTIONS \"\")\n");
    for (const char* m : {"low", "mid", "top"}) {
      const std::string d = std::string("src/") + m + "/";
      dir.write(d + "CMakeLists.txt", "");
      dir.write(d + m + ".hpp", "#pragma once\n#include <string>\n");
    }
    // The sources use three forms of include that must pass: quoted from src, in angle brackets,
    // and quoted from the file's own directory ("top.hpp").
    dir.write("src/low/low.cpp", "#include \"low/low.hpp\"\n");
    dir.write("src/mid/mid.cpp", "#include \"mid/mid.hpp\"\n#include <low/low.hpp>\n");
    dir.write("src/top/top.cpp", "#include \"top.hpp\"\n#include \"low/low.hpp\"\n");
    dir.write("tests/top/CMakeLists.txt", "");
    dir.write("tests/top/top_test.cpp", "#include \"top/top.hpp\"\n");
  }

  // The script comes from the real source tree while ROOT points it at the made-up one. The -D
  // settings must stand before -P, or cmake does not define them for the script. Script mode
  // configures and builds nothing, so the sources are never compiled.
  RunResult check() {
    std::string list;
    for (const auto& r : rows) list += r + "\n";
    dir.write("targets.txt", list);
    const auto root = dir.path().string();
    return run_capture({"cmake", "-DROOT=" + root, "-DTARGETS=" + root + "/targets.txt", "-DSTAMP=" + root + "/stamp",
                        "-P", source_dir() + "/cmake/check_layers.cmake"});
  }
};

TEST(FloorCheck, ATreeThatKeepsToItsFloorsPasses) {
  Tree tree;
  const auto r = tree.check();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(std::filesystem::exists(tree.dir.path() / "stamp"));
}

// Each fault fails the check with a message that names both modules.
TEST(FloorCheck, EachFaultIsNamedWithBothModules) {
  struct Case {
    const char* what;
    std::string file, text;  // written into the tree
    std::string row;         // replaces the row of the target named first in it ("" for none)
    std::string expected;
  };
  // Each expected text is searched for as a part of the output, because one change can break two
  // rules: in the cycle case corvane_low links corvane_mid, which is also a higher floor. The
  // search takes the text literally, so a message wrapped over two lines would not match.
  const std::vector<Case> cases{
      {"an include of a higher floor, in either form", "src/low/low.cpp", "#include <mid/mid.hpp>\n", "",
       "src/low/low.cpp (src/low, floor low) includes <mid/mid.hpp> of src/mid (floor mid): a module includes only "
       "modules of its own floor or below"},
      {"the quoted form too", "src/mid/mid.cpp", "#include \"top/top.hpp\"\n", "",
       "src/mid/mid.cpp (src/mid, floor mid) includes \"top/top.hpp\" of src/top (floor top)"},
      {"a link to a higher floor", "", "", "corvane_low STATIC_LIBRARY src/low src/low/low.cpp corvane_top",
       "corvane_low (src/low, floor low) links corvane_top (src/top, floor top): a module links only modules of "
       "its own floor or below"},
      {"a link cycle", "", "", "corvane_low STATIC_LIBRARY src/low src/low/low.cpp corvane_mid",
       "a link cycle: corvane_low -> corvane_mid -> corvane_low"},
      {"a same-directory library not linked", "src/mid/other.cpp", "#include \"mid/mid.hpp\"\n",
       "corvane_other STATIC_LIBRARY src/mid src/mid/other.cpp corvane_low",
       "src/mid/other.cpp includes \"mid/mid.hpp\" of corvane_mid (src/mid), which corvane_other (src/mid) does not "
       "link"},
      {"a lower module not linked", "src/top/top.cpp", "#include \"top/top.hpp\"\n#include \"low/low.hpp\"\n",
       "corvane_top STATIC_LIBRARY src/top src/top/top.cpp", "which corvane_top (src/top) does not link"},
      {"a module on no floor", "src/side/CMakeLists.txt", "",
       "corvane_side STATIC_LIBRARY src/side src/side/side.cpp corvane_low",
       "src/side (corvane_side) stands on no floor: add it to the floor table"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new tree for each case keeps one fault from showing up in the next.
    Tree tree;
    if (!c.file.empty()) tree.dir.write(c.file, c.text);
    // A case can write one file, and this one needs two: its row also names side.cpp as a source.
    if (c.file == "src/side/CMakeLists.txt") tree.dir.write("src/side/side.cpp", "");
    if (!c.row.empty()) {
      // The target's name is the row's first word. A row for corvane_low takes the place of the
      // old one, while corvane_other and corvane_side match none and are appended, which leaves
      // corvane_mid in place as the owner of mid.hpp.
      const auto name = c.row.substr(0, c.row.find(' '));
      bool replaced = false;
      for (auto& r : tree.rows)
        if (r.substr(0, r.find(' ')) == name) r = c.row, replaced = true;
      if (!replaced) tree.rows.push_back(c.row);
    }
    const auto r = tree.check();
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(tree.dir.path() / "stamp"));
  }
}

// System headers, which are nowhere in the tree, and a test program's own helpers are no module's.
TEST(FloorCheck, SystemHeadersAndTestHelpersAreNotModules) {
  Tree tree;
  // low.cpp stands on the lowest floor and its target links nothing, so a system header taken for
  // a module's would have no link to excuse it.
  tree.dir.write("src/low/low.cpp", "#include \"low/low.hpp\"\n#include <vector>\n#include <nlohmann/json.hpp>\n");
  tree.dir.write("tests/top/helper.hpp", "#pragma once\n");
  tree.dir.write("tests/top/top_test.cpp", "#include \"top/top.hpp\"\n#include \"helper.hpp\"\n");
  const auto r = tree.check();
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

}  // namespace
}  // namespace corvane::testing_support::layers_test
