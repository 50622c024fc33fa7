#pragma once
// Stand-ins for the collective benchmark programs: a Python script that prints a result table
// shaped like the real programs' (header, "#"-lines, one row per message size from its -b/-e/-f
// arguments, in-place and out-of-place columns), with figures and failures chosen by the test.
#include <cstdint>
#include <filesystem>
#include <string>

#include "common/shell.hpp"
#include "support/tempdir.hpp"

namespace corvane::collectives::test {

struct FakeBench {
  double peak_busbw = 350.0;  // bus bandwidth at large sizes, GB/s
  std::int64_t wrong = 0;     // wrong-result count printed in every row
  bool na_wrong = false;      // print N/A in the wrong-result columns (checking off)
  int exit_code = 0;
  std::string stderr_text{};  // written to standard error before exiting
  int rows_then_hang = -1;    // >= 0: print that many rows, then sleep until killed
  std::string pid_file{};     // when set, each process appends its pid here
  std::string log_file{};     // when set, each process appends "<rank> <args>" here
};

// The script text; the program name it is saved under picks the operation (all_reduce_perf...).
inline std::string fake_bench_script(const FakeBench& f) {
  auto py = [](const std::string& s) { return "'''" + s + "'''"; };
  std::string s = "#!/usr/bin/python3\n";
  s += "PEAK = " + std::to_string(f.peak_busbw) + "\n";
  s += "WRONG = " + std::to_string(f.wrong) + "\n";
  s += std::string("NA_WRONG = ") + (f.na_wrong ? "True" : "False") + "\n";
  s += "EXIT = " + std::to_string(f.exit_code) + "\n";
  s += "STDERR = " + py(f.stderr_text) + "\n";
  s += "HANG_AFTER = " + std::to_string(f.rows_then_hang) + "\n";
  s += "PID_FILE = " + py(f.pid_file) + "\n";
  s += "LOG_FILE = " + py(f.log_file) + "\n";
  s += R"PY(
import os, socket, sys, time
name = os.path.basename(sys.argv[0])
args = sys.argv[1:]
opts = dict(zip(args[0::2], args[1::2]))
begin, end = int(opts.get("-b", 8)), int(opts.get("-e", 8))
factor, gpus = int(opts.get("-f", 2)), int(opts.get("-g", 1))
rank = int(os.environ.get("OMPI_COMM_WORLD_RANK", os.environ.get("SLURM_PROCID", "0")))
world = int(os.environ.get("OMPI_COMM_WORLD_SIZE", os.environ.get("SLURM_NTASKS", "1")))
if PID_FILE:
    with open(PID_FILE, "a") as fh:
        fh.write("%d\n" % os.getpid())
if LOG_FILE:
    with open(LOG_FILE, "a") as fh:
        fh.write("%d %s %s\n" % (rank, name, " ".join(args)))
if rank != 0:
    if HANG_AFTER >= 0:
        time.sleep(600)
    sys.exit(EXIT)
op = name.replace("_perf", "")
redop = "sum" if op in ("all_reduce", "reduce_scatter") else "none"
root = 0 if op == "broadcast" else -1
ranks = max(1, gpus * world)
factor_bus = {"all_reduce": 2.0 * (ranks - 1) / ranks, "broadcast": 1.0}.get(op, (ranks - 1) / ranks) or 1.0
out = sys.stdout
out.write("# nThread 1 nGpus %d minBytes %d maxBytes %d step: %d(factor) warmup iters: %s iters: %s agg iters: 1 validation: 1 graph: 0\n"
          % (gpus, begin, end, factor, opts.get("-w", "5"), opts.get("-n", "20")))
out.write("#\n# Using devices\n")
for r in range(ranks):
    out.write("#  Rank %2d Group  0 Pid %6d on %10s device %2d [0x%02x] NVIDIA H100 80GB HBM3\n"
              % (r, os.getpid(), socket.gethostname(), r % gpus, 0x18 + r))
out.write("#\n")
out.write("#                                                              out-of-place                       in-place          \n")
out.write("#       size         count      type   redop    root     time   algbw   busbw #wrong     time   algbw   busbw #wrong\n")
out.write("#        (B)    (elements)                               (us)  (GB/s)  (GB/s)            (us)  (GB/s)  (GB/s)       \n")
size, printed, total = begin, 0, 0.0
while size <= end:
    if printed == HANG_AFTER:
        out.flush()
        time.sleep(600)
    busbw = PEAK * size / (size + 4194304.0)
    algbw = busbw / factor_bus
    t = size / (algbw * 1e3) if algbw > 0 else 0.0
    wrong = "N/A" if NA_WRONG else str(WRONG)
    out.write("%12d  %12d  %8s  %6s  %6d  %7.2f  %6.2f  %6.2f  %6s  %7.2f  %6.2f  %6.2f  %6s\n"
              % (size, size // 4, "float", redop, root, t, algbw, busbw, wrong, t * 0.99, algbw * 1.01, busbw * 1.01, wrong))
    total += busbw
    printed += 1
    size *= factor
out.write("# Out of bounds values : 0 OK\n")
out.write("# Avg bus bandwidth    : %g \n#\n\n" % (total / max(printed, 1)))
out.flush()
if STDERR:
    sys.stderr.write(STDERR)
sys.exit(EXIT)
)PY";
  return s;
}

// Writes the fake as dir/<name> (executable) and returns its path.
inline std::filesystem::path add_fake_bench(const testing_support::TempDir& dir, const std::string& name,
                                            const FakeBench& f = {}) {
  return dir.write(name, fake_bench_script(f), true);
}

}  // namespace corvane::collectives::test
