// The library's stopwatch and the one shape of every timed wait.
#pragma once

#include <atomic>
#include <cstdint>

#include "usb_dll/platform.h"

// Measures a wait in milliseconds between two stamps of the monotonic clock.
// Wall-clock stamps would make a wait across a month end or a clock change
// report a wrong length, so the stamps come from the performance counter.
class CProcTime {
public:
    CProcTime() = default;
    virtual ~CProcTime() = default;

    void SetStart();
    void SetEnd();
    // End minus start in whole milliseconds; 0 before any stamp. When the
    // counter could not be read for either stamp, or its frequency is
    // unknown, the length is unknowable: kProcTimeUnknown, which every
    // bounded wait takes as the end of the wait, never as "no time passed".
    int64_t GetProcTime() const;

private:
    LARGE_INTEGER m_liStart{};
    LARGE_INTEGER m_liEnd{};
    bool m_bCounterFailed = false; // since the last SetStart
};

constexpr int64_t kProcTimeUnknown = -1;

// The default device's stopwatch (link/device.h), which the exports time
// their waits with.
extern CProcTime &g_procTime;

// The polls of a bounded wait, once its start has been stamped on watch:
// poll, and on failure give up when the elapsed time exceeds limitMs or is
// negative, or when *stop is set, else pause 1 ms and poll again. A poll that
// succeeds is taken however late. stop may be null.
template <typename Poll>
bool PollUntil(CProcTime &watch, const std::atomic<bool> *stop, int64_t limitMs, Poll poll)
{
    for (;;) {
        if (poll())
            return true;
        watch.SetEnd();
        const int64_t elapsed = watch.GetProcTime();
        if (elapsed > limitMs || elapsed < 0)
            return false;
        if (stop != nullptr && stop->load(std::memory_order_acquire))
            return false;
        Sleep(1);
    }
}

template <typename Poll>
bool BoundedWait(CProcTime &watch, const std::atomic<bool> *stop, int64_t limitMs, Poll poll)
{
    watch.SetStart();
    return PollUntil(watch, stop, limitMs, poll);
}

// The same on the default device's stopwatch.
template <typename Poll>
bool PollUntil(int64_t limitMs, Poll poll)
{
    return PollUntil(g_procTime, nullptr, limitMs, poll);
}

template <typename Poll>
bool BoundedWait(int64_t limitMs, Poll poll)
{
    return BoundedWait(g_procTime, nullptr, limitMs, poll);
}
