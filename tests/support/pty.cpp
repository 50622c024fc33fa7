/*
 * Starts a program under forkpty with an adjusted copy of the environment, then drains the master
 * side of the terminal until the child closes it or the deadline passes. Both ways out of the read
 * loop lead to the same close and waitpid, so the child is reaped either way.
 */
#include "support/pty.hpp"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace corvane::testing_support {

PtyRun run_in_pty(const std::vector<std::string>& argv, const PtyOptions& options) {
  // Everything the child needs is built before fork.
  std::vector<std::string> store(argv.begin(), argv.end());
  const size_t nargs = store.size();
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv = *e;
    const std::string key = kv.substr(0, kv.find('='));
    bool overridden = false;
    for (const auto& o : options.env) overridden = overridden || o == key || o.starts_with(key + "=");
    // With env {"TERM=dumb", "HOME"} the inherited TERM and HOME are both left out here, and the
    // next loop adds back TERM=dumb alone.
    if (!overridden) store.push_back(kv);
  }
  for (const auto& o : options.env) {
    if (o.find('=') != std::string::npos) store.push_back(o);
  }
  // Pointers are taken only once store is complete, since a later push_back could move the
  // strings.
  std::vector<char*> args, envp;
  for (size_t i = 0; i < store.size(); ++i) (i < nargs ? args : envp).push_back(store[i].data());
  args.push_back(nullptr);
  envp.push_back(nullptr);

  winsize ws{};
  ws.ws_col = options.columns;
  ws.ws_row = options.rows;
  termios tio{};
  cfmakeraw(&tio);
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, &tio, &ws);
  if (pid < 0) return {};
  if (pid == 0) {
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  PtyRun r;
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  char buf[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      r.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    pollfd p{master, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the top, where the time left is worked out
    // afresh.
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t n = read(master, buf, sizeof buf);
    if (n > 0) {
      r.out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // EIO once the child has closed the terminal
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  // A failed execve shows up here as 127.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace corvane::testing_support
