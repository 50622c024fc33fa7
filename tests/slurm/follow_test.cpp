#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "slurm/output_follow.hpp"
#include "support/tempdir.hpp"

namespace corvane::slurm::follow_test {
namespace {

using Lines = std::vector<std::string>;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Appends to a file the way a job writes its output: piece by piece, unbuffered.
void append(const fs::path& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct Follow : testing::Test {
  testing_support::TempDir dir{"corvane-follow"};
  fs::path file() const { return dir.path() / "job.out"; }
  Lines lines;
  std::function<void(const std::string&)> collect() {
    return [this](const std::string& line) { lines.push_back(line); };
  }
};

TEST_F(Follow, DeliversEverythingAlreadyWrittenWhenStopped) {
  // Line ends of all three kinds, a blank line, bytes that are no UTF-8, a last line without an end.
  append(file(), "one\r\ntwo\rthree\n\n\xff\xfe ok \xe2\x82\n\xc3\xa9t\xc3\xa9\nlast");
  tail_output(file(), collect(), [] { return true; });
  EXPECT_EQ(lines, (Lines{"one", "two", "three", "", "\xEF\xBF\xBD\xEF\xBF\xBD ok \xEF\xBF\xBD\xEF\xBF\xBD",
                          "\xc3\xa9t\xc3\xa9", "last"}));
}

TEST_F(Follow, FollowsAWriterUntilStopped) {
  append(file(), "a\nb\nc\n");
  std::atomic<bool> done{false};
  std::atomic<std::size_t> seen{0};
  std::thread writer([&] {
    // Wait until the first three lines were read, then write the rest in awkward pieces.
    while (seen < 3) std::this_thread::sleep_for(5ms);
    const std::vector<std::string> pieces = {"par", "tial\n", "x\r", "\ny\n", "\xc3", "\xa9\n", "end\n"};
    for (const auto& piece : pieces) {
      append(file(), piece);
      std::this_thread::sleep_for(30ms);
    }
    done = true;
  });
  Lines at_first_wait;
  tail_output(
      file(),
      [&](const std::string& line) {
        lines.push_back(line);
        if (lines.size() == 3) at_first_wait = lines;
        seen = lines.size();
      },
      [&] { return done.load(); }, {.poll_interval = 0.01});
  writer.join();
  EXPECT_EQ(at_first_wait, (Lines{"a", "b", "c"}));
  // A half-written line may arrive in pieces; "\r" then "\n" written later is one line end, and a
  // character split between two writes is not garbled.
  std::string joined;
  for (std::size_t i = 3; i < lines.size(); ++i) joined += lines[i] + "|";
  EXPECT_TRUE(joined == "partial|x|y|\xc3\xa9|end|" || joined == "par|tial|x|y|\xc3\xa9|end|") << joined;
}

TEST_F(Follow, LinesLeftWhenTheStopComesAreAllDelivered) {
  append(file(), "1\n2\n3\n4\n");
  int asked = 0;
  // True from the second question on: one line is read normally, the rest by the final read.
  tail_output(file(), collect(), [&] { return ++asked >= 2; });
  EXPECT_EQ(lines, (Lines{"1", "2", "3", "4"}));
  EXPECT_EQ(asked, 2);
}

TEST_F(Follow, WaitingForTheFile) {
  // Stopped before the file exists: back at once, no call, whatever the open time-out.
  auto start = Clock::now();
  tail_output(file(), collect(), [] { return true; }, {.open_timeout = 60});
  EXPECT_LT(seconds_since(start), 0.4);

  // No file and no time to wait: one look, no pause; a negative time-out acts like 0.
  start = Clock::now();
  tail_output(file(), collect(), [] { return false; }, {.poll_interval = 5, .open_timeout = 0});
  tail_output(file(), collect(), [] { return false; }, {.poll_interval = 5, .open_timeout = -3});
  EXPECT_LT(seconds_since(start), 0.4);

  // A short time-out expires without an error.
  start = Clock::now();
  tail_output(file(), collect(), [] { return false; }, {.poll_interval = 0.05, .open_timeout = 0.2});
  EXPECT_GE(seconds_since(start), 0.2);
  EXPECT_LT(seconds_since(start), 1.0);
  EXPECT_TRUE(lines.empty());

  // With a long poll interval the file is still looked for every half second.
  std::thread creator([&] {
    std::this_thread::sleep_for(200ms);
    append(file(), "hello\n");
  });
  start = Clock::now();
  tail_output(file(), collect(), [&] { return !lines.empty(); }, {.poll_interval = 5, .open_timeout = 10});
  creator.join();
  EXPECT_EQ(lines, Lines{"hello"});
  EXPECT_LT(seconds_since(start), 2.0);
}

TEST_F(Follow, EmptyFileStopsAtTheFirstTrueStop) {
  append(file(), "");
  int asked = 0;
  const auto start = Clock::now();
  tail_output(file(), collect(), [&] { return ++asked > 3; }, {.poll_interval = 0.01});
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(asked, 4);
  EXPECT_LT(seconds_since(start), 1.0);
}

TEST_F(Follow, ErrorsReachTheCaller) {
  append(file(), "x\n");
  EXPECT_THROW(tail_output(file(), collect(), [] { return false; }, {.poll_interval = -1}), std::invalid_argument);
  EXPECT_EQ(lines, Lines{"x"});
  EXPECT_THROW(tail_output(dir.path(), collect(), [] { return true; }), fs::filesystem_error);
  EXPECT_THROW(tail_output(
                   file(), [](const std::string&) { throw std::runtime_error("callback"); }, [] { return false; }),
               std::runtime_error);
  EXPECT_THROW(tail_output(file(), collect(), []() -> bool { throw std::logic_error("stop"); }), std::logic_error);
  // Every way out closed the file.
  const auto fds = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  const std::size_t before = fds();
  for (int i = 0; i < 5; ++i) {
    EXPECT_ANY_THROW(tail_output(
        file(), [](const std::string&) { throw 1; }, [] { return false; }));
  }
  EXPECT_EQ(fds(), before);
}

}  // namespace
}  // namespace corvane::slurm::follow_test
