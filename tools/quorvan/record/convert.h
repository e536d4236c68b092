// The convert command: a recording into files other tools read. The frames
// are decoded by the library itself, replayed through the simulated sensor,
// so the images are exactly those an application gets from the recording.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "tools/quorvan/common/filters.h"
#include "tools/quorvan/pictures/pictures.h"

namespace quorvan {

struct ConvertOptions {
    std::string path; // the recording
    std::string outDir;
    bool pictures = true;    // PNG pictures to look at
    bool samples = true;     // 16-bit PNG files of the samples
    bool npy = true;         // one .npy stack per image kind
    bool csv = true;         // frames.csv (and changes.csv)
    bool ply = false;        // a point cloud of each complete K frame
    std::string calibration; // for the points; empty: the recorded sensor's own file, else the defaults
    std::string prefix;
    std::optional<DepthRange> range;
    // Run on each complete K image, in this order and the recording's order
    // of frames, before anything of it is written.
    std::vector<DepthFilter> filters;
    bool progress = false;
};

// Names of the formats for --format: "png", "raw16", "npy", "csv", "ply".
bool SetConvertFormats(const std::string &list, ConvertOptions *options);

struct ConvertSummary {
    uint64_t frames = 0;   // in the recording
    uint64_t complete = 0; // decoded with result QV_IMAGE_OK
    int files = 0;
    bool cutShort = false;   // the recording lacks its end record: every whole frame was converted
    std::string calibration; // where the points' calibration came from, when points were written
};

// Needs the simulated sensor: built in, or the simulated-sensor DLL.
// Throws on a bad recording or a file that cannot be written.
ConvertSummary Convert(const ConvertOptions &options, std::ostream &progress);

} // namespace quorvan
