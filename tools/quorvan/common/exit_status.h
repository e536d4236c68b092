// The tool's exit statuses, one list for every command.
#pragma once

namespace quorvan {

constexpr int kExitOk = 0;
// The sensor, the library or a file failed, or part of what was asked was
// not done; also an output in the way of a new one (a used capture folder,
// an existing recording) without --overwrite: the command line was right,
// the disk said no.
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2; // the command line was wrong: nothing was done
// capture and record stopped by a signal exit with 128 + its number
// (SignalExitStatus, stop.h): 130 for Ctrl-C, 143 for SIGTERM. The viewer
// exits 0 then: Ctrl-C is how it ends, not an interruption of a task.

// The table of the statuses above, as --help shows it.
constexpr const char *kExitStatusHelp =
    "Exit status, for every command:\n"
    "  0    everything asked for was done; view: stopped with Ctrl-C or SIGTERM, the way it ends\n"
    "  1    the sensor, the library or a file failed, or not everything asked for was done; also an output in\n"
    "       the way (a folder holding a capture, an existing recording) without --overwrite\n"
    "  2    the command line was wrong; nothing was done\n"
    "  130  capture or record stopped by Ctrl-C (on Windows also Ctrl-Break), after writing what it had\n"
    "  143  capture or record stopped by SIGTERM (on Windows: the console closed), likewise\n"
    "With --json (list, info, capture) a failure prints one JSON object on stdout: "
    "{\"error\": \"...\", \"exit_status\": N}; capture's summary (and capture.json) carries the same two keys.";

} // namespace quorvan
