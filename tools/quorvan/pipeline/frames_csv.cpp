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

const char kFramesCsvHeader[] = "index,result,status,arrival_s,wall_clock,wait_ms";

std::string UtcText(int64_t wallUs)
{
    int64_t seconds = wallUs / 1000000;
    int64_t micros = wallUs % 1000000;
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

std::string FramesCsv(const std::vector<FrameRecord> &records)
{
    std::string csv = kFramesCsvHeader;
    csv += "\n";
    csv.reserve(csv.size() + records.size() * 64);
    char line[128];
    for (const FrameRecord &r : records) {
        std::snprintf(line, sizeof line, "%llu,%d,%s,%.6f,%s,%.3f\n", static_cast<unsigned long long>(r.index),
                      r.result, FateName(r.fate), r.arrivalS, UtcText(r.wallUs).c_str(), r.waitS * 1000.0);
        csv += line;
    }
    return csv;
}

double AchievedRate(const std::vector<FrameRecord> &records)
{
    // The first frame may have waited in the driver since before the
    // capture, so its arrival says nothing of the rate; with three frames or
    // more the count starts at the second.
    uint64_t total = 0;
    for (const FrameRecord &r : records) total += Came(r) ? 1 : 0;
    const FrameRecord *first = nullptr;
    const FrameRecord *last = nullptr;
    uint64_t came = 0, seen = 0;
    for (const FrameRecord &r : records) {
        if (!Came(r) || (total >= 3 && seen++ == 0)) continue;
        if (first == nullptr) first = &r;
        last = &r;
        ++came;
    }
    if (came < 2 || last->arrivalS <= first->arrivalS) return 0;
    return double(came - 1) / (last->arrivalS - first->arrivalS);
}

std::vector<ArrivalGap> ArrivalGaps(const std::vector<FrameRecord> &records, double periodS)
{
    std::vector<ArrivalGap> gaps;
    if (periodS <= 0) return gaps;
    const FrameRecord *previous = nullptr;
    for (const FrameRecord &r : records) {
        if (!Came(r)) continue;
        if (previous != nullptr) {
            const double gap = r.arrivalS - previous->arrivalS;
            if (gap > 1.5 * periodS) {
                const double periods = std::floor(gap / periodS + 0.5);
                gaps.push_back(
                    ArrivalGap{previous->index, r.index, gap, periods > 1 ? uint64_t(periods) - 1 : uint64_t(1)});
            }
        }
        previous = &r;
    }
    return gaps;
}

} // namespace quorvan
