// One grabbed frame as the tool's pipeline carries it: its images, the raw
// words where the source delivers them, and its record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvan {

enum class Kind { H, K, KN };

std::optional<Kind> KindFromName(const std::string &name); // "h", "k", "kn"
const char *KindName(Kind kind);                           // "h", "k", "kn"
const char *KindLabel(Kind kind);                          // "H", "K", "K+N"
const char *ImageCall(Kind kind);                          // "GetImageH", ...

// Samples of the first image (H, or K) and of the second (N; none for H and K).
size_t FirstSamples(Kind kind);
size_t SecondSamples(Kind kind);

// What became of a frame.
enum class Fate {
    Pending,     // grabbed, its sinks are still at work
    Written,     // every sink took it
    Failed,      // the image call failed: no image
    QueueFull,   // complete, but dropped: the writers were so far behind that the queue was full
    WriteFailed, // a sink could not take it (e.g. the disk is full)
};
const char *FateName(Fate fate); // "written", "failed", "queue-full", "write-failed", "pending"

// Everything the tool knows of one image call. Frames are numbered from 0 in
// the order of the image calls, every call counting, as the recording file,
// the handle library's sequence and the Python package number them: frame N
// is the one N frames came before, so the file names, frames.csv and
// `record --change N:...` all mean the same frame.
struct FrameRecord {
    uint64_t index = 0; // from 0, in the order of the image calls; every call counts
    Kind kind = Kind::KN;
    int result = -1;     // the image call's result
    double arrivalS = 0; // monotonic: when the call returned, in seconds since the grab loop started
    // Wall clock at the same moment, microseconds since 1970-01-01 UTC
    // (unknown for a frame replayed from a recording).
    std::optional<int64_t> wallUs;
    // How long the image call took (unknown for a frame replayed from a
    // recording).
    std::optional<double> waitS;
    // The driver's byte count, where the source reads it.
    std::optional<uint32_t> deliveredBytes;
    Fate fate = Fate::Pending;
};

struct Frame {
    FrameRecord record;
    Kind kind = Kind::KN;
    std::vector<uint16_t> first;  // H or K image (row by row)
    std::vector<uint16_t> second; // N image of the same frame (K+N only)
    // The frame's words exactly as the driver delivered them, when the
    // source reads them (FrameSource::rawWords); empty otherwise.
    std::vector<uint16_t> raw;
};

} // namespace quorvan
