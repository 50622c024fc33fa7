/*
 * Feeds command lines to a FrontEnd inside the test process and checks the exit code, standard
 * output and standard error that come back. Tests declare commands whose handlers copy what the
 * Context gives them into local variables, or check it on the spot, so a test can tell what was
 * parsed as well as what was printed. Several tests send many lines through one FrontEnd, because
 * parsers, the default configuration and the preparation hook outlive a single run and must not
 * change later results. Others build two front ends from the same declarations and require equal
 * answers from both.
 */
#include "cli/frontend.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/frontend_run.hpp"
#include "support/tempdir.hpp"

namespace corvane::cli::frontend_test {
namespace {

using common::Json;
using corvane::testing_support::TempDir;

using Outcome = testing_support::CliOutcome;

// The arguments leave out the program name, unlike the argv vectors given to named_command and
// lists_commands_only, which begin with "corvane".
Outcome run(FrontEnd& fe, std::vector<std::string> args) { return testing_support::run_frontend(fe, std::move(args)); }

// Sets (or clears) an environment variable for one test and puts it back afterwards.
class ScopedEnv {
 public:
  // A null value removes the variable, while an empty string sets it to empty; the registry test
  // needs both cases. The name is kept as a pointer, so it must outlive the object, as a string
  // literal does.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before the change, since the pointer from getenv may no longer hold
    // it once the environment has been modified.
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // Scopes on the same variable must end in reverse order of creation, which block scoping gives,
  // or an older value would be put back too early.
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      // The variable did not exist before, so it is removed; setting it to an empty string would
      // leave a trace that getenv can see.
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  // Empty when the variable was unset, which differs from holding an empty string.
  std::optional<std::string> old_;
};

// A front end with one command that records what its handler saw.
struct Recorder {
  // Owns the handler that writes to the fields below, so each run that reaches the handler
  // overwrites what the previous one recorded.
  FrontEnd fe;
  Json args;
  Json config;
  // Stays without a value when the line gave no --config.
  std::optional<std::string> config_path;
  std::string registry;
  bool no_color = false;
  // Counts handler runs across command lines; zero shows that an error stopped the line before the
  // handler.
  int calls = 0;
  // Read when the handler runs, not when it is declared, so a test can change it between two runs.
  common::ExitStatus result = common::kExitOk;

  // The handler captures this, so a Recorder has to stay where it was built: in a copy or a moved
  // object the handler would still write to the old address.
  Recorder() {
    // The order of these declarations is also the order of the fields in the recorded arguments,
    // which the tests compare as dumped text.
    fe.add_command("probe", "Record the parsed options")
        .option("--gpu-count", {.help = "GPUs", .type = ValueType::integer})
        .option("--ratio", {.help = "a ratio", .type = ValueType::real, .default_value = "0.5"})
        .option("--mode", {.help = "mode", .default_value = "quick", .choices = {"quick", "full"}})
        .option("--metadata", {.help = "key=value", .repeatable = true})
        .option("--name", {.help = "a name"})
        .flag("--dry-run", "Only show")
        .positional("node", {.help = "node id", .required = false})
        .handler([this](Context& ctx) {
          ++calls;
          args = ctx.args();
          config = ctx.config();
          config_path = ctx.config_path();
          registry = ctx.registry_path();
          no_color = ctx.no_color();
          ctx.out() << "ran\n";
          return result;
        });
  }
};

TEST(FrontEnd, HandlerGetsTypedOptionsUnderTheirFieldNames) {
  Recorder r;
  r.result = common::ExitStatus::from_child(7);
  // Covers both spellings of a value. "--metadata=b=2" splits at the first equals sign and gives
  // "b=2"; the repeatable option collects a list, while the second --name simply replaces "x" with
  // "y".
  auto o = run(r.fe, {"probe", "--gpu-count", "8", "--metadata", "a=1", "--dry-run", "--metadata=b=2", "--name", "x",
                      "--name", "y", "--mode", "full", "gpu-07"});
  EXPECT_EQ(o.code, 7);  // the handler's result is the exit code
  EXPECT_EQ(o.out, "ran\n");
  EXPECT_EQ(o.err, "");
  // Comparing the dump pins types and order together: 8 is a number without quotes, and dry_run
  // follows name as declared, although --dry-run came earlier on the line.
  EXPECT_EQ(
      r.args.dump(),
      R"({"gpu_count":8,"ratio":0.5,"mode":"full","metadata":["a=1","b=2"],"name":"y","dry_run":true,"node":"gpu-07"})");

  // Absent options without defaults are absent; flags are false; defaults are typed.
  r.result = common::kExitOk;
  // The same front end runs again, so values left over from the first line would show up here. The
  // default of --ratio is declared as the text "0.5" and arrives as the number 0.5.
  o = run(r.fe, {"probe"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(r.args.dump(), R"({"ratio":0.5,"mode":"quick","dry_run":false})");
  EXPECT_EQ(r.calls, 2);
}

TEST(FrontEnd, ContextAccessorsReadFields) {
  FrontEnd fe;
  fe.add_command("probe", "")
      .option("--count", {.type = ValueType::integer})
      .option("--limit", {.type = ValueType::real})
      .option("--tag", {.repeatable = true})
      .flag("--force")
      .handler([](Context& ctx) {
        EXPECT_EQ(ctx.integer("count"), -3);
        // An integer option can also be read as a real number, though the reverse is not tried
        // here.
        EXPECT_EQ(ctx.real("count"), -3.0);
        EXPECT_EQ(ctx.real("limit"), 2.5);
        EXPECT_EQ(ctx.text("count"), std::nullopt);  // not text
        EXPECT_EQ(ctx.texts("tag"), (std::vector<std::string>{"a", "b"}));
        EXPECT_TRUE(ctx.flag("force"));
        // The exception is caught inside the handler by the macro; if it escaped, the front end
        // would turn it into exit code 1.
        EXPECT_THROW(ctx.flag("missing"), std::logic_error);  // a misspelt flag is a fault
        EXPECT_THROW(ctx.flag("count"), std::logic_error);    // not a flag
        // Unlike flag, has and texts accept a name that is not there, answering false and an empty
        // list.
        EXPECT_FALSE(ctx.has("missing"));
        EXPECT_TRUE(ctx.texts("missing").empty());
        return common::kExitOk;
      });
  // "-3" must be taken as the value of --count even though it begins with a dash like an option.
  auto o = run(fe, {"probe", "--count", "-3", "--limit", "2.5", "--tag", "a", "--tag", "b", "--force"});
  // The checks above run only if the handler does, and a usage error would skip them; exit code 0
  // rules that out.
  EXPECT_EQ(o.code, 0) << o.err;
}

TEST(FrontEnd, BadValuesAndUnknownWordsAreUsageErrors) {
  Recorder r;
  // Holds a command line and the first line of its error text; the second line is the same for
  // each case and is added in the loop.
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  // An unknown option has two forms of message: with a near match it suggests that option,
  // otherwise it names the command where it was found, or just corvane when no command was given.
  const Case cases[] = {
      {{"probe", "--gpu-count", "eight"}, "Error: --gpu-count takes a whole number; got 'eight'"},
      {{"probe", "--gpu-count", "8.0"}, "Error: --gpu-count takes a whole number; got '8.0'"},
      {{"probe", "--ratio", "half"}, "Error: --ratio takes a number; got 'half'"},
      {{"probe", "--mode", "slow"}, "Error: --mode takes one of 'quick', 'full'; got 'slow'"},
      {{"probe", "--bogus"}, "Error: unknown option '--bogus' for corvane probe"},
      {{"probe", "n1", "n2"}, "Error: unexpected argument 'n2' for corvane probe"},
      // A mistyped option names the nearest option of the command (or of the program).
      {{"probe", "--gpu-cont", "8"}, "Error: unknown option '--gpu-cont'; did you mean '--gpu-count'?"},
      {{"probe", "--raito=0.5"}, "Error: unknown option '--raito'; did you mean '--ratio'?"},
      {{"probe", "--no-colour"}, "Error: unknown option '--no-colour'; did you mean '--no-color'?"},
      {{"probe", "--dry-rn"}, "Error: unknown option '--dry-rn'; did you mean '--dry-run'?"},
      {{"nosuch"}, "Error: unknown command 'nosuch'"},
      {{"--bogus"}, "Error: unknown option '--bogus' for corvane"},
      {{"probe", "--name"}, "Error: --name needs a value (TEXT)"},
      {{"probe", "--dry-run=maybe"}, "Error: --dry-run takes no value"},
  };
  for (const auto& c : cases) {
    // One case has a single word, so the second is read only after checking the size.
    SCOPED_TRACE(c.args.front() + " " + (c.args.size() > 1 ? c.args[1] : ""));
    auto o = run(r.fe, c.args);
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(o.out, "");
    // The whole text is compared, so an extra line or a missing line end also fails.
    EXPECT_EQ(o.err, c.first_line + "\nRun with --help for more information.\n");
  }
  // One Recorder serves the whole table, so this single count covers each case in it.
  EXPECT_EQ(r.calls, 0);
}

TEST(FrontEnd, AnErrorReachingTheFrontEndIsOneLineAndExitOne) {
  FrontEnd fe;
  // The return type is spelt out because a lambda that only throws would otherwise be deduced to
  // return void, which does not fit a handler returning an exit status.
  fe.add_command("fail", "").handler([](Context& ctx) -> common::ExitStatus {
    ctx.out() << "partial output\n";
    throw std::runtime_error("disk on fire\nsecond line");
  });
  // Throws an int, which has no what() text to print, so the front end must fall back to a fixed
  // message.
  fe.add_command("odd", "").handler([](Context&) -> common::ExitStatus { throw 42; });
  auto o = run(fe, {"fail"});
  EXPECT_EQ(o.code, 1);
  // Output written before the exception is still delivered, and the error text goes to the other
  // stream.
  EXPECT_EQ(o.out, "partial output\n");
  // The line break inside the exception text becomes a space, keeping the error on one line; no
  // help hint follows, as this is not a usage error.
  EXPECT_EQ(o.err, "Error: disk on fire second line\n");
  o = run(fe, {"odd"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "Error: unexpected failure\n");
}

// A handler's own usage errors and failures come out as the front end's: one shape each, the
// quoted text on one line with its control characters replaced.
TEST(FrontEnd, AHandlersErrorsTakeTheFrontEndsShapes) {
  FrontEnd fe;
  // Returning usage_error and throwing UsageError must look alike to the caller: exit code 2 and
  // the help hint after the message.
  fe.add_command("returned", "").handler([](Context& ctx) { return usage_error(ctx, "--a and --b \x1b[2Jclash"); });
  fe.add_command("thrown", "").handler([](Context& ctx) -> common::ExitStatus {
    ctx.out() << "partial output\n";
    throw UsageError("--limit must be\nat least 1");
  });
  fe.add_command("failed", "").handler([](Context& ctx) {
    // The literal is split because a hex escape takes as many hex digits as follow: written
    // together, the "a" of "answer" would become part of the escape after 07.
    return failure(ctx,
                   "no \x07"
                   "answer\r\nfrom it");
  });
  fe.add_command("stopped", "").handler([](Context& ctx) -> common::ExitStatus {
    ctx.out() << "placed\n";
    // The hint is treated differently from the message: its line breaks are kept, so it may span
    // lines, but its tab becomes a space and its escape character a question mark. The line breaks
    // ending both texts do not produce blank lines.
    throw Failure("job \x1b]0;x\x07 was not placed\n",
                  {.hint = "resubmit:\tsbatch job.sh\n\x1b[1mthen\n", .exit_code = common::kExitNotRun});
  });
  // In the "failed" row the carriage return and the line feed each become one space, which is why
  // two spaces stand between "answer" and "from". Exit code 3 in the "stopped" row comes from
  // kExitNotRun.
  const struct {
    const char* command;
    int code;
    const char* out;
    const char* err;
  } cases[] = {
      {"stopped", 3, "placed\n", "Error: job ?]0;x? was not placed\nresubmit: sbatch job.sh\n?[1mthen\n"},
      {"returned", 2, "", "Error: --a and --b ?[2Jclash\nRun with --help for more information.\n"},
      {"thrown", 2, "partial output\n", "Error: --limit must be at least 1\nRun with --help for more information.\n"},
      {"failed", 1, "", "Error: no ?answer  from it\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto o = run(fe, {c.command});
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
  }
}

TEST(FrontEnd, GlobalOptionsReachTheHandler) {
  TempDir dir;
  const auto cfg = dir.write("corvane.yaml", "cluster:\n  name: c1\nremote: {mode: ssh}\n");
  // Set for the whole test, so the first run shows that --registry wins over the environment and
  // the last run shows the environment being used.
  ScopedEnv env("CORVANE_REGISTRY", "/tmp/env-registry.db");
  Recorder r;
  auto o = run(r.fe, {"--config", cfg.string(), "--no-color", "--registry", "/x/trust.db", "probe"});
  ASSERT_EQ(o.code, 0) << o.err;
  // Both YAML styles in the file, indented and in braces, give the same kind of nested object.
  EXPECT_EQ(r.config.dump(), R"({"cluster":{"name":"c1"},"remote":{"mode":"ssh"}})");
  EXPECT_EQ(r.config_path, cfg.string());
  EXPECT_EQ(r.registry, "/x/trust.db");
  EXPECT_TRUE(r.no_color);

  // Global options may also follow the sub-command.
  o = run(r.fe, {"probe", "--no-color", "--config", cfg.string()});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(r.config["remote"]["mode"], "ssh");

  // Without them: empty configuration, colour on, registry from the environment.
  o = run(r.fe, {"probe"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_TRUE(r.config.is_object());
  EXPECT_TRUE(r.config.empty());
  EXPECT_EQ(r.config_path, std::nullopt);
  EXPECT_FALSE(r.no_color);
  EXPECT_EQ(r.registry, "/tmp/env-registry.db");
}

TEST(FrontEnd, RegistryDefaultsToTheHomeDirectory) {
  // HOME is fixed so that the expected path does not depend on the account running the tests.
  ScopedEnv home("HOME", "/home/operator");
  {
    // The inner block ends this override before the next one starts, so each case begins from the
    // original value.
    ScopedEnv env("CORVANE_REGISTRY", nullptr);
    EXPECT_EQ(default_registry_path(), "/home/operator/.corvane/trust.db");
  }
  {
    ScopedEnv env("CORVANE_REGISTRY", "");  // empty counts as unset
    EXPECT_EQ(default_registry_path(), "/home/operator/.corvane/trust.db");
  }
  // Lives until the test ends and is undone before HOME is, since local objects are destroyed in
  // reverse order.
  ScopedEnv env("CORVANE_REGISTRY", "/srv/trust.db");
  EXPECT_EQ(default_registry_path(), "/srv/trust.db");
}

TEST(FrontEnd, ConfigurationErrorsStopBeforeTheHandler) {
  TempDir dir;
  Recorder r;
  // The path is built but no file is written there, so opening it has to fail.
  const auto missing = dir.path() / "missing.yaml";
  auto o = run(r.fe, {"--config", missing.string(), "probe"});
  // A configuration error counts as a failure with exit code 1, not as a usage error with 2, and
  // prints no help hint.
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "Error: configuration file not found: " + missing.string() + "\n");
  // Valid YAML, but a list at the top level has no sections, so it is refused after parsing.
  const auto list = dir.write("list.yaml", "- a\n");
  o = run(r.fe, {"--config", list.string(), "probe"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "Error: " + list.string() + ": the top level must be a mapping of sections, not a list\n");
  EXPECT_EQ(r.calls, 0);
}

TEST(FrontEnd, ACommandMayRunWithoutItsConfigurationFile) {
  TempDir dir;
  FrontEnd fe;
  Json seen;
  std::optional<std::string> path;
  // The handler refers to locals of the test, which works because run returns before they go out
  // of scope.
  fe.add_command("create", "Creates the configuration").config_may_be_missing().handler([&](Context& ctx) {
    seen = ctx.config();
    path = ctx.config_path();
    return common::kExitOk;
  });
  const auto missing = dir.path() / "new.yaml";
  auto o = run(fe, {"--config", missing.string(), "create"});
  ASSERT_EQ(o.code, 0) << o.err;
  // With the file missing the command sees an empty object, yet the path is still passed on, so a
  // command that creates the file knows where to put it.
  EXPECT_EQ(seen, Json::object());
  EXPECT_EQ(path, missing.string());
  // A file that is there is still read, and its errors still stop the command.
  const auto cfg = dir.write("c.yaml", "cluster: {name: c1}\n");
  o = run(fe, {"--config", cfg.string(), "create"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(seen["cluster"]["name"], "c1");
  const auto bad = dir.write("bad.yaml", "- a\n");
  // Reset to null so that the last check can tell a handler that did not run from one that saw the
  // earlier configuration.
  seen = nullptr;
  o = run(fe, {"--config", bad.string(), "create"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(seen, nullptr);
}

TEST(FrontEnd, TheDefaultConfigurationIsReadWhenFirstAskedFor) {
  TempDir dir;
  FrontEnd fe;
  // Counts calls of the loader, which shows both when the default is read and how often.
  int loads = 0;
  fe.set_default_config([&loads] {
    ++loads;
    return Json{{"cluster", {{"name", "built-in"}, {"region", "x"}}}};
  });
  fe.add_command("quiet", "Reads no configuration").handler([](Context&) { return common::kExitOk; });
  std::vector<Json> seen;
  fe.add_command("reads", "Reads it from two threads at once").handler([&seen](Context& ctx) {
    // Sized before the thread starts, so each thread writes to its own element and the vector
    // never reallocates meanwhile; the join must come before the results are copied.
    std::vector<Json> got(2);
    std::thread other([&] { got[1] = ctx.config(); });
    got[0] = ctx.config();
    other.join();
    seen = got;
    return common::kExitOk;
  });
  EXPECT_EQ(run(fe, {"quiet"}).code, 0);
  EXPECT_EQ(run(fe, {"--help"}).code, 0);
  // Neither a command that ignores its configuration nor the program's help makes the loader run.
  EXPECT_EQ(loads, 0);
  ASSERT_EQ(run(fe, {"reads"}).code, 0);
  // Two threads asked at once, yet the loader ran a single time and both got its result.
  EXPECT_EQ(loads, 1);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["cluster"]["name"], "built-in");
  EXPECT_EQ(seen[1], seen[0]);
  ASSERT_EQ(run(fe, {"reads"}).code, 0);
  // The loaded default is kept for later command lines on the same front end.
  EXPECT_EQ(loads, 1);
  // A --config file is read over it before the handler runs.
  const auto cfg = dir.write("c.yaml", "cluster: {name: c1}\n");
  ASSERT_EQ(run(fe, {"--config", cfg.string(), "reads"}).code, 0);
  // The merge goes into the sections: the file replaces name with "c1" but leaves region "x" from
  // the default, where replacing the whole cluster section would have lost it.
  EXPECT_EQ(seen[0], (Json{{"cluster", {{"name", "c1"}, {"region", "x"}}}}));

  // A default that cannot be read fails the command that asks for it, like a configuration error.
  FrontEnd broken;
  // Declares its return type because the body only throws.
  broken.set_default_config([]() -> Json { throw std::runtime_error("built-in configuration: bad"); });
  broken.add_command("quiet", "Reads no configuration").handler([](Context&) { return common::kExitOk; });
  // Either return gives 0 or 3, so the exit code 1 expected below can only come from the exception
  // raised by config().
  broken.add_command("reads", "Reads it").handler([](Context& ctx) {
    return ctx.config().empty() ? common::kExitOk : common::kExitNotRun;
  });
  // The broken default does no harm to a command that never asks for it.
  EXPECT_EQ(run(broken, {"quiet"}).code, 0);
  const auto o = run(broken, {"reads"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "Error: built-in configuration: bad\n");
}

TEST(FrontEnd, RemainderTakesTheCommandVerbatim) {
  FrontEnd fe;
  Json seen;
  fe.add_command("launch", "Run a command")
      .flag("--pre-check", "Qualify first")
      .positional("command", {.help = "the command", .remainder = true})
      .handler([&](Context& ctx) {
        seen = ctx.args();
        return common::kExitOk;
      });
  // The remainder begins at "python". From there on, words that look like options belong to the
  // launched command, even --no-color, which is otherwise a global option.
  auto o = run(fe, {"launch", "--pre-check", "python", "train.py", "--lr", "0.1", "--no-color"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(seen.dump(), R"({"pre_check":true,"command":["python","train.py","--lr","0.1","--no-color"]})");
  // A positional is required unless declared otherwise, so an empty remainder is a usage error.
  o = run(fe, {"launch"});
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.err, "Error: missing command for corvane launch\nRun with --help for more information.\n");
  // "--" before the command is optional and not part of it; a later "--" is.
  o = run(fe, {"launch", "--pre-check", "--", "bash", "-c", "echo", "--", "x"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(seen.dump(), R"({"pre_check":true,"command":["bash","-c","echo","--","x"]})");
  // The separator alone leaves nothing to run, so it counts as a missing command.
  o = run(fe, {"launch", "--"});
  EXPECT_EQ(o.code, 2);
}

TEST(FrontEnd, HelpForTheProgramGroupsAndCommands) {
  FrontEnd fe;
  // Given nested commands and no handler, this acts as a group.
  auto& group = fe.add_command("fleet", "Fleet views");
  group.add_command("show", "Show the fleet")
      .option("--limit", {.help = "rows to show", .type = ValueType::integer})
      .handler([](Context& ctx) {
        // The value -1 would show that --limit was absent.
        ctx.out() << "limit " << ctx.integer("limit").value_or(-1) << "\n";
        return common::kExitOk;
      });
  // An empty command line is answered with the program's help and exit code 0, not with an error.
  auto o = run(fe, {});
  EXPECT_EQ(o.code, 0);
  EXPECT_NE(o.out.find("fleet"), std::string::npos);
  EXPECT_NE(o.out.find("--config"), std::string::npos);
  o = run(fe, {"fleet"});  // a group without its command shows its help
  EXPECT_EQ(o.code, 0);
  EXPECT_NE(o.out.find("show"), std::string::npos);
  EXPECT_NE(o.out.find("Show the fleet"), std::string::npos);
  o = run(fe, {"fleet", "show", "--help"});
  EXPECT_EQ(o.code, 0);
  EXPECT_NE(o.out.find("rows to show"), std::string::npos);
  o = run(fe, {"fleet", "show", "--limit", "3"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "limit 3\n");
}

// Commands under headings (one spelt in another case), commands under none, a group two
// modules extend, options, footers and nested commands: what the program's help has to list.
void declare_listed_commands(FrontEnd& fe) {
  // One lambda serves the whole list, since these tests look at declarations, help and errors, not
  // at what a handler does.
  auto noop = [](Context&) { return common::kExitOk; };
  fe.add_command("zeta", "Declared first, listed under no heading").flag("--quick", "Fast").handler(noop);
  // The required option lets the tests tell a full declaration from a bare name: without --nodes
  // this command is a usage error.
  fe.add_command("run", "Run a job")
      .option("--nodes", {.help = "node count", .type = ValueType::integer, .required = true})
      .footer("Exit status: that of the job.")
      .handler(noop);
  auto& sky = fe.add_command("sky", "Sky views");
  sky.add_command("launch", "Launch").positional("task", {.help = "task file"}).handler(noop);
  fe.add_command("alpha", "Under a heading given second").handler(noop);
  // Adding "sky" again returns the existing group, so "down" joins "launch" and the description
  // from the first call stays.
  fe.add_command("sky", "A second description is not kept").add_command("down", "Stop").handler(noop);
  fe.add_command("beta", "Also under no heading").positional("rest", {.remainder = true}).handler(noop);
  fe.add_command("gamma", "Under the first heading, spelt in another case").handler(noop);
  // Headings come after the declarations because group_commands throws for a name that is not yet
  // a command.
  fe.group_commands("Runs", {"run", "sky"});
  fe.group_commands("Other", {"alpha"});
  // Differs from "Runs" only in case, so "gamma" has to join that list instead of opening a new
  // one.
  fe.group_commands("RUNS", {"gamma"});
}

// The program's help lists its commands without making their parsers; it is the help the full
// parser gives, whatever a command line made before.
TEST(FrontEnd, ProgramHelpIsTheFullParsersHelp) {
  FrontEnd full;
  declare_listed_commands(full);
  const std::string expected = full.help();
  // The expected text is checked for itself first; two equally wrong help texts would otherwise
  // compare as equal. "zeta" opens the list of commands without a heading.
  ASSERT_NE(expected.find("Usage: corvane [OPTIONS] [SUBCOMMAND]\n"), std::string::npos) << expected;
  ASSERT_NE(expected.find("\nSubcommands:\n  zeta"), std::string::npos) << expected;

  FrontEnd fe;
  declare_listed_commands(fe);
  const std::vector<std::vector<std::string>> lines = {{"--help"}, {"-h"}, {}, {"--no-color", "--help"}};
  for (const auto& args : lines) {
    const auto o = run(fe, args);
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, expected) << ::testing::PrintToString(args);
    EXPECT_EQ(o.err, "");
  }
  // With some commands' parsers made by earlier command lines.
  EXPECT_EQ(run(fe, {"run", "--help"}).code, 0);
  // Goes two levels deep, so the parsers of a group and of its nested command exist when the help
  // is asked for again.
  EXPECT_EQ(run(fe, {"sky", "launch", "t.yaml"}).code, 0);
  for (const auto& args : lines) EXPECT_EQ(run(fe, args).out, expected) << ::testing::PrintToString(args);
  // Declared without their options, the commands list the same; a command line that needs the
  // options is then refused, never run without them.
  EXPECT_TRUE(FrontEnd::lists_commands_only({"corvane"}));
  EXPECT_TRUE(FrontEnd::lists_commands_only({"corvane", "-h"}));
  // This line also prints the program's help, but the check accepts only the plain forms; a false
  // answer merely means that the options get declared too.
  EXPECT_FALSE(FrontEnd::lists_commands_only({"corvane", "--no-color", "--help"}));
  EXPECT_FALSE(FrontEnd::lists_commands_only({"corvane", "run", "--help"}));
  // Leaves out the fourth line, which lists_commands_only does not accept.
  for (const auto& args : {lines[0], lines[1], lines[2]}) {
    FrontEnd listing;
    // The mode is chosen before the commands are declared, as it determines what those
    // declarations keep.
    listing.declare_commands_only();
    declare_listed_commands(listing);
    EXPECT_EQ(run(listing, args).out, expected) << ::testing::PrintToString(args);
  }
  FrontEnd listing;
  listing.declare_commands_only();
  declare_listed_commands(listing);
  const auto refused = run(listing, {"run", "--nodes", "2"});
  // Exit code 1, not 2: the line itself is correct, but this front end lacks the options to read
  // it.
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.out, "");
  // A front end without commands lists none.
  FrontEnd bare;
  FrontEnd bare_full;
  EXPECT_EQ(run(bare, {"--help"}).out, bare_full.help());
}

// A front end that keeps the declarations of the command a line names alone answers that line
// as one that keeps every command's: its help, its group's, its usage errors and its run.
TEST(FrontEnd, OnlyTheNamedCommandsDeclarationsAreNeeded) {
  // Pairs a full argv with the command it names. In the second row "run" is the value of --config,
  // so the command is "sky"; after "--" no word counts as a command, so the name is empty.
  const struct {
    std::vector<std::string> argv;
    std::string_view named;
  } words[] = {
      {{"corvane", "run", "--nodes", "2"}, "run"},
      {{"corvane", "--config", "run", "sky"}, "sky"},
      {{"corvane", "--registry", "r.db", "--no-color", "sky", "launch"}, "sky"},
      {{"corvane", "--config=c.yaml", "zeta"}, "zeta"},
      {{"corvane", "--", "run"}, ""},
      {{"corvane", "--version"}, ""},
      {{"corvane"}, ""},
  };
  for (const auto& w : words) EXPECT_EQ(FrontEnd::named_command(w.argv), w.named) << ::testing::PrintToString(w.argv);

  // Mixes lines that run with help requests, missing or bad options, misspelt commands and lines
  // that name no command, since the short cut must not show in any of them.
  const std::vector<std::vector<std::string>> lines = {
      {"run", "--nodes", "2"},
      {"run", "--help"},
      {"run"},
      {"run", "--node", "2"},
      {"run", "--nodes", "two"},
      {"--no-color", "run", "--nodes=3", "extra"},
      {"sky"},
      {"sky", "--help"},
      {"sky", "launch", "t.yaml"},
      {"sky", "launch", "--help"},
      {"sky", "down", "--bogus"},
      {"sky", "lanch"},
      {"beta", "a", "--", "b"},
      {"zeta", "--quick"},
      {"zeta", "--quik"},
      {"ruin"},
      {"--version"},
      {"--version", "run"},
      {"--bogus"},
      {"--", "run"},
  };
  for (const auto& args : lines) {
    // Both front ends are new for each line, so nothing built for an earlier line can hide a
    // difference.
    FrontEnd full;
    declare_listed_commands(full);
    // named_command expects the program name first, while run takes the arguments without it.
    std::vector<std::string> argv = {"corvane"};
    argv.insert(argv.end(), args.begin(), args.end());
    FrontEnd one;
    // May be given an empty name, as for "--version"; the front end must then still answer like
    // the full one.
    one.declare_only_command(std::string(FrontEnd::named_command(argv)));
    declare_listed_commands(one);
    // The full front end supplies the expected result, so this loop checks that the two agree, not
    // what the texts say.
    const auto want = run(full, args);
    const auto got = run(one, args);
    EXPECT_EQ(got.code, want.code) << ::testing::PrintToString(args);
    EXPECT_EQ(got.out, want.out) << ::testing::PrintToString(args);
    EXPECT_EQ(got.err, want.err) << ::testing::PrintToString(args);
  }
  // A line naming another command is refused, never run without its options.
  FrontEnd one;
  // The line below names "run", which this front end has not kept, although
  // declare_listed_commands mentions it.
  one.declare_only_command("zeta");
  declare_listed_commands(one);
  const auto refused = run(one, {"run", "--nodes", "2"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.out, "");
}

// Options and nested commands are made only when a command line enters their command: what a
// command line sees must not depend on that.
TEST(FrontEnd, CommandsAreBuiltWhenEnteredWithTheSameResult) {
  FrontEnd fe;
  // Counts calls of the hook that runs before handlers, to show which lines trigger it.
  int prepared = 0;
  fe.before_handlers([&prepared] { ++prepared; });
  auto& group = fe.add_command("nodes", "Node views");
  group.add_command("list", "List nodes")
      .footer("Lists every node.")
      .flag("-v,--verbose", "More columns")
      .positional("pattern", {.help = "node patterns", .required = false, .many = true})
      .handler([](Context& ctx) {
        ctx.out() << (ctx.flag("verbose") ? "verbose" : "short");
        for (const auto& p : ctx.texts("pattern")) ctx.out() << " pattern=" << p;
        ctx.out() << "\n";
        return common::kExitOk;
      });
  group.add_command("show", "Show one node").positional("node", {.help = "node id"}).handler([](Context& ctx) {
    ctx.out() << "show " << ctx.text("node").value_or("?") << "\n";
    return common::kExitOk;
  });
  // Combines both ways of giving several values: "--node x y" takes two words at once and
  // "--node=z" adds a third, giving x, y and z in order.
  group.add_command("pick", "Pick nodes")
      .option("--node", {.help = "several nodes", .repeatable = true, .many = true})
      .handler([](Context& ctx) {
        for (const auto& n : ctx.texts("node")) ctx.out() << "node=" << n << " ";
        ctx.out() << "\n";
        return common::kExitOk;
      });

  // Help, version and usage errors prepare nothing.
  auto o = run(fe, {"--help"});
  EXPECT_EQ(o.code, 0);
  EXPECT_NE(o.out.find("Node views"), std::string::npos);
  EXPECT_EQ(run(fe, {"--version"}).code, 0);
  EXPECT_EQ(run(fe, {"nodes", "list", "--bogus"}).code, 2);
  o = run(fe, {"nodes"});
  EXPECT_EQ(o.code, 0);
  EXPECT_NE(o.out.find("List nodes"), std::string::npos);
  EXPECT_NE(o.out.find("Show one node"), std::string::npos);
  o = run(fe, {"nodes", "list", "--help"});
  EXPECT_EQ(o.code, 0);
  EXPECT_NE(o.out.find("--verbose"), std::string::npos);
  EXPECT_NE(o.out.find("node patterns"), std::string::npos);
  EXPECT_NE(o.out.find("Lists every node."), std::string::npos);
  // Five lines have run by now, but none of them reached a handler.
  EXPECT_EQ(prepared, 0);

  // The expected text of "pick" ends in a space because its handler writes one after each node. In
  // the fifth row a flag stands between two patterns and must not end the list.
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"nodes", "list"}, "short\n"},
      {{"nodes", "list", "-v"}, "verbose\n"},
      {{"nodes", "list", "--verbose", "a", "b", "c"}, "verbose pattern=a pattern=b pattern=c\n"},
      {{"nodes", "pick", "--node", "x", "y", "--node=z"}, "node=x node=y node=z \n"},
      {{"nodes", "list", "a", "-v", "b"}, "verbose pattern=a pattern=b\n"},
      {{"nodes", "show", "gpu-1"}, "show gpu-1\n"},
  };
  for (const auto& c : cases) {
    o = run(fe, c.args);
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, c.out);
  }
  // Six handlers have run since, yet the hook ran once, so its work lasts for the life of the
  // front end.
  EXPECT_EQ(prepared, 1);  // once, before the first handler
}

// A typo where a command belongs is a usage error naming the command meant, --help or not: the
// program's help with exit 0 would pass for success.
TEST(FrontEnd, UnknownCommandsAreUsageErrorsNamingTheNearest) {
  FrontEnd fe;
  int calls = 0;
  // Each handler gets a copy of this lambda, but the copies refer to the same counter.
  auto count = [&calls](Context&) {
    ++calls;
    return common::kExitOk;
  };
  fe.add_command("launch", "Run a command").handler(count);
  fe.add_command("status", "Show a job").handler(count);
  fe.add_command("exclude-list", "List excluded nodes").handler(count);
  auto& slurm = fe.add_command("slurm", "Slurm jobs");
  slurm.add_command("submit", "Submit a job").handler(count);
  // The same name may exist at the top level and inside a group; suggestions therefore give the
  // full path, such as "slurm status".
  slurm.add_command("status", "Show a job").handler(count);
  auto& keys = fe.add_command("credentials", "API keys");
  // Stops errors from quoting the word typed after this group, since a key may have been pasted
  // there.
  keys.conceal_arguments();
  keys.add_command("set", "Store a key").positional("provider", {.help = "provider"}).handler(count);
  // Suggestions come from near spellings or from a unique beginning: "exclude" is five letters
  // short of "exclude-list" but begins no other command. For the concealed group the suggestion
  // names the real command and still does not repeat the typed word.
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"lauch", "--help"}, "unknown command 'lauch'; did you mean 'launch'?"},
      {{"lauch"}, "unknown command 'lauch'; did you mean 'launch'?"},
      {{"--help", "lauch"}, "unknown command 'lauch'; did you mean 'launch'?"},
      {{"stauts"}, "unknown command 'stauts'; did you mean 'status'?"},  // two letters swapped
      {{"Launch"}, "unknown command 'Launch'; did you mean 'launch'?"},
      {{"exclude"}, "unknown command 'exclude'; did you mean 'exclude-list'?"},  // the only one it begins
      {{"--registry", "launch", "frobnicate"}, "unknown command 'frobnicate'"},  // an option's value is no command
      {{"xyz", "--help"}, "unknown command 'xyz'"},
      {{"slurm", "sumbit", "--help"}, "unknown command 'slurm sumbit'; did you mean 'slurm submit'?"},
      {{"slurm", "--no-color", "stat"}, "unknown command 'slurm stat'; did you mean 'slurm status'?"},
      {{"launch", "\x1b[2J"}, "unexpected argument '?[2J' for corvane launch"},  // quoted words stay harmless
      // A key typed where the command belongs is not repeated.
      {{"credentials", "sk-live-0123456789"},
       "unknown command after 'credentials' (not repeated here: it may hold "
       "a secret)"},
      {{"credentials", "sett"},
       "unknown command after 'credentials' (not repeated here: it may hold a secret); "
       "did you mean 'credentials set'?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    const auto o = run(fe, c.args);
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "Error: " + c.message + "\nRun with --help for more information.\n");
  }
  // Misspelt lines must not run the command they resemble, with or without --help.
  EXPECT_EQ(calls, 0);
  // Real commands, with and without help, still work.
  EXPECT_EQ(run(fe, {"slurm", "submit"}).code, 0);
  EXPECT_EQ(run(fe, {"launch", "--help"}).code, 0);
  EXPECT_EQ(run(fe, {"slurm", "--help"}).code, 0);
  // Of the three lines above only "slurm submit" reached its handler; the other two asked for
  // help.
  EXPECT_EQ(calls, 1);
}

TEST(FrontEnd, ALeafCommandRegisteredTwiceIsRefused) {
  FrontEnd fe;
  auto ok = [](Context&) { return common::kExitOk; };
  fe.add_command("watch", "Watch").handler(ok);
  // Refused at the moment of declaration, so a clash between two modules appears as soon as both
  // have registered, without any command line.
  EXPECT_THROW(fe.add_command("watch", "Watch again"), std::logic_error);
  // A group is shared by the modules that extend it; its commands are not.
  fe.add_command("sky", "Orchestrator").add_command("env", "Show the task").handler(ok);
  // "sky" has no handler of its own, so adding it again returns the same group, and the "env"
  // added earlier is already in it.
  auto& sky = fe.add_command("sky", "Orchestrator (second module)");
  sky.add_command("clusters", "List clusters").handler(ok);
  EXPECT_THROW(sky.add_command("env", "Show the task again"), std::logic_error);
  auto& bare = fe.add_command("bare", "No handler yet");
  bare.handler(ok);
  // A second handler would silently replace the first, so it is refused as well.
  EXPECT_THROW(bare.handler(ok), std::logic_error);
  // The refused declarations must leave the commands that were already there working.
  EXPECT_EQ(run(fe, {"sky", "clusters"}).code, 0);
  EXPECT_EQ(run(fe, {"sky", "env"}).code, 0);
}

TEST(FrontEnd, HelpListsTheCommandsUnderTheirHeadings) {
  FrontEnd fe;
  auto ok = [](Context&) { return common::kExitOk; };
  for (const char* name : {"alpha", "bravo", "charlie", "delta", "echo"}) {
    fe.add_command(name, std::string("The ") + name + " command").handler(ok);
  }
  // One command's parser exists before the headings are given.
  EXPECT_EQ(run(fe, {"charlie", "--help"}).code, 0);
  // Commands are listed in the order given here, so "charlie" comes before "alpha" although it was
  // declared later.
  fe.group_commands("First things", {"charlie", "alpha"});
  fe.group_commands("Then", {"echo"});
  // What is left over keeps its order of declaration.
  EXPECT_EQ(fe.ungrouped_commands(), (std::vector<std::string>{"bravo", "delta"}));
  // A command belongs to one heading at most, and a heading cannot name an unknown command; both
  // mistakes throw and leave the listing checked below unchanged.
  EXPECT_THROW(fe.group_commands("Again", {"alpha"}), std::logic_error);
  EXPECT_THROW(fe.group_commands("Missing", {"foxtrot"}), std::logic_error);

  const auto o = run(fe, {"--help"});
  ASSERT_EQ(o.code, 0);
  std::vector<std::string> order;
  for (const char* word : {"First things:", "charlie", "alpha", "Then:", "echo", "Subcommands:", "bravo", "delta"}) {
    const auto at = o.out.find(word);
    ASSERT_NE(at, std::string::npos) << word << " in\n" << o.out;
    // Pushed before the comparison, so the entry two from the end is the previous word: for
    // "charlie" that is "First things:".
    order.push_back(word);
    if (order.size() > 1) {
      // Compares first occurrences in the text, so each word has to appear first after the one
      // listed before it.
      EXPECT_LT(o.out.find(order[order.size() - 2]), at) << word << " in\n" << o.out;
    }
  }
  EXPECT_EQ(run(fe, {"elpha"}).err,
            "Error: unknown command 'elpha'; did you mean 'alpha'?\n"
            "Run with --help for more information.\n");
}

TEST(FrontEnd, HeadingsThatDifferOnlyInCaseShareOneList) {
  FrontEnd fe;
  auto ok = [](Context&) { return common::kExitOk; };
  for (const char* name : {"alpha", "bravo", "charlie"}) {
    fe.add_command(name, std::string("The ") + name + " command").handler(ok);
  }
  fe.group_commands("Set-up", {"alpha"});
  fe.group_commands("Fleet", {"bravo"});
  fe.group_commands("SET-UP", {"charlie"});
  const auto o = run(fe, {"--help"});
  ASSERT_EQ(o.code, 0);
  // If the heading were missing, find would return npos and substr would throw, which fails the
  // test.
  const auto commands = o.out.substr(o.out.find("\nSet-up:\n"));
  // Cuts the text at the blank line that ends this list and keeps one line end for the last row.
  // Without a blank line npos + 1 wraps to 0, and the empty result fails the comparison.
  EXPECT_EQ(commands.substr(0, commands.find("\n\n", 1) + 1),
            "\nSet-up:\n"
            "  alpha                       The alpha command\n"
            "  charlie                     The charlie command\n")
      << o.out;
  // The spelling given first is the one shown; the later one must not appear at all.
  EXPECT_EQ(o.out.find("SET-UP"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("\nFleet:\n  bravo "), std::string::npos) << o.out;
}

TEST(FrontEnd, VersionAndHelpAloneReadAsThroughTheParser) {
  Recorder r;
  // An earlier run chose a command: the program's help is still the program's.
  ASSERT_EQ(run(r.fe, {"probe"}).code, 0);
  const auto version = run(r.fe, {"--version"});
  EXPECT_EQ(version.code, 0);
  // Adding --no-color makes the line longer than the bare option, and both forms have to print the
  // same text.
  EXPECT_EQ(version.out, run(r.fe, {"--no-color", "--version"}).out);
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(version.out.rfind("corvane ", 0), 0u) << version.out;
  // Runs the command once more, so that the help request follows directly after a line that chose
  // "probe".
  ASSERT_EQ(run(r.fe, {"probe"}).code, 0);
  const auto help = run(r.fe, {"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.out, run(r.fe, {"--no-color", "--help"}).out);
  EXPECT_EQ(run(r.fe, {"-h"}).out, help.out);
  EXPECT_NE(help.out.find("  probe "), std::string::npos) << help.out;
  // The program's help names the command but not its options, even though the parser of that
  // command already exists.
  EXPECT_EQ(help.out.find("--gpu-count"), std::string::npos) << help.out;
}

TEST(FrontEnd, ErrorTextsNeverReachTheTerminalRaw) {
  FrontEnd fe;
  fe.add_command("fail", "").handler([](Context&) -> common::ExitStatus {
    // Joins two hazards in one message: control sequences that a terminal would obey, and a length
    // far above the limit.
    throw std::runtime_error("server said \x1b]0;owned\x07 " + std::string(5000, 'x'));
  });
  const auto o = run(fe, {"fail"});
  EXPECT_EQ(o.code, 1);
  // The message is cut at 2000 characters, not counting "Error: " or the dots. The cleaned start
  // "server said ?]0;owned? " takes 23 of them, which leaves 1977 for the x characters.
  EXPECT_EQ(o.err, "Error: server said ?]0;owned? " + std::string(2000 - 23, 'x') + "...\n");
}

}  // namespace
}  // namespace corvane::cli::frontend_test
