#include "tools/quorvan/capture/capture.h"

#include "tools/quorvan/capture/capture_report.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Quorvandll.h"
#include "tools/quorvan/common/device.h"
#include "tools/quorvan/common/exit_status.h"
#include "tools/quorvan/common/json.h"
#include "tools/quorvan/common/numbers.h"
#include "tools/quorvan/common/sensor.h"
#include "tools/quorvan/common/stop.h"
#include "tools/quorvan/pictures/ply.h"
#include "tools/quorvan/pipeline/counts.h"
#include "tools/quorvan/pipeline/frames_csv.h"
#include "tools/quorvan/simulator/replay.h"
#include "tools/quorvan/simulator/simulated.h"

#ifndef QUORVAN_TOOL_VERSION
#define QUORVAN_TOOL_VERSION "unknown"
#endif

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

// Builds on the types of windows.h.
#include <mmsystem.h>
#else
#include <sched.h>
#endif

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace quorvan {

std::optional<DepthRange> ParseDepthRange(const std::string &text)
{
    const size_t colon = text.find(':');
    if (colon == std::string::npos) return std::nullopt;
    const auto lo = ParseNumber(text.substr(0, colon), 1500);
    const auto hi = ParseNumber(text.substr(colon + 1), 1500);
    if (!lo || !hi || *lo >= *hi) return std::nullopt;
    return DepthRange{int(*lo), int(*hi)};
}

std::optional<Outputs> OutputsFromName(const std::string &name)
{
    Outputs o;
    o.pictures = o.samples = o.ply = false;
    size_t at = 0;
    for (;;) {
        const size_t comma = name.find(',', at);
        const std::string item = name.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        if (item == "all") o.pictures = o.samples = true;
        else if (item == "pictures") o.pictures = true;
        else if (item == "samples") o.samples = true;
        else if (item == "ply") o.ply = true;
        else return std::nullopt;
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return o;
}

std::string OutputsName(Outputs outputs)
{
    std::string name;
    auto add = [&name](const char *item) { name += (name.empty() ? "" : ",") + std::string(item); };
    if (outputs.pictures && outputs.samples) add("all");
    else if (outputs.pictures) add("pictures");
    else if (outputs.samples) add("samples");
    if (outputs.ply) add("ply");
    return name;
}

int UsableCpus()
{
#ifdef _WIN32
    DWORD_PTR process = 0, system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
        int n = 0;
        for (; process != 0; process &= process - 1) ++n;
        return n;
    }
#else
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
#endif
    return int(std::max(1u, std::thread::hardware_concurrency()));
}

int WriterThreads(int writers)
{
    if (writers > 0) return std::min(writers, kMaxWriters);
    return std::clamp(UsableCpus(), 1, kMaxWriters);
}

namespace {

std::string FrameStem(const std::string &prefix, const char *image, uint64_t index)
{
    char number[24];
    std::snprintf(number, sizeof number, "%04llu", static_cast<unsigned long long>(index));
    return (prefix.empty() ? std::string() : prefix + "_") + image + "_" + number;
}

double Seconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

int64_t WallNowUs()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// The library's image calls. The depth scale comes from the first complete
// frame when none was given (a few microseconds, once). The simulated
// sensor's counts are taken just after each image call: from the first
// frame read to the last, so that neither the frames it replaced before the
// capture nor those it produces while the writers finish count as lost.
// (The counts the simulated-sensor DLL publishes are as of its last request,
// so "just before the first call" would be stale.) Both after the frame's
// arrival is taken, so that neither delays it.
class CaptureSource : public LibrarySource {
public:
    CaptureSource(Device &device, PictureSink &sink, bool needsRange, bool leaveOutWaiting,
                  const std::vector<DepthFilter> &filters)
        : LibrarySource(device), sink_(sink), needsRange_(needsRange), leaveOutWaiting_(leaveOutWaiting)
    {
        if (!filters.empty()) filters_ = std::make_unique<DepthFilters>(filters);
    }

    // The driver holds the newest frame until it is read, so when the
    // capture begins one is usually waiting, sent at a moment the tool does
    // not know. It is taken (one plain read, which fails at once when none
    // is waiting) and left out, so that the capture's first frame is one
    // the sensor sent after it began and the rate can count from it. Not
    // in a replay, whose every frame is the recording's.
    void begin(Kind kind) override
    {
        if (!leaveOutWaiting_) return;
        const int32_t width = kind == Kind::H ? QV_H_WIDTH : QV_KN_WIDTH;
        const int32_t height = kind == Kind::H ? QV_H_HEIGHT : 2 * QV_KN_HEIGHT;
        std::vector<uint16_t> words(size_t(width) * size_t(height));
        uint32_t count = 0;
        droppedAtStart_ = device().readFrame(width, height, words.data(), &count) == QV_REQUEST_OK;
    }

    void after(Frame &frame, int result) override
    {
        // On the grab thread, where the frames are still in order (the
        // writers take them on several threads): the temporal filter's
        // memory follows the stream. Only complete frames: a damaged one's
        // image would teach it nothing true.
        if (filters_ && result == QV_IMAGE_OK && frame.kind != Kind::H) {
            std::string why = filters_->apply(frame.first.data(), frame.first.size());
            if (!why.empty()) {
                std::lock_guard<std::mutex> lock(mutex_);
                if (filterError_.empty()) filterError_ = std::move(why);
            }
        }
        const std::optional<StreamCounters> now = SimulatorCounters(device());
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The window opens with the first frame that came (complete or damaged).
            if (!first_ && now && (result == QV_IMAGE_OK || result == QV_IMAGE_BAD_WORD)) first_ = now;
            last_ = now;
        }
        if (result == QV_IMAGE_OK && needsRange_ && frame.kind != Kind::H) {
            range_ = RangeOfSamples(frame.first.data(), frame.first.size());
            sink_.setRange(range_);
            needsRange_ = false;
        }
    }

    // A frame was waiting when the capture began, and was left out.
    bool droppedAtStart() const { return droppedAtStart_; }
    // The first failure of the depth filters, or "".
    std::string filterError() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return filterError_;
    }
    const DepthRange &range() const { return range_; }
    // The simulated sensor's counts from the first frame read to the last
    // (both included); nothing on a real sensor or before any frame came.
    std::optional<StreamCounters> counts() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!first_ || !last_) return std::nullopt;
        // The sensor numbers its frames: from the first frame read to the
        // last it produced exactly the numbers in between, each read or
        // replaced; both counts as the reads found them, so that a frame the
        // sensor replaced while the first read was still under way is not
        // left out, nor one after the last read counted.
        StreamCounters c;
        c.produced = last_->lastRead - first_->lastRead + 1;
        c.read = last_->read - first_->read + 1;
        c.replaced = last_->replacedByLastRead - first_->replacedByLastRead;
        c.lastRead = last_->lastRead;
        return c;
    }

private:
    PictureSink &sink_;
    bool needsRange_;
    DepthRange range_;
    bool leaveOutWaiting_;
    bool droppedAtStart_ = false;           // grab thread, then read after the pipeline finished
    std::unique_ptr<DepthFilters> filters_; // none without --filter
    mutable std::mutex mutex_;
    std::optional<StreamCounters> first_, last_;
    std::string filterError_;
};

// The library waits for a frame in pauses of 1 ms; Windows rounds such a
// pause up to its timer's period (15.6 ms unless an application asks for
// finer), which would add up to half a frame period to every frame's
// latency at 30 frames a second. The capture asks for 1 ms while it runs.
class FineTimer {
public:
#ifdef _WIN32
    FineTimer() : set_(timeBeginPeriod(1) == TIMERR_NOERROR) {}
    ~FineTimer()
    {
        if (set_) timeEndPeriod(1);
    }

private:
    bool set_;
#else
    FineTimer() {}
    ~FineTimer() {}
#endif
    FineTimer(const FineTimer &) = delete;
    FineTimer &operator=(const FineTimer &) = delete;
};

// The progress bar, redrawn in place on stderr.
class Progress {
public:
    // total: frames asked (0: none); seconds: the time asked (0: none).
    Progress(std::ostream &err, bool on, uint64_t total, double seconds)
        : err_(err), on_(on), total_(total), seconds_(seconds)
    {
    }

    // The start of the time asked, on ToolClockUs.
    void setClockStart(uint64_t us) { clockStartUs_ = us; }

    void show(const PipelineStatus &s, double seconds)
    {
        if (!on_) return;
        constexpr uint64_t kWidth = 32;
        // Whichever limit is nearer.
        double done = total_ > 0 ? double(std::min<uint64_t>(s.grabbed, total_)) / double(total_) : 0;
        const double clockS = double(ToolClockUs() - std::min(ToolClockUs(), clockStartUs_)) / 1e6;
        if (seconds_ > 0) done = std::max(done, std::min(1.0, clockS / seconds_));
        const uint64_t filled = uint64_t(done * double(kWidth));
        char count[48], time[48] = "", tail[160];
        if (total_ > 0)
            std::snprintf(count, sizeof count, "%llu/%llu", static_cast<unsigned long long>(s.grabbed),
                          static_cast<unsigned long long>(total_));
        else std::snprintf(count, sizeof count, "%llu frames", static_cast<unsigned long long>(s.grabbed));
        if (seconds_ > 0) std::snprintf(time, sizeof time, "  %.1f/%g s", std::min(clockS, seconds_), seconds_);
        std::snprintf(tail, sizeof tail, "] %s%s  %5.1f fps  queue %zu ", count, time,
                      seconds > 0 ? double(s.complete) / seconds : 0.0, s.queued);
        err_ << "\r[" << std::string(size_t(filled), '#') << std::string(size_t(kWidth - filled), '.') << tail
             << std::flush;
        shown_ = true;
    }

    // Ends the bar's line, before a warning or at the end.
    void breakLine()
    {
        if (shown_) err_ << "\n" << std::flush;
        shown_ = false;
    }

private:
    std::ostream &err_;
    bool on_;
    uint64_t total_;
    double seconds_;
    uint64_t clockStartUs_ = 0;
    bool shown_ = false;
};

// The folder of this run: `out` itself, or a new folder inside it.
fs::path RunPath(const CaptureOptions &options, int64_t startUs)
{
    if (!options.runFolder) return options.out;
    const std::string base = RunFolderName(startUs);
    fs::path path = fs::path(options.out) / base;
    std::error_code ec;
    for (int n = 2; fs::exists(fs::symlink_status(path, ec)); ++n)
        path = fs::path(options.out) / (base + "-" + std::to_string(n));
    return path;
}

std::string RefusalOfEarlierRun(const OutputFolder &folder, const std::vector<std::string> &names)
{
    std::string shown;
    for (size_t i = 0; i < names.size() && i < 3; ++i) shown += (i ? ", " : "") + names[i];
    if (names.size() > 3) shown += " and " + std::to_string(names.size() - 3) + " more";
    return "the output folder " + folder.path().string() + " holds an earlier capture (" + shown +
           "); nothing was written. Capture into a new folder, add --overwrite to replace the earlier capture, "
           "or add --run-folder to make a new folder inside it named by the time";
}

} // namespace

std::string PictureName(const std::string &prefix, const char *image, uint64_t index)
{
    return FrameStem(prefix, image, index) + ".png";
}

std::string SamplesName(const std::string &prefix, const char *image, uint64_t index)
{
    return FrameStem(prefix, image, index) + "_raw16.png";
}

std::string PlyName(const std::string &prefix, uint64_t index)
{
    return FrameStem(prefix, "k", index) + ".ply";
}

PictureSink::PictureSink(const OutputFolder &folder, const std::string &prefix, int threads, Outputs outputs)
    : folder_(folder), prefix_(prefix), threads_(std::max(1, threads)), outputs_(outputs)
{
    if (outputs_.ply) calibration_ = DefaultCalibration();
}

void PictureSink::take(const Frame &frame)
{
    const auto start = std::chrono::steady_clock::now();
    const uint64_t i = frame.record.index;
    const bool pictures = outputs_.pictures;
    const bool samples = outputs_.samples;
    // Buffers of their own for each writer thread at work, reused frame
    // after frame. Kept by the sink, not in thread_local storage: with
    // MinGW's threads a thread_local's destructor may run after its storage
    // is gone.
    std::unique_ptr<Buffers> mine = takeBuffers();
    Picture &picture = mine->picture;
    Bytes &bytes = mine->bytes;
    // The frame's files written so far: on a failure they go again, so that
    // a frame frames.csv calls write-failed has no file.
    constexpr size_t kMostFiles = 5; // K+N: two pictures, two samples, the points
    std::string written[kMostFiles];
    size_t count = 0;
    auto writeFile = [&](std::string name) {
        folder_.write(name, bytes);
        written[count++] = std::move(name);
        ++files_;
    };
    auto writePicture = [&](const char *image) {
        mine->png.encode(picture, bytes);
        writeFile(PictureName(prefix_, image, i));
    };
    auto writeSamples = [&](const char *image, const std::vector<uint16_t> &data, int width, int height) {
        mine->png.encode16(data.data(), width, height, bytes);
        writeFile(SamplesName(prefix_, image, i));
    };
    try {
        if (frame.kind == Kind::H) {
            if (pictures) {
                DrawGreyPicture(picture, frame.first.data(), QV_H_WIDTH, QV_H_HEIGHT, QV_H_MAX, 2);
                writePicture("h");
            }
            if (samples) writeSamples("h", frame.first, QV_H_WIDTH, QV_H_HEIGHT);
        } else {
            if (pictures) {
                char caption[96];
                std::snprintf(caption, sizeof caption, "K frame %llu - K %d to %d", static_cast<unsigned long long>(i),
                              range_.lo, range_.hi);
                DrawDepthPicture(picture, frame.first.data(), QV_KN_WIDTH, QV_KN_HEIGHT, range_, caption);
                writePicture("k");
            }
            if (samples) writeSamples("k", frame.first, QV_KN_WIDTH, QV_KN_HEIGHT);
            if (outputs_.ply) {
                // The intensity is N's; a capture of K alone has none to give.
                DeprojectK(frame.first.data(), calibration_, &mine->points);
                bytes = EncodePly(
                    mine->points.data(), frame.kind == Kind::KN ? frame.second.data() : nullptr, QV_KN_SAMPLES,
                    {"quorvan capture: K frame " + std::to_string(i), "calibration: " + calibration_.source});
                writeFile(PlyName(prefix_, i));
            }
            if (frame.kind == Kind::KN) {
                if (pictures) {
                    DrawGreyPicture(picture, frame.second.data(), QV_KN_WIDTH, QV_KN_HEIGHT, QV_N_MAX, 4);
                    writePicture("n");
                }
                if (samples) writeSamples("n", frame.second, QV_KN_WIDTH, QV_KN_HEIGHT);
            }
        }
    } catch (const std::exception &e) {
        for (size_t n = 0; n < count; ++n) {
            std::error_code ec;
            if (fs::remove(folder_.path() / written[n], ec)) --files_;
        }
        {
            std::lock_guard<std::mutex> lock(errorMutex_);
            if (firstError_.empty()) firstError_ = e.what();
        }
        giveBack(std::move(mine));
        throw;
    }
    giveBack(std::move(mine));
    busyUs_ += std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
}

std::string PictureSink::firstError() const
{
    std::lock_guard<std::mutex> lock(errorMutex_);
    return firstError_;
}

std::unique_ptr<PictureSink::Buffers> PictureSink::takeBuffers()
{
    std::lock_guard<std::mutex> lock(buffersMutex_);
    if (spare_.empty()) return std::make_unique<Buffers>();
    std::unique_ptr<Buffers> b = std::move(spare_.back());
    spare_.pop_back();
    return b;
}

void PictureSink::giveBack(std::unique_ptr<Buffers> buffers)
{
    std::lock_guard<std::mutex> lock(buffersMutex_);
    spare_.push_back(std::move(buffers));
}

namespace {

// What the main thread does while the pipeline runs: the progress bar, and
// warnings as they happen (each at most once a second).
class CaptureWatch {
public:
    // `warning` starts each warning: "quorvan: warning: ", with the sensor's
    // serial after it when several capture at once.
    CaptureWatch(const Pipeline &pipeline, const CaptureSource &source, Progress &progress, size_t behindFrames,
                 bool simulated, std::ostream &err, std::string warning)
        : pipeline_(pipeline), source_(source), progress_(progress), behindFrames_(behindFrames), simulated_(simulated),
          err_(err), warning_(std::move(warning)), started_(std::chrono::steady_clock::now()),
          lastWarning_(started_ - std::chrono::seconds(10))
    {
    }

    // Once every tenth of a second, and once more when the pipeline is done.
    void look(bool done)
    {
        const PipelineStatus s = pipeline_.status();
        const auto now = std::chrono::steady_clock::now();
        const bool mayWarn = done || now - lastWarning_ >= std::chrono::seconds(1);
        if (!warnedBehind_ && s.queued > behindFrames_ && s.queued > lastQueued_) warnBehind(s, now);
        lastQueued_ = s.queued;
        if (s.queueFull > warnedQueueFull_ && mayWarn) warnQueueFull(s, now);
        if (simulated_ && mayWarn) warnReplaced(now);
        progress_.show(s, Seconds(now - started_));
    }

private:
    using TimePoint = std::chrono::steady_clock::time_point;

    // A second of frames waiting, and more each time: the writers are slower than the sensor.
    void warnBehind(const PipelineStatus &s, TimePoint now)
    {
        const double elapsed = Seconds(now - started_);
        const double writtenRate = elapsed > 0 ? double(s.written) / elapsed : 0;
        const double incoming = elapsed > 0 ? double(s.complete) / elapsed : 0;
        const double growth = incoming - writtenRate;
        progress_.breakLine();
        char line[240];
        std::snprintf(line, sizeof line,
                      "the writers are slower than the sensor (%.1f frames per second "
                      "written, %.1f coming): %zu frames wait in the queue",
                      writtenRate, incoming, s.queued);
        err_ << warning_ << line;
        if (growth > 0 && s.grabbing && s.queued < pipeline_.queueFrames()) {
            const double seconds = double(pipeline_.queueFrames() - s.queued) / growth;
            std::snprintf(line, sizeof line, "; it is full in about %.0f s (%s, --queue-memory)", seconds,
                          MiB(pipeline_.queueFrames() * pipeline_.frameBytes()).c_str());
            err_ << line;
        }
        err_ << "\n";
        warnedBehind_ = true;
        lastWarning_ = now;
    }

    void warnQueueFull(const PipelineStatus &s, TimePoint now)
    {
        progress_.breakLine();
        err_ << warning_ << "the writers are behind and the queue is full (" << pipeline_.queueFrames() << " frames, "
             << MiB(pipeline_.queueFrames() * pipeline_.frameBytes()) << "): " << s.queueFull
             << (s.queueFull == 1 ? " frame was" : " frames were") << " not written so far\n";
        warnedQueueFull_ = s.queueFull;
        lastWarning_ = now;
    }

    void warnReplaced(TimePoint now)
    {
        const std::optional<StreamCounters> c = source_.counts();
        if (!c || c->replaced <= warnedReplaced_) return;
        warnedReplaced_ = c->replaced;
        progress_.breakLine();
        err_ << warning_ << "the sensor replaced " << warnedReplaced_ << (warnedReplaced_ == 1 ? " frame" : " frames")
             << " before the tool read " << (warnedReplaced_ == 1 ? "it" : "them") << "\n";
        lastWarning_ = now;
    }

    const Pipeline &pipeline_;
    const CaptureSource &source_;
    Progress &progress_;
    const size_t behindFrames_;
    const bool simulated_;
    std::ostream &err_;
    const std::string warning_;
    const TimePoint started_;
    TimePoint lastWarning_;
    uint64_t warnedQueueFull_ = 0, warnedReplaced_ = 0;
    bool warnedBehind_ = false;
    size_t lastQueued_ = 0;
};

// The folder first: a folder the tool cannot write to is reported before
// the sensor is touched.
void PrepareFolder(const OutputFolder &folder, bool overwrite)
{
    const std::vector<std::string> earlier = folder.earlierRun();
    if (!earlier.empty()) {
        if (!overwrite) throw std::runtime_error(RefusalOfEarlierRun(folder, earlier));
        folder.removeEarlierRun();
    }
    folder.probe();
}

Modes ReadModes(Device &device)
{
    Modes modes;
    modes.serial = device.serial();
    modes.sleep = device.sleepMode();
    modes.speed = device.speedMode();
    modes.freq = device.freqMode();
    return modes;
}

void AddFailure(CaptureOutcome &o, const std::string &what)
{
    o.failure += (o.failure.empty() ? "" : "; ") + what;
}

// One sensor's capture into its folder: its session, writers and pipeline,
// and what the main thread shows of them while they run. A sensor that
// cannot be opened throws from the constructor, before any file; from then
// on the records and the summary are written whatever happens, each whole
// or not at all. The records go to frames.csv as they come, and only what
// the summary needs of them is kept.
class SensorCapture {
public:
    SensorCapture(Device &device, const CaptureOptions &options, const OutputFolder &folder, int64_t startUs)
        : device_(device), folder_(folder), session_(device)
    {
        o_.options = options;
        o_.startUs = startUs;
        o_.folder = folder.path().string();
    }

    // frames.csv, the modes, writers and pipeline.
    void prepare(const std::atomic<int> *stop, std::ostream &err, const std::string &warning)
    {
        try {
            setUp(device_, stop, err, warning);
        } catch (const std::exception &e) {
            fail(e.what());
        }
    }

    // With clockStartUs (on ToolClockUs) the arrivals, and the time asked,
    // count from it, as those of the other sensors of the run; without,
    // from the grab loop's start.
    void start(std::optional<uint64_t> clockStartUs = std::nullopt)
    {
        if (done_) return;
        try {
            // On the clock of the frames' arrivals, so that the summary's
            // seconds and rate agree on the simulated sensor's virtual clock too.
            startedUs_ = ToolClockUs();
            progress_->setClockStart(clockStartUs ? *clockStartUs : startedUs_);
            if (clockStartUs) pipeline_->start(*clockStartUs);
            else pipeline_->start();
            started_ = true;
        } catch (const std::exception &e) {
            fail(e.what());
        }
    }

    // Waits at most `seconds` for the pipeline to finish, writes the records
    // settled so far and shows where it is; true once it has finished.
    bool look(double seconds)
    {
        if (done_) return true;
        try {
            done_ = pipeline_->wait(seconds);
            takeRecords();
            // Frames that the filters could not filter are not what was
            // asked: the capture stops (fail(), through the catch below).
            const std::string filterError = source_->filterError();
            if (!filterError.empty()) throw std::runtime_error(filterError);
            watch_->look(done_);
            if (done_) {
                progress_->breakLine();
                collect();
            }
        } catch (const std::exception &e) {
            fail(e.what());
        }
        return done_;
    }

    // Once finished: closes the sensor, puts frames.csv in place and writes
    // the summary.
    CaptureOutcome finish(int stopSignal)
    {
        CaptureOutcome &o = o_;
        o.stopSignal = stopSignal;
        // A failed close goes into the summary rather than losing it.
        try {
            session_.close();
        } catch (const std::exception &e) {
            o.closeError = e.what();
        }
        if (csv_) {
            try {
                csv_->commit();
                o.framesCsvWritten = true;
            } catch (const std::exception &e) {
                o.framesCsvError = e.what();
            }
            csv_.reset();
        }
        o.picturesError = pictures_ ? pictures_->firstError() : std::string();
        o.judge();
        try {
            folder_.write("capture.json", CaptureJson(o).dump(2) + "\n");
        } catch (const std::exception &e) {
            // Said in the summary on stdout, and in the exit status.
            o.captureJsonError = e.what();
            o.judge();
        }
        return o;
    }

private:
    void setUp(Device &device, const std::atomic<int> *stop, std::ostream &err, const std::string &warning)
    {
        const CaptureOptions &options = o_.options;
        // The records' file first: a capture whose records cannot be kept
        // does not start.
        try {
            csv_ = std::make_unique<StreamedFile>(folder_, "frames.csv");
            csv_->append(std::string(kFramesCsvHeader) + "\n");
        } catch (const std::exception &e) {
            csv_.reset();
            o_.framesCsvError = e.what();
            throw;
        }
        o_.libraryVersion = device.libraryVersion();
        o_.modes = ReadModes(device);
        periodS_ = SpeedKnown(o_.modes.speed) ? 1.0 / o_.modes.speed : 0;
        o_.records = RecordTally(periodS_);
        pictures_ =
            std::make_unique<PictureSink>(folder_, options.prefix, WriterThreads(options.writers), options.outputs);
        if (options.range) pictures_->setRange(*options.range);
        if (options.outputs.ply) {
            // By the serial of the sensor opened, as convert finds it by the recorded one.
            std::string why;
            const Calibration calibration = FindCalibration(options.calibration, o_.modes.serial, &why);
            if (!why.empty()) err << warning << why << "\n";
            pictures_->setCalibration(calibration);
            o_.calibration = calibration.source;
        }
        source_ = std::make_unique<CaptureSource>(device, *pictures_, options.kind != Kind::H && !options.range,
                                                  ReplayedFile().empty(), options.filters);

        PipelineOptions po;
        po.kind = options.kind;
        po.frames = options.frames;
        po.seconds = options.seconds;
        po.queueBytes = options.queueBytes;
        po.failuresInARow = kFailuresInARow;
        po.streamRecords = true; // however long the capture, memory stays flat
        po.stop = stop;
        po.clockUs = ToolClockUs;
        pipeline_ = std::make_unique<Pipeline>(*source_, std::vector<FrameSink *>{pictures_.get()}, po);

        o_.simulated = SimulatorCounters(device).has_value();
        o_.behindFrames = size_t(SpeedKnown(o_.modes.speed) ? o_.modes.speed : 20);
        progress_ =
            std::make_unique<Progress>(err, options.progress && !options.quiet, options.frames, options.seconds);
        watch_ = std::make_unique<CaptureWatch>(*pipeline_, *source_, *progress_, o_.behindFrames, o_.simulated, err,
                                                warning);
    }

    // The records settled since the last look: counted, and appended to
    // frames.csv. A frames.csv that cannot be written stops the capture:
    // frames whose records are lost are not what was asked.
    void takeRecords()
    {
        pipeline_->takeRecords(taken_);
        if (taken_.empty()) return;
        // Asked once frames came: the simulated-sensor DLL publishes its
        // counts only once it has served a request.
        if (!clockKnown_) {
            o_.clockFollowsSensor = ToolClockFollowsSensor();
            clockKnown_ = true;
        }
        csvText_.clear();
        for (FrameRecord &r : taken_) {
            // Waits on a clock that does not follow the sensor's say nothing
            // of whether a call waited for its frame: none counts as fresh.
            if (!o_.clockFollowsSensor) r.waitS.reset();
            o_.records.add(r);
            if (csv_) AppendFramesCsvLine(csvText_, r);
        }
        if (!csv_) return;
        try {
            csv_->append(csvText_);
        } catch (const std::exception &e) {
            o_.framesCsvError = e.what();
            csv_.reset();
            pipeline_->fail(e.what());
        }
    }

    void collect()
    {
        CaptureOutcome &o = o_;
        o.seconds = double(ToolClockUs() - startedUs_) / 1e6;
        o.sensor = source_->counts();
        o.droppedAtStart = source_->droppedAtStart();
        o.status = pipeline_->status();
        takeRecords(); // the last of them: the pipeline has finished
        o.reason = pipeline_->reason();
        o.countsProblem = CountsProblem(o.status, o.options.frames, o.records.check);
        o.error = pipeline_->error();
        // Asked while the sensor is still open: its registers and the replay
        // say why the frames stopped.
        if (o.records.lastFailure == QV_IMAGE_TIMEOUT) {
            o.why = WhyReplayGivesNoFrames(o.options.kind);
            if (!o.why) o.why = WhyNoFrames(o.modes.serial, device_);
        }
        o.queueFrames = pipeline_->queueFrames();
        o.frameBytes = pipeline_->frameBytes();
        o.writerThreads = pictures_->threads();
        o.writerBusyS = pictures_->busySeconds();
        o.files = pictures_->files();
        if (o.options.kind != Kind::H && o.status.complete > 0)
            o.range = o.options.range ? *o.options.range : source_->range();
    }

    // The capture ends here: a running pipeline stops and drains before
    // the sensor is closed, and what it did is still counted.
    void fail(const std::string &what)
    {
        AddFailure(o_, what);
        done_ = true;
        if (!started_ || collected_) return;
        collected_ = true;
        pipeline_->requestStop();
        pipeline_->wait();
        try {
            collect();
        } catch (const std::exception &e) {
            AddFailure(o_, e.what());
        }
    }

    Device &device_;
    const OutputFolder &folder_;
    Session session_;
    CaptureOutcome o_;
    double periodS_ = 0;
    uint64_t startedUs_ = 0;
    bool started_ = false;
    bool done_ = false;
    bool collected_ = false; // by fail(), once
    bool clockKnown_ = false;
    std::unique_ptr<StreamedFile> csv_; // frames.csv, until it is committed or given up
    std::vector<FrameRecord> taken_;    // reused look after look
    std::string csvText_;
    std::unique_ptr<PictureSink> pictures_;
    std::unique_ptr<CaptureSource> source_;
    std::unique_ptr<Pipeline> pipeline_; // before the source and sinks go
    std::unique_ptr<Progress> progress_;
    std::unique_ptr<CaptureWatch> watch_;
};

// On the way out, whatever ends the run (a sensor not found, a folder that
// cannot be written): a folder the run made and left empty goes, so that
// no empty folder stands for a capture.
class RemovedIfNothingWritten {
public:
    explicit RemovedIfNothingWritten(const OutputFolder &folder) : folder_(folder) {}
    ~RemovedIfNothingWritten() { folder_.removeIfNothingWritten(); }
    RemovedIfNothingWritten(const RemovedIfNothingWritten &) = delete;
    RemovedIfNothingWritten &operator=(const RemovedIfNothingWritten &) = delete;

private:
    const OutputFolder &folder_;
};

// Each line "quorvan: ..." of `text` as "quorvan: sensor NAME: ...".
std::string OfSensor(const std::string &text, const std::string &name)
{
    std::string out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(at, end - at);
        const std::string tag = "quorvan: ";
        if (line.compare(0, tag.size(), tag) == 0) line.insert(tag.size(), "sensor " + name + ": ");
        out += line;
        at = end;
    }
    return out;
}

} // namespace

int RunCapture(const CaptureOptions &options, std::ostream &out, std::ostream &err)
{
    const int64_t startUs = WallNowUs();
    const OutputFolder folder(RunPath(options, startUs));
    const RemovedIfNothingWritten unused(folder);
    PrepareFolder(folder, options.overwrite);

    StopSignals signals;
    FineTimer timer;
    SensorCapture capture(Device::current(), options, folder, startUs);
    capture.prepare(&signals.flag(), err, "quorvan: warning: ");
    capture.start();
    while (!capture.look(0.1)) {
    }
    CaptureOutcome o = capture.finish(signals.flag().load());
    o.folderRemoved = folder.removeIfNothingWritten();
    signals.finished();

    if (options.json) out << CaptureJson(o).dump() << "\n";
    else if (!options.quiet) PrintCaptureSummary(o, out);
    return CaptureExitStatus(o, err);
}

int RunCaptureOfSensors(const CaptureOptions &options, const std::vector<SensorEntry> &sensors, std::ostream &out,
                        std::ostream &err)
{
    const int64_t startUs = WallNowUs();
    const OutputFolder top(RunPath(options, startUs));
    const RemovedIfNothingWritten topUnused(top); // after the sensors' folders
    const std::vector<std::string> names = SensorFileNames(sensors);
    // Every folder first, before any sensor is touched.
    PrepareFolder(top, options.overwrite);
    std::vector<std::unique_ptr<OutputFolder>> folders;
    std::vector<std::unique_ptr<RemovedIfNothingWritten>> unused;
    for (const std::string &name : names) {
        folders.push_back(std::make_unique<OutputFolder>(top.path() / name));
        unused.push_back(std::make_unique<RemovedIfNothingWritten>(*folders.back()));
        PrepareFolder(*folders.back(), options.overwrite);
    }

    StopSignals signals;
    FineTimer timer;
    std::vector<std::unique_ptr<Device>> devices;
    for (const SensorEntry &s : sensors) {
        devices.push_back(std::make_unique<Device>());
        devices.back()->choose(ChoiceOf(s));
    }
    // One progress bar per sensor would overwrite the others' line.
    CaptureOptions each = options;
    each.progress = false;
    std::vector<std::unique_ptr<SensorCapture>> captures;
    for (size_t i = 0; i < sensors.size(); ++i) {
        try {
            captures.push_back(std::make_unique<SensorCapture>(*devices[i], each, *folders[i], startUs));
        } catch (const SensorError &e) {
            // Those opened already close as the captures go.
            throw std::runtime_error("sensor " + names[i] + ": " + e.what());
        }
    }
    for (size_t i = 0; i < sensors.size(); ++i)
        captures[i]->prepare(&signals.flag(), err, "quorvan: warning: sensor " + names[i] + ": ");
    // Every sensor streams on its own grab thread, their arrivals counted
    // from one start; this one only watches.
    const uint64_t clockStartUs = ToolClockUs();
    for (auto &c : captures) c->start(clockStartUs);
    for (bool done = false; !done;) {
        done = true;
        for (auto &c : captures) done = c->look(0.1 / double(captures.size())) && done;
    }
    const int signal = signals.flag().load();
    std::vector<CaptureOutcome> outcomes;
    for (size_t i = 0; i < captures.size(); ++i) {
        outcomes.push_back(captures[i]->finish(signal));
        outcomes.back().folderRemoved = folders[i]->removeIfNothingWritten();
    }

    Json summary;
    summary["tool"] = {{"name", "quorvan"}, {"version", QUORVAN_TOOL_VERSION}};
    summary["folder"] = top.path().string();
    summary["started"] = UtcText(startUs);
    summary["arrival_clock"] = "one monotonic clock for every sensor: arrival_s in each frames.csv counts from the "
                               "same start";
    Json list = Json::array();
    for (size_t i = 0; i < outcomes.size(); ++i) {
        Json one = CaptureJson(outcomes[i]);
        one["sensor_folder"] = names[i];
        one["device_path"] = sensors[i].path;
        list.push_back(std::move(one));
    }
    summary["sensors"] = std::move(list);
    // The worst status of the sensors', and the first problem of one of
    // them, as a capture of one sensor carries its own.
    int status = kExitOk;
    Json error(nullptr);
    for (size_t i = 0; i < outcomes.size(); ++i) {
        status = std::max(status, outcomes[i].exitStatus);
        if (error.is_null() && !outcomes[i].problems.empty())
            error = "sensor " + names[i] + ": " + outcomes[i].problems.front();
    }
    summary["exit_status"] = status;
    summary["error"] = error;
    try {
        top.write("capture.json", summary.dump(2) + "\n");
    } catch (const std::exception &e) {
        status = kExitFailed;
        if (error.is_null()) summary["error"] = e.what();
        summary["exit_status"] = status;
        err << "quorvan: " << e.what() << "\n";
    }
    signals.finished();

    if (options.json) {
        out << summary.dump() << "\n";
    } else if (!options.quiet) {
        for (size_t i = 0; i < outcomes.size(); ++i) {
            out << "sensor " << names[i] << " (" << outcomes[i].folder << "):\n";
            PrintCaptureSummary(outcomes[i], out);
        }
    }
    // Each sensor's problems, each on a line of its own that names it.
    for (size_t i = 0; i < outcomes.size(); ++i) {
        std::ostringstream why;
        CaptureExitStatus(outcomes[i], why);
        err << OfSensor(why.str(), names[i]);
    }
    return status;
}

} // namespace quorvan
