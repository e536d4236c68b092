/*
 * Cross-checks a finished run's totals against each other and, when records are given, against
 * tallies rebuilt from them. RecordCheck takes the records in frame order before CountsProblem
 * compares its tallies with the status; the vector overload feeds one itself, and with null checks
 * the totals alone. The findings are joined into one text, empty when there are none.
 */
#include "tools/quorvan/pipeline/counts.h"

#include <algorithm>
#include <iterator>
#include <sstream>

#include "Quorvandll.h"

namespace quorvan {

namespace {

// What does not add up in the counts alone; `note` gathers the findings.
class Findings {
public:
    void note(const std::string &what) { problem_ << (problem_.tellp() > 0 ? "; " : "") << what; }
    std::string text() const { return problem_.str(); }

private:
    std::ostringstream problem_;
};

void CheckCounts(const PipelineStatus &s, uint64_t asked, Findings &f)
{
    if (s.queued != 0) f.note(std::to_string(s.queued) + " frames are still queued");
    // Fewer calls than asked for are no finding; zero sets no limit.
    if (asked != 0 && s.grabbed > asked)
        f.note(std::to_string(s.grabbed) + " image calls made of " + std::to_string(asked) + " asked for");
    if (s.complete > s.grabbed)
        f.note(std::to_string(s.complete) + " complete frames of " + std::to_string(s.grabbed) + " grabbed");
    // For example, 100 complete frames agree with 97 written, 2 dropped and 1 failed to write.
    const uint64_t fates = s.written + s.queueFull + s.writeFailed;
    if (fates != s.complete)
        f.note(std::to_string(s.complete) + " complete frames, but " + std::to_string(s.written) + " written + " +
               std::to_string(s.queueFull) + " dropped on a full queue + " + std::to_string(s.writeFailed) +
               " failed to write = " + std::to_string(fates));
}

} // namespace

void RecordCheck::add(const FrameRecord &r)
{
    const uint64_t position = records_++;
    const size_t fate = size_t(r.fate);
    if (fate < std::size(byFate_)) ++byFate_[fate];
    // Only the first bad record is kept, since one missing frame puts all later ones out of place;
    // the tallies above still go on.
    if (!first_.empty()) return;
    // Indices must run from 0 without a gap. The second test is true for both contradictions: a
    // good result marked Failed, and a bad result with another fate.
    if (r.index != position) first_ = "record " + std::to_string(position) + " holds frame " + std::to_string(r.index);
    else if ((r.result == QV_IMAGE_OK) == (r.fate == Fate::Failed))
        first_ = "frame " + std::to_string(r.index) + " has result " + std::to_string(r.result) + " but fate " +
                 FateName(r.fate);
}

std::string CountsProblem(const PipelineStatus &s, uint64_t asked, const RecordCheck &records)
{
    Findings f;
    CheckCounts(s, asked, f);
    if (records.records_ != s.grabbed)
        f.note(std::to_string(records.records_) + " frame records for " + std::to_string(s.grabbed) + " image calls");
    if (!records.first_.empty()) f.note(records.first_);
    // Failed records must equal the calls that gave no complete frame. The min stops the unsigned
    // subtraction from wrapping when complete exceeds grabbed. No record may still be Pending.
    const struct {
        Fate fate;
        uint64_t count;
    } want[] = {{Fate::Written, s.written},
                {Fate::QueueFull, s.queueFull},
                {Fate::WriteFailed, s.writeFailed},
                {Fate::Failed, s.grabbed - std::min(s.complete, s.grabbed)},
                {Fate::Pending, 0}};
    for (const auto &w : want) {
        const uint64_t n = records.byFate_[size_t(w.fate)];
        if (n != w.count)
            f.note(std::to_string(n) + " records say " + FateName(w.fate) + ", the count is " +
                   std::to_string(w.count));
    }
    return f.text();
}

std::string CountsProblem(const PipelineStatus &s, uint64_t asked, const std::vector<FrameRecord> *records)
{
    if (records != nullptr) {
        RecordCheck check;
        for (const FrameRecord &r : *records) check.add(r);
        return CountsProblem(s, asked, check);
    }
    Findings f;
    CheckCounts(s, asked, f);
    return f.text();
}

} // namespace quorvan
