#include "tools/quorvan/record/record_command.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <system_error>

#include "Quorvandll.h"
#include "tools/quorvan/pipeline/counts.h"
#include "tools/quorvan/pipeline/frames_csv.h"
#include "tools/quorvan/pipeline/pipeline.h"
#include "tools/quorvan/simulator/replay.h"
#include "tools/quorvan/simulator/simulated.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace quorvan {

namespace {

void Show(std::ostream &out, const RecordOptions &o, uint64_t frames, uint64_t bytes, double seconds)
{
    char line[160];
    const double rate = seconds > 0 ? double(frames) / seconds : 0.0;
    const double perFrame = frames > 0 ? double(bytes) / double(frames) / 1024.0 : 0.0;
    if (o.frames > 0)
        std::snprintf(line, sizeof line, "\rrecording %llu/%llu frames  %5.1f fps  %.1f MB  %.1f KB/frame   ",
                      static_cast<unsigned long long>(frames), static_cast<unsigned long long>(o.frames), rate,
                      double(bytes) / 1048576.0, perFrame);
    else
        std::snprintf(line, sizeof line, "\rrecording %llu frames  %5.1f fps  %.1f MB  %.1f KB/frame  (Ctrl-C stops)",
                      static_cast<unsigned long long>(frames), rate, double(bytes) / 1048576.0, perFrame);
    out << line << std::flush;
}

// On the grab thread: each frame read as the driver delivers it, and the
// scheduled setting changes between two frames. What the sink needs beside
// the words (arrival, byte count, the changes made before) waits here by the
// pipeline's index of the call.
class RawSource : public FrameSource {
public:
    RawSource(const RecordOptions &o, uint64_t streamStartUs, std::atomic<int> *done, Device &device)
        : o_(o), streamStartUs_(streamStartUs), done_(done), device_(device)
    {
    }

    size_t rawWords(Kind kind) const override { return qrec::frameWords(ToRecordingKind(kind)); }
    // An unplugged sensor that the library follows: the recording goes on,
    // and its frames continue in the file when the sensor is back.
    bool awaitingReturn() const override { return device_.unplugged(); }

    int grab(Frame &frame) override
    {
        const uint64_t call = calls_++; // the pipeline's index of this call, from 0
        std::vector<qrec::SettingChange> changes;
        while (next_ < o_.changes.size() && o_.changes[next_].atFrame <= delivered_)
            changes.push_back(MakeChange(o_.changes[next_++], MonotonicUs() - streamStartUs_, 0, device_));
        uint32_t returned = 0;
        const uint64_t asked = MonotonicUs();
        const int r = ReadRawFrame(ToRecordingKind(frame.kind), frame.raw.data(), &returned, device_);
        const uint64_t came = MonotonicUs();
        const uint64_t arrival = came - streamStartUs_;
        FrameRecord read;
        read.result = r;
        read.arrivalS = double(arrival) / 1e6;
        read.waitS = double(came - asked) / 1e6;
        rate_.add(read);
        if (r == QV_IMAGE_OK && o_.frames > 0 && ++delivered_ >= o_.frames) done_->store(1);
        else if (r == QV_IMAGE_OK && o_.frames == 0) ++delivered_;
        std::lock_guard<std::mutex> lock(mutex_);
        if (r == QV_IMAGE_OK) pending_[call] = {arrival, returned};
        for (qrec::SettingChange &c : changes) changes_.push_back({call, std::move(c)});
        return r;
    }

    // Of the frames read, complete or damaged (once the pipeline finished).
    AchievedRateOf rate() const { return rate_.rate(); }

    struct Read {
        uint64_t arrivalUs = 0;
        uint32_t returned = 0;
    };
    // The read of call `index`; forgets it and every earlier one (frames
    // the full queue dropped never reach the sink).
    Read take(uint64_t index)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Read r = pending_[index];
        pending_.erase(pending_.begin(), pending_.upper_bound(index));
        return r;
    }
    // The changes made before call `index` (all of them with no index).
    std::vector<qrec::SettingChange> changesBefore(uint64_t index = UINT64_MAX)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<qrec::SettingChange> out;
        while (!changes_.empty() && changes_.front().first <= index) {
            out.push_back(std::move(changes_.front().second));
            changes_.pop_front();
        }
        return out;
    }

private:
    const RecordOptions &o_;
    uint64_t streamStartUs_;
    std::atomic<int> *done_;
    Device &device_;
    uint64_t calls_ = 0;     // grab thread only
    uint64_t delivered_ = 0; // grab thread only
    size_t next_ = 0;        // grab thread only
    RateCounter rate_;       // grab thread only
    std::mutex mutex_;
    std::map<uint64_t, Read> pending_;
    std::deque<std::pair<uint64_t, qrec::SettingChange>> changes_;
};

// On the writer thread, in the order of the frames: each change made before
// a frame, then the frame.
// The file takes its own name (`path`) with its first frame.
class RecordingSink : public FrameSink {
public:
    RecordingSink(qrec::Writer &writer, RawSource &source, std::vector<qrec::SettingChange> &made, std::string path)
        : writer_(writer), source_(source), made_(made), path_(std::move(path)), moved_(path_.empty())
    {
    }

    void take(const Frame &frame) override
    {
        writeChanges(source_.changesBefore(frame.record.index));
        const RawSource::Read read = source_.take(frame.record.index);
        std::string error;
        if (!writer_.writeFrame(read.arrivalUs, ToRecordingKind(frame.kind), frame.raw.data(), read.returned, &error))
            throw std::runtime_error(error);
        if (!moved_ && !writer_.moveTo(path_, &error)) throw std::runtime_error(error);
        moved_ = true;
        frames_.store(writer_.frames());
        bytes_.store(writer_.bytesWritten());
    }

    bool moved() const { return moved_; }
    // The file so far, for the progress shown on another thread than the writer's.
    uint64_t frames() const { return frames_.load(); }
    uint64_t bytes() const { return bytes_.load(); }

    // The changes made after the last frame.
    void flush() { writeChanges(source_.changesBefore()); }

private:
    void writeChanges(std::vector<qrec::SettingChange> changes)
    {
        std::string error;
        for (qrec::SettingChange &c : changes) {
            c.framesBefore = writer_.frames();
            if (!writer_.writeSetting(c, &error)) throw std::runtime_error(error);
            made_.push_back(std::move(c));
        }
    }

    qrec::Writer &writer_;
    RawSource &source_;
    std::vector<qrec::SettingChange> &made_;
    std::string path_; // empty: the file has its name from the start
    bool moved_;
    std::atomic<uint64_t> frames_{0}, bytes_{0};
};

// The passing name of a recording until its first frame is in: beside it,
// so that the rename stays on one file system.
std::string PassingName(const std::string &path)
{
    return path + ".part";
}

// Creates the passing file as a new file, or fails: never through a link
// placed at its name (which would have the frames written into the link's
// target, and leave the recording a link to it), never over a file or a
// folder already there. errno says why on failure.
std::FILE *CreateNewFile(const std::string &path)
{
#ifdef _WIN32
    // The C runtime opens _O_CREAT | _O_EXCL with CREATE_NEW, which fails on
    // any name that exists, a link included.
    const int fd = _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
    if (fd < 0) return nullptr;
    std::FILE *file = _fdopen(fd, "wb");
    if (file == nullptr) {
        const int why = errno;
        _close(fd);
        _unlink(path.c_str());
        errno = why;
    }
    return file;
#else
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    std::FILE *file = fdopen(fd, "wb");
    if (file == nullptr) {
        const int why = errno;
        ::close(fd);
        ::unlink(path.c_str());
        errno = why;
    }
    return file;
#endif
}

// What stands at a name the recording needed, in words.
std::string WhatStandsThere(const std::filesystem::file_status &status)
{
    switch (status.type()) {
    case std::filesystem::file_type::symlink: return "a symbolic link";
    case std::filesystem::file_type::directory: return "a folder";
    case std::filesystem::file_type::regular: return "a file";
    default: return "something other than a file";
    }
}

// Why the passing file could not be created, naming it: the obstacle at its
// name, or the system's reason.
std::string CannotCreate(const std::string &passing, const std::string &path, int why)
{
    std::error_code ec;
    const std::filesystem::file_status there = std::filesystem::symlink_status(passing, ec);
    if (why == EEXIST || (!ec && std::filesystem::exists(there)))
        return "cannot record into " + path + ": " + passing + " is in the way (" + WhatStandsThere(there) +
               "): record writes a new " + passing + " until the first frame is in, and neither follows nor replaces " +
               "what is there; remove it or record under another name";
    return passing + ": cannot create the file: " + std::strerror(why);
}

// Removes the passing file of a run that ends before the file got its name;
// only once this run created it, so that nothing else at its name is touched.
struct PassingFile {
    std::string path;
    bool created = false;
    bool keep = false;
    ~PassingFile()
    {
        std::error_code ec;
        if (created && !keep) std::filesystem::remove(path, ec);
    }
};

// What a run that fails leaves on the disk, for its error: the frames its
// file keeps, or what stays at the name.
std::string WhatIsLeft(const std::string &path, bool named, uint64_t frames, bool earlier)
{
    if (named)
        return path + " keeps " +
               (frames == 1 ? std::string("its first frame") : "its first " + std::to_string(frames) + " frames") +
               ", readable up to there (cut short: it lacks its end record)";
    if (earlier) return "no frame was written: the earlier " + path + " was left as it was";
    return "no frame was written: no file " + path + " was left";
}

std::runtime_error WriteFailure(const std::string &error, const std::string &path, bool named, uint64_t frames,
                                bool earlier)
{
    return std::runtime_error(error + "; " + WhatIsLeft(path, named, frames, earlier));
}

} // namespace

qrec::FrameKind ToRecordingKind(Kind kind)
{
    return kind == Kind::H ? qrec::FrameKind::H : qrec::FrameKind::KN;
}

std::string SensorRecordingPath(const std::string &path, const std::string &name)
{
    const std::filesystem::path p(path);
    std::filesystem::path named = p;
    named.replace_filename(p.stem().string() + "-" + name + p.extension().string());
    return named.string();
}

RecordSummary Record(const RecordOptions &o, uint64_t streamStartUs, std::ostream &progress, Device &device)
{
    RecordSummary summary;
    // An earlier file of the name (record --overwrite) is replaced only when
    // the new recording holds a frame: a run that fails before that leaves
    // it as it was, and one that gets no frame leaves no file of its own.
    // A device, a FIFO or a link is written where it is: only a regular
    // file can be replaced by a rename.
    std::error_code ec;
    const std::filesystem::file_status target = std::filesystem::symlink_status(o.path, ec);
    const bool earlier = std::filesystem::exists(target);
    const bool direct = earlier && !std::filesystem::is_regular_file(target);
    PassingFile passing{direct ? o.path : PassingName(o.path)};
    qrec::Writer writer; // closed before the passing file goes
    writer.setCompressionLevel(o.compression);
    std::string error;
    qrec::State state = ReadSensorState(o.recorder, device);
    // The wall clock of the recording's time 0 (the stream start), so that
    // each frame's arrival maps to the wall clock: start + time_us.
    const uint64_t sinceStartMs = (MonotonicUs() - streamStartUs) / 1000;
    if (state.startUnixMs > sinceStartMs) state.startUnixMs -= sinceStartMs;
    if (direct) {
        if (!writer.open(o.path, state, &error)) throw std::runtime_error(error);
    } else {
        std::FILE *file = CreateNewFile(passing.path);
        if (file == nullptr) {
            const int why = errno;
            throw std::runtime_error(CannotCreate(passing.path, o.path, why));
        }
        passing.created = true;
        if (!writer.open(file, passing.path, state, &error)) throw WriteFailure(error, o.path, false, 0, earlier);
    }

    std::atomic<int> stop{0};
    RawSource source(o, streamStartUs, &stop, device);
    RecordingSink sink(writer, source, summary.changes, direct ? std::string() : o.path);
    PipelineOptions po;
    po.kind = o.kind == qrec::FrameKind::H ? Kind::H : Kind::KN;
    po.failuresInARow = kRecordTimeoutsInARow;
    po.keepRecords = false; // however long the recording, memory stays flat
    po.queueBytes = o.queueBytes;
    po.stop = &stop;
    std::vector<FrameSink *> sinks{&sink};
    sinks.insert(sinks.end(), o.watchers.begin(), o.watchers.end());
    Pipeline pipeline(source, sinks, po);

    const uint64_t start = MonotonicUs();
    pipeline.start();
    bool interrupted = false;
    for (bool finished = false; !finished;) {
        finished = pipeline.wait(0.1);
        if (o.stop != nullptr && o.stop->load() != 0) {
            if (!interrupted) summary.stopSignal = o.stop->load();
            interrupted = true;
            stop.store(1);
        }
        if (o.seconds > 0 && double(MonotonicUs() - start) / 1e6 >= o.seconds) stop.store(1);
        if (o.progress) Show(progress, o, sink.frames(), sink.bytes(), double(MonotonicUs() - start) / 1e6);
        if (o.onProgress) o.onProgress(sink.frames(), sink.bytes());
    }
    const PipelineStatus status = pipeline.status();
    passing.keep = sink.moved();
    if (o.progress && pipeline.reason() == StopReason::WriteFailed) progress << "\n";
    if (pipeline.reason() == StopReason::WriteFailed)
        throw WriteFailure(pipeline.error(), o.path, sink.moved(), writer.frames(), earlier);
    try {
        sink.flush();
    } catch (const std::exception &e) {
        throw WriteFailure(e.what(), o.path, sink.moved(), writer.frames(), earlier);
    }
    summary.frames = writer.frames();
    summary.timeouts = status.grabbed - status.complete;
    summary.dropped = status.queueFull;
    summary.clockFollowsSensor = ToolClockFollowsSensor();
    if (summary.clockFollowsSensor) summary.rate = source.rate();
    summary.reason = interrupted ? qrec::EndReason::Interrupted
                     : (pipeline.reason() == StopReason::Failures || pipeline.reason() == StopReason::NoDevice)
                         ? qrec::EndReason::StreamLost
                         : qrec::EndReason::Done;
    if (summary.reason == qrec::EndReason::StreamLost) {
        summary.why = WhyReplayGivesNoFrames(po.kind);
        if (!summary.why) summary.why = WhyNoFrames(state.serial, device);
    }
    const uint64_t end = MonotonicUs();
    summary.seconds = double(end - start) / 1e6;
    if (sink.moved()) {
        if (!writer.finish({end - streamStartUs, uint32_t(summary.frames), summary.reason}, &error))
            throw WriteFailure(error, o.path, true, summary.frames, earlier);
        summary.bytes = writer.bytesWritten();
    } else {
        // No frame: a file of none would stand in the way of the retry and
        // say nothing the error does not; the passing file goes, an earlier
        // file of the name stays as it was.
        summary.fileLeft = false;
        summary.keptEarlier = earlier;
    }
    std::string problem = CountsProblem(status, 0);
    if (summary.frames != status.written)
        problem += (problem.empty() ? "" : "; ") + std::to_string(summary.frames) + " frames in the file, " +
                   std::to_string(status.written) + " written";
    if (!problem.empty()) throw std::runtime_error("internal error: the frame counts do not add up: " + problem);
    if (o.progress) {
        Show(progress, o, summary.frames, summary.bytes, summary.seconds);
        progress << "\n";
    }
    return summary;
}

std::string StoppedBy(int signal)
{
    if (signal == SIGTERM)
#ifdef _WIN32
        return "stopped by the system: the console was closed, or Windows is logging off or shutting down";
#else
        return "stopped by a signal (SIGTERM)";
#endif
    if (signal == SIGINT) return "stopped by the user (Ctrl-C)";
    return "stopped by the user";
}

void PrintRecordSummary(const RecordOptions &o, const RecordSummary &s, std::ostream &out)
{
    char line[200];
    // The rate only between frames read fresh, as capture gives it: the
    // first frame was usually waiting in the driver when the recording began.
    std::string rate = s.clockFollowsSensor
                           ? "no rate: fewer than two frames arrived fresh"
                           : "no rate: the simulated sensor runs on its virtual clock, which this build cannot follow";
    if (s.rate.fps > 0) {
        std::snprintf(line, sizeof line, "%.1f frames per second", s.rate.fps);
        rate = line;
    }
    std::snprintf(line, sizeof line, "recorded %llu %s frames in %.2f s (%s) into %s",
                  static_cast<unsigned long long>(s.frames), qrec::frameKindName(o.kind), s.seconds, rate.c_str(),
                  o.path.c_str());
    out << line << "\n";
    std::snprintf(line, sizeof line, "file: %llu bytes, %.0f bytes per frame", static_cast<unsigned long long>(s.bytes),
                  s.frames > 0 ? double(s.bytes) / double(s.frames) : 0.0);
    if (s.keptEarlier) out << "file: not replaced (no frame came)\n";
    else if (!s.fileLeft) out << "file: none left (no frame came)\n";
    else out << line << "\n";
    for (const qrec::SettingChange &c : s.changes)
        out << "before frame " << c.framesBefore << ": " << qrec::settingCallName(c.call) << "(" << c.argument
            << ") returned " << c.result << (c.result == QV_SETTING_OK ? "" : " (failed)") << "\n";
    if (s.timeouts > 0) out << "frame waits without a frame: " << s.timeouts << "\n";
    if (s.dropped > 0)
        out << "frames read but not recorded, the disk being slower than the sensor: " << s.dropped << "\n";
    switch (s.reason) {
    case qrec::EndReason::Interrupted: out << StoppedBy(s.stopSignal) << "\n"; break;
    case qrec::EndReason::StreamLost:
        out << "stopped: " << kRecordTimeoutsInARow << " frame waits in a row ended without a frame";
        if (s.why) out << ": " << ToolReasonText(*s.why);
        out << "\n";
        break;
    default: break;
    }
}

} // namespace quorvan
