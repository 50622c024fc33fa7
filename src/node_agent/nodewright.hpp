#pragma once
// The node agent installer: agent artifacts, host action runners, node registration and the
// install / uninstall steps behind `corvane nodewright` and `corvane unnodewright`.
#include "node_agent/artifacts.hpp"
#include "node_agent/installer.hpp"
#include "node_agent/registration.hpp"
#include "node_agent/runners.hpp"
