#pragma once
// The network family's test fixture: wrappers that hand a tool on to the real one, a python3
// that reads "/sys/..." below a fixture root, loopback TCP listeners and free ports, a look at
// the iperf3 servers left running, and the server logs the probes leave under /tmp. Canned tools
// come from FakeTools::add_canned.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/shell.hpp"
#include "common/text.hpp"
#include "qualification/network/network_checks.hpp"
#include "support/fake_tools.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace corvane::qualification::network::test {

using testing_support::FakeTools;

inline const std::string kLocal = "localhost";
inline const common::Json kNoConfig = common::Json::object();

// A configuration kept alive for the rest of the test program: the checks take a view of the
// caller's map, which must outlive the call.
inline const common::Json& held(common::Json config) {
  static std::deque<common::Json> store;
  store.push_back(std::move(config));
  return store.back();
}

// A fake that runs the real program `path` with the same arguments.
inline void pass_through(FakeTools& tools, const std::string& name, const std::string& path) {
  tools.add(name, "exec " + common::shell_quote(path) + " \"$@\"");
}

// Login shells see the fake bin/ directory and the basic system tools only (/usr/bin, /bin
// hold iperf3, ping, ibstat and friends when installed: they stay out of sight).
// restricted_path() is the same search path, for this process (ScopedEnv).
inline std::string restricted_path(const FakeTools& tools) {
  return tools.bin().string() + ":" + (tools.root() / "sysbin").string();
}

inline void only_fakes_on_path(FakeTools& tools) {
  const std::filesystem::path sys = tools.root() / "sysbin";
  std::filesystem::create_directories(sys);
  for (const char* tool : {"bash", "sh", "cat",   "rm", "ln", "nohup", "pkill", "sleep",   "env",      "grep",
                           "sed",  "ls", "mkdir", "id", "tr", "head",  "tail",  "dirname", "basename", "uname"}) {
    for (const std::string dir : {"/usr/bin/", "/bin/"}) {
      const std::filesystem::path real = dir + tool;
      if (std::filesystem::exists(real) && !std::filesystem::exists(sys / tool)) {
        std::filesystem::create_symlink(real, sys / tool);
      }
    }
  }
  tools.add_profile_line("export PATH=" + common::shell_quote(restricted_path(tools)));
}

// python3 that runs the real interpreter with every "/sys/ path of the program moved below `root`.
inline void python_with_sys_below(FakeTools& tools, const std::filesystem::path& root) {
  tools.add_python("python3",
                   "import os, sys\n"
                   "root = " +
                       std::string("'") + root.string() +
                       "'\n"
                       "source = sys.stdin.read()\n"
                       "source = source.replace('\"/sys/', '\"' + root + '/sys/')\n"
                       "os.execv('/usr/bin/python3', ['/usr/bin/python3', '-c', source] + sys.argv[2:])\n");
}

using testing_support::free_port;

// A TCP listener on one loopback address that never accepts: connections complete in the
// kernel's backlog, which is all a reachability probe needs.
class LoopbackListener {
 public:
  explicit LoopbackListener(const std::string& address) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 16) != 0) {
      ::close(fd_);
      throw std::runtime_error("cannot listen on " + address);
    }
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~LoopbackListener() { ::close(fd_); }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The pids of iperf3 servers listening on `port` (one-shot servers started by the probe).
inline std::string iperf_servers_on(int port) {
  const auto run =
      testing_support::run_capture({"/usr/bin/pgrep", "-f", "^iperf3 -s -1 -p " + std::to_string(port) + " "});
  return common::strip(run.out);
}

// The test configuration's iperf3 settings: a short run on a base port chosen so that the
// probe's port (base + offset) was free a moment ago.
inline common::Json iperf_settings_for(std::int64_t probe_port, std::int64_t offset, int seconds = 1) {
  return {{"iperf_port", probe_port - offset}, {"iperf_seconds", seconds}};
}

// The server logs that probes from `node` to `peer` leave under /tmp, for the probes started
// while this lives; it removes them (links included) when it goes. A log's name holds the pair
// and the second its probe started, so the same test in another run on this host could take the
// same name: while this lives it holds the pair's lock (a byte of one lock file, shared by every
// run on the host), and a probe of the pair elsewhere waits for it.
class IperfLogs {
 public:
  IperfLogs(std::string node, std::string peer) : node_(std::move(node)), peer_(std::move(peer)) {
    lock_ = ::open("/tmp/corvane-iperf-tests.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lock_ < 0) throw std::runtime_error("cannot open /tmp/corvane-iperf-tests.lock");
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_start = iperf_port_offset(node_, peer_);
    range.l_len = 1;
    while (::fcntl(lock_, F_OFD_SETLKW, &range) == -1) {
      if (errno != EINTR) throw std::runtime_error("cannot lock /tmp/corvane-iperf-tests.lock");
    }
    from_ = now();
  }
  IperfLogs(const IperfLogs&) = delete;
  IperfLogs& operator=(const IperfLogs&) = delete;
  ~IperfLogs() {
    for (const auto& log : present()) {
      std::error_code ignored;
      std::filesystem::remove(log, ignored);
    }
    ::close(lock_);  // gives the pair's lock back
  }

  // The logs there are (or links in their place) of the probes started since this was made.
  std::vector<std::filesystem::path> present() const {
    std::vector<std::filesystem::path> logs;
    for (std::int64_t second = from_, to = now(); second <= to; ++second) {
      const std::filesystem::path log = iperf_server_log(iperf_token(node_, peer_, second));
      if (std::filesystem::is_symlink(log) || std::filesystem::exists(log)) logs.push_back(log);
    }
    return logs;
  }

 private:
  static std::int64_t now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  std::string node_;
  std::string peer_;
  int lock_ = -1;
  std::int64_t from_ = 0;
};

}  // namespace corvane::qualification::network::test
