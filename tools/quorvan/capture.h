// The capture command: grabs frames and writes them to the output folder.
#pragma once

#include <iosfwd>
#include <map>
#include <optional>
#include <string>

#include "tools/quorvan/output.h"
#include "tools/quorvan/pictures.h"

namespace quorvan {

enum class Kind { H, K, KN };

std::optional<Kind> KindFromName(const std::string &name); // "h", "k", "kn"
const char *KindLabel(Kind kind);                         // "H", "K", "K+N"
const char *ImageCall(Kind kind);                         // "GetImageH", ...

// "MIN:MAX" in cm, 0 <= MIN < MAX <= 1500.
std::optional<DepthRange> ParseDepthRange(const std::string &text);

struct CaptureOptions {
    int frames = 10;
    Kind kind = Kind::KN;
    std::string prefix;               // a plain name, or empty
    std::optional<DepthRange> range;  // of the depth pictures; from the first frame when empty
    bool progress = false;            // draw a progress bar on stdout
};

struct CaptureSummary {
    int attempted = 0;
    int captured = 0;
    std::map<int, int> failures; // image call result -> count
    int lastFailure = 0;
    bool gaveUp = false;         // stopped before the last frame
    double seconds = 0;      // from the first frame request to the end
    double writeSeconds = 0; // of it encoding and writing files
    int files = 0;
    DepthRange range;
};

// File names of frame `index` (1-based): e.g. "k_0003.png" and
// "k_0003_raw16.png" for the image "k".
std::string PictureName(const std::string &prefix, const char *image, int index);
std::string SamplesName(const std::string &prefix, const char *image, int index);

// Stops after this many failed frames in a row: the stream is then gone.
constexpr int kFailuresInARow = 5;

// Grabs the frames from the open sensor, writing every complete one. Throws
// when a file cannot be written; frame failures are counted, not thrown.
CaptureSummary Capture(const CaptureOptions &options, const OutputFolder &folder, std::ostream &progress);

// The closing report: frames, failures by result, achieved rate.
void PrintSummary(const CaptureOptions &options, const CaptureSummary &summary, const OutputFolder &folder,
                  std::ostream &out);

} // namespace quorvan
