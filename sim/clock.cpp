// The simulated clock and its calendar.
#include "sim/clock.h"

#include <ctime>

namespace qsim {

namespace {

// Civil date <-> days since 1970-01-01 (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d)
{
    // Counts the year from March, so January and February belong to the year before and a leap day
    // comes last, where it shifts no other month.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Days from 1 March to the start of the month, then the day. For 12 June, m - 3 is 3, (153 * 3
    // + 2) / 5 is 92 (March, April and May), and adding 11 gives 103.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

} // namespace

LocalTime civilFromMs(int64_t ms)
{
    // Rounds down for times before 1970, so that rest stays in 0..86399999. For ms = -1, days is
    // -1 and rest is 86399999, the last millisecond of 1969-12-31.
    int64_t days = ms >= 0 ? ms / 86400000 : -((-ms + 86399999) / 86400000);
    int64_t rest = ms - days * 86400000;
    LocalTime t;
    t.milliseconds = static_cast<uint16_t>(rest % 1000);
    rest /= 1000;
    t.second = static_cast<uint16_t>(rest % 60);
    rest /= 60;
    t.minute = static_cast<uint16_t>(rest % 60);
    t.hour = static_cast<uint16_t>(rest / 60);
    // days % 7 can be as low as -6, and adding 11 keeps the sum positive. Day 0 gives 4 and day -1
    // gives 3, with Sunday as 0.
    t.dayOfWeek = static_cast<uint16_t>(((days % 7) + 11) % 7); // 1970-01-01 was a Thursday
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    t.year = static_cast<uint16_t>(static_cast<int64_t>(yoe) + era * 400 + (m <= 2));
    t.month = static_cast<uint16_t>(m);
    t.day = static_cast<uint16_t>(d);
    return t;
}

int64_t msFromCivil(const LocalTime &t)
{
    const int64_t days = daysFromCivil(t.year, t.month, t.day);
    return ((days * 24 + t.hour) * 60 + t.minute) * 60000 + int64_t(t.second) * 1000 + t.milliseconds;
}

int64_t systemLocalMs()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t secs = std::chrono::system_clock::to_time_t(now);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    LocalTime t;
    // localtime applies the host's time zone. msFromCivil then takes the fields as they stand, so
    // the result is local time, not UTC.
    if (const std::tm *tm = std::localtime(&secs)) {
        t.year = static_cast<uint16_t>(tm->tm_year + 1900);
        t.month = static_cast<uint16_t>(tm->tm_mon + 1);
        t.day = static_cast<uint16_t>(tm->tm_mday);
        t.hour = static_cast<uint16_t>(tm->tm_hour);
        t.minute = static_cast<uint16_t>(tm->tm_min);
        t.second = static_cast<uint16_t>(tm->tm_sec);
    }
    t.milliseconds = static_cast<uint16_t>(ms < 0 ? 0 : ms);
    return msFromCivil(t);
}

LocalTime makeLocalTime(int year, int month, int day, int hour, int minute, int second, int ms)
{
    LocalTime t;
    t.year = static_cast<uint16_t>(year);
    t.month = static_cast<uint16_t>(month);
    t.day = static_cast<uint16_t>(day);
    t.hour = static_cast<uint16_t>(hour);
    t.minute = static_cast<uint16_t>(minute);
    t.second = static_cast<uint16_t>(second);
    t.milliseconds = static_cast<uint16_t>(ms);
    return t;
}

void Clock::powerOn(ClockMode mode)
{
    mode_ = mode;
    virtualUs_ = 0;
    realEpoch_ = SteadyClock::now();
    localMonoUs_ = 0;
    if (mode_ == ClockMode::Virtual) {
        LocalTime t;
        t.year = 2024;
        t.month = 6;
        t.day = 12;
        t.hour = 10;
        localBaseMs_ = msFromCivil(t);
    } else {
        localBaseMs_ = systemLocalMs();
    }
}

void Clock::setMode(ClockMode mode)
{
    if (mode == mode_) return;
    // Both readings depend on mode_, so they must be taken before it changes.
    const uint64_t now = nowUs();
    const int64_t local = localMs();
    mode_ = mode;
    if (mode == ClockMode::Virtual) {
        virtualUs_ = now;
    } else {
        // Backdates the epoch so that nowUs continues from the old counter. With now at 5000000,
        // the epoch lies five seconds in the past.
        realEpoch_ = SteadyClock::now() - std::chrono::microseconds(now);
    }
    setLocalMs(local);
}

uint64_t Clock::nowUs() const
{
    if (mode_ == ClockMode::Virtual) return virtualUs_;
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now() - realEpoch_).count());
}

void Clock::advanceUs(uint64_t us)
{
    if (mode_ == ClockMode::Virtual) virtualUs_ += us;
}

int64_t Clock::localMs() const
{
    // Local time is the base plus the whole milliseconds counted since the base was set, so it
    // follows the counter in either mode.
    return localBaseMs_ + static_cast<int64_t>((nowUs() - localMonoUs_) / 1000);
}

void Clock::setLocalMs(int64_t ms)
{
    // The base and its counter reading form a pair. Changing only one would add time that had
    // already elapsed before the call.
    localMonoUs_ = nowUs();
    localBaseMs_ = ms;
}

} // namespace qsim
