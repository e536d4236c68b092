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

} // namespace quorvan
