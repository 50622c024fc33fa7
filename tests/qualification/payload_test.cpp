// The Python payload protocol with real python3: the here-document, answers taken from the
// last JSON object line, the "remote_python" SKIP, and the base-interpreter retry with a venv.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "environment/node.hpp"
#include "node_routes.hpp"
#include "qualification/node_exec.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace payload_test {

namespace t = corvane::qualification;
namespace fs = std::filesystem;
using corvane::common::Json;
using corvane::qualification_test::NodeRoutes;
using corvane::qualification_test::Route;
using corvane::testing_support::run_capture;
using corvane::testing_support::ScopedEnv;
using corvane::testing_support::TempDir;
using testing::HasSubstr;

namespace {

// A program passes through two steps: the whole text is stripped at both ends, then refused if a
// line is exactly PY. The order matters, since stripping can turn an indented first or last line
// into a bare PY.
TEST(HeredocCommand, StripsTheProgramAndRefusesAClosingLine) {
  EXPECT_EQ(t::heredoc_command("\n\n   print(1)  \n \n"), "python3 - <<'PY'\nprint(1)\nPY");
  // The shell ends a here-document at a line equal to the delimiter, so "PY = 1", "PYX" and an
  // indented "  PY" in the middle are ordinary program text. Inner blank lines and indentation
  // survive, as Python needs them.
  EXPECT_EQ(t::heredoc_command("import sys\n\n  x = 'PY'\nPY = 1\n  PY\nPYX\nprint(x)"),
            "python3 - <<'PY'\nimport sys\n\n  x = 'PY'\nPY = 1\n  PY\nPYX\nprint(x)\nPY");
  // In the two-argument form the launcher comes first and replaces plain python3; the program is
  // still stripped, " print(2) " becoming "print(2)".
  EXPECT_EQ(t::heredoc_command("numactl --membind=0 python3", " print(2) "),
            "numactl --membind=0 python3 - <<'PY'\nprint(2)\nPY");
  // "  PY  " is refused although an indented PY inside a program is accepted: stripping leaves it
  // as "PY", which would close the here-document at once.
  for (const char* script : {"print(1)\nPY\nprint(2)", "PY", "  PY  ", "x = 1\nPY", "PY\nx = 1", "a\n\nPY\n\nb"}) {
    EXPECT_THROW(t::heredoc_command(script), t::PayloadError) << script;
  }
  try {
    // Sent as it stands, this program would end at the PY line and the shell would run the rest as
    // a command of its own.
    t::heredoc_command("print(1)\nPY\nrm -rf /tmp/x");
    ADD_FAILURE() << "no error";
  } catch (const t::PayloadError& e) {
    EXPECT_THAT(e.what(), HasSubstr("\"PY\""));
  }
}

TEST(LastJsonObject, TakesTheLastObjectLine) {
  struct Case {
    std::string text;
    // No value means that no line was an object. That differs from "{}", an empty object, which
    // counts as an answer.
    std::optional<std::string> want;  // dumped
  };
  // A line counts when it parses as one object from end to end, apart from surrounding blanks. A
  // line that fails is passed over and an earlier one can win: with {"a": 1} followed by {"a": 2}
  // trailing, the result is {"a": 1}. An array holding an object does not count.
  const std::vector<Case> cases = {
      {"{\"status\": \"pass\", \"a\": 1}\n[1, 2]\nplain text", R"({"status": "pass", "a": 1})"},
      {"{\"a\": 1}\n{\"a\": 2}", R"({"a": 2})"},
      {"   {\"a\": 1}   \n\n", R"({"a": 1})"},
      {"{\"a\": 1}\n{\"a\": 2} trailing", R"({"a": 1})"},
      {"{\"a\": 1}\r\n{\"b\": {\"c\": [1, {}]}}\r\n\"s\"\r\n3\r\nnull\r\ntrue", R"({"b": {"c": [1, {}]}})"},
      {"{\"a\": 1}\x0b{\"b\": 2}\xe2\x80\xa8{\"c\": 3", R"({"b": 2})"},  // VT and U+2028 break lines
      {"{broken}\n{\"ok\": {\"x\": \"}\"}}", R"({"ok": {"x": "}"}})"},
      {"[{\"a\": 1}]", std::nullopt},
      {"", std::nullopt},
      {"Traceback (most recent call last):\n  File \"<stdin>\", line 1, in <module>", std::nullopt},
      {"{}", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = t::last_json_object(c.text);
    // A mismatch must stop here, because the comparison below dereferences the expected text
    // whenever an object was found.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(corvane::common::dumps(*got), *c.want);
    }
  }
  // NaN and Infinity are not standard JSON, but Python's json.dumps writes them by default, so the
  // parser has to take them as numbers.
  const auto nan = t::last_json_object("{\"loss\": NaN, \"peak\": Infinity}");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(nan->at("loss").get<double>()));
  EXPECT_TRUE(std::isinf(nan->at("peak").get<double>()));
}

TEST(LastJsonObject, LongOutputsWithOneObjectAtTheTop) {
  // Some megabytes of progress lines, none an object, after the answer: still found.
  std::string text = "{\"first\": true}\n";
  // Each line is about 30 bytes, some 3 MB together, and holds a brace pair, so looking for braces
  // anywhere would find a false candidate on every line before reaching the answer.
  for (int i = 0; i < 100000; ++i) text += "step " + std::to_string(i) + " loss=[0.5, {1}] ok\n";
  const auto got = t::last_json_object(text);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->at("first"), true);
}

// Gives these tests a suite name of their own, so they run once per route; start(), node_ and
// config_ come from NodeRoutes.
class Payloads : public NodeRoutes {};

TEST_P(Payloads, JsonAnswerIsTheLastObjectLineOfASuccessfulRun) {
  start();
  // A skip raised inside start() returns from start() alone, so the test body has to leave by
  // itself.
  if (IsSkipped()) return;
  struct Case {
    std::string script;
    std::optional<std::string> answer;  // dumped
    std::string text;
  };
  // The text is standard output followed by standard error, stripped at the ends, so an object on
  // standard error beats one on standard output. A non-zero exit gives no answer even if an object
  // was printed, yet the text is kept. A run that prints nothing gets the fixed text "python
  // execution failed", although "pass" exits with 0.
  const std::vector<Case> cases = {
      {"import json\nprint(json.dumps({'status': 'pass', 'a': 1}))\nprint([1, 2])\nprint('plain text')",
       R"({"status": "pass", "a": 1})", "{\"status\": \"pass\", \"a\": 1}\n[1, 2]\nplain text"},
      {"print('{\"a\": 1}')\nprint('{\"a\": 2}')", R"({"a": 2})", "{\"a\": 1}\n{\"a\": 2}"},
      {"import sys\nprint('{\"where\": \"out\"}')\nprint('{\"where\": \"err\"}', file=sys.stderr)",
       R"({"where": "err"})", "{\"where\": \"out\"}\n{\"where\": \"err\"}"},
      {"pass", std::nullopt, "python execution failed"},
      {"print('{\"a\": 1}')\nraise SystemExit(2)", std::nullopt, "{\"a\": 1}"},
      {"print('{\"a\": 1}', flush=True)\nraise ValueError('boom')", std::nullopt, "{\"a\": 1}\nTraceback"},
      {"print('   {\"a\": 1}   ')\nprint('{\"a\": 2} and more')", R"({"a": 1})", "{\"a\": 1}   \n{\"a\": 2} and more"},
      {"print(\"it's $HOME `id` \\\\\")\nprint('{\"q\": \"\\'\"}')", R"({"q": "'"})",
       "it's $HOME `id` \\\n{\"q\": \"'\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const auto got = t::run_python_json(node_, config_, c.script, 30);
    ASSERT_EQ(got.answer.has_value(), c.answer.has_value()) << got.text;
    if (got.answer) {
      EXPECT_EQ(corvane::common::dumps(*got.answer), *c.answer);
    }
    // Just the start of a traceback and its final message are compared; the frames between them
    // are left open.
    if (c.text.ends_with("Traceback")) {
      EXPECT_THAT(got.text, testing::StartsWith(c.text));
      EXPECT_THAT(got.text, HasSubstr("ValueError: boom"));
    } else {
      EXPECT_EQ(got.text, c.text);
    }
  }
  const auto nan = t::run_python_json(node_, config_, "import json\nprint(json.dumps({'loss': float('nan')}))", 30);
  ASSERT_TRUE(nan.answer) << nan.text;
  EXPECT_TRUE(std::isnan(nan.answer->at("loss").get<double>()));
  // The text keeps the program's own spelling, NaN included, rather than a dump of the parsed
  // answer.
  EXPECT_EQ(nan.text, "{\"loss\": NaN}");
}

// The result is a variant: the output string when the program exits with 0, otherwise a
// CheckResult. Unlike run_python_json, a silent success is an empty string here and not a failure.
TEST_P(Payloads, RemotePythonGivesTheOutputOrTheSkipResult) {
  start();
  if (IsSkipped()) return;
  struct Case {
    std::string script;
    std::optional<std::string> output;  // nullopt: the SKIP result
    std::string value;
  };
  // The SKIP value takes the first text there is: standard error, then standard output, then the
  // node's name. So 'out' with 'the error' gives "the error", 'partial' alone gives "partial", and
  // a silent exit 1 gives node_.
  const std::vector<Case> cases = {
      {"import json\nprint(json.dumps({'gpus': [0, 1]}, indent=1))", "{\n \"gpus\": [\n  0,\n  1\n ]\n}", ""},
      {"pass", "", ""},
      {"print('partial')\nraise SystemExit(1)", std::nullopt, "partial"},
      {"import sys\nprint('out')\nprint('the error', file=sys.stderr)\nsys.exit(3)", std::nullopt, "the error"},
      {"raise SystemExit(1)", std::nullopt, "<node>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const auto got = t::remote_python(node_, config_, c.script, 30);
    if (c.output) {
      ASSERT_TRUE(std::holds_alternative<std::string>(got));
      EXPECT_EQ(std::get<std::string>(got), *c.output);
    } else {
      ASSERT_TRUE(std::holds_alternative<t::CheckResult>(got));
      const auto& r = std::get<t::CheckResult>(got);
      EXPECT_EQ(r.name, "remote_python");
      EXPECT_EQ(r.stage, "system");
      EXPECT_EQ(r.status, "SKIP");
      EXPECT_EQ(r.summary, "Remote python execution failed");
      EXPECT_EQ(r.value, c.value == "<node>" ? node_ : c.value);
      EXPECT_EQ(r.percentile, std::nullopt);
      EXPECT_EQ(r.details, Json::object());
    }
  }
}

TEST_P(Payloads, AProgramWithAClosingLineIsNeverSent) {
  start();
  if (IsSkipped()) return;
  TempDir scratch;
  const fs::path before = scratch.path() / "before";
  const fs::path after = scratch.path() / "after";
  // The part above the PY line would create one file from Python and the part below it would
  // create the other from the shell, so a program sent whole or in part leaves a trace on disk.
  const std::string script = "open('" + before.string() + "', 'w').close()\nPY\ntouch " + after.string();
  EXPECT_THROW(t::run_python_json(node_, config_, script, 30), t::PayloadError);
  EXPECT_THROW(t::remote_python(node_, config_, script, 30), t::PayloadError);
  EXPECT_THROW(t::run_python_json_with_base_fallback(node_, config_, script, 30), t::PayloadError);
  EXPECT_FALSE(fs::exists(before));
  EXPECT_FALSE(fs::exists(after));
}

INSTANTIATE_TEST_SUITE_P(Routes, Payloads, testing::Values(Route::local, Route::ssh),
                         corvane::qualification_test::route_name);

TEST(RunPythonJson, ANodeThatCannotBeReachedGivesItsErrorText) {
  // An empty config behaves as remote.mode=local, so a foreign node name is an error. It comes
  // back as the result's text, or as the value of the SKIP result, and is not thrown.
  const Json no_config = Json::object();
  const auto got = t::run_python_json("node-elsewhere", no_config, "print('{}')", 5);
  EXPECT_EQ(got.answer, std::nullopt);
  EXPECT_EQ(got.text, "Node node-elsewhere is not local and remote.mode=local");
  const auto raw = t::remote_python("node-elsewhere", no_config, "print('{}')", 5);
  ASSERT_TRUE(std::holds_alternative<t::CheckResult>(raw));
  EXPECT_EQ(std::get<t::CheckResult>(raw).value, "Node node-elsewhere is not local and remote.mode=local");
}

// A virtual environment made from Debian's /usr/bin/python3, first on PATH for this process and
// for login shells: payloads sent to this host run inside it, the retry runs /usr/bin/python3.
class BaseInterpreter : public NodeRoutes {
 protected:
  void SetUp() override {
    // When SetUp skips, gtest does not run the test body, so the tests can rely on venv_ being a
    // working environment.
    if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
    venv_ = scratch_.path() / "venv";
    // Without pip the environment needs no ensurepip, which Debian packages separately.
    const auto made = run_capture({"/usr/bin/python3", "-m", "venv", "--without-pip", venv_.string()});
    if (made.exit_code != 0) GTEST_SKIP() << "python3 -m venv unavailable: " << made.err;
    // $PATH stays unexpanded here; the login shell fills it in when it reads its profile, and the
    // environment's python3 comes first there.
    tools_.add_profile_line("export PATH=" + (venv_ / "bin").string() + ":$PATH");
  }
  // Changes the PATH of the test process itself, which current_python_installation() searches; the
  // profile line reaches login shells only. The fake tools stay ahead of the inherited
  // directories.
  void activate_venv() {
    path_.set("PATH", (venv_ / "bin").string() + ":" + (tools_.bin()).string() + ":" + std::getenv("PATH"));
  }
  // Answers skip inside a virtual environment and `outside` under a base interpreter; both
  // name the interpreter and how the program came in ("-" from the here-document, "-c").
  static std::string payload(const std::string& skip_summary, const std::string& outside) {
    // The text in `outside` follows the `if inside:` block directly, so it has to begin with
    // "else:" at the left margin. The summary lands inside a single-quoted Python string and must
    // not contain a quote.
    return "import json, sys\n"
           "inside = sys.prefix != sys.base_prefix\n"
           "where = {'exe': sys.executable, 'argv0': sys.argv[0]}\n"
           "if inside:\n"
           "    print(json.dumps(dict(status='skip', summary='" +
           skip_summary + "', **where)))\n" + outside;
  }
  TempDir scratch_;
  fs::path venv_;
  ScopedEnv path_;
};

TEST_P(BaseInterpreter, RetriesListedSkipsOnThisHostOnly) {
  start();
  if (IsSkipped()) return;
  activate_venv();
  const std::string venv_python = (venv_ / "bin" / "python3").string();
  const std::set<std::string> listed = {"torch.cuda unavailable"};
  // The extra line before the answer marks the text of the second run, which is checked further
  // down.
  const std::string passes = "else:\n    print('base says hi')\n    print(json.dumps(dict(status='pass', **where)))";

  if (GetParam() == Route::local) {
    const auto installation = t::current_python_installation();
    ASSERT_TRUE(installation);
    // The environment's python3 is normally a link to /usr/bin/python3; the path is reported
    // unresolved, while the base prefix leads to the interpreter for the retry.
    EXPECT_EQ(installation->executable, venv_python);
    EXPECT_EQ(installation->base_prefix, "/usr");
    EXPECT_EQ(installation->base_interpreter(), "/usr/bin/python3");
  }

  struct Case {
    std::string name;
    std::string script;
    std::optional<std::set<std::string>> retry;
    // Tells whether the second answer replaces the first on the local route. It is also false
    // where a second run gives no usable answer.
    bool retried;
    std::string second_status;  // of the retried answer
  };
  // Summaries match whole and by case: "torch.cuda unavailable or <2 GPUs" starts with the listed
  // text and still gets no retry. A second run counts if it exits with 0 and prints an object,
  // even another skip; printing {} and then exiting with 3 leaves the first answer standing.
  const std::vector<Case> cases = {
      {"listed skip", payload("torch.cuda unavailable", passes), listed, true, "pass"},
      {"no retry set", payload("torch.cuda unavailable", passes), std::nullopt, false, ""},
      {"empty retry set", payload("torch.cuda unavailable", passes), std::set<std::string>{}, false, ""},
      {"summary not listed", payload("torch.cuda unavailable or <2 GPUs", passes), listed, false, ""},
      {"summary differs in case", payload("Torch.cuda unavailable", passes), listed, false, ""},
      {"second run skips too",
       payload("torch.cuda unavailable",
               "else:\n    print(json.dumps(dict(status='skip', summary='torch.cuda unavailable', **where)))"),
       listed, true, "skip"},
      {"second run fails", payload("torch.cuda unavailable", "else:\n    print('{}')\n    sys.exit(3)"), listed, false,
       ""},
      {"second run prints no object", payload("torch.cuda unavailable", "else:\n    print('[1]')\n    print(7)"),
       listed, false, ""},
      {"second run prints nothing", payload("torch.cuda unavailable", "else:\n    pass"), listed, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The plain run fixes the baseline: without a retry, the fallback has to return this same
    // answer and text.
    const auto first = t::run_python_json(node_, config_, c.script, 30);
    ASSERT_TRUE(first.answer) << first.text;
    ASSERT_EQ(first.answer->at("status"), "skip");
    EXPECT_EQ(first.answer->at("exe"), venv_python);
    EXPECT_EQ(first.answer->at("argv0"), "-");

    const auto got =
        t::run_python_json_with_base_fallback(node_, config_, c.script, 30, {.retry_skip_summaries = c.retry});
    ASSERT_TRUE(got.answer) << got.text;
    const bool retried = c.retried && GetParam() == Route::local;
    if (retried) {
      EXPECT_EQ(got.answer->at("status"), c.second_status);
      EXPECT_EQ(got.answer->at("exe"), "/usr/bin/python3");
      EXPECT_EQ(got.answer->at("argv0"), "-c");
      if (c.second_status == "pass") {
        EXPECT_THAT(got.text, testing::StartsWith("base says hi\n{"));
      }
      // The first answer names the environment's interpreter, so finding its path here would mean
      // that the two outputs had been joined.
      EXPECT_EQ(got.text.find(venv_python), std::string::npos) << "text of the second run only";
    } else {
      EXPECT_EQ(got.answer, first.answer);
      EXPECT_EQ(got.text, first.text);
    }
  }

  // Upper-case "SKIP" is not a skip answer.
  const std::string upper = "print('{\"status\": \"SKIP\", \"summary\": \"torch.cuda unavailable\"}')";
  const auto got = t::run_python_json_with_base_fallback(node_, config_, upper, 30, {.retry_skip_summaries = listed});
  ASSERT_TRUE(got.answer);
  EXPECT_EQ(got.answer->at("status"), "SKIP");
}

INSTANTIATE_TEST_SUITE_P(Routes, BaseInterpreter, testing::Values(Route::local, Route::ssh),
                         corvane::qualification_test::route_name);

TEST(BaseInterpreterPath, NoRetryWhenThePythonOnPathIsItsOwnBase) {
  // /usr/bin/python3 first on PATH: its base interpreter is itself, so a listed skip stays.
  corvane::testing_support::FakeTools tools;
  // The login shell and the test process each have their own PATH, so both are pointed at /usr/bin
  // to make them agree on the interpreter.
  tools.add_profile_line("export PATH=/usr/bin:$PATH");
  auto vars = tools.activate();
  ScopedEnv path;
  const char* inherited = std::getenv("PATH");
  // PATH may be unset, and building a std::string from a null pointer is undefined, hence the
  // fallback to /bin.
  path.set("PATH", "/usr/bin:" + std::string(inherited ? inherited : "/bin"));
  const auto installation = t::current_python_installation();
  ASSERT_TRUE(installation);
  EXPECT_EQ(installation->executable, "/usr/bin/python3");
  EXPECT_EQ(installation->base_interpreter(), "/usr/bin/python3");
  // The program reports a listed skip under any interpreter, so argv0 alone tells the runs apart:
  // "-" is the here-document run, while a retry would show "-c".
  const std::string script =
      "import json, sys\nprint(json.dumps({'status': 'skip', 'summary': 'torch.cuda unavailable', 'argv0': "
      "sys.argv[0]}))";
  const Json no_config = Json::object();
  const auto got = t::run_python_json_with_base_fallback("localhost", no_config, script, 30,
                                                         {.retry_skip_summaries = {{"torch.cuda unavailable"}}});
  ASSERT_TRUE(got.answer);
  EXPECT_EQ(got.answer->at("argv0"), "-");

  // No python3 on PATH at all: nothing to ask, no retry.
  path.set("PATH", tools.bin().string());
  EXPECT_EQ(t::current_python_installation(), std::nullopt);
}

}  // namespace

}  // namespace payload_test
