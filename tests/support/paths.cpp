/*
 * Turns the tree paths set at compile time into strings, each built on first use and then handed
 * out by reference.
 */
#include "support/paths.hpp"

namespace corvane::testing_support {

const std::string& source_dir() {
  static const std::string dir = CORVANE_SOURCE_DIR;
  return dir;
}

const std::string& binary_dir() {
  static const std::string dir = CORVANE_BINARY_DIR;
  return dir;
}

const std::string& corvane_program() {
  static const std::string program = binary_dir() + "/corvane";
  return program;
}

}  // namespace corvane::testing_support
