/*
 * Exercises the Slurm launcher check and the srun prefix built from the cluster settings. Each
 * case hands over a JSON configuration and a command and compares the whole resulting argument
 * list, so the order of the options matters as well as their presence. Wrapping depends on srun
 * being found on PATH, which is why the tests set up PATH before they call it.
 */
#include "monitoring/slurm_wrap.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "environment/config.hpp"
#include "support/fake_tools.hpp"

namespace slurm_wrap_test {

using namespace corvane::monitoring;
using corvane::common::Json;
using corvane::testing_support::FakeTools;
using V = std::vector<std::string>;

// The match is on the file name alone, so a full path counts. It is exact and case-sensitive:
// "srun-wrapper" and "SRUN" are ordinary commands, and an empty command is not wrapped.
TEST(SlurmWrap, RecognisesLaunchers) {
  EXPECT_FALSE(command_is_slurm_wrapped({}));
  EXPECT_TRUE(command_is_slurm_wrapped({"/usr/bin/srun", "x"}));
  EXPECT_TRUE(command_is_slurm_wrapped({"sbatch"}));
  EXPECT_TRUE(command_is_slurm_wrapped({"salloc", "-N2"}));
  EXPECT_FALSE(command_is_slurm_wrapped({"srun-wrapper"}));
  EXPECT_FALSE(command_is_slurm_wrapped({"SRUN"}));
}

TEST(SlurmWrap, Prefixes) {
  FakeTools tools;
  tools.add("srun", "exit 0");
  auto env = tools.activate();
  const V train = {"python", "train.py"};
  // A missing partition becomes "gpu", but an empty one is passed on as an empty argument. Zero
  // GPUs per node adds no option. The extra arguments come last before the command, and a
  // scheduler spelt "Slurm" leaves the command alone.
  const std::tuple<Json, V, V> cases[] = {
      {Json{{"cluster", {{"scheduler", "slurm"}, {"slurm", {{"gpus_per_node", 8}, {"qos", "high"}}}}}}, train,
       V{"srun", "--partition", "gpu", "--gpus-per-node=8", "--qos", "high", "python", "train.py"}},
      // As many GPUs on each node as the batch script asks, whatever the number of nodes.
      {Json{{"cluster", {{"scheduler", "slurm"}, {"slurm", {{"gpus_per_node", 8}, {"extra_args", {"--nodes=4"}}}}}}},
       train, V{"srun", "--partition", "gpu", "--gpus-per-node=8", "--nodes=4", "python", "train.py"}},
      {Json{{"cluster",
             {{"scheduler", "slurm"},
              {"slurm",
               {{"partition", "a100"},
                {"account", "ml"},
                {"constraint", "ib"},
                {"extra_args", {"--exclusive", "-t", "60"}}}}}}},
       train,
       V{"srun", "--partition", "a100", "--account", "ml", "--constraint", "ib", "--exclusive", "-t", "60", "python",
         "train.py"}},
      {Json{{"cluster", {{"scheduler", "slurm"}, {"slurm", {{"partition", ""}, {"gpus_per_node", 0}}}}}}, train,
       V{"srun", "--partition", "", "python", "train.py"}},
      {Json{{"cluster", {{"scheduler", "slurm"}}}}, V{}, V{"srun", "--partition", "gpu"}},
      {Json{{"cluster", {{"scheduler", "Slurm"}}}}, train, train},
      {Json{{"cluster", {{"scheduler", "SLURM"}}}}, train, train},
      {Json::object(), train, train},
      {Json{{"cluster", {{"scheduler", "slurm"}}}}, V{"/opt/slurm/bin/srun", "-N1", "x"},
       V{"/opt/slurm/bin/srun", "-N1", "x"}},
      {Json{{"cluster", {{"scheduler", "slurm"}}}}, V{"srunner"}, V{"srun", "--partition", "gpu", "srunner"}},
  };
  for (const auto& [config, command, expected] : cases) {
    const V wrapped = maybe_wrap_srun(command, config);
    EXPECT_EQ(wrapped, expected) << corvane::common::dumps(config);
    EXPECT_EQ(maybe_wrap_srun(wrapped, config), wrapped);  // wrapping twice changes nothing
  }
  // A slurm section that is text instead of an object must raise an error, not fall back to the
  // defaults.
  EXPECT_THROW(maybe_wrap_srun(train, Json{{"cluster", {{"scheduler", "slurm"}, {"slurm", "gpu"}}}}),
               corvane::environment::ConfigError);
}

TEST(SlurmWrap, NoSrunNoWrapping) {
  FakeTools tools;  // an empty bin first on PATH; srun is looked for on the real PATH too
  auto env = tools.activate();
  corvane::testing_support::ScopedEnv path;
  // Replaces the whole PATH, so an srun installed on the host cannot make the command wrapped.
  path.set("PATH", tools.bin().string());
  EXPECT_EQ(maybe_wrap_srun({"python"}, Json{{"cluster", {{"scheduler", "slurm"}}}}), V{"python"});
}

}  // namespace slurm_wrap_test
