// The command line of the quorvan tool.
#pragma once

#include <iosfwd>

namespace quorvan {

// Exit statuses.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1; // the sensor, the library or a file failed
constexpr int kExitUsage = 2;  // the command line was wrong

// Parses the command line and runs the command. `progress` allows the
// capture's progress bar (stderr is a terminal).
int RunTool(int argc, const char *const *argv, std::ostream &out, std::ostream &err, bool progress);

} // namespace quorvan
