/*
 * Runs one capture from start to finish and holds the small parsing and naming helpers that go
 * with it. RunCapture prepares the output folder, opens the sensor session and starts a Pipeline,
 * which takes frames from a CaptureSource and hands them to a PictureSink to be encoded and
 * written. While that runs, the calling thread polls the pipeline's status to draw the progress
 * bar and print warnings. The depth scale passes from source to sink, either given in the options
 * or found from the first complete frame. Once the pipeline is done, the records and counters
 * become frames.csv, capture.json, the printed report and the exit status.
 */
#include "tools/quorvan/capture.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Quorvandll.h"
#include "tools/quorvan/app.h"
#include "tools/quorvan/counts.h"
#include "tools/quorvan/json.h"
#include "tools/quorvan/numbers.h"
#include "tools/quorvan/records.h"
#include "tools/quorvan/sensor.h"
#include "tools/quorvan/simulated.h"
#include "tools/quorvan/stop.h"

#ifndef QUORVAN_TOOL_VERSION
// Stands in when the build defines no version; the text ends up under "tool" in capture.json.
#define QUORVAN_TOOL_VERSION "unknown"
#endif

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

// Builds on the types of windows.h.
#include <mmsystem.h>
#endif

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace quorvan {

// Splits at the first colon, so "50:400" gives lo 50 and hi 400. A missing colon, a side that does
// not parse, or a low end not strictly below the high end gives nothing: "200:200" is refused,
// which keeps the range from being empty.
std::optional<DepthRange> ParseDepthRange(const std::string &text)
{
    const size_t colon = text.find(':');
    if (colon == std::string::npos) return std::nullopt;
    const auto lo = ParseNumber(text.substr(0, colon), 1500);
    const auto hi = ParseNumber(text.substr(colon + 1), 1500);
    if (!lo || !hi || *lo >= *hi) return std::nullopt;
    return DepthRange{int(*lo), int(*hi)};
}

// The match is exact and case-sensitive, and an unknown name gives nothing rather than a default.
// The names must stay in step with OutputsName, which writes them into capture.json.
std::optional<Outputs> OutputsFromName(const std::string &name)
{
    if (name == "all") return Outputs::All;
    if (name == "pictures") return Outputs::Pictures;
    if (name == "samples") return Outputs::Samples;
    return std::nullopt;
}

const char *OutputsName(Outputs outputs)
{
    switch (outputs) {
    case Outputs::All: return "all";
    case Outputs::Pictures: return "pictures";
    default: return "samples";
    }
}

// A positive request is capped at kMaxWriters; zero or a negative number means one writer per
// core, under the same cap. hardware_concurrency() may return 0 when the number of cores is not
// known, so the clamp starts at 1.
int WriterThreads(int writers)
{
    if (writers > 0) return std::min(writers, kMaxWriters);
    const unsigned cores = std::thread::hardware_concurrency();
    return int(std::clamp<unsigned>(cores, 1, kMaxWriters));
}

namespace {

// Gives "k_0007" for image "k" and index 7, or "run_k_0007" with the prefix "run". The padding is
// a minimum width: names sort in frame order as text up to 9999, and index 12345 simply takes five
// digits. The buffer has room for the 20 digits of the largest 64-bit index.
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

// Wall-clock time, used for the run folder's name and the "started" text. It can jump when the
// system clock is set, so durations are measured with steady_clock instead.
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
// so "just before the first call" would be stale.)
class CaptureSource : public LibrarySource {
public:
    CaptureSource(PictureSink &sink, bool needsRange) : sink_(sink), needsRange_(needsRange) {}
    int grab(Frame &frame) override
    {
        const int result = LibrarySource::grab(frame);
        const std::optional<StreamCounters> now = SimulatorCounters();
        {
            // RunCapture's loop calls counts() while frames are still being read, so both
            // snapshots change under the lock. The counters are fetched before it is taken, which
            // keeps the locked part to two assignments.
            std::lock_guard<std::mutex> lock(mutex_);
            // The window opens with the first frame that came (complete or damaged).
            if (!first_ && now && (result == QV_IMAGE_OK || result == QV_IMAGE_BAD_WORD)) first_ = now;
            last_ = now;
        }
        // The scale reaches the sink before the frame is returned, so it is in place before that
        // frame can get to take(). Clearing needsRange_ keeps the same scale for the whole run;
        // otherwise depth colours could not be compared from one picture to the next.
        if (result == QV_IMAGE_OK && needsRange_ && frame.kind != Kind::H) {
            range_ = RangeOfSamples(frame.first.data(), frame.first.size());
            sink_.setRange(range_);
            needsRange_ = false;
        }
        return result;
    }
    // Not guarded by the mutex: grab() may still set the range while the pipeline runs, so
    // RunCapture reads it only after wait() has reported the end.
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
        // Both ends of the window count, hence the + 1 for produced and read but not for replaced.
        // If lastRead goes from 10 to 14, read from 7 to 9 and replacedByLastRead from 3 to 5, the
        // result is 5 produced, 3 read and 2 replaced, and 3 + 2 makes 5.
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
    mutable std::mutex mutex_;
    std::optional<StreamCounters> first_, last_;
};

// The library waits for a frame in pauses of 1 ms; Windows rounds such a
// pause up to its timer's period (15.6 ms unless an application asks for
// finer), which would add up to half a frame period to every frame's
// latency at 30 frames a second. The capture asks for 1 ms while it runs.
class FineTimer {
public:
#ifdef _WIN32
    // Remembers whether the request succeeded, because each successful timeBeginPeriod must be
    // matched by one timeEndPeriod with the same value, and a failed one by none.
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
    // A copy would end the timer period a second time for a single request.
    FineTimer(const FineTimer &) = delete;
    FineTimer &operator=(const FineTimer &) = delete;
};

// The progress bar, redrawn in place on stderr.
class Progress {
public:
    Progress(std::ostream &err, bool on, uint64_t total) : err_(err), on_(on), total_(total) {}

    // Redraws the line from its start with a carriage return. With 50 of 200 frames grabbed, 50 *
    // 32 / 200 gives 8 marks and 24 dots. The min keeps the marks within kWidth, since the
    // unsigned subtraction for the dots would otherwise wrap around. A total of 0 draws an empty
    // bar. The space at the end of the tail wipes the leftover digit when the queue count drops
    // from 10 to 9.
    void show(const PipelineStatus &s, double seconds)
    {
        if (!on_) return;
        constexpr uint64_t kWidth = 32;
        const uint64_t filled = total_ > 0 ? std::min<uint64_t>(s.grabbed, total_) * kWidth / total_ : 0;
        char tail[96];
        std::snprintf(tail, sizeof tail, "] %llu/%llu  %5.1f fps  queue %zu ",
                      static_cast<unsigned long long>(s.grabbed), static_cast<unsigned long long>(total_),
                      seconds > 0 ? double(s.complete) / seconds : 0.0, s.queued);
        err_ << "\r[" << std::string(size_t(filled), '#') << std::string(size_t(kWidth - filled), '.') << tail
             << std::flush;
        shown_ = true;
    }

    // Ends the bar's line, before a warning or at the end.
    void breakLine()
    {
        if (shown_) err_ << "\n" << std::flush;
        // Makes a second call harmless: no blank line appears until show() has drawn the bar
        // again.
        shown_ = false;
    }

private:
    std::ostream &err_;
    bool on_;
    uint64_t total_;
    bool shown_ = false;
};

// Text of a size in bytes: "256 MiB".
std::string MiB(size_t bytes)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.0f MiB", double(bytes) / double(1u << 20));
    return text;
}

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

// Names at most three of the files found, to keep the message short: five names read as the first
// three "and 2 more". It only builds the text; RunCapture throws it.
std::string RefusalOfEarlierRun(const OutputFolder &folder, const std::vector<std::string> &names)
{
    std::string shown;
    for (size_t i = 0; i < names.size() && i < 3; ++i) shown += (i ? ", " : "") + names[i];
    if (names.size() > 3) shown += " and " + std::to_string(names.size() - 3) + " more";
    return "the output folder " + folder.path().string() + " holds an earlier capture (" + shown +
           "); nothing was written. Capture into a new folder, add --overwrite to replace the earlier capture, "
           "or add --run-folder to make a new folder inside it named by the time";
}

// What the library reports before the pipeline starts. The summary and the report use these
// values, so they describe the sensor as it was at the start of the run.
struct Modes {
    std::string serial;
    int sleep = 0, speed = 0, freq = 0;
};

// Guards each use of the speed as frames per second, including the division 1.0 / speed. For any
// other value RunCapture uses a period of 0, a threshold of 20 waiting frames and a reported
// sensor rate of 0.
bool SpeedKnown(int speed)
{
    return speed == QV_SPEED_15 || speed == QV_SPEED_20 || speed == QV_SPEED_25 || speed == QV_SPEED_30;
}

} // namespace

std::string PictureName(const std::string &prefix, const char *image, uint64_t index)
{
    return FrameStem(prefix, image, index) + ".png";
}

// The "_raw16" ending keeps the samples apart from the picture of the same image and index, so
// that both fit in one folder: "k_0007.png" and "k_0007_raw16.png".
std::string SamplesName(const std::string &prefix, const char *image, uint64_t index)
{
    return FrameStem(prefix, image, index) + "_raw16.png";
}

PictureSink::PictureSink(const OutputFolder &folder, const std::string &prefix, int threads, Outputs outputs)
    : folder_(folder), prefix_(prefix), threads_(std::max(1, threads)), outputs_(outputs)
{
}

// Encodes and writes all files of one frame, then adds the time taken to busyUs_. With
// Outputs::All an H or K frame gives two files and a KN frame four, as its second image gets its
// own picture and samples. Each file is counted after its write returns, so a write that throws is
// not counted.
void PictureSink::take(const Frame &frame)
{
    const auto start = std::chrono::steady_clock::now();
    const uint64_t i = frame.record.index;
    // Each flag excludes only the opposite choice, so Outputs::All turns both on.
    const bool pictures = outputs_ != Outputs::Samples;
    const bool samples = outputs_ != Outputs::Pictures;
    auto writeSamples = [&](const char *image, const std::vector<uint16_t> &data, int width, int height) {
        folder_.write(SamplesName(prefix_, image, i), EncodePng16(data.data(), width, height));
        ++files_;
    };
    if (frame.kind == Kind::H) {
        if (pictures) {
            folder_.write(PictureName(prefix_, "h", i),
                          EncodePng(GreyPicture(frame.first.data(), QV_H_WIDTH, QV_H_HEIGHT, QV_H_MAX, 2)));
            ++files_;
        }
        if (samples) writeSamples("h", frame.first, QV_H_WIDTH, QV_H_HEIGHT);
    } else {
        // K and KN frames share this part, since both carry depth in `first`. The picture and its
        // caption use range_, which must therefore be set before the first such frame arrives; the
        // samples are written unscaled.
        if (pictures) {
            char caption[96];
            std::snprintf(caption, sizeof caption, "K frame %llu - depth %d to %d cm",
                          static_cast<unsigned long long>(i), range_.lo, range_.hi);
            folder_.write(PictureName(prefix_, "k", i),
                          EncodePng(DepthPicture(frame.first.data(), QV_KN_WIDTH, QV_KN_HEIGHT, range_, caption)));
            ++files_;
        }
        if (samples) writeSamples("k", frame.first, QV_KN_WIDTH, QV_KN_HEIGHT);
        if (frame.kind == Kind::KN) {
            if (pictures) {
                folder_.write(PictureName(prefix_, "n", i),
                              EncodePng(GreyPicture(frame.second.data(), QV_KN_WIDTH, QV_KN_HEIGHT, QV_N_MAX, 4)));
                ++files_;
            }
            if (samples) writeSamples("n", frame.second, QV_KN_WIDTH, QV_KN_HEIGHT);
        }
    }
    busyUs_ += std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
}

int RunCapture(const CaptureOptions &options, std::ostream &out, std::ostream &err)
{
    const int64_t startUs = WallNowUs();

    // The folder first: a folder the tool cannot write to is reported
    // before the sensor is touched.
    const OutputFolder folder(RunPath(options, startUs));
    const std::vector<std::string> earlier = folder.earlierRun();
    if (!earlier.empty()) {
        if (!options.overwrite) throw std::runtime_error(RefusalOfEarlierRun(folder, earlier));
        folder.removeEarlierRun();
    }
    folder.probe();

    // The order of these objects matters, because they are destroyed in reverse. The pipeline
    // holds a pointer to the signal flag and uses the source and the sink, so it is declared after
    // them and goes first. The session is declared before the pipeline too, so an exception does
    // not close the sensor while the pipeline still exists.
    StopSignals signals;
    FineTimer timer;
    Session session;
    Modes modes;
    modes.serial = Serialnum();
    modes.sleep = Sleepmode();
    modes.speed = Speedmode();
    modes.freq = Freqmode();
    const double periodS = SpeedKnown(modes.speed) ? 1.0 / modes.speed : 0;

    PictureSink pictures(folder, options.prefix, WriterThreads(options.writers), options.outputs);
    if (options.range) pictures.setRange(*options.range);
    // The source works out a scale only for kinds with depth and only when none was given; a range
    // from the options is already in the sink and stays unchanged.
    CaptureSource source(pictures, options.kind != Kind::H && !options.range);

    PipelineOptions po;
    po.kind = options.kind;
    po.frames = options.frames;
    po.queueBytes = options.queueBytes;
    po.failuresInARow = kFailuresInARow;
    po.stop = &signals.flag();
    Pipeline pipeline(source, {&pictures}, po);

    // Asked once before the start and used to the end, so that the warnings and the loss report
    // agree on which kind of sensor this is.
    const bool simulated = SimulatorCounters().has_value();
    Progress progress(err, options.progress && !options.quiet, options.frames);
    const auto started = std::chrono::steady_clock::now();
    pipeline.start();

    // The main thread only watches: progress, and warnings as they happen.
    uint64_t warnedQueueFull = 0, warnedReplaced = 0;
    bool warnedBehind = false;
    // Set ten seconds back so that the one-second spacing does not hold up the first warning.
    auto lastWarning = started - std::chrono::seconds(10);
    // A second of frames waiting, and more each time: the writers are slower than the sensor.
    const size_t behindFrames = size_t(SpeedKnown(modes.speed) ? modes.speed : 20);
    size_t lastQueued = 0;
    for (bool done = false; !done;) {
        // Polls about ten times a second. The status is read after wait(), so the pass that sees
        // the end also sees the final numbers.
        done = pipeline.wait(0.1);
        const PipelineStatus s = pipeline.status();
        const auto now = std::chrono::steady_clock::now();
        // Fixed for the whole pass: a warning printed below delays those of later passes, not
        // others of the same pass. The last pass may always warn, so late losses are still
        // reported.
        const bool mayWarn = done || now - lastWarning >= std::chrono::seconds(1);
        // Printed once per run, and only if the queue is both over the threshold and longer than
        // at the previous look. A backlog that is already shrinking stays quiet.
        if (!warnedBehind && s.queued > behindFrames && s.queued > lastQueued) {
            const double elapsed = Seconds(now - started);
            const double writtenRate = elapsed > 0 ? double(s.written) / elapsed : 0;
            const double incoming = elapsed > 0 ? double(s.complete) / elapsed : 0;
            const double growth = incoming - writtenRate;
            progress.breakLine();
            char line[240];
            std::snprintf(line, sizeof line,
                          "quorvan: warning: the writers are slower than the sensor (%.1f frames per second "
                          "written, %.1f coming): %zu frames wait in the queue",
                          writtenRate, incoming, s.queued);
            err << line;
            // An estimate makes sense only while frames still come, the queue grows and room is
            // left. With 200 places, 50 taken, 30 frames a second coming and 20 written, growth is
            // 10 and the text says about 15 s.
            if (growth > 0 && s.grabbing && s.queued < pipeline.queueFrames()) {
                const double seconds = double(pipeline.queueFrames() - s.queued) / growth;
                std::snprintf(line, sizeof line, "; it is full in about %.0f s (%s, --queue-memory)", seconds,
                              MiB(pipeline.queueFrames() * pipeline.frameBytes()).c_str());
                err << line;
            }
            err << "\n";
            warnedBehind = true;
            lastWarning = now;
        }
        lastQueued = s.queued;
        // queueFull is a running total, so the message repeats only when more frames have been
        // dropped since the last one, and it gives the total so far.
        if (s.queueFull > warnedQueueFull && mayWarn) {
            progress.breakLine();
            err << "quorvan: warning: the writers are behind and the queue is full (" << pipeline.queueFrames()
                << " frames, " << MiB(pipeline.queueFrames() * pipeline.frameBytes()) << "): " << s.queueFull
                << (s.queueFull == 1 ? " frame was" : " frames were") << " not written so far\n";
            warnedQueueFull = s.queueFull;
            lastWarning = now;
        }
        if (simulated && mayWarn) {
            const std::optional<StreamCounters> c = source.counts();
            if (c && c->replaced > warnedReplaced) {
                warnedReplaced = c->replaced;
                progress.breakLine();
                err << "quorvan: warning: the sensor replaced " << warnedReplaced
                    << (warnedReplaced == 1 ? " frame" : " frames") << " before the tool read "
                    << (warnedReplaced == 1 ? "it" : "them") << "\n";
                lastWarning = now;
            }
        }
        progress.show(s, Seconds(now - started));
    }
    progress.breakLine();
    const double seconds = Seconds(std::chrono::steady_clock::now() - started);
    const std::optional<StreamCounters> sensor = source.counts();
    // Read once, so that the summary, the report and the exit status agree even if a signal
    // arrives later.
    const int stopSignal = signals.flag().load();

    const PipelineStatus status = pipeline.status();
    const std::vector<FrameRecord> records = pipeline.records();
    const StopReason reason = pipeline.reason();
    const std::string countsProblem = CountsProblem(status, options.frames, &records);
    // The map sorts by result code, which sets the order in the summary and the report.
    // lastFailure follows the order of the records instead and names the cause in the final error
    // line.
    std::map<int, uint64_t> failures;
    int lastFailure = 0;
    for (const FrameRecord &r : records) {
        if (r.result != QV_IMAGE_OK) {
            ++failures[r.result];
            lastFailure = r.result;
        }
    }
    const double rate = AchievedRate(records);
    const std::vector<ArrivalGap> gaps = ArrivalGaps(records, periodS);
    // One long gap can stand for several frames, so the missing frames are summed rather than the
    // gaps counted.
    uint64_t suspected = 0;
    for (const ArrivalGap &g : gaps) suspected += g.missing;

    // The summary, as capture.json holds it.
    Json summary;
    summary["tool"] = {{"name", "quorvan"}, {"version", QUORVAN_TOOL_VERSION}};
    summary["library_version"] = GetDLLversion();
    summary["serial_number"] = modes.serial;
    summary["modes_at_start"] = {{"sleep", modes.sleep}, {"speed", modes.speed}, {"frequency", modes.freq}};
    summary["kind"] = KindName(options.kind);
    summary["outputs"] = OutputsName(options.outputs);
    summary["folder"] = folder.path().string();
    summary["started"] = UtcText(startUs);
    summary["seconds"] = seconds;
    summary["frames"] = {{"asked", options.frames},
                         {"grabbed", status.grabbed},
                         {"complete", status.complete},
                         {"written", status.written},
                         {"not_written_queue_full", status.queueFull},
                         {"not_written_write_failed", status.writeFailed}};
    // Starts as an object so that a run without failures writes {} and not null.
    Json byResult = Json::object();
    for (const auto &[result, count] : failures)
        byResult[std::to_string(result)] = {{"count", count}, {"meaning", ImageResultWords(result)}};
    summary["failures"] = {{"call", ImageCall(options.kind)}, {"by_result", byResult}};
    summary["rate_fps"] = rate;
    summary["sensor_rate_fps"] = SpeedKnown(modes.speed) ? modes.speed : 0;
    // The simulated sensor gives exact counts. A real one gives none, so losses are only
    // suspected, from gaps between arrivals; "source" tells readers which of the two they have.
    Json losses;
    if (simulated && !sensor) {
        // No frame came: nothing could be lost.
        losses["source"] = "simulator";
        losses["produced"] = 0;
        losses["read"] = 0;
        losses["replaced_unread"] = 0;
        losses["lost"] = 0;
    } else if (sensor) {
        losses["source"] = "simulator";
        losses["produced"] = sensor->produced;
        losses["read"] = sensor->read;
        losses["replaced_unread"] = sensor->replaced;
        losses["lost"] = sensor->replaced;
    } else {
        losses["source"] = "arrival-gaps";
        losses["suspected"] = suspected;
    }
    Json gapList = Json::array();
    for (const ArrivalGap &g : gaps)
        gapList.push_back({{"after", g.after}, {"before", g.before}, {"seconds", g.seconds}, {"missing", g.missing}});
    losses["gaps_over_1_5_periods"] = gapList;
    summary["losses"] = losses;
    // The peak is compared with the same threshold as the warning, but a short backlog between two
    // polls can set writers_fell_behind without a warning having been printed.
    summary["queue"] = {
        {"frames", pipeline.queueFrames()},        {"bytes", pipeline.queueFrames() * pipeline.frameBytes()},
        {"peak_frames", status.peakQueued},        {"writer_threads", pictures.threads()},
        {"writer_busy_s", pictures.busySeconds()}, {"writers_fell_behind", status.peakQueued > behindFrames}};
    // Without a complete frame no scale may have been found and no depth picture was drawn, so the
    // key is left out, and the report leaves out its line as well.
    if (options.kind != Kind::H && status.complete > 0) {
        const DepthRange range = options.range ? *options.range : source.range();
        summary["depth_scale_cm"] = {range.lo, range.hi};
    }
    summary["stop"] = {{"reason", StopReasonName(reason)}, {"signal", stopSignal}, {"error", pipeline.error()}};
    // The two extra files are frames.csv and capture.json, written just below. The report names
    // those two itself and so uses the plain count.
    summary["files"] = pictures.files() + 2;

    // The records and the summary, each whole or not at all. A failed close
    // goes into the summary rather than losing it.
    std::string closeError;
    try {
        session.close();
    } catch (const std::exception &e) {
        closeError = e.what();
    }
    if (!closeError.empty()) summary["stop"]["close_error"] = closeError;
    if (!countsProblem.empty()) summary["stop"]["counts_error"] = countsProblem;
    folder.write("frames.csv", FramesCsv(records));
    folder.write("capture.json", summary.dump(2) + "\n");
    signals.finished();

    // The JSON form wins over quiet and puts the whole summary on a single line. Quiet silences
    // only the report; the errors after it still go to err.
    if (options.json) {
        out << summary.dump() << "\n";
    } else if (!options.quiet) {
        char line[200];
        std::snprintf(line, sizeof line, "captured %llu of %llu %s frames in %.2f s",
                      static_cast<unsigned long long>(status.written), static_cast<unsigned long long>(options.frames),
                      KindLabel(options.kind), seconds);
        out << line;
        if (rate > 0) {
            std::snprintf(line, sizeof line, ": %.1f frames per second", rate);
            out << line;
            if (SpeedKnown(modes.speed)) out << " (the sensor sends " << modes.speed << ")";
        }
        out << "\n";
        if (failures.empty()) {
            out << "failures: none\n";
        } else {
            out << "failures:\n";
            for (const auto &[result, count] : failures)
                out << "  " << count << " x " << ImageResultWords(result) << " (" << ImageCall(options.kind)
                    << " result " << result << ")\n";
        }
        if (sensor) {
            const uint64_t lost = sensor->replaced;
            out << "losses: " << (lost == 0 ? std::string("none") : std::to_string(lost))
                << " (from the first frame read to the last the simulated sensor produced " << sensor->produced
                << " frames; " << sensor->read << " were read, " << lost << " replaced unread)\n";
        } else if (simulated) {
            out << "losses: none (no frame came)\n";
        } else {
            out << "losses: "
                << (suspected == 0 ? std::string("none suspected") : std::to_string(suspected) + " suspected") << " ("
                << gaps.size() << " arrival " << (gaps.size() == 1 ? "gap" : "gaps") << " over 1.5 frame periods)\n";
        }
        if (status.peakQueued > behindFrames)
            out << "the writers fell behind the sensor: up to " << status.peakQueued << " frames waited in the queue ("
                << pictures.threads() << " writer " << (pictures.threads() == 1 ? "thread" : "threads") << ")\n";
        if (status.queueFull > 0)
            out << "not written: " << status.queueFull << " complete frames: the writers fell behind and the queue ("
                << pipeline.queueFrames() << " frames, " << MiB(pipeline.queueFrames() * pipeline.frameBytes())
                << ") was full\n";
        switch (reason) {
        case StopReason::Stopped:
            out << "stopped after frame " << status.grabbed << ": "
                << (stopSignal == 15 ? "terminated (SIGTERM)" : "interrupted (Ctrl-C)") << "\n";
            break;
        case StopReason::NoDevice: out << "stopped after frame " << status.grabbed << ": no sensor is open\n"; break;
        case StopReason::Failures:
            // If the run of failures ended exactly on the last frame asked for, nothing was cut
            // short and no line is printed.
            if (status.grabbed < options.frames)
                out << "stopped after frame " << status.grabbed << ": " << kFailuresInARow
                    << " frames failed in a row\n";
            break;
        case StopReason::WriteFailed:
            out << "stopped after frame " << status.grabbed << ": " << pipeline.error() << "\n";
            break;
        default: break;
        }
        if (summary.contains("depth_scale_cm"))
            out << "depth scale: " << summary["depth_scale_cm"][0].get<int>() << " to "
                << summary["depth_scale_cm"][1].get<int>() << " cm\n";
        out << "wrote " << pictures.files() << " pictures and samples, frames.csv and capture.json to "
            << folder.path().string() << "\n";
    }

    if (!closeError.empty()) err << "quorvan: " << closeError << "\n";
    // From here the first match decides the exit status: counts that disagree, then a signal, a
    // failed write, missing frames and last a failed close. An interrupted capture thus returns
    // the signal's status even though frames are missing.
    if (!countsProblem.empty()) {
        err << "quorvan: internal error: the frame counts do not add up: " << countsProblem << "\n";
        return kExitFailed;
    }
    if (stopSignal != 0) return SignalExitStatus(stopSignal);
    if (reason == StopReason::WriteFailed) {
        err << "quorvan: " << pipeline.error() << "\n";
        return kExitFailed;
    }
    // Compares frames written, not grabbed, so frames dropped by a full queue also fail the run.
    // With 97 of 100 written the message says 3 were not captured. A failed image call is named as
    // the cause ahead of a full queue.
    if (status.written != options.frames) {
        const uint64_t missing = options.frames - status.written;
        err << "quorvan: " << missing << " of " << options.frames << " frames were not captured";
        if (lastFailure != 0)
            err << ": " << ImageResultWords(lastFailure) << " (" << ImageCall(options.kind) << " result " << lastFailure
                << ")";
        else if (status.queueFull > 0) err << ": the writers fell behind";
        err << "\n";
        return kExitFailed;
    }
    // All frames are on disk at this point, but a sensor that did not close properly still makes
    // the run fail.
    return closeError.empty() ? kExitOk : kExitFailed;
}

} // namespace quorvan
