// The frame counts of a finished capture or recording must add up: every
// image call is grabbed once, and every complete frame has exactly one fate
// (written, dropped on a full queue, or failed to write). A count that does
// not add up is a fault of the tool, and a user who trusts the summary would
// be misled, so every command that ends a capture checks them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/quorvan/common/frame.h"
#include "tools/quorvan/pipeline/pipeline.h"

namespace quorvan {

// What does not add up in the counts of a finished pipeline, or "" when
// they do. asked: image calls asked for (0: until stopped). records: every
// frame's record, when the pipeline kept them.
std::string CountsProblem(const PipelineStatus &status, uint64_t asked,
                          const std::vector<FrameRecord> *records = nullptr);

// What the check needs of the records, taken frame by frame as they come
// (a run that streams them keeps none): how many, how many of each fate,
// and the first that is out of place or whose fate contradicts its result.
class RecordCheck {
public:
    void add(const FrameRecord &record);

private:
    friend std::string CountsProblem(const PipelineStatus &, uint64_t, const RecordCheck &);
    uint64_t records_ = 0;
    uint64_t byFate_[5] = {}; // by Fate
    std::string first_;       // the first record out of place, or ""
};
std::string CountsProblem(const PipelineStatus &status, uint64_t asked, const RecordCheck &records);

} // namespace quorvan
