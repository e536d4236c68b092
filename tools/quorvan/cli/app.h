// The command line of the quorvan tool.
#pragma once

#include <iosfwd>

#include "tools/quorvan/common/exit_status.h"

namespace quorvan {

// Parses the command line and runs the command. `progress` allows the
// capture's progress bar (stderr is a terminal).
int RunTool(int argc, const char *const *argv, std::ostream &out, std::ostream &err, bool progress);

} // namespace quorvan
