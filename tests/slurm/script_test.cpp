/*
 * Checks the sbatch script text that render_sbatch_script builds from a JSON configuration, a
 * command and the options of one job, together with the validators and path helpers around it.
 * Many tests run a table of settings through it and compare the whole text, the part after the
 * shell options, or just the #SBATCH lines. A bad setting is expected as a ConfigError that
 * carries the key path, a bad argument as std::invalid_argument. Two tests go beyond the text: one
 * hands rendered scripts to shellcheck, the other creates log directories on disk.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/text.hpp"
#include "environment/config.hpp"
#include "slurm/batch_script.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace corvane::slurm::script_test {
namespace {

using common::Json;
using Lines = std::vector<std::string>;

// Puts the given settings where the renderer looks for them, under cluster.slurm. The doubled
// braces matter: nlohmann turns a list of pairs that start with a string into an object, so each
// level here is a key with its value. A null argument stays null and stands for an empty section.
Json slurm_config(Json slurm) { return Json{{"cluster", Json{{"slurm", std::move(slurm)}}}}; }

// The fixed job name "j" and directory "/c" are why the expectations in this file speak of
// /c/logs/j-%j.out. The default command is a single text, which is written as it is; a list of
// words would be quoted word by word.
std::string render(const Json& config, const BatchCommand& command = std::string("echo hi")) {
  return render_sbatch_script(config, command, {.job_name = "j", .checkpoint_dir = "/c"});
}

// Keeps the directives in script order, since the tests compare order too. Module lines, exports,
// comments and the command drop out because they do not start with "#SBATCH". The job name comes
// first in the result, and callers take it off before they compare.
Lines directive_lines(const std::string& script) {
  Lines out;
  for (const auto& line : common::splitlines(script)) {
    if (line.starts_with("#SBATCH")) out.push_back(line);
  }
  return out;
}

// Shows the order of the blocks: directives, shell options, pre-check summary, modules and
// exports, command. No error pattern is configured, so the error line repeats the output path. The
// bare extra argument "exclusive" gains its two dashes, and quotes appear just where a value needs
// them: 'first try' and 'run 7', but not WARN.
const char* const kWorkedExample =
    "#!/usr/bin/env bash\n"
    "#SBATCH --job-name=qual-train\n"
    "#SBATCH --partition=gpu\n"
    "#SBATCH --gpus-per-node=8\n"
    "#SBATCH --account=research\n"
    "#SBATCH --time=04:00:00\n"
    "#SBATCH --nodes=2\n"
    "#SBATCH --output=/scratch/ckpt/logs/qual-train-%j.out\n"
    "#SBATCH --error=/scratch/ckpt/logs/qual-train-%j.out\n"
    "#SBATCH --requeue\n"
    "#SBATCH --signal=B:USR1@120\n"
    "#SBATCH --exclusive\n"
    "\n"
    "set -euo pipefail\n"
    "\n"
    "# corvane pre-check summary:\n"
    "#   gpu-01: PASS\n"
    "#   gpu-02: WARN\n"
    "\n"
    "module load cuda/12.4\n"
    "module load nccl\n"
    "export NCCL_DEBUG=WARN\n"
    "export RUN_NOTE='first try'\n"
    "\n"
    "torchrun --nproc_per_node=8 train.py --run-name 'run 7'\n";

// The line --nodes=2 comes from expected_node_count, which sits beside the slurm section and not
// inside it. The result serves both the exact comparison and the shellcheck run, so a change here
// has to be carried into kWorkedExample.
std::string worked_example() {
  const Json config = Json::parse(R"({"cluster": {"expected_node_count": 2, "slurm": {
      "partition": "gpu", "gpus_per_node": 8, "account": "research", "time_limit": "04:00:00",
      "requeue": true, "signal": "B:USR1@120", "extra_args": ["exclusive"],
      "module_loads": ["cuda/12.4", "nccl"]}}})");
  return render_sbatch_script(
      config, std::vector<std::string>{"torchrun", "--nproc_per_node=8", "train.py", "--run-name", "run 7"},
      {.job_name = "qual-train",
       .checkpoint_dir = "/scratch/ckpt",
       .pre_check_summary = {{.node = "gpu-01", .status = "PASS"}, {.node = "gpu-02", .status = "WARN"}},
       .extra_env = {{"NCCL_DEBUG", "WARN"}, {"RUN_NOTE", "first try"}}});
}

TEST(BatchScript, WorkedExampleIsExact) { EXPECT_EQ(worked_example(), kWorkedExample); }

TEST(BatchScript, BareConfigurationGivesTheMinimalScript) {
  // Two blank lines stand before the command: one follows the shell options, the other closes the
  // block of modules and exports, which is written even when that block is empty.
  const std::string expected =
      "#!/usr/bin/env bash\n#SBATCH --job-name=j\n#SBATCH --output=/c/logs/j-%j.out\n"
      "#SBATCH --error=/c/logs/j-%j.out\n\nset -euo pipefail\n\n\necho hi\n";
  EXPECT_EQ(render(Json::object()), expected);
  // An empty or null slurm part, and no configuration at all, read the same.
  EXPECT_EQ(render(slurm_config(nullptr)), expected);
  EXPECT_EQ(render(Json{{"cluster", Json::object()}}), expected);
  EXPECT_EQ(render(Json()), expected);
}

TEST(BatchScript, SettingsBecomeDirectives) {
  struct Case {
    const char* name;
    const char* config;  // the whole configuration
    Lines directives;    // every #SBATCH line after the job name
  };
  const std::string out = "#SBATCH --output=/c/logs/j-%j.out";
  const std::string err = "#SBATCH --error=/c/logs/j-%j.out";
  // The type of a value decides as much as its content. The number 0 for the GPUs gives no line
  // while the text "0" does, 8.9 is cut to 8, and true counts as 1. For requeue the text "false"
  // switches the flag on because it is a non-empty text; the JSON value false leaves it off. The
  // case on order lists its keys in a different order from the expected lines, so the order comes
  // from the renderer and not from the configuration.
  const std::vector<Case> cases = {
      {"error pattern alone",
       R"({"cluster": {"slurm": {"error_pattern": "/c/err-%j.log"}}})",
       {out, "#SBATCH --error=/c/err-%j.log"}},
      {"output pattern trimmed, error follows it",
       R"({"cluster": {"slurm": {"output_pattern": "  /x/out-%j.txt  "}}})",
       {"#SBATCH --output=/x/out-%j.txt", "#SBATCH --error=/x/out-%j.txt"}},
      {"gpus 0 gives no line", R"({"cluster": {"slurm": {"gpus_per_node": 0}}})", {out, err}},
      {"gpus text 0 gives a line",
       R"({"cluster": {"slurm": {"gpus_per_node": "0"}}})",
       {"#SBATCH --gpus-per-node=0", out, err}},
      {"gpus cut toward zero",
       R"({"cluster": {"slurm": {"gpus_per_node": 8.9}}})",
       {"#SBATCH --gpus-per-node=8", out, err}},
      {"gpus true is 1", R"({"cluster": {"slurm": {"gpus_per_node": true}}})", {"#SBATCH --gpus-per-node=1", out, err}},
      {"node count in the slurm part is ignored", R"({"cluster": {"slurm": {"expected_node_count": 4}}})", {out, err}},
      {"node count 1 of the cluster", R"({"cluster": {"expected_node_count": 1}})", {"#SBATCH --nodes=1", out, err}},
      {"node count 0 of the cluster", R"({"cluster": {"expected_node_count": 0}})", {out, err}},
      {"requeue as the text false", R"({"cluster": {"slurm": {"requeue": "false"}}})", {out, err, "#SBATCH --requeue"}},
      {"requeue false", R"({"cluster": {"slurm": {"requeue": false}}})", {out, err}},
      {"blank texts give no lines",
       R"({"cluster": {"slurm": {"partition": "  ", "account": "", "qos": null, "memory": " ", "signal": ""}}})",
       {out, err}},
      {"order of the directives",
       R"({"cluster": {"expected_node_count": 3, "slurm": {"dependency": "afterok:1", "signal": "USR1",
           "requeue": 1, "memory": " 64G ", "time_limit": "1:00", "constraint": "a100", "qos": "high",
           "account": "acct", "gpus_per_node": "4", "partition": "p"}}})",
       {"#SBATCH --partition=p", "#SBATCH --gpus-per-node=4", "#SBATCH --account=acct", "#SBATCH --qos=high",
        "#SBATCH --constraint=a100", "#SBATCH --time=1:00", "#SBATCH --mem=64G", "#SBATCH --nodes=3", out, err,
        "#SBATCH --requeue", "#SBATCH --signal=USR1", "#SBATCH --dependency=afterok:1"}},
      {"extra args in their three forms",
       R"({"cluster": {"slurm": {"extra_args": ["#SBATCH --exclusive", "--mail-type=END", "exclusive", "   "]}}})",
       {out, err, "#SBATCH --exclusive", "#SBATCH --mail-type=END", "#SBATCH --exclusive"}},
      {"extra args as one text is one entry",
       R"({"cluster": {"slurm": {"extra_args": "--exclusive"}}})",
       {out, err, "#SBATCH --exclusive"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lines lines = directive_lines(render(Json::parse(c.config)));
    // An ASSERT, because front() and erase() below are undefined on an empty vector.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "#SBATCH --job-name=j");
    lines.erase(lines.begin());
    EXPECT_EQ(lines, c.directives);
  }
}

TEST(BatchScript, CommandEnvironmentModulesAndSummary) {
  // Cuts off everything up to the blank line after the shell options. The text searched for and
  // the length skipped come from the same literal written twice, so both must change together.
  const auto body = [](const std::string& script) {
    const auto start = script.find("set -euo pipefail\n\n");
    return script.substr(start + std::string("set -euo pipefail\n\n").size());
  };
  // The empty module name is skipped, and "intel mpi" is quoted to stay one word. In the command
  // below, it's becomes 'it'"'"'s': the single quotes close, a quoted apostrophe follows, and they
  // open again.
  const Json config = slurm_config(Json{{"module_loads", Json::array({"", "intel mpi", "gcc"})}});
  // Words are quoted one by one; an empty word stays a word.
  EXPECT_EQ(body(render_sbatch_script(config, std::vector<std::string>{"echo", "", "it's", "a|b"},
                                      {.job_name = "j", .checkpoint_dir = "/c"})),
            "module load 'intel mpi'\nmodule load gcc\n\necho '' 'it'\"'\"'s' 'a|b'\n");
  // A command text is written verbatim, quotes and pipes included; an empty list gives an empty line.
  EXPECT_EQ(body(render(Json::object(), std::string("python -c 'print(1)' | tee \"out file\""))),
            "\npython -c 'print(1)' | tee \"out file\"\n");
  // The first line feed closes the empty setup block, the second is the empty command line.
  EXPECT_EQ(body(render(Json::object(), std::vector<std::string>{})), "\n\n");
  // Environment values are quoted; names stay in the given order.
  EXPECT_EQ(body(render_sbatch_script(Json::object(), std::string("true"),
                                      {.job_name = "j",
                                       .checkpoint_dir = "/c",
                                       .extra_env = {{"Z", "3"}, {"A", "two words"}, {"B", "line\nbreak"}}})),
            "export Z=3\nexport A='two words'\nexport B='line\nbreak'\n\ntrue\n");
  // Rows without node or status print "?"; no rows, no block.
  EXPECT_EQ(body(render_sbatch_script(Json::object(), std::string("true"),
                                      {.job_name = "j", .checkpoint_dir = "/c", .pre_check_summary = {{}}})),
            "# corvane pre-check summary:\n#   ?: ?\n\n\ntrue\n");
  EXPECT_EQ(render_sbatch_script(Json::object(), std::string("true"), {.job_name = "j", .checkpoint_dir = "/c"})
                .find("pre-check"),
            std::string::npos);
}

// Values that end up on a directive or comment line must not be able to add a line of their own.
TEST(BatchScript, RefusesValuesThatWouldBreakALine) {
  // These settings land on directive lines, where no quoting can hold a line feed. Environment
  // values differ: the test above expects a line feed inside one to be kept, because shell quotes
  // can span lines.
  for (const char* key : {"partition", "account", "qos", "constraint", "time_limit", "memory", "output_pattern",
                          "error_pattern", "signal", "dependency"}) {
    // The third value needs its explicit length: built from the literal alone, the string would
    // end at the zero byte and be just "a". Carriage return and zero byte are reported with the
    // same "line break" wording as the line feed.
    for (const std::string& value : {std::string("gpu\nrm -rf /"), std::string("gpu\rx"), std::string("a\0b", 3)}) {
      SCOPED_TRACE(std::string(key));
      // A try block instead of EXPECT_THROW, since the key path and message are inspected too. The
      // ADD_FAILURE is needed because a render that did not throw would otherwise pass unnoticed.
      try {
        render(slurm_config(Json{{key, value}}));
        ADD_FAILURE() << "accepted a line break in " << key;
      } catch (const environment::ConfigError& e) {
        EXPECT_EQ(e.key_path(), std::string("cluster.slurm.") + key);
        EXPECT_NE(std::string(e.what()).find("line break"), std::string::npos) << e.what();
      }
    }
  }
  try {
    render(slurm_config(Json{{"extra_args", Json::array({"--exclusive", "--x\n#SBATCH --y"})}}));
    ADD_FAILURE() << "accepted a line break in extra_args";
  } catch (const environment::ConfigError& e) {
    // The index counts from 0, so the second entry, the one with the line feed, is reported as
    // [1].
    EXPECT_EQ(e.key_path(), "cluster.slurm.extra_args[1]");
  }
  // A line feed at either end is trimmed away like any white space.
  EXPECT_EQ(directive_lines(render(slurm_config(Json{{"partition", "\ngpu\n"}})))[1], "#SBATCH --partition=gpu");

  // The summary rows and the checkpoint directory are arguments, not settings, so there is no key
  // path to report and the error is std::invalid_argument.
  EXPECT_THROW(render_sbatch_script(Json::object(), std::string("true"),
                                    {.job_name = "j", .checkpoint_dir = "/c", .pre_check_summary = {{.node = "n\nx"}}}),
               std::invalid_argument);
  EXPECT_THROW(render_sbatch_script(Json::object(), std::string("true"), {.job_name = "j", .checkpoint_dir = "/c\nx"}),
               std::invalid_argument);
  // A name stands unquoted in "export NAME=value", so it has to be a valid shell name by itself;
  // "$(x)" would otherwise be run as a command substitution.
  for (const char* name : {"", "1A", "A B", "A=B", "$(x)"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(render_sbatch_script(Json::object(), std::string("true"),
                                      {.job_name = "j", .checkpoint_dir = "/c", .extra_env = {{name, "v"}}}),
                 std::invalid_argument);
  }
}

TEST(BatchScript, JobNamesAreCheckedBeforeUse) {
  // The name becomes part of the log path, <checkpoint>/logs/<name>-%j.out, as well as a
  // directive. A slash would lead out of the logs directory, and a line feed would add a
  // directive.
  for (const char* name : {"", ".", "..", "../x", "a/b", "a b", "x\n#SBATCH --y", "ünï"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(render_sbatch_script(Json::object(), std::string("true"), {.job_name = name, .checkpoint_dir = "/c"}),
                 std::invalid_argument);
  }
  // Dots are fine inside a name, and even "..." passes, while exactly "." and ".." are refused
  // above. A leading dash is accepted as well.
  for (const char* name : {"qual-train", "a.b_c", "...", "-x", "7"}) {
    EXPECT_NO_THROW(check_job_name(name)) << name;
  }
}

TEST(BatchScript, UnreadableSettingsFail) {
  struct Case {
    const char* config;
    const char* key_path;
  };
  // The path names the level that could not be read: a cluster that is a list stops at "cluster",
  // a bad value inside it is named down to its key. The text "8.0" fails although the number 8.9
  // is accepted and cut, so a text has to be a whole number.
  for (const Case& c : std::vector<Case>{
           {R"({"cluster": []})", "cluster"},
           {R"({"cluster": "gpu"})", "cluster"},
           {R"({"cluster": {"slurm": ["partition"]}})", "cluster.slurm"},
           {R"({"cluster": {"slurm": {"gpus_per_node": "eight"}}})", "cluster.slurm.gpus_per_node"},
           {R"({"cluster": {"slurm": {"gpus_per_node": "8.0"}}})", "cluster.slurm.gpus_per_node"},
           {R"({"cluster": {"expected_node_count": "two"}})", "cluster.expected_node_count"},
           {R"({"cluster": {"slurm": {"partition": ["a"]}}})", "cluster.slurm.partition"},
       }) {
    SCOPED_TRACE(c.config);
    try {
      render(Json::parse(c.config));
      ADD_FAILURE() << "rendered";
    } catch (const environment::ConfigError& e) {
      EXPECT_EQ(e.key_path(), c.key_path) << e.what();
    }
  }
}

TEST(BatchScript, TimeLimitAndSignalValidators) {
  struct Case {
    std::string value;
    bool ok;
  };
  // The empty text passes, and so does a single line feed at the end, but not two, nor a blank on
  // either side. "60" fails for want of a colon, "100:00" has three digits before it, and "1:5"
  // has one digit after it. A day count goes in front with a dash, as in 2-12:30:00.
  for (const Case& c : std::vector<Case>{{"", true},
                                         {"30:00", true},
                                         {"4:00:00", true},
                                         {"1-00:00", true},
                                         {"2-12:30:00", true},
                                         {"1:00\n", true},
                                         {"60", false},
                                         {"100:00", false},
                                         {"1:5", false},
                                         {"UNLIMITED", false},
                                         {" 1:00", false},
                                         {"1:00 ", false},
                                         {"1:00\n\n", false},
                                         {"1:00\nx", false},
                                         {"-1:00", false}}) {
    EXPECT_EQ(validate_time_limit(c.value), c.ok) << "time limit [" << c.value << "]";
  }
  // A signal is an upper-case name or a number, with B: or R: allowed in front and @ with a number
  // behind. "B:" and "USR1@" fail because the part that must follow is absent. As with time
  // limits, one final line feed is tolerated and a blank is not.
  for (const Case& c : std::vector<Case>{{"", true},
                                         {"USR1", true},
                                         {"10", true},
                                         {"SIGTERM", true},
                                         {"B:USR1@120", true},
                                         {"R:TERM@60", true},
                                         {"USR1\n", true},
                                         {"usr1", false},
                                         {"X:USR1", false},
                                         {"USR1@", false},
                                         {"B:", false},
                                         {"USR1 ", false},
                                         {"USR1@x", false}}) {
    EXPECT_EQ(validate_signal_spec(c.value), c.ok) << "signal [" << c.value << "]";
  }
}

// sbatch splits a directive's value at white space ("#SBATCH --output=/a b/x" is refused as an
// invalid directive "b/x"): such a value goes in double quotes, which sbatch takes off; one that
// would need a double quote inside them cannot be written and is refused.
TEST(BatchScript, DirectiveValuesWithBlanksAreQuotedForSbatch) {
  // The slurm member holds just the inner section; the loop wraps it with slurm_config. A blank or
  // tab is what brings on the quotes: "/a b" gives --output="/a b/logs/j-%j.out", while /q"r/o has
  // neither and stays unquoted. A value already in quotes does not get a second pair, and the
  // error line takes over the output value in its quoted form.
  const struct {
    const char* name;
    Json slurm;
    std::string checkpoint_dir;
    Lines directives;  // the output, error and constraint lines
  } cases[] = {
      {"checkpoint directory with a blank",
       Json::object(),
       "/a b",
       {"#SBATCH --output=\"/a b/logs/j-%j.out\"", "#SBATCH --error=\"/a b/logs/j-%j.out\""}},
      {"a tab too",
       Json::object(),
       "/a\tb",
       {"#SBATCH --output=\"/a\tb/logs/j-%j.out\"", "#SBATCH --error=\"/a\tb/logs/j-%j.out\""}},
      {"patterns with blanks",
       Json{{"output_pattern", "/x y/o-%j"}, {"error_pattern", "/x y/e-%j"}},
       "/c",
       {"#SBATCH --output=\"/x y/o-%j\"", "#SBATCH --error=\"/x y/e-%j\""}},
      {"already in quotes",
       Json{{"output_pattern", "\"/q r/o-%j\""}},
       "/c",
       {"#SBATCH --output=\"/q r/o-%j\"", "#SBATCH --error=\"/q r/o-%j\""}},
      {"a quote without a blank stays as it was",
       Json{{"output_pattern", "/q\"r/o"}},
       "/c",
       {"#SBATCH --output=/q\"r/o", "#SBATCH --error=/q\"r/o"}},
      {"any directive",
       Json{{"constraint", "a100 | h100"}},
       "/c",
       {"#SBATCH --constraint=\"a100 | h100\"", "#SBATCH --output=/c/logs/j-%j.out",
        "#SBATCH --error=/c/logs/j-%j.out"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lines lines = directive_lines(render_sbatch_script(slurm_config(c.slurm), std::string("true"),
                                                       {.job_name = "j", .checkpoint_dir = c.checkpoint_dir}));
    lines.erase(lines.begin());  // the job name
    EXPECT_EQ(lines, c.directives);
  }

  try {
    // This value has both a blank, which calls for quotes, and double quotes inside, which would
    // end them early. The message has to name the setting and the reason.
    render(slurm_config(Json{{"output_pattern", "/a b/\"x\".out"}}));
    ADD_FAILURE() << "a value sbatch cannot read was written";
  } catch (const environment::ConfigError& e) {
    EXPECT_NE(std::string(e.what()).find("cluster.slurm.output_pattern"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("double quote"), std::string::npos) << e.what();
  }
  // The same clash coming from the checkpoint directory, which is an argument, so the error type
  // changes.
  EXPECT_THROW(
      render_sbatch_script(Json::object(), std::string("true"), {.job_name = "j", .checkpoint_dir = "/a b\"c"}),
      std::invalid_argument);
}

TEST(BatchScript, RenderedScriptsPassShellcheck) {
  if (!std::filesystem::exists("/usr/bin/shellcheck")) GTEST_SKIP() << "shellcheck is not installed";
  testing_support::TempDir dir("corvane-sbatch");
  // The second script gathers awkward input: a blank in the checkpoint directory, an apostrophe in
  // a node name, and quotes, a dollar sign, backticks and a line feed in an environment value. It
  // has to remain a script that shellcheck can parse.
  const std::vector<std::string> scripts = {
      worked_example(),
      render_sbatch_script(slurm_config(Json{{"module_loads", Json::array({"intel mpi"})}}),
                           std::vector<std::string>{"bash", "-c", "echo \"$HOME\" it's $((1+2))", ""},
                           {.job_name = "x",
                            .checkpoint_dir = "/tmp/ck pt",
                            .pre_check_summary = {{.node = "n'1", .status = "FAIL \"x\""}},
                            .extra_env = {{"V", "a'b\"c$d`e`\nnext"}}}),
  };
  for (std::size_t i = 0; i < scripts.size(); ++i) {
    const auto path = dir.write("s" + std::to_string(i) + ".sbatch", scripts[i]);
    // The severity option sets the lowest level that is reported, so notes below a warning do not
    // make the run fail.
    const auto r = testing_support::run_capture({"shellcheck", "-S", "warning", path.string()});
    EXPECT_EQ(r.exit_code, 0) << scripts[i] << r.out << r.err;
  }
}

TEST(BatchScript, LogDirectoriesAreCreatedBeforeSubmission) {
  testing_support::TempDir dir("corvane-logs");
  // The ckpt directory is not created here, so finding logs inside it shows that missing parents
  // are made as well. The logs directory must then be empty: the output file itself is not
  // created.
  const auto ck = dir.path() / "ckpt";
  // The default output path: <checkpoint>/logs/, which nothing else creates.
  ensure_log_dirs(Json::object(), ck, "j");
  EXPECT_TRUE(std::filesystem::is_directory(ck / "logs"));
  EXPECT_TRUE(std::filesystem::is_empty(ck / "logs"));

  // Separate output and error directories; a "%" in the directory part is left to Slurm.
  const std::string out = (dir.path() / "out" / "deep" / "o-%j.log").string();
  // The "%" in the file name, as in o-%j.log, does not stop the directory from being created. One
  // in the directory part does, because a literal "err-%u" would not be the directory Slurm writes
  // to after expanding it.
  const std::string err = (dir.path() / "err-%u" / "e-%j.log").string();
  ensure_log_dirs(slurm_config(Json{{"output_pattern", out}, {"error_pattern", err}}), ck, "j");
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "out" / "deep"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "err-%u"));

  // A file in the way is the file-system error it is.
  testing_support::write_file(dir.path() / "blocker", "x");
  // A regular file stands where a parent directory is needed, so "sub" cannot be created below it.
  // The next check is the opposite end: a bare file name has no directory part, and nothing needs
  // creating.
  EXPECT_THROW(ensure_log_dir(dir.path() / "blocker" / "sub" / "f.out"), std::filesystem::filesystem_error);
  EXPECT_NO_THROW(ensure_log_dir("relative-file-without-directory.out"));
}

TEST(BatchScript, SettingsCopyAndPatternResolution) {
  Json config = slurm_config(Json{{"partition", "gpu"}});
  // The caller gets a copy of its own: changing one key and adding another must leave the
  // configuration as it was. A configuration without the section gives an empty object, not null.
  Json copy = slurm_settings(config);
  copy["partition"] = "other";
  copy["extra"] = 1;
  EXPECT_EQ(config["cluster"]["slurm"], (Json{{"partition", "gpu"}}));
  EXPECT_EQ(slurm_settings(Json::object()), Json::object());
  EXPECT_EQ(resolve_output_pattern(Json::object(), "/scratch/ckpt", "qual-train"),
            "/scratch/ckpt/logs/qual-train-%j.out");
  // A trailing slash on the checkpoint directory does not end up doubled in the path.
  EXPECT_EQ(resolve_output_pattern(Json::object(), "/scratch/ckpt/", "j"), "/scratch/ckpt/logs/j-%j.out");
  // The pattern helpers take the slurm section itself, not the whole configuration. A blank error
  // pattern counts as unset, so the output pattern in the second argument is returned.
  EXPECT_EQ(resolve_error_pattern(Json{{"error_pattern", " "}}, "/o"), "/o");
}

}  // namespace
}  // namespace corvane::slurm::script_test
