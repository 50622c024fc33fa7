// The least a C++ program linked like corvane costs to start: the C++ runtime with its streams
// (their locale set-up runs before main) and one line printed. The start-up benchmark runs it
// beside /bin/true and corvane, so its figures show how much of corvane's start-up is its own.
#include <iostream>

int main() {
  std::cout << "corvane 0.1.0\n";
  return 0;
}
