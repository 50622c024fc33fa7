/*
 * Supplies the scripted scenes as compiled-in data, together with the lookups that the panes, the
 * snapshot and the console state use to reach them. build_steps makes the records, STEPS takes
 * them over, and at and contains search them by exact key through steps(), which first fills a
 * table that was given a build function. STEP_ORDER separately fixes listing and numbering, so its
 * keys have to agree with those in the table. Callers get references into the table, not copies.
 */
#include "console/scenes.hpp"

#include <stdexcept>
#include <utility>

namespace corvane::console {

// The arguments are taken by value and moved into place; inside each pair of parentheses the name
// means the parameter, not the member. Because the members are const, a finished record can be
// copied but not assigned, and moving one copies its strings and vectors.
ConsoleStep::ConsoleStep(std::string key, std::string title, std::string session, std::string summary, std::string gap,
                         std::string command, std::vector<std::string> commands, std::vector<StatusCard> status,
                         std::vector<DifferenceCard> differences, std::vector<TranscriptLine> transcript)
    : key(std::move(key)),
      title(std::move(title)),
      session(std::move(session)),
      summary(std::move(summary)),
      gap(std::move(gap)),
      command(std::move(command)),
      commands(std::move(commands)),
      status(std::move(status)),
      differences(std::move(differences)),
      transcript(std::move(transcript)) {}

// build_ stays null here, so steps() returns these records at once and never touches the
// once_flag.
StepTable::StepTable(std::vector<ConsoleStep> steps) : steps_(std::move(steps)) {}
// Only the pointer is stored; the function runs at the first lookup, size call or iteration. A
// null pointer gives an empty table.
StepTable::StepTable(std::vector<ConsoleStep> (*build)()) : build_(build) {}

const std::vector<ConsoleStep>& StepTable::steps() const {
  // Threads that arrive during the first build wait for it, and if build_ throws, the flag stays
  // unset and the next call tries again. build_ must not read this same table, since entering
  // call_once again on one flag from inside it can deadlock. steps_ is not assigned again after
  // that, so references handed out stay valid as long as the table does.
  if (build_ != nullptr) std::call_once(built_, [this] { steps_ = build_(); });
  return steps_;
}

// A linear search in which the first match wins, so a second record with the same key could never
// be reached.
const ConsoleStep& StepTable::at(std::string_view key) const {
  for (const auto& step : steps()) {
    if (step.key == key) return step;
  }
  // TerminalConsole::switch_to relies on this throw coming before it changes any state. The key
  // "Trust", for example, fails with "no console pillar 'Trust'".
  throw std::out_of_range("no console pillar '" + std::string(key) + "'");
}

bool StepTable::contains(std::string_view key) const {
  for (const auto& step : steps()) {
    if (step.key == key) return true;
  }
  return false;
}

namespace {

// The first six arguments of each record are all strings, so swapping two of them still compiles:
// key, title, session, summary, gap, command. Cards and transcript lines start with their tone,
// and a misspelt tone is not reported but drawn plain. Neighbouring string literals are joined as
// they stand, so each piece needs its own blank at the break.
std::vector<ConsoleStep> build_steps() {
  std::vector<ConsoleStep> steps;
  // The command text appears three times and must stay the same: as command, as the first of
  // commands, and after "$ " in the transcript. The 13 transcript lines are revealed one per call,
  // each more than 50 ms after the last, so the full session takes over 650 ms.
  steps.emplace_back(
      "testing", "Whole-node qualification before expensive training starts", "qualification",
      "Corvane qualifies the full node before a run starts: GPU health, host memory, PCIe, interconnect, and "
      "reference training behavior.",
      "Strong public alternatives exist for diagnostics or validation, but they usually stop before portable "
      "runtime correlation and persistent trust memory.",
      "corvane test --full --group h100-rack-a",
      std::vector<std::string>{"corvane test --full --group h100-rack-a",
                               "corvane test --burnin --duration 12h gpu-041,gpu-042"},
      std::vector<StatusCard>{
          {"good", "Whole-node qualification", "GPU, host memory, PCIe, interconnect, reference training"},
          {"warn", "Closest public alternatives",
           "Vendor GPU diagnostics, GPU burn-in tools, cluster validation suites"},
          {"bad", "Why operators care", "A node can pass GPU checks and still degrade NCCL or training throughput"},
      },
      std::vector<DifferenceCard>{
          {"Beyond GPU-only checks", "The node is treated as the fault domain, not just the device."},
          {"Operational output", "Qualification produces an exclude list and a trust update, not just benchmark logs."},
          {"Feeds later steps", "The same result becomes context for monitoring and future scheduling."},
      },
      std::vector<TranscriptLine>{
          {"command", "$ corvane test --full --group h100-rack-a"},
          {"note", "dispatching qualification jobs across 16 nodes · 128 GPUs"},
          {"label", "stage 1 · gpu and system integrity"},
          {"normal", "dcgm diag level 3 passed on 15 / 16 nodes"},
          {"normal", "pcie h2d/d2h bandwidth within expected range on 15 / 16 nodes"},
          {"warn", "gpu-042 host memory bandwidth fell to p8 vs fleet baseline"},
          {"label", "stage 2 · interconnect and collective behavior"},
          {"normal", "nvlink peer-to-peer sweep complete · one pair shows 18% regression on gpu-042"},
          {"normal", "nccl all-reduce baseline stable on 15 / 16 nodes"},
          {"label", "stage 3 · reference training"},
          {"normal", "llama-8b fsdp reference run complete · tokens/sec within 15% on 15 / 16 nodes"},
          {"bad", "gpu-042 quarantined before production because node-level checks disagree with fleet history"},
          {"good", "result: launch exclude list updated · --exclude=gpu-042"},
      });
  // This command also contains "nodes", a trust keyword, inside "--nnodes". infer_step still
  // answers "monitoring" because the row with "launch" is tried earlier, so pressing Enter on the
  // prefilled line reloads this pillar.
  steps.emplace_back(
      "monitoring", "Runtime monitoring that understands the training job, not just the box", "runtime-monitor",
      "Corvane correlates low-level hardware faults with job behavior like step-time skew and rank-level "
      "anomalies so operators can act on the right node.",
      "Managed clouds and GPU health daemons cover runtime health, but the public line usually stops at telemetry "
      "and remediation rather than portable training-aware diagnosis.",
      "corvane launch --recovery confirm torchrun --nnodes=16 train.py",
      std::vector<std::string>{"corvane launch --recovery confirm torchrun --nnodes=16 train.py",
                               "corvane status --job train-482991"},
      std::vector<StatusCard>{
          {"good", "Training-aware signals", "Step skew, gradient divergence, and node-local faults in one incident"},
          {"warn", "Closest public alternatives",
           "GPU health daemons, GPU telemetry exporters, cloud node-health agents"},
          {"bad", "What is usually missing", "A portable operator workflow that ties rank, node, and action together"},
      },
      std::vector<DifferenceCard>{
          {"Telemetry plus job behavior", "Not just Xids and ECC, but their impact on the live run."},
          {"Portable instead of provider-specific", "Designed for self-hosted clusters and smaller clouds."},
          {"Recovery-shaped output", "The output is already usable as a bounded operator action."},
      },
      std::vector<TranscriptLine>{
          {"command", "$ corvane launch --recovery confirm torchrun --nnodes=16 train.py"},
          {"note", "monitor sidecars attached to 16 nodes · training hooks enabled on every rank"},
          {"label", "hardware signals"},
          {"normal", "dcgm telemetry stable on 15 / 16 nodes"},
          {"warn", "node gpu-042 emitted Xid 79 and rising nvlink replay counters"},
          {"label", "training-aware signals"},
          {"warn", "rank 88 step time widened by 13% vs cohort median"},
          {"warn", "gradient norm on rank 88 is 2.4σ above rolling median"},
          {"label", "correlation"},
          {"normal", "collector links rank 88 -> gpu-042 -> gpu 3"},
          {"good", "action package prepared: checkpoint now, drain gpu-042, resume without node"},
          {"note", "difference: telemetry is fused with job behavior before the operator is paged"},
      });
  // This history repeats details of the other two scenes, such as the p8 host memory bandwidth on
  // gpu-042 and Xid 79 on gpu 3, so a change to one scene needs the others to follow.
  steps.emplace_back(
      "trust", "Historical trust scoring that remembers what your cluster keeps forgetting", "trust-registry",
      "Every qualification result, runtime incident, and recovery event updates a persistent node history so "
      "future runs stop treating flaky hardware as healthy.",
      "Some managed platforms expose node history and replacement insight, but we still do not see a clear "
      "portable self-hosted product combining testing, monitoring, and trust memory together.",
      "corvane node gpu-042 --history",
      std::vector<std::string>{"corvane node gpu-042 --history", "corvane nodes --sort score --asc"},
      std::vector<StatusCard>{
          {"good", "Persistent trust memory", "Qualification, runtime faults, and recoveries compound into one score"},
          {"warn", "Closest public alternatives", "Managed GPU cloud node-health reports plus verification history"},
          {"bad", "What is still missing", "A portable trust registry teams can run on their own fleet"},
      },
      std::vector<DifferenceCard>{
          {"Memory across incidents", "Nodes that repeatedly degrade runs stop being treated as clean."},
          {"Actionable for operators", "Trust can drive exclusions, revalidation, and spare-node decisions."},
          {"The unifying layer", "Without it, testing and monitoring stay as separate point tools."},
      },
      std::vector<TranscriptLine>{
          {"command", "$ corvane node gpu-042 --history"},
          {"normal", "node: gpu-042 · trust score 0.58 · status: quarantine"},
          {"label", "why the score dropped"},
          {"normal", "2026-03-18 full qualification: host_mem_bw p8, nvlink pair 3<->6 regression"},
          {"normal", "2026-03-26 runtime incident: Xid 79 on gpu 3 during 16-node training run"},
          {"normal", "2026-03-26 recovery event: node drained and excluded from restart"},
          {"label", "what the score changes"},
          {"warn", "future long runs prefer cleaner nodes and push gpu-042 into revalidation"},
          {"good", "trust memory closes the loop between testing, monitoring, and future scheduling"},
          {"note", "this is the layer most point tools miss: a portable reliability memory for your own fleet"},
      });
  return steps;
}

}  // namespace

// The parentheses after build_steps matter: they pass finished records, while the bare function
// name would pick the other constructor and delay the build. Initialisation order across source
// files is not fixed, so static objects elsewhere must not read this table in their constructors.
const StepTable STEPS(build_steps);
// Each key here must exist in STEPS, because render_left and cycle_step look it up with at(),
// which throws for an unknown one.
const std::vector<std::string> STEP_ORDER{"testing", "monitoring", "trust"};

}  // namespace corvane::console
