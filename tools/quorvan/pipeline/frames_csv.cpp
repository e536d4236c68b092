/*
 * Formats frame records as CSV and derives the achieved rate and the arrival gaps from them.
 * RateCounter and GapCounter take records one at a time in arrival order, and the vector functions
 * merely loop over them, so streamed and stored records give the same results. Both counters skip
 * records that brought no frame.
 */
#include "tools/quorvan/pipeline/frames_csv.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "Quorvandll.h"

namespace quorvan {

namespace {

// A frame came from the driver: complete, or read but damaged. A timeout
// (or no device) read nothing.
bool Came(const FrameRecord &r)
{
    return r.result == QV_IMAGE_OK || r.result == QV_IMAGE_BAD_WORD;
}

} // namespace

const char kFramesCsvHeader[] = "frame,kind,result,status,arrival_s,wall_clock,wait_ms,fresh,delivered_bytes";

std::string UtcText(int64_t wallUs)
{
    int64_t seconds = wallUs / 1000000;
    int64_t micros = wallUs % 1000000;
    // Division truncates toward zero, so times before 1970 need a borrow: -1 becomes second -1 and
    // 999999 microseconds.
    if (micros < 0) {
        micros += 1000000;
        --seconds;
    }
    const std::time_t t = std::time_t(seconds);
    std::tm utc{};
#ifdef _WIN32
    gmtime_s(&utc, &t);
#else
    gmtime_r(&t, &utc);
#endif
    char text[48];
    const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + n, sizeof text - n, ".%06dZ", int(micros));
    return text;
}

void AppendFramesCsvLine(std::string &csv, const FrameRecord &r)
{
    char field[64];
    std::snprintf(field, sizeof field, "%llu,%s,%d,%s,%.6f,", static_cast<unsigned long long>(r.index),
                  KindName(r.kind), r.result, FateName(r.fate), r.arrivalS);
    csv += field;
    if (r.wallUs) csv += UtcText(*r.wallUs);
    csv += ",";
    if (r.waitS) {
        std::snprintf(field, sizeof field, "%.3f", *r.waitS * 1000.0);
        csv += field;
    }
    csv += ",";
    // Left empty, not 0, when no wait was recorded or no frame came.
    if (r.waitS && Came(r)) csv += ArrivedFresh(r) ? "1" : "0";
    csv += ",";
    if (r.deliveredBytes) csv += std::to_string(*r.deliveredBytes);
    csv += "\n";
}

std::string FramesCsv(const std::vector<FrameRecord> &records)
{
    std::string csv = kFramesCsvHeader;
    csv += "\n";
    csv.reserve(csv.size() + records.size() * 72);
    for (const FrameRecord &r : records) AppendFramesCsvLine(csv, r);
    return csv;
}

bool ArrivedFresh(const FrameRecord &r)
{
    return Came(r) && r.waitS && *r.waitS >= kFreshWaitS;
}

void RateCounter::add(const FrameRecord &r)
{
    if (!Came(r)) return;
    // Counted before the freshness test, so the first fresh frame only starts the clock and later
    // frames count, fresh or not.
    if (fresh_ > 0) ++cameSinceFirst_;
    if (!ArrivedFresh(r)) return;
    if (fresh_++ == 0) firstS_ = r.arrivalS;
    lastS_ = r.arrivalS;
    // Frames after the last fresh one stay out of the rate, as the time span ends there.
    cameAtLast_ = cameSinceFirst_;
}

AchievedRateOf RateCounter::rate() const
{
    AchievedRateOf rate;
    rate.freshFrames = fresh_;
    // Frames at 0.0 s (fresh), 0.05 s (not fresh) and 0.1 s (fresh) give 2 / 0.1 = 20 fps.
    if (fresh_ >= 2 && lastS_ > firstS_) rate.fps = double(cameAtLast_) / (lastS_ - firstS_);
    return rate;
}

AchievedRateOf AchievedRate(const std::vector<FrameRecord> &records)
{
    RateCounter counter;
    for (const FrameRecord &r : records) counter.add(r);
    return counter.rate();
}

void GapCounter::add(const FrameRecord &r)
{
    if (periodS_ <= 0 || !Came(r)) return;
    if (came_) {
        const double gap = r.arrivalS - previousS_;
        // With a period of 0.1 s, a gap of 0.32 s rounds to 3 periods, so 2 frames are missing.
        if (gap > 1.5 * periodS_) {
            const double periods = std::floor(gap / periodS_ + 0.5);
            const uint64_t missing = periods > 1 ? uint64_t(periods) - 1 : uint64_t(1);
            ++count_;
            missing_ += missing;
            // The list stops at its limit, while the totals above go on counting.
            if (gaps_.size() < listed_) gaps_.push_back(ArrivalGap{previousIndex_, r.index, gap, missing});
        }
    }
    // Reached only by frames that came, so a gap spans any timeouts within it.
    came_ = true;
    previousIndex_ = r.index;
    previousS_ = r.arrivalS;
}

std::vector<ArrivalGap> ArrivalGaps(const std::vector<FrameRecord> &records, double periodS)
{
    GapCounter counter(periodS);
    for (const FrameRecord &r : records) counter.add(r);
    return counter.gaps();
}

} // namespace quorvan
