#include "tools/quorvan/common/stop.h"

#include <csignal>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

namespace quorvan {

namespace {

std::atomic<int> g_stop{0};
static_assert(std::atomic<int>::is_always_lock_free, "the flag is set from a signal handler");

#ifdef _WIN32
HANDLE g_finished = nullptr;

// Runs on a thread of its own that the system starts. Ctrl-C and Ctrl-Break
// only ask; for a closed console window, a log-off or a shutdown the process
// ends when the handler returns, so it waits (briefly) for the summary.
BOOL WINAPI OnConsoleEvent(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        if (g_stop.exchange(SIGINT) != 0) return FALSE; // a second press: the default handler ends the process
        return TRUE;
    default:
        g_stop.store(SIGTERM);
        if (g_finished != nullptr) WaitForSingleObject(g_finished, 4000);
        return TRUE;
    }
}
#else
extern "C" void OnSignal(int signal)
{
    g_stop.store(signal);
}
#endif

} // namespace

StopSignals::StopSignals()
{
    g_stop.store(0);
#ifdef _WIN32
    // Kept for the life of the process: a close handler may still wait on it.
    if (g_finished == nullptr) g_finished = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    else ResetEvent(g_finished);
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
#else
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    // Once caught, the next one gets the default action: a second Ctrl-C
    // ends a capture that hangs.
    action.sa_flags = SA_RESETHAND;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
#endif
}

StopSignals::~StopSignals()
{
#ifdef _WIN32
    SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
    finished();
#else
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
#endif
}

const std::atomic<int> &StopSignals::flag() const
{
    return g_stop;
}

void StopSignals::finished()
{
#ifdef _WIN32
    if (g_finished != nullptr) SetEvent(g_finished);
#endif
}

int SignalExitStatus(int signal)
{
    return 128 + signal;
}

} // namespace quorvan
