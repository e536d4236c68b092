// The capture command: grabs frames through the pipeline and writes them,
// their records (frames.csv) and a summary (capture.json) to a run folder.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tools/quorvan/capture/output.h"
#include "tools/quorvan/common/calibration.h"
#include "tools/quorvan/common/device.h"
#include "tools/quorvan/common/filters.h"
#include "tools/quorvan/common/frame.h"
#include "tools/quorvan/pictures/pictures.h"
#include "tools/quorvan/pipeline/pipeline.h"

namespace quorvan {

// "MIN:MAX" in K units, 0 <= MIN < MAX <= 1500.
std::optional<DepthRange> ParseDepthRange(const std::string &text);

// What is written of each frame: PNG pictures to look at, 16-bit PNG files
// of the samples, PLY point clouds of the K image, any of them together.
struct Outputs {
    bool pictures = true, samples = true, ply = false;
    bool operator==(const Outputs &o) const { return pictures == o.pictures && samples == o.samples && ply == o.ply; }
};
// A list of "all" (pictures and samples), "pictures", "samples" and "ply",
// separated by commas.
std::optional<Outputs> OutputsFromName(const std::string &name);
// The list as capture.json says it: "all" for pictures and samples.
std::string OutputsName(Outputs outputs);

struct CaptureOptions {
    uint64_t frames = 10; // 0: no number (a time alone)
    // Seconds to capture, on the clock of the arrivals (the simulated
    // sensor's own on its virtual clock); 0: no limit. With `frames` too,
    // whichever comes first.
    double seconds = 0;
    Kind kind = Kind::KN;
    std::string out;                 // the output folder
    std::string prefix;              // a plain name, or empty
    std::optional<DepthRange> range; // of the depth pictures; from the first frame when empty
    bool overwrite = false;          // replace an earlier run in the folder
    bool runFolder = false;          // capture into a new folder inside `out`, named by the time
    Outputs outputs;
    // Run on each complete K image, in this order, before anything of it is
    // written (pictures, samples, points, the first frame's depth scale).
    std::vector<DepthFilter> filters;
    std::string calibration; // for the points of --write ply; empty: the sensor's own file, else the defaults
    int writers = 0;         // picture writer threads; 0: one per usable CPU, at most kMaxWriters
    size_t queueBytes = kDefaultQueueBytes;
    bool progress = false; // draw a progress bar on stderr
    bool quiet = false;    // no progress, no summary on stdout
    bool json = false;     // the summary as one JSON object on stdout
};

constexpr int kMaxWriters = 8;
// The CPUs this process may run on (its affinity mask, as taskset or a
// container sets it), not the machine's count.
int UsableCpus();
// Picture writer threads for a request of `writers` (0: one per usable CPU).
int WriterThreads(int writers);

// File names of frame `index` (from 0, as frames.csv numbers it): e.g.
// "k_0003.png" and "k_0003_raw16.png" for the image "k" of the fourth frame.
std::string PictureName(const std::string &prefix, const char *image, uint64_t index);
std::string SamplesName(const std::string &prefix, const char *image, uint64_t index);
// "k_0003.ply", the point cloud of the K image, as convert names it too.
std::string PlyName(const std::string &prefix, uint64_t index);

// Stops after this many failed frames in a row: the stream is then gone.
constexpr int kFailuresInARow = 5;

// Writes the pictures and samples of each complete frame.
class PictureSink : public FrameSink {
public:
    PictureSink(const OutputFolder &folder, const std::string &prefix, int threads, Outputs outputs = Outputs());
    int threads() const override { return threads_; }
    void take(const Frame &frame) override;
    // The depth scale of the K pictures; set before the first frame comes.
    void setRange(DepthRange range) { range_ = range; }
    // The camera and depth scale of the point clouds; set before the first frame comes.
    void setCalibration(const Calibration &calibration) { calibration_ = calibration; }
    // Files written, each whole: a frame is written whole or not at all,
    // so the files of a frame that failed are removed again.
    int files() const { return files_.load(); }
    double busySeconds() const { return double(busyUs_.load()) / 1e6; }
    // The first write that failed, with the system's reason, or "".
    std::string firstError() const;

private:
    // What one writer thread needs for a frame's files.
    struct Buffers {
        Picture picture;
        Bytes bytes;
        PngEncoder png;            // one zlib stream and row buffer for every file of the writer
        std::vector<float> points; // the K image deprojected, three floats per sample
    };
    std::unique_ptr<Buffers> takeBuffers();
    void giveBack(std::unique_ptr<Buffers> buffers);

    const OutputFolder &folder_;
    std::string prefix_;
    int threads_;
    Outputs outputs_;
    DepthRange range_;
    // The library's defaults only where points are written: on Windows they
    // come from quorvan.dll, which a capture of pictures does not need.
    Calibration calibration_;
    std::mutex buffersMutex_;
    std::vector<std::unique_ptr<Buffers>> spare_; // as many as threads were at work at once
    std::atomic<int> files_{0};
    mutable std::mutex errorMutex_;
    std::string firstError_;
    std::atomic<long long> busyUs_{0};
};

// Runs the whole command: checks the folder, opens the sensor, captures,
// writes the records and the summary. Returns the exit status.
int RunCapture(const CaptureOptions &options, std::ostream &out, std::ostream &err);

// The same on several sensors at once, each on a grab thread of its own into
// a folder of its own inside the output folder (named by SensorFileNames),
// their arrival times on one clock, and a capture.json beside the folders
// that holds each sensor's summary. A sensor that fails stops alone; the
// status is the worst of the sensors'.
int RunCaptureOfSensors(const CaptureOptions &options, const std::vector<SensorEntry> &sensors, std::ostream &out,
                        std::ostream &err);

} // namespace quorvan
