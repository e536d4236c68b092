/*
 * Cross-checks a pipeline's counters against each other and, when records are passed, against the
 * fate noted for each frame. Contradictions are joined into one text, and an empty text means that
 * none was found.
 */
#include "tools/quorvan/pipeline/counts.h"

#include <algorithm>
#include <map>
#include <sstream>

#include "Quorvandll.h"

namespace quorvan {

std::string CountsProblem(const PipelineStatus &s, uint64_t asked, const std::vector<FrameRecord> *records)
{
    std::ostringstream problem;
    auto note = [&problem](const std::string &what) { problem << (problem.tellp() > 0 ? "; " : "") << what; };
    // A frame still queued has no fate yet, so the counts are expected to balance only once the
    // queue has drained.
    if (s.queued != 0) note(std::to_string(s.queued) + " frames are still queued");
    // Zero for asked switches this check off.
    if (asked != 0 && s.grabbed > asked)
        note(std::to_string(s.grabbed) + " image calls made of " + std::to_string(asked) + " asked for");
    if (s.complete > s.grabbed)
        note(std::to_string(s.complete) + " complete frames of " + std::to_string(s.grabbed) + " grabbed");
    // Each complete frame must end in exactly one of three ways: 10 complete with 7 written, 2
    // dropped and 0 failed leaves one unaccounted for.
    const uint64_t fates = s.written + s.queueFull + s.writeFailed;
    if (fates != s.complete)
        note(std::to_string(s.complete) + " complete frames, but " + std::to_string(s.written) + " written + " +
             std::to_string(s.queueFull) + " dropped on a full queue + " + std::to_string(s.writeFailed) +
             " failed to write = " + std::to_string(fates));
    if (records != nullptr) {
        if (records->size() != s.grabbed)
            note(std::to_string(records->size()) + " frame records for " + std::to_string(s.grabbed) + " image calls");
        std::map<Fate, uint64_t> byFate;
        for (size_t i = 0; i < records->size(); ++i) {
            const FrameRecord &r = (*records)[i];
            ++byFate[r.fate];
            // Stops at the first misplaced record, as one gap would shift all that follow. The
            // tallies below then cover only the records read so far.
            if (r.index != i) {
                note("record " + std::to_string(i) + " holds frame " + std::to_string(r.index));
                break;
            }
            // The two tests being equal is the contradiction: a good image marked Failed, or a bad
            // one marked otherwise.
            if ((r.result == QV_IMAGE_OK) == (r.fate == Fate::Failed)) {
                note("frame " + std::to_string(r.index) + " has result " + std::to_string(r.result) + " but fate " +
                     FateName(r.fate));
                break;
            }
        }
        // The min keeps the unsigned subtraction from wrapping when complete exceeds grabbed.
        const struct {
            Fate fate;
            uint64_t count;
        } want[] = {{Fate::Written, s.written},
                    {Fate::QueueFull, s.queueFull},
                    {Fate::WriteFailed, s.writeFailed},
                    {Fate::Failed, s.grabbed - std::min(s.complete, s.grabbed)},
                    {Fate::Pending, 0}};
        for (const auto &w : want)
            if (byFate[w.fate] != w.count)
                note(std::to_string(byFate[w.fate]) + " records say " + FateName(w.fate) + ", the count is " +
                     std::to_string(w.count));
    }
    return problem.str();
}

} // namespace quorvan
