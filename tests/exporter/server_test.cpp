// The metrics endpoint over loopback HTTP: the answer table through curl, the token check,
// the server's life cycle, its stop on a signal, and scrapes racing registry writes.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/stop_signals.hpp"
#include "common/text.hpp"
#include "exporter/server.hpp"
#include "exporter_fixture.hpp"
#include "support/process.hpp"

namespace corvane::exporter::server_test {
namespace {

using namespace std::chrono_literals;

// Several refused headers below are hand-written near misses of this value, one with its last
// letter in the other case and one with it cut off, so a change here means changing them too.
constexpr const char* kToken = "s3cret-token";

// A status of 0 marks a request that never gave a usable answer. The headers stay an ordered list,
// so a repeated header is kept and not merged.
struct Answer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Both names are lowered before comparing, because HTTP header names ignore case. The first
  // match wins, and nullopt tells an absent header from one with an empty value.
  std::optional<std::string> header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
      if (common::to_lower_ascii(key) == common::to_lower_ascii(name)) return value;
    }
    return std::nullopt;
  }
};

// One request through curl; `extra` holds curl options (-H, -X, -I).
Answer curl(int port, const std::string& target, const std::vector<std::string>& extra = {}) {
  // With -i curl prints the status line and headers ahead of the body, which the parsing below
  // depends on. Its own 10 s limit is shorter than the 20 s given to the process, so a stuck
  // request normally ends with a curl exit code.
  std::vector<std::string> argv = {"curl", "-s", "-i", "--max-time", "10"};
  // Options and their values are separate arguments and pass through no shell, so tabs, quotes and
  // runs of spaces in a header need no escaping.
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back("http://127.0.0.1:" + std::to_string(port) + target);
  const auto result = testing_support::run_capture(argv, {.timeout = 20s});
  Answer answer;
  // The first blank line ends the headers. Later ones belong to the body, which starts four
  // characters further on.
  const size_t end = result.out.find("\r\n\r\n");
  // This function returns a value, so the fatal ASSERT macros cannot be used in it. The failure is
  // recorded and the default Answer goes back, letting the caller's checks run on without parsing
  // missing text.
  if (result.exit_code != 0 || end == std::string::npos) {
    ADD_FAILURE() << "curl " << target << " failed (" << result.exit_code << "): " << result.err;
    return answer;
  }
  auto head = common::split(result.out.substr(0, end), "\r\n");
  // In "HTTP/1.1 200 OK" the first space is at index 8, so the three characters from index 9 give
  // 200.
  answer.status = std::stoi(head.at(0).substr(head[0].find(' ') + 1, 3));
  for (size_t i = 1; i < head.size(); ++i) {
    // Only the first colon separates name and value, so a value may contain colons itself. For a
    // line without one, npos + 1 wraps to 0 and the whole line becomes both name and value.
    const size_t colon = head[i].find(':');
    answer.headers.emplace_back(head[i].substr(0, colon), common::strip(head[i].substr(colon + 1)));
  }
  answer.body = result.out.substr(end + 4);
  return answer;
}

// `command -v` is a shell builtin, hence the call through /bin/sh; it exits with 0 only if curl is
// found.
bool have_curl() { return testing_support::run_capture({"/bin/sh", "-c", "command -v curl"}).exit_code == 0; }

// Members are built in declaration order, so the registry file has to stay ahead of the source
// that is made from its registry.
struct Endpoint {
  RegistryFile r;
  std::shared_ptr<RegistrySource> source = std::make_shared<RegistrySource>(r.reg);

  Endpoint() {
    r.run("node-a", "PASS", Json::array({Json{{"name", "gpu_visibility"}, {"stage", "gpu"}, {"status", "PASS"}}}));
  }
};

TEST(ScrapegateServer, AnswersEveryTargetAndTokenAsSpecified) {
  if (!have_curl()) GTEST_SKIP() << "curl is not installed";
  Endpoint e;
  // Port 0 lets the system pick a free port, which keeps parallel test runs from colliding. The
  // number is known only after start(), so port() is read then.
  ScrapegateServer server(e.source, Json(), "127.0.0.1", 0, kToken);
  server.start();
  const int port = server.port();
  ASSERT_GT(port, 0);
  const std::string good = std::string("Authorization: Bearer ") + kToken;

  // The health answer must be the same without a header, with the right token and with another
  // scheme: the token plays no part in it.
  for (const auto& extra :
       std::vector<std::vector<std::string>>{{}, {"-H", good}, {"-H", "Authorization: Basic eA=="}}) {
    const Answer health = curl(port, "/healthz", extra);
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, "ok\n");
    EXPECT_EQ(health.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(health.header("Content-Length"), "3");
  }
  // Near misses of the two known paths: a trailing slash, another case, a longer name, and a known
  // path that appears only in the query. They give 404 without a challenge whether or not the
  // token is sent, so an unknown path never turns into a 401.
  for (const char* target : {"/metrics/", "/Metrics", "/", "/healthz/", "/metricsx?y", "/x?/metrics"}) {
    for (const auto& extra : std::vector<std::vector<std::string>>{{}, {"-H", good}}) {
      const Answer answer = curl(port, target, extra);
      EXPECT_EQ(answer.status, 404) << target;
      EXPECT_EQ(answer.body, "") << target;
      EXPECT_FALSE(answer.header("WWW-Authenticate")) << target;
    }
  }
  // The scheme must be Bearer, followed by a space and not a tab, then exactly the token: case and
  // length count, and a further word after it spoils the match.
  const std::vector<std::vector<std::string>> refused = {
      {},
      {"-H", "Authorization: Basic czNjcmV0LXRva2Vu"},
      {"-H", "Authorization: Bearer"},
      {"-H", std::string("Authorization: Bearer\t") + kToken},
      {"-H", "Authorization: Bearer s3cret-tokeN"},
      {"-H", "Authorization: Bearer s3cret-toke"},
      {"-H", good + " extra"},
      {"-H", "Authorization: Bearer wrong", "-H", good},  // the first header decides
  };
  for (const auto& extra : refused) {
    const Answer answer = curl(port, "/metrics", extra);
    // The header text sits at index 1, after "-H". The case without any header has no such
    // element, and at(1) would throw there.
    EXPECT_EQ(answer.status, 401) << (extra.empty() ? "no header" : extra.at(1));
    EXPECT_EQ(answer.header("WWW-Authenticate"), "Bearer realm=\"corvane-metrics\"");
    EXPECT_EQ(answer.body, "");
  }
  // What may vary is the case of the scheme, the number of spaces before the token and the blanks
  // after it. The last row mirrors the two-header case above: a good header followed by a wrong
  // one passes.
  const std::vector<std::vector<std::string>> accepted = {
      {"-H", good},
      {"-H", std::string("Authorization: bearer ") + kToken},
      {"-H", std::string("Authorization: BEARER ") + kToken},
      {"-H", std::string("Authorization: Bearer    ") + kToken},
      {"-H", good + "   "},
      {"-H", good, "-H", "Authorization: Bearer wrong"},
  };
  for (const auto& extra : accepted) {
    const Answer answer = curl(port, "/metrics", extra);
    EXPECT_EQ(answer.status, 200) << extra.at(1);
    EXPECT_EQ(answer.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_EQ(answer.header("Content-Length"), std::to_string(answer.body.size()));
    // The expected text is rendered after the answer has arrived, so this holds only while nothing
    // writes to the registry in between.
    EXPECT_EQ(answer.body, render_prometheus(e.r.reg, Json()));
    // One request per connection.
    EXPECT_EQ(common::to_lower_ascii(answer.header("Connection").value_or("")), "close");
  }
  // A query string does not change the answer.
  for (const char* target : {"/metrics?x=1", "/metrics?", "/metrics?a=b&c=d"}) {
    const Answer answer = curl(port, target, {"-H", good});
    EXPECT_EQ(answer.status, 200) << target;
    EXPECT_EQ(answer.body, render_prometheus(e.r.reg, Json())) << target;
    // The query must not get round the token check either, so the same target without a header is
    // still refused.
    EXPECT_EQ(curl(port, target).status, 401) << target;
  }
  EXPECT_EQ(curl(port, "/healthz?probe=1").body, "ok\n");
  // -I sends a HEAD request. The right token does not help here: the method alone leads to 501,
  // and the DELETE below shows the same for the health path.
  EXPECT_EQ(curl(port, "/metrics", {"-I", "-H", good}).status, 501);
  EXPECT_EQ(curl(port, "/metrics", {"-X", "POST", "-d", "x", "-H", good}).status, 501);
  EXPECT_EQ(curl(port, "/healthz", {"-X", "DELETE"}).status, 501);
  server.stop();
}

TEST(ScrapegateServer, EmptyTokenLeavesMetricsOpenAndRenderFailuresAnswer500) {
  if (!have_curl()) GTEST_SKIP() << "curl is not installed";
  Endpoint e;
  // Leaving out the token argument gives a server without a token check, so even a header of
  // another scheme is let through.
  ScrapegateServer open(e.source, Json(), "127.0.0.1", 0);
  open.start();
  EXPECT_EQ(curl(open.port(), "/metrics").status, 200);
  EXPECT_EQ(curl(open.port(), "/metrics", {"-H", "Authorization: Basic eA=="}).status, 200);
  open.stop();

  // The last constructor argument replaces the render function. The exception carries an empty
  // message, so the body asserted below is just the fixed prefix and a newline.
  auto failing = [](const MetricsSource&, const Json&) -> std::string { throw std::runtime_error(""); };
  ScrapegateServer broken(e.source, Json(), "127.0.0.1", 0, kToken, failing);
  broken.start();
  const Answer answer = curl(broken.port(), "/metrics", {"-H", std::string("Authorization: Bearer ") + kToken});
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, "# render_prometheus failed: \n");
  // The prefix is 28 characters, counting the space left after the colon, and the newline makes
  // 29.
  EXPECT_EQ(answer.body.size(), 29u);
  EXPECT_EQ(answer.header("Content-Type"), "text/plain; charset=utf-8");
  // The server goes on serving after a failed render.
  EXPECT_EQ(curl(broken.port(), "/healthz").status, 200);
}

TEST(ScrapegateServer, BearerTokenCheckTable) {
  struct Case {
    // nullopt stands for no header at all and "" for an empty one; both are refused once a token
    // is expected.
    std::optional<std::string> header;
    const char* expected;
    bool ok;
  };
  // An empty expected token accepts whatever comes, even no header. Otherwise a tab may trail the
  // token but cannot separate it from the scheme, as the two rows with \t show. The last row has a
  // token outside ASCII, which must match as well.
  const Case cases[] = {
      {std::nullopt, "", true},
      {"anything", "", true},
      {std::nullopt, "t0k", false},
      {"", "t0k", false},
      {"Bearer t0k", "t0k", true},
      {"bEaReR  t0k \t ", "t0k", true},
      {"Bearer", "t0k", false},
      {"Bearer ", "t0k", false},
      {"Bearer\tt0k", "t0k", false},
      {"Token t0k", "t0k", false},
      {"Bearer t0k extra", "t0k", false},
      {"Bearer t0", "t0k", false},
      {"Bearer t0kk", "t0k", false},
      {"Bearer T0K", "t0k", false},
      {"Bearer \xc3\xa9", "\xc3\xa9", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_bearer_token(c.header, c.expected), c.ok) << c.header.value_or("<none>") << " vs " << c.expected;
  }
}

// Uses the HTTP library and not curl, so the tests built on it run where curl is missing. A failed
// connection gives an empty result and so false, which lets callers also check that a server is
// gone.
bool healthy(int port) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(2);
  auto res = client.Get("/healthz");
  return res && res->status == 200 && res->body == "ok\n";
}

TEST(ScrapegateServer, LifeCycleStopsRestartsAndRefusesABusyPort) {
  Endpoint e;
  ScrapegateServer server(e.source, Json(), "127.0.0.1", 0);
  server.stop();  // before start: nothing to do
  EXPECT_FALSE(server.serving());

  server.start();
  // Kept in a variable because the number is needed after the stop: to see that nobody answers
  // there and to compare it after the restart.
  const int port = server.port();
  EXPECT_TRUE(server.serving());
  EXPECT_TRUE(server.has_thread());
  EXPECT_TRUE(healthy(port));

  // A second start on a serving object is refused and the running listener keeps serving.
  EXPECT_THROW(server.start(), std::logic_error);
  EXPECT_TRUE(healthy(port));

  // Another server on the busy port: address in use, its state untouched.
  ScrapegateServer other(e.source, Json(), "127.0.0.1", port);
  // A plain EXPECT_THROW would check only the type, while the error code matters too. The
  // ADD_FAILURE line is reached only if start() returns normally.
  try {
    other.start();
    ADD_FAILURE() << "bound a busy port";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::address_in_use) << error.what();
  }
  EXPECT_FALSE(other.serving());
  EXPECT_FALSE(other.has_thread());
  // The failed bind of the other server must not have disturbed the one that owns the port.
  EXPECT_TRUE(healthy(port));

  server.stop();
  EXPECT_FALSE(server.serving());
  EXPECT_FALSE(server.has_thread());
  server.stop();  // twice
  EXPECT_FALSE(healthy(port));

  // Again on the same port right away (address reuse).
  server.start();
  // The object was built with port 0, yet its second start has to come back to the number chosen
  // the first time and not pick a new one.
  EXPECT_EQ(server.port(), port);
  EXPECT_TRUE(healthy(port));
  server.stop();
}

TEST(ScrapegateServer, IdleClientsNeitherPinTheServerNorStayOpen) {
  Endpoint e;
  ScrapegateServer server(e.source, Json(), "127.0.0.1", 0);
  server.start();
  // Connections that never send a request.
  std::vector<int> idle;
  // The sockets stay open together, so the health request below has to be answered while all three
  // are still held.
  for (int i = 0; i < 3; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Socket addresses take port and address in network byte order, hence htons here and htonl
    // above.
    addr.sin_port = htons(static_cast<uint16_t>(server.port()));
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    idle.push_back(fd);
  }
  EXPECT_TRUE(healthy(server.port()));
  // The server drops them after its read time-out: the client sees end of file.
  for (int fd : idle) {
    // Bounds the wait on the client side. If the server never closed the connection, recv would
    // return -1 after 15 s, which fails the check, where without the limit the test would hang.
    timeval wait{.tv_sec = 15, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char byte = 0;
    // A return of 0 means the peer closed the connection in order; an error or a time-out gives
    // -1.
    EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);
    ::close(fd);
  }
  server.stop();
}

// Stopped as `metrics serve` stops it: the stop signals blocked before the server's threads
// start and taken by the waiting thread, then stop() from that thread, while a stop() from
// another thread ends a server just as well.
TEST(ScrapegateServer, StopsOnATakenStopSignalAndFromAnotherThread) {
  Endpoint e;
  {
    // The inner scope ends this server before the stop signals are blocked for the second half.
    ScrapegateServer server(e.source, Json(), "127.0.0.1", 0);
    server.start();
    ScrapegateServer* target = &server;
    std::thread stopper([target] { target->stop(); });
    // The join comes first, so the state is read only after stop() has returned in the other
    // thread.
    stopper.join();
    EXPECT_FALSE(server.serving());
  }

  // Has to exist before start(): a new thread inherits the signal mask of the thread that creates
  // it, so the server's threads begin with the stop signals blocked.
  common::StopSignals stop_signals(common::StopSignals::Afterwards::usual);
  ScrapegateServer server(e.source, Json(), "127.0.0.1", 0);
  server.start();
  ASSERT_TRUE(healthy(server.port()));
  // Nothing has been raised yet, which next() reports as 0; the later call gives the signal's
  // number.
  EXPECT_EQ(stop_signals.next(-1, 0), 0);
  // Sent to this thread, which blocks it: pending until taken, never the default action.
  ASSERT_EQ(::raise(SIGINT), 0);
  EXPECT_EQ(stop_signals.next(-1, 10'000), SIGINT);
  EXPECT_TRUE(healthy(server.port()));  // still serving until stopped
  server.stop();
  EXPECT_FALSE(server.serving());
}

TEST(ScrapegateServer, ParallelScrapesWhileTestRunsAreRecorded) {
  Endpoint e;
  ScrapegateServer server(e.source, Json{{"cluster", {{"name", "train-a"}}}}, "127.0.0.1", 0, kToken);
  server.start();
  // One scrape before the parallel ones: cpp-httplib (a prebuilt library) makes function-local
  // statics on its first request, behind guards ThreadSanitizer cannot see; made here, they are
  // ordered before every later request by the worker pool's queue.
  {
    httplib::Client client("127.0.0.1", server.port());
    client.set_read_timeout(10);
    auto res = client.Get("/metrics", {{"Authorization", std::string("Bearer ") + kToken}});
    ASSERT_TRUE(res && res->status == 200);
  }
  // Atomic because the main thread clears it while the writer reads it on each turn.
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    // Ends after 400 rounds or once the scrapes are done, whichever comes first. Round 10, for
    // example, writes a FAIL for node-3 with the value 110.
    for (int i = 0; writing && i < 400; ++i) {
      e.r.run(
          "node-" + std::to_string(i % 7), i % 5 == 0 ? "FAIL" : "PASS",
          Json::array({Json{
              {"name", "matmul"}, {"status", "PASS"}, {"details", {{"metrics", {{"matmul_tflops_min", 100 + i}}}}}}}));
      e.r.reg.record_event({.node_id = "node-1", .event_type = "xid", .severity = "WARN", .summary = "x"});
    }
  });
  std::vector<std::future<std::vector<std::string>>> scrapers;
  for (int t = 0; t < 4; ++t) {
    // launch::async forces a thread for each scraper. The default policy could defer the work to
    // get(), and the scrapes would then run one after another.
    scrapers.push_back(std::async(std::launch::async, [&] {
      std::vector<std::string> bodies;
      for (int i = 0; i < 10; ++i) {
        // The server closes the connection after each answer, so every scrape makes its own
        // client.
        httplib::Client client("127.0.0.1", server.port());
        client.set_read_timeout(10);
        auto res = client.Get("/metrics", {{"Authorization", std::string("Bearer ") + kToken}});
        // A failed scrape becomes a marker text, so the threads only collect results and the main
        // thread does the checking.
        bodies.push_back(res && res->status == 200 ? res->body : std::string("FAILED"));
      }
      return bodies;
    }));
  }
  // Equal texts collapse in the set, so promtool runs once for each distinct rendering.
  std::set<std::string> bodies;
  for (auto& scraper : scrapers) {
    for (auto& body : scraper.get()) bodies.insert(std::move(body));
  }
  // Cleared only after every get() has returned, so the writer is not cut short while scrapes are
  // running. The join must follow, since destroying a joinable std::thread ends the program.
  writing = false;
  writer.join();
  server.stop();
  EXPECT_FALSE(bodies.contains("FAILED"));
  // Skipping leaves the test at this point, so the check for failed scrapes has to stand before
  // it.
  if (!std::filesystem::exists("/usr/bin/promtool")) GTEST_SKIP() << "/usr/bin/promtool is not installed";
  for (const auto& body : bodies) {
    const auto result = testing_support::run_capture({"/usr/bin/promtool", "check", "metrics"}, {.input = body});
    bool parse_ok = result.exit_code == 0;
    // Exit code 3 still counts as parsed, but only if every line on the error stream starts with
    // the one metric prefix below; a complaint about another metric fails the test.
    if (result.exit_code == 3) {
      parse_ok = true;
      for (const auto& line : common::splitlines(result.err)) {
        parse_ok = parse_ok && line.rfind("corvane_recovery_downtime_seconds_", 0) == 0;
      }
    }
    EXPECT_TRUE(parse_ok) << result.err;
  }
}

}  // namespace
}  // namespace corvane::exporter::server_test
