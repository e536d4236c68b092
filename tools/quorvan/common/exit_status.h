// The tool's exit statuses, one list for every command.
#pragma once

namespace quorvan {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1; // the sensor, the library or a file failed
constexpr int kExitUsage = 2;  // the command line was wrong

} // namespace quorvan
