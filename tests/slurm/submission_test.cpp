/*
 * Checks the way of a batch script from its text to a Slurm job id, and the records kept about the
 * job afterwards. A submission writes the text to a new private file, runs sbatch on it and
 * returns id, output and exit status together. Trouble with sbatch comes back in that result,
 * while bad arguments and directories that cannot be made throw before it starts. The fake sbatch
 * is found only while the environment returned by activate is held, so each submitting test keeps
 * it in a local variable.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <ctime>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "isolated_path.hpp"
#include "slurm/submission.hpp"
#include "support/env.hpp"
#include "support/fake_tools.hpp"
#include "support/tempdir.hpp"

namespace corvane::slurm::submission_test {
namespace {

using common::Json;
namespace fs = std::filesystem;

// The mask drops the file type but keeps the set-id and sticky bits, so a stray one would show in
// the comparison. If stat fails, the test is marked as failed and the zeroed struct gives 0.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Formats local time the way script names carry it, such as 20240501T130501. Those 15 characters
// and the final null fit the buffer, and strftime returns the length without the null.
std::string stamp(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  return std::string(text, std::strftime(text, sizeof text, "%Y%m%dT%H%M%S", &local));
}

TEST(Submission, JobIdIsReadFromSbatchOutput) {
  struct Case {
    const char* output;
    const char* job_id;
  };
  // A bare id counts only at the start of the output, alone or followed by ";" and a cluster name.
  // After a warning line only the full "Submitted batch job" sentence is believed, so a lone 4242
  // there gives no id while 99 is found. "12a" is not cut down to 12.
  for (const Case& c : std::vector<Case>{
           {"4711", "4711"},
           {"4711;cluster-a", "4711"},
           {"Submitted batch job 678", "678"},
           {"Submitted batch job\t 9", "9"},
           {"sbatch: warning: something\n4242", ""},
           {"sbatch: warning: something\nSubmitted batch job 99", "99"},
           {"", ""},
           {"job queued", ""},
           {"12a", ""},
           {" 55 ;x\nmore", ""},
           {"55;x\nmore", "55"},
       }) {
    EXPECT_EQ(parse_sbatch_job_id(c.output), c.job_id) << "[" << c.output << "]";
  }
}

struct SubmitFixture : testing::Test {
  testing_support::FakeTools tools;
  testing_support::TempDir dir{"corvane-submit"};
  // None of these three levels exists at first, so a submission has to create the parents too, and
  // a test can tell from their absence that nothing was written.
  fs::path script_dir() const { return dir.path() / "a" / "b" / "scripts"; }
};

TEST_F(SubmitFixture, WritesTheScriptPrivatelyAndSubmitsIt) {
  tools.add_recorder("sbatch", {.out = "  123;ci \n", .err = "note\n"});
  auto env = tools.activate();
  // Quotes, a dollar sign and letters outside ASCII show that the text reaches the file byte for
  // byte, with nothing expanded.
  const std::string text = "#!/usr/bin/env bash\n#SBATCH --job-name=q\n\necho 'ünïcode' \"$X\"\n";
  const SubmissionResult r = submit_sbatch(Json::object(), text, {.script_dir = script_dir(), .job_name = "q"});

  EXPECT_EQ(r.job_id, "123");
  EXPECT_EQ(r.stdout_text, "123;ci");
  EXPECT_EQ(r.stderr_text, "note");
  EXPECT_EQ(r.returncode, 0);
  EXPECT_EQ(r.script_path.parent_path(), script_dir());
  EXPECT_TRUE(r.script_path.filename().string().starts_with("q-"));
  EXPECT_EQ(r.script_path.extension(), ".sbatch");
  // The time in the name cannot be foreseen, so only the length is compared; a suffix such as "-2"
  // would make it too long.
  EXPECT_EQ(r.script_path.filename().string().size(), std::string("q-20240501T130501.sbatch").size());
  EXPECT_EQ(testing_support::read_file(r.script_path), text);
  EXPECT_EQ(mode_of(r.script_path), 0700u);
  EXPECT_EQ(r.submit_command, (std::vector<std::string>{"sbatch", "--parsable", r.script_path.string()}));
  const auto calls = tools.calls("sbatch");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"--parsable", r.script_path.string()}));

  const Json record = to_json(r);
  EXPECT_EQ(record.dump(), Json({{"job_id", "123"},
                                 {"script_path", r.script_path.string()},
                                 {"submit_command", r.submit_command},
                                 {"stdout", "123;ci"},
                                 {"stderr", "note"},
                                 {"returncode", 0}})
                               .dump());
}

// Two submissions of one job name within a second must not share (and overwrite) a script file.
TEST_F(SubmitFixture, NeverReplacesAnExistingScript) {
  tools.add_recorder("sbatch", {.out = "1\n"});
  auto env = tools.activate();
  fs::create_directories(script_dir());
  const std::time_t now = std::time(nullptr);
  std::set<fs::path> taken;
  // Occupies the names of this second and the next two, so the first submission meets a taken name
  // even if the clock ticks on in between.
  for (std::time_t t = now; t <= now + 2; ++t) {
    const fs::path p = script_dir() / ("q-" + stamp(t) + ".sbatch");
    testing_support::write_file(p, "earlier");
    taken.insert(p);
  }
  const auto a = submit_sbatch(Json::object(), "first\n", {.script_dir = script_dir(), .job_name = "q"});
  const auto b = submit_sbatch(Json::object(), "second\n", {.script_dir = script_dir(), .job_name = "q"});
  EXPECT_NE(a.script_path, b.script_path);
  EXPECT_FALSE(taken.count(a.script_path)) << a.script_path;
  EXPECT_FALSE(taken.count(b.script_path)) << b.script_path;
  // Only the first suffix is certain. The second submission may fall into the same second or a
  // later one, so its name is only required to be new.
  EXPECT_TRUE(a.script_path.filename().string().ends_with("-2.sbatch")) << a.script_path;
  EXPECT_EQ(testing_support::read_file(a.script_path), "first\n");
  EXPECT_EQ(testing_support::read_file(b.script_path), "second\n");
  for (const auto& p : taken) EXPECT_EQ(testing_support::read_file(p), "earlier");
}

TEST_F(SubmitFixture, FailedSubmissionsComeBackInTheResult) {
  auto env = tools.activate();
  // Not on PATH at all.
  {
    // The narrowed PATH holds no sbatch and lasts until the end of this block. The script is
    // written before sbatch is looked for, so it is still there after the failure.
    auto path = isolated_path(tools);
    const auto r = submit_sbatch(Json::object(), "x\n", {.script_dir = script_dir(), .job_name = "q"});
    EXPECT_EQ(r.job_id, "");
    EXPECT_EQ(r.returncode, 1);
    EXPECT_NE(r.stderr_text.find("sbatch"), std::string::npos) << r.stderr_text;
    EXPECT_TRUE(fs::exists(r.script_path));
  }
  tools.add_canned(
      "sbatch", {.out = "", .err = "sbatch: error: Batch job submission failed: Invalid partition\n", .exit_code = 1});
  const auto r = submit_sbatch(Json::object(), "x\n", {.script_dir = script_dir(), .job_name = "q"});
  EXPECT_EQ(r.job_id, "");
  EXPECT_EQ(r.returncode, 1);
  EXPECT_EQ(r.stderr_text, "sbatch: error: Batch job submission failed: Invalid partition");

  // Exit status and job id are reported as they came.
  tools.add_canned("sbatch", {.out = "Submitted batch job 5\n", .exit_code = 3});
  const auto odd = submit_sbatch(Json::object(), "x\n", {.script_dir = script_dir(), .job_name = "q"});
  EXPECT_EQ(odd.job_id, "5");
  EXPECT_EQ(odd.returncode, 3);

  // A time-out is a result too.
  tools.add("sbatch", "sleep 5; echo 7");
  const auto slow = submit_sbatch(Json::object(), "x\n", {.script_dir = script_dir(), .job_name = "q", .timeout = 1});
  EXPECT_EQ(slow.job_id, "");
  EXPECT_EQ(slow.returncode, 1);
  EXPECT_NE(slow.stderr_text.find("timed out"), std::string::npos) << slow.stderr_text;
}

TEST_F(SubmitFixture, BadArgumentsAndUnwritableDirectoriesStopBeforeSbatch) {
  tools.add_recorder("sbatch", {.out = "1\n"});
  auto env = tools.activate();
  EXPECT_THROW(submit_sbatch(Json::array(), "x", {.script_dir = script_dir(), .job_name = "q"}), std::invalid_argument);
  EXPECT_THROW(submit_sbatch(Json::object(), "x", {.script_dir = script_dir(), .job_name = "../q"}),
               std::invalid_argument);
  // Both refused calls left no directory behind, so the arguments are checked before anything is
  // created.
  EXPECT_FALSE(fs::exists(script_dir()));
  // A plain file where a parent directory should be makes creating the path fail, whatever rights
  // the user running the test has.
  testing_support::write_file(dir.path() / "file", "x");
  EXPECT_THROW(submit_sbatch(Json::object(), "x", {.script_dir = dir.path() / "file" / "sub", .job_name = "q"}),
               fs::filesystem_error);
  EXPECT_TRUE(tools.calls("sbatch").empty());
}

// The records a recovery and `slurm tail` read, in the private directory of the home whatever
// the checkpoint directory: the submitted script under the job's id (a newer submission of the
// same id replacing it, the script itself left as it was) and the job's output path.
TEST(Submission, RecordsTheBatchScriptAndOutputOfAJob) {
  // HOME points to a directory that does not exist yet, so the records stay inside the temporary
  // tree and the first one has to create the whole path.
  testing_support::TempDir dir;
  testing_support::ScopedEnv env;
  env.set("HOME", (dir.path() / "home").string());
  const fs::path first = dir.write("scripts/train-20260101T000000.sbatch", "#!/bin/bash\nsrun first\n");
  const fs::path second = dir.write("scripts/train-20260101T000001.sbatch", "#!/bin/bash\nsrun second\n");
  record_job_script("4711", first);
  const fs::path record = recorded_job_script("4711");
  EXPECT_EQ(record, dir.path() / "home" / ".corvane" / "slurm" / "scripts" / "job-4711.sbatch");
  EXPECT_EQ(testing_support::read_file(record), "#!/bin/bash\nsrun first\n");
  for (const fs::path& d : {dir.path() / "home" / ".corvane", record.parent_path()}) {
    EXPECT_EQ(fs::status(d).permissions(), fs::perms::owner_all) << d;
  }
  record_job_script("4711", second);
  EXPECT_EQ(testing_support::read_file(record), "#!/bin/bash\nsrun second\n");
  // The record is a copy of its own: replacing it with the second script must not write through to
  // the first.
  EXPECT_EQ(testing_support::read_file(first), "#!/bin/bash\nsrun first\n");
  // The id becomes part of a file name, so blanks, separators and path parts are refused.
  // Recording throws on them, while reading an output path just finds nothing.
  for (const std::string bad : {"", "12;x", "../1", "1 2"}) {
    EXPECT_THROW(record_job_script(bad, first), std::invalid_argument) << bad;
    EXPECT_THROW(record_job_output(bad, "/x"), std::invalid_argument) << bad;
    EXPECT_EQ(recorded_job_output(bad), std::nullopt) << bad;
  }
  EXPECT_THROW(record_job_script("5", dir.path() / "missing.sbatch"), fs::filesystem_error);
  // A failed copy leaves no empty record. The lookup returns the path whether or not a file is
  // there, so callers have to test for it, unlike the output lookup, which returns an empty
  // optional.
  EXPECT_FALSE(fs::exists(recorded_job_script("5")));

  EXPECT_EQ(recorded_job_output("4711"), std::nullopt);
  record_job_output("4711", "/ckpt/logs/train-4711.out");
  EXPECT_EQ(recorded_job_output("4711"), "/ckpt/logs/train-4711.out");
  // The newer path replaces the older one, and the %a pattern is kept as written, not filled in.
  record_job_output("4711", "/ckpt/logs/train-4711_%a.out");
  EXPECT_EQ(recorded_job_output("4711"), "/ckpt/logs/train-4711_%a.out");
  EXPECT_EQ(checkpoint_job_script("/ckpt", "4711"), fs::path("/ckpt/scripts/job-4711.sbatch"));
}

}  // namespace
}  // namespace corvane::slurm::submission_test
