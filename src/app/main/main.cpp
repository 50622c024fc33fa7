#include "app/commands.hpp"
#include "environment/process.hpp"

int main(int argc, char** argv) {
  // Ctrl-C, SIGTERM and a lost terminal stop the children we wait for along with us.
  corvane::environment::stop_children_on_signals();
  return corvane::app::run_main(argc, argv);
}
