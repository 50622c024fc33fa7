#pragma once
// A node reached either as this host ("localhost") or over a private loopback sshd, both with
// the same fake tools on its PATH (ours for this host, the login shell's over ssh).
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "support/fake_tools.hpp"
#include "support/ssh_server.hpp"

namespace corvane::qualification_test {

enum class Route { local, ssh };

inline std::string route_name(const testing::TestParamInfo<Route>& info) {
  return info.param == Route::local ? "Local" : "OverSsh";
}

class NodeRoutes : public testing::TestWithParam<Route> {
 protected:
  // Call at the start of the test, after adding fakes and profile lines (they may also come later).
  void start() {
    if (GetParam() == Route::ssh) {
      if (auto reason = testing_support::SshServer::unavailable_reason()) GTEST_SKIP() << *reason;
      server_.emplace(testing_support::SshServerOptions{.remote_home = tools_.home()});
      server_->route(tools_, server_->host());
      config_ = {{"remote", {{"mode", "ssh"}, {"ssh_port", server_->port()}, {"ssh_multiplex", false}}}};
      node_ = server_->host();
    } else {
      config_ = common::Json::object();
      node_ = "localhost";
    }
    vars_ = tools_.activate();
  }
  void TearDown() override { server_.reset(); }

  testing_support::FakeTools tools_;
  std::optional<testing_support::SshServer> server_;
  testing_support::ScopedEnv vars_;
  common::Json config_;
  std::string node_;
};

}  // namespace corvane::qualification_test
