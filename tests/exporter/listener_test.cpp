// The metrics endpoint's listener: the request-head reader on chosen bytes, malformed and
// oversized requests over a real loopback socket, clients that drip their request while a
// scrape must still be answered, a large exposition sent from the shared text to clients that
// read late, together or not at all, and a stop() that waits for the render in progress.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "exporter/listener/request_head.hpp"
#include "exporter/server.hpp"
#include "exporter_fixture.hpp"
#include "support/process.hpp"

namespace corvane::exporter::listener_test {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using listener::HeadVerdict;
using listener::parse_request_head;

TEST(RequestHead, VerdictTable) {
  struct Case {
    std::string bytes;
    HeadVerdict verdict;
    const char* what;
  };
  const std::string big_field = "X-Pad: " + std::string(20000, 'a') + "\r\n";
  std::string many_fields;
  for (int i = 0; i < 101; ++i) many_fields += "X-" + std::to_string(i) + ": 1\r\n";
  const Case cases[] = {
      {"", HeadVerdict::incomplete, "nothing yet"},
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n", HeadVerdict::incomplete, "no empty line yet"},
      {"\r\n\r\n", HeadVerdict::incomplete, "only empty lines"},
      {"GET /metrics HTTP/1.1\r\n\r\n", HeadVerdict::complete, "no fields"},
      {"\r\nGET / HTTP/1.0\nHost: x\n\n", HeadVerdict::complete, "bare line feeds, a leading empty line"},
      {"GET /metrics HTTP/1.1\r\nX-Pad:\r\n\r\n", HeadVerdict::complete, "an empty value"},
      {"GET /metrics HTTP/1.1\r\nX-Text: caf\xc3\xa9\t!\r\n\r\n", HeadVerdict::complete, "tab and UTF-8 in a value"},
      {"GET /metrics\r\n\r\n", HeadVerdict::bad_request, "no version"},
      {"GET  /metrics HTTP/1.1\r\n\r\n", HeadVerdict::bad_request, "two spaces"},
      {"GET /metrics HTTP/1.1 \r\n\r\n", HeadVerdict::bad_request, "a space after the version"},
      {"G(T /metrics HTTP/1.1\r\n\r\n", HeadVerdict::bad_request, "a method that is no token"},
      {"GET /me\x01trics HTTP/1.1\r\n\r\n", HeadVerdict::bad_request, "a control byte in the target"},
      {"GET /metrics HTTP/1.1\r\nHost x\r\n\r\n", HeadVerdict::bad_request, "a field without a colon"},
      {"GET /metrics HTTP/1.1\r\nHost : x\r\n\r\n", HeadVerdict::bad_request, "space before the colon"},
      {"GET /metrics HTTP/1.1\r\nA: b\r\n c\r\n\r\n", HeadVerdict::bad_request, "a folded line"},
      {"GET /metrics HTTP/1.1\r\nA: b\x1b[2J\r\n\r\n", HeadVerdict::bad_request, "an escape in a value"},
      {"GET /metrics HTTP/1.1\r\nA: b\0c\r\n\r\n"s, HeadVerdict::bad_request, "a NUL in a value"},
      {"GET / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", HeadVerdict::bad_request, "a negative length"},
      {"GET / HTTP/1.1\r\nContent-Length: 1 2\r\n\r\n", HeadVerdict::bad_request, "two numbers"},
      {"GET / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", HeadVerdict::bad_request,
       "a length beyond 64 bits"},
      {"GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", HeadVerdict::bad_request,
       "lengths that disagree"},
      {"GET / HTTP/1.1\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n", HeadVerdict::bad_request,
       "a length and a transfer coding"},
      {"GET / HTTP/2.0\r\n\r\n", HeadVerdict::bad_version, "HTTP/2.0"},
      {"GET / HTTP/0.9\r\n\r\n", HeadVerdict::bad_version, "HTTP/0.9"},
      {"GET / SIP/2.0\r\n\r\n", HeadVerdict::bad_request, "not HTTP"},
      {"GET / HTTP/1.1\r\n" + big_field, HeadVerdict::too_large, "a huge field, still unfinished"},
      {"GET / HTTP/1.1\r\n" + big_field + "\r\n", HeadVerdict::too_large, "a huge field"},
      {std::string(20000, '\n'), HeadVerdict::too_large, "a flood of empty lines"},
      {"GET / HTTP/1.1\r\n" + many_fields + "\r\n", HeadVerdict::too_large, "101 fields"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_request_head(c.bytes, 16 * 1024).verdict, c.verdict) << c.what;
  }
}

TEST(RequestHead, ReadsTheFieldsTheEndpointUses) {
  const std::string head =
      "\r\nGET /metrics?x=1 HTTP/1.1\r\n"
      "host: h\r\n"
      "authorization:   Bearer  first \t\r\n"
      "Authorization: Bearer second\r\n"
      "CONTENT-LENGTH: 3\r\n"
      "content-length: 3\r\n"
      "\r\n";
  const auto parse = parse_request_head(head + "abcGET", 16 * 1024);
  ASSERT_EQ(parse.verdict, HeadVerdict::complete);
  EXPECT_EQ(parse.size, head.size());
  EXPECT_EQ(parse.head.method, "GET");
  EXPECT_EQ(parse.head.target, "/metrics?x=1");
  EXPECT_EQ(parse.head.version, "HTTP/1.1");
  EXPECT_EQ(parse.head.authorization, "Bearer  first");
  EXPECT_EQ(parse.head.content_length, 3u);
  EXPECT_FALSE(parse.head.transfer_encoding);
  EXPECT_FALSE(parse_request_head("GET / HTTP/1.1\r\n\r\n", 64).head.authorization);

  for (const auto& [target, path] : std::vector<std::pair<std::string, std::string>>{
           {"/metrics?x=1", "/metrics"}, {"/metrics", "/metrics"}, {"/healthz#a?b", "/healthz"}, {"?", ""}}) {
    EXPECT_EQ(listener::target_path(target), path) << target;
  }
}

int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything the server sends until it closes (or `wait` passes).
std::string read_all(int fd, std::chrono::milliseconds wait = 10s) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    out.append(buffer.data(), static_cast<size_t>(n));
  }
  return out;
}

// The raw answer to `bytes` sent at once, read for `wait` at most.
std::string exchange(int port, const std::string& bytes, std::chrono::milliseconds wait = 10s) {
  const int fd = connect_to(port);
  if (fd < 0) return "CONNECT FAILED";
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string answer = read_all(fd, wait);
  ::close(fd);
  return answer;
}

std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

struct Served {
  RegistryFile r;
  std::shared_ptr<RegistrySource> source = std::make_shared<RegistrySource>(r.reg);
  Served() { r.run("node-a", "PASS", Json::array({Json{{"name", "gpu_visibility"}, {"status", "PASS"}}})); }
};

TEST(MetricsListener, MalformedAndOversizedRequestsGetTheirStatus) {
  Served s;
  ScrapegateServer server(s.source, Json(), "127.0.0.1", 0);
  server.start();
  const int port = server.port();
  struct Case {
    std::string request;
    const char* status;
  };
  const Case cases[] = {
      {"GET /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK"},
      {"GET /metrics?x=1 HTTP/1.0\r\nHost: a\r\n\r\n", "HTTP/1.1 200 OK"},
      {"GET /healthz HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody", "HTTP/1.1 200 OK"},
      {"POST /metrics HTTP/1.1\r\nContent-Length: 2\r\n\r\nxy", "HTTP/1.1 501 Not Implemented"},
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /metrics HTTP/1.1\r\nA: \x1b]0;x\x07\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /metrics HTTP/3.0\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported"},
      {"GET /metrics HTTP/1.1\r\nX: " + std::string(40000, 'a'), "HTTP/1.1 431 Request Header Fields Too Large"},
      {"POST /metrics HTTP/1.1\r\nContent-Length: 100000000\r\n\r\n", "HTTP/1.1 413 Payload Too Large"},
      {"POST /metrics HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "HTTP/1.1 501 Not Implemented"},
  };
  for (const Case& c : cases) {
    const std::string answer = exchange(port, c.request);
    EXPECT_EQ(status_line(answer), c.status) << c.request.substr(0, 60);
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer.substr(0, 200);
  }
  const std::string health = exchange(port, "GET /healthz HTTP/1.1\r\n\r\n");
  EXPECT_EQ(health.substr(health.find("\r\n\r\n") + 4), "ok\n");
  server.stop();
}

TEST(MetricsListener, ScrapesAreAnsweredWhileADozenClientsDripTheirHeaders) {
  Served s;
  ScrapegateServer server(s.source, Json(), "127.0.0.1", 0, "tok");
  server.start();
  const int port = server.port();
  // Twelve clients, each sending one byte of its request head every 2 s: more than there are
  // workers, each far from its empty line.
  const std::string head = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer tok\r\n\r\n";
  std::vector<int> slow;
  for (int i = 0; i < 12; ++i) {
    const int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    slow.push_back(fd);
  }
  std::atomic<bool> dripping{true};
  std::atomic<int> dropped{0};
  std::thread dripper([&] {
    std::vector<bool> open(slow.size(), true);
    for (size_t at = 0; dripping && at < head.size(); ++at) {
      for (size_t i = 0; i < slow.size(); ++i) {
        if (open[i] && ::send(slow[i], &head[at], 1, MSG_NOSIGNAL) != 1) {
          open[i] = false;
          ++dropped;
        }
      }
      for (int t = 0; t < 20 && dripping; ++t) std::this_thread::sleep_for(100ms);
    }
  });
  std::this_thread::sleep_for(2500ms);  // every slow client has started its request
  for (int i = 0; i < 3; ++i) {
    const std::string answer = exchange(port, head);
    EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
    EXPECT_NE(answer.find("corvane_node_trust_score"), std::string::npos);
  }
  // The slow clients are dropped at the request deadline: each sees the end of its connection
  // without an answer, long before it could finish its head.
  for (int fd : slow) {
    EXPECT_EQ(read_all(fd, 20s), "");
  }
  dripping = false;
  dripper.join();
  for (int fd : slow) ::close(fd);
  server.stop();
}

// A fleet whose exposition is several times what a loopback socket buffers: the shared text is
// sent from where it lies to every client, whole and byte for byte, whether the client reads at
// once, starts reading late, reads beside three others or hangs up half way; afterwards the
// listener holds no reference to it.
TEST(MetricsListener, LargeSharedExpositionReachesEveryClientWholeAndIsLetGo) {
  Served s;
  Json checks = Json::array();
  for (int c = 0; c < 40; ++c) {
    checks.push_back(Json{{"name", "check_" + std::to_string(c)},
                          {"stage", "gpu"},
                          {"status", c % 4 == 0 ? "WARN" : "PASS"},
                          {"details", {{"metrics", {{"bandwidth_gb_s", 400.5 + c}, {"matmul_tflops_min", 700}}}}}});
  }
  s.r.sql(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1999) "
      "INSERT INTO nodes (node_id, latest_metrics_json, created_at, updated_at) "
      "SELECT printf('gpu-%05d', i), '" +
      common::dumps(Json{{"checks", checks}}) + "', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00' FROM n");
  const std::string expected = render_prometheus(*s.source, Json());
  ASSERT_GT(expected.size(), 8u << 20);

  ScrapegateServer server(s.source, Json(), "127.0.0.1", 0);
  server.start();
  const int port = server.port();
  const std::string request = "GET /metrics HTTP/1.1\r\n\r\n";
  auto body_of = [](const std::string& answer) {
    const size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string("NO HEAD: ") + answer.substr(0, 80) : answer.substr(end + 4);
  };
  auto scrape = [&](std::chrono::milliseconds pause) {
    const int fd = connect_to(port);
    if (fd < 0) return std::string("CONNECT FAILED");
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::this_thread::sleep_for(pause);
    std::string answer = read_all(fd, 30s);
    ::close(fd);
    return answer;
  };

  const std::string prompt = scrape(0ms);
  EXPECT_EQ(status_line(prompt), "HTTP/1.1 200 OK");
  EXPECT_NE(prompt.find("\r\nContent-Length: " + std::to_string(expected.size()) + "\r\n"), std::string::npos);
  EXPECT_TRUE(body_of(prompt) == expected) << "the body differs from the rendering";
  // Reading starts after 2 s, well within the idle time-out: the send waits for it.
  EXPECT_TRUE(body_of(scrape(2s)) == expected) << "a late reader got a different body";

  // A client that reads a little and hangs up, beside four that read everything.
  const int quitter = connect_to(port);
  ASSERT_GE(quitter, 0);
  ::send(quitter, request.data(), request.size(), MSG_NOSIGNAL);
  std::vector<std::future<std::string>> together;
  for (int i = 0; i < 4; ++i) together.push_back(std::async(std::launch::async, [&] { return scrape(0ms); }));
  char some[4096];
  EXPECT_GT(::recv(quitter, some, sizeof some, 0), 0);
  ::close(quitter);
  for (auto& answer : together) EXPECT_TRUE(body_of(answer.get()) == expected) << "a parallel reader differs";

  // The cached text is now held by the cache and by this test only.
  const auto shared = shared_scrape(*s.source, Json::object());  // the configuration the server keeps
  EXPECT_TRUE(*shared == expected);
  ASSERT_TRUE(testing_support::wait_until([&] { return shared.use_count() == 2; }, 10s)) << shared.use_count();
  server.stop();
  EXPECT_EQ(shared.use_count(), 2);
}

// Clients that ask for a large answer and read it a trickle at a time (more of them than there
// are workers), beside threads that open connections without pause: scrapes and health checks
// are still answered at once, and each slow answer still reaches its reader whole.
TEST(MetricsListener, SlowReadersAndAConnectionFloodDoNotHoldTheScrapes) {
  static const std::string body(16u << 20, 'x');
  const auto big = [](const MetricsSource&, const common::Json&) { return body; };
  Served s;
  ScrapegateServer server(s.source, Json(), "127.0.0.1", 0, "", +big);
  server.start();
  const int port = server.port();
  const std::string request = "GET /metrics HTTP/1.1\r\n\r\n";

  // Twelve slow readers: 64 KiB every 2 s (inside the idle time-out), each to the end.
  std::vector<std::future<size_t>> slow;
  std::atomic<bool> slow_reading{true};
  std::atomic<int> readers_answered{0};
  const auto readers_started = std::chrono::steady_clock::now();
  for (int i = 0; i < 12; ++i) {
    slow.push_back(std::async(std::launch::async, [&] {
      const int fd = connect_to(port);
      if (fd < 0) return size_t{0};
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      size_t got = 0;
      std::vector<char> buffer(64 * 1024);
      while (slow_reading) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        if (got == 0) ++readers_answered;
        got += static_cast<size_t>(n);
        for (int t = 0; t < 20 && slow_reading; ++t) std::this_thread::sleep_for(100ms);
      }
      ::close(fd);
      return got;
    }));
  }
  // Every slow reader holds its answer before the flood starts. Were workers held by slow
  // readers, the ninth could only be answered once the answer deadline (30 s) had cut off one of
  // the first eight: all twelve answered sooner shows that none holds a worker. (The bound is
  // that deadline, not a guess at this machine's speed: twelve 16 MiB answers under a sanitizer
  // on a busy machine take seconds.)
  EXPECT_TRUE(testing_support::wait_until([&] { return readers_answered == 12; }, 60s)) << readers_answered;
  EXPECT_LT(std::chrono::steady_clock::now() - readers_started, 28s) << "a slow reader held a worker";
  // Four threads opening connections without pause, closing them or leaving them silent.
  std::atomic<bool> flooding{true};
  std::vector<std::thread> flood;
  for (int t = 0; t < 4; ++t) {
    flood.emplace_back([&, t] {
      std::vector<int> silent;
      while (flooding) {
        const int fd = connect_to(port);
        if (fd < 0) continue;
        if (t % 2 == 0 && silent.size() < 300) {
          silent.push_back(fd);
        } else {
          ::close(fd);
        }
      }
      for (int fd : silent) ::close(fd);
    });
  }
  std::this_thread::sleep_for(1s);  // the flood is under way
  for (int i = 0; i < 5; ++i) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(status_line(exchange(port, "GET /healthz HTTP/1.1\r\n\r\n")), "HTTP/1.1 200 OK") << "health check " << i;
    const std::string answer = exchange(port, request, 25s);
    EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK") << "scrape " << i;
    EXPECT_EQ(answer.size() - answer.find("\r\n\r\n") - 4, body.size()) << "scrape " << i;
    // Below the answer deadline (30 s) that a slow reader would hold a worker for, were workers
    // held: a scrape behind twelve of them on eight workers would wait that long. (Not tighter:
    // a 16 MiB answer beside the flood, under a sanitizer on a busy machine, takes seconds.)
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << "scrape " << i;
  }
  flooding = false;
  for (auto& thread : flood) thread.join();
  slow_reading = false;
  for (auto& reader : slow) EXPECT_GT(reader.get(), 0u);
  server.stop();
}

TEST(MetricsListener, StopWaitsForTheRenderInProgressAndDropsTheWaitingOnes) {
  Served s;
  static std::atomic<int> renders_started{0};
  static std::atomic<int> renders_finished{0};
  renders_started = 0;
  renders_finished = 0;
  auto slow_render = [](const MetricsSource& source, const Json& config) -> std::string {
    ++renders_started;
    std::this_thread::sleep_for(3s);
    std::string text = render_prometheus(source, config);  // reads the registry after the wait
    ++renders_finished;
    return text;
  };
  ScrapegateServer server(s.source, Json(), "127.0.0.1", 0, "", slow_render);
  server.start();
  const int port = server.port();
  std::vector<std::future<std::string>> scrapes;
  for (int i = 0; i < 10; ++i) {  // more than the eight workers: two wait in the queue
    scrapes.push_back(
        std::async(std::launch::async, [port] { return exchange(port, "GET /metrics HTTP/1.1\r\n\r\n"); }));
  }
  ASSERT_TRUE(testing_support::wait_until([] { return renders_started >= 8; }, 10s));
  server.stop();
  // Every render that had begun has ended before stop() returned; none began afterwards.
  EXPECT_EQ(renders_finished.load(), renders_started.load());
  EXPECT_EQ(renders_started.load(), 8);
  EXPECT_FALSE(server.has_thread());
  for (auto& scrape : scrapes) scrape.get();
}

}  // namespace
}  // namespace corvane::exporter::listener_test
