// A build without the screen library keeps the scenes, the console state and the snapshot, and
// its full-screen entry point fails with a fixed message before touching the terminal.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "console/console.hpp"

namespace corvane::console::without_curses_test {
namespace {

TEST(ConsoleWithoutCurses, SnapshotWorksAndTheFullScreenFailsWithTheMessage) {
  EXPECT_FALSE(fullscreen_available());
  EXPECT_EQ(snapshot_text("trust").substr(0, 25), "Corvane Operator Console\n");
  TerminalConsole app("monitoring");
  app.input_buffer = "nodes";
  EXPECT_FALSE(app.handle_command());
  EXPECT_EQ(app.active_step, "trust");

  testing::internal::CaptureStdout();
  try {
    run_console("testing");
    ADD_FAILURE() << "run_console returned";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "Interactive console requires the 'curses' module, which is not available on this platform. "
                 "Use 'corvane console --snapshot' for plain-text output instead.");
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
}  // namespace corvane::console::without_curses_test
