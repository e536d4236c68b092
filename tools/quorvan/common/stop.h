// Ctrl-C, SIGTERM and the Windows console's close events end a capture
// cleanly: the grab loop stops, the writers finish what is queued, the
// records and the summary are written.
#pragma once

#include <atomic>

namespace quorvan {

// Installs the handlers for as long as it lives (one at a time). A second
// Ctrl-C ends the program at once, the way the system would.
class StopSignals {
public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals &) = delete;
    StopSignals &operator=(const StopSignals &) = delete;

    // The signal that asked to stop (SIGINT = 2, SIGTERM = 15), or 0.
    const std::atomic<int> &flag() const;
    // Tells a waiting console close handler (Windows) that the summary is
    // written and the process may end.
    void finished();
};

// The exit status of a program that a signal stopped: 128 + its number.
int SignalExitStatus(int signal);

} // namespace quorvan
