#pragma once
// The interactive console: scripted walkthroughs of qualification, monitoring and trust memory,
// shown full-screen (run_console) or as plain text (snapshot_text).
#include "console/fullscreen.hpp"
#include "console/scenes.hpp"
#include "console/snapshot.hpp"
#include "console/terminal_console.hpp"
