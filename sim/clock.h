// The simulated clock: the microsecond counter behind Sleep and the
// performance counter, in real or virtual mode, and the local wall-clock time
// with its calendar.
//
// Not thread-safe on its own; the machine holds its lock around every call.
#pragma once

#include <chrono>
#include <cstdint>

#include "sim/sim.h"

namespace qsim {

// Civil date and time <-> ms since 1970-01-01 00:00 (proleptic Gregorian,
// no time zone: the fields are taken as they stand). civilFromMs computes the
// day of the week; msFromCivil ignores it.
int64_t msFromCivil(const LocalTime &t);
LocalTime civilFromMs(int64_t ms);

// The host's local time now, in the same ms.
int64_t systemLocalMs();

class Clock {
public:
    // Time 0 in the given mode. The virtual clock's local time starts at
    // 2024-06-12 10:00:00.000, the real one's at the host's local time.
    void powerOn(ClockMode mode);

    ClockMode mode() const { return mode_; }
    // Time runs on continuously across the switch, counter and local time.
    void setMode(ClockMode mode);

    uint64_t nowUs() const;
    // Moves virtual time on; no-op in real mode (real time moves by itself).
    void advanceUs(uint64_t us);

    int64_t localMs() const;
    void setLocalMs(int64_t ms);
    void stepLocalMs(int64_t ms) { localBaseMs_ += ms; } // negative steps go back

private:
    using SteadyClock = std::chrono::steady_clock;

    ClockMode mode_ = ClockMode::Real;
    uint64_t virtualUs_ = 0;
    SteadyClock::time_point realEpoch_ = SteadyClock::now();
    int64_t localBaseMs_ = 0; // local time at localMonoUs_
    uint64_t localMonoUs_ = 0;
};

} // namespace qsim
