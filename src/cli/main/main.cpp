/*
 * Hands the process arguments to run_main and returns its exit status.
 */
#include "cli/commands.hpp"

int main(int argc, char** argv) { return corvane::cli::run_main(argc, argv); }
