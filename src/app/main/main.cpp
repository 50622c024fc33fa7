#include "app/commands.hpp"
#include "environment/process.hpp"
#include "environment/ssh.hpp"

int main(int argc, char** argv) {
  // Ctrl-C, SIGTERM and a lost terminal stop the children we wait for along with us.
  corvane::environment::stop_children_on_signals();
  const corvane::common::ExitStatus status = corvane::app::run_main(argc, argv);
  // The shared ssh connections this run opened end with it, with the sessions they hold.
  corvane::environment::stop_ssh_masters();
  return status.code();
}
