#include "tools/quorvan/view/view_grabber.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "Quorvandll.h"
#include "tools/quorvan/capture/output.h"
#include "tools/quorvan/common/device.h"
#include "tools/quorvan/common/sensor.h"
#include "tools/quorvan/pictures/pictures.h"
#include "tools/quorvan/record/record_command.h"
#include "tools/quorvan/record/record_source.h"
#include "tools/quorvan/simulator/replay.h"
#include "tools/quorvan/simulator/simulated.h"

#ifdef QUORVAN_TOOL_SIMULATOR
#include "tools/quorvan/simulator/controls.h"
#endif

namespace quorvan::view {

namespace {

// The page's Uint16Array views read the samples in the machine's order.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "frame messages are little-endian");

void Put16(uint8_t *at, uint16_t v)
{
    std::memcpy(at, &v, 2);
}
void Put32(uint8_t *at, uint32_t v)
{
    std::memcpy(at, &v, 4);
}
void PutF64(uint8_t *at, double v)
{
    std::memcpy(at, &v, 8);
}

std::string ModesWords(const Status &s)
{
    return "sleep mode " + SleepWords(s.sleep) + ", speed mode " + SpeedWords(s.speed) + ", frequency " +
           FrequencyWords(s.freq);
}

std::vector<Kind> KindsOf(Images images)
{
    switch (images) {
    case Images::KN: return {Kind::KN};
    case Images::H: return {Kind::H};
    default: return {Kind::KN, Kind::H};
    }
}

} // namespace

Grabber::Grabber(Images images, MessageSink sink, Device &device)
    : images_(images), sink_(std::move(sink)), device_(device), source_(device)
{
    status_.images = images;
#ifdef QUORVAN_TOOL_SIMULATOR
    status_.simulated = true;
#endif
}

Grabber::~Grabber()
{
    try {
        stop();
    } catch (...) {
    }
}

void Grabber::start()
{
    if (pipeline_) return;
    const std::string library = device_.libraryVersion();
    const int init = device_.open();
    if (init != QV_DRIVER_READY)
        throw std::runtime_error(SensorError(InitResultWords(init), "InitImageDriver", init).what());
    const std::string serial = device_.serial();
    readModes();
    if (const auto counters = SimulatorCounters(device_)) replacedAtStart_ = counters->replaced;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        status_.open = true;
        status_.library = library;
        status_.serial = serial;
#ifdef QUORVAN_TOOL_SIMULATOR
        status_.scene = SimulatorScene(device_);
#endif
        status_.lostExact = SimulatorCounters(device_).has_value();
        status_.replay = std::filesystem::path(ReplayedFile()).filename().string();
    }

    startPipeline();
}

void Grabber::startPipeline()
{
    PipelineOptions options;
    options.kind = KindsOf(images_).front();
    options.frames = 0;          // until stopped
    options.failuresInARow = 0;  // the page shows failures; the loop goes on
    options.keepRecords = false; // it may run for days
    options.stopWithoutDevice = false;
    // Nothing is queued: the viewer's only sink takes each frame on the grab thread.
    options.queueBytes = 0;
    // Asleep, the sensor sends nothing: every call would wait out its 200 ms
    // and count as failed. Without a device, every call fails at once.
    options.idle = [this] {
        std::lock_guard<std::mutex> lock(mutex_);
        return status_.sleep == QV_SLEEP_ASLEEP || !status_.error.empty();
    };
    auto pipeline = std::make_unique<Pipeline>(source_, std::vector<FrameSink *>{this}, options);
    pipeline->setKinds(KindsOf(images_));
    if (start_ == Clock::time_point()) start_ = Clock::now();
    lastArrivalMs_ = -1; // a recording's frames in between are no loss
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pipeline_ = std::move(pipeline);
    }
    pipeline_->start();
}

std::string Grabber::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    // A recording ends as `quorvan record` ends on Ctrl-C: the file is whole.
    recordStop_.store(1);
    if (recorder_.joinable()) recorder_.join();
    Pipeline *pipeline;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pipeline = pipeline_.get();
    }
    if (pipeline == nullptr) return closeError();
    // Changes still queued answer that the viewer is stopping (see submit).
    pipeline->requestStop();
    pipeline->wait();
    std::unique_ptr<Pipeline> ended;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ended = std::move(pipeline_);
    }
    ended.reset();
    const int closed = device_.close();
    std::lock_guard<std::mutex> lock(mutex_);
    status_.open = false;
    if (closed != QV_FREE_CLOSED)
        closeError_ = SensorError("the sensor could not be closed", "FreeImageDriver", closed).what();
    return closeError_;
}

std::string Grabber::closeError() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return closeError_;
}

bool Grabber::submit(const Command &command, Done done, std::string *why)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (status_.recording.active) {
        if (why) *why = "a recording runs: changes wait until it is stopped";
        return false;
    }
    if (stopping_ || !status_.open || !pipeline_ || queued_ >= kMaxQueued) {
        if (why) *why = "the sensor is busy with earlier changes, or stopped";
        return false;
    }
    ++queued_;
    // Between two frames, on the grab thread.
    pipeline_->call([this, command, done = std::move(done)] {
        bool stopping;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            --queued_;
            stopping = stopping_;
        }
        CommandResult r;
        if (stopping) {
            r.call = "none";
            r.message = "the viewer is stopping";
        } else {
            r = execute(command);
            std::lock_guard<std::mutex> guard(mutex_);
            status_.lastChange = r.call + ": " + r.message;
        }
        // A change stalls the stream; the gap after it is no loss.
        lastArrivalMs_ = -1;
        if (done) done(r);
        return 0;
    });
    return true;
}

Status Grabber::status() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    Status s = status_;
    // Whether a recording keeps the pictures live, known before one starts,
    // so that the page can say so.
    if (!s.recording.active) s.recording.live = Device::decodeAvailable();
    // The rate over the frames of the last two seconds, as of now: when
    // frames stop coming (asleep, a fault), it falls to 0.
    const double now = std::chrono::duration<double, std::milli>(Clock::now() - start_).count();
    auto first = recent_.begin();
    while (first != recent_.end() && *first < now - 2000) ++first;
    const auto n = recent_.end() - first;
    s.fps = n > 1 ? double(n - 1) * 1000.0 / (recent_.back() - *first) : 0;
    s.uptimeMs = now;
    return s;
}

bool Grabber::startRecording(const std::filesystem::path &folder, Kind kind, std::string *file, std::string *why)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (status_.recording.active) {
            *why = "a recording runs already (" + status_.recording.file + "): stop it first";
            return false;
        }
        if (stopping_ || !status_.open || !pipeline_) {
            *why = "the sensor is not open";
            return false;
        }
    }
    std::filesystem::path path;
    try {
        const OutputFolder out(folder);
        // The tool names the file: the page never names a path.
        const long long nowUs =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        const std::string stem =
            "recording-" + (fileTag_.empty() ? "" : fileTag_ + "-") + RunFolderName(nowUs).substr(4);
        std::string name = stem + ".qvr";
        std::error_code ec;
        for (int n = 2; std::filesystem::exists(std::filesystem::symlink_status(out.path() / name, ec)) ||
                        std::filesystem::exists(std::filesystem::symlink_status(out.path() / (name + ".part"), ec));
             ++n)
            name = stem + "-" + std::to_string(n) + ".qvr";
        path = out.path() / name;
    } catch (const std::runtime_error &e) {
        *why = e.what();
        return false;
    }
    if (recorder_.joinable()) recorder_.join(); // the last one has ended (not active)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        RecordingStatus &r = status_.recording;
        r = RecordingStatus{};
        r.active = true;
        r.live = Device::decodeAvailable();
        r.file = path.filename().string();
        r.kind = KindName(kind);
    }
    recordStop_.store(0);
    *file = path.filename().string();
    recorder_ = std::thread([this, path, kind] { record(path, kind); });
    return true;
}

bool Grabber::stopRecording(std::string *why)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!status_.recording.active) {
        *why = "no recording runs";
        return false;
    }
    status_.recording.stopping = true;
    recordStop_.store(1);
    return true;
}

// On the recorder's thread: the viewer's loop hands the sensor over, the
// recording runs to its end, and the viewer's loop starts again.
void Grabber::record(std::filesystem::path path, Kind kind)
{
    auto log = [this](const std::string &line) {
        if (log_) log_(line);
    };
    Pipeline *pipeline;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pipeline = stopping_ ? nullptr : pipeline_.get();
    }
    const bool handedOver = pipeline != nullptr;
    if (handedOver) {
        pipeline->requestStop();
        pipeline->wait();
        std::unique_ptr<Pipeline> ended;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ended = std::move(pipeline_);
        }
    }
    std::string error, message;
    RecordingWatch watch(*this);
    if (handedOver) {
        RecordOptions o;
        bool live;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            live = status_.recording.live;
        }
        if (live) o.watchers.push_back(&watch);
        lastArrivalMs_ = -1; // the handover's gap is no loss
        o.path = path.string();
        o.kind = ToRecordingKind(kind);
        o.stop = &recordStop_;
        o.recorder = std::string("quorvan ") + QUORVAN_TOOL_VERSION + " view" +
#ifdef QUORVAN_TOOL_SIMULATOR
                     " (simulated sensor)";
#else
                     " (Windows)";
#endif
        o.onProgress = [this](uint64_t frames, uint64_t bytes) {
            std::lock_guard<std::mutex> lock(mutex_);
            status_.recording.frames = frames;
            status_.recording.bytes = bytes;
        };
        log("recording into " + o.path);
        try {
            const RecordSummary summary = Record(o, MonotonicUs(), std::cerr, device_);
            std::ostringstream out;
            PrintRecordSummary(o, summary, out);
            std::string text = out.str();
            while (!text.empty() && text.back() == '\n') text.pop_back();
            log(text);
            std::lock_guard<std::mutex> lock(mutex_);
            status_.recording.frames = summary.frames;
            status_.recording.bytes = summary.bytes;
            if (summary.frames == 0) {
                error = "no frame was recorded: " +
                        (summary.why ? ToolReasonText(*summary.why) : std::string("the sensor delivered none")) +
                        (summary.fileLeft ? "" : "; no file was left");
            } else {
                char line[160];
                std::snprintf(line, sizeof line, "recorded %llu frames in %.1f s, %llu bytes",
                              static_cast<unsigned long long>(summary.frames), summary.seconds,
                              static_cast<unsigned long long>(summary.bytes));
                message = line;
                if (summary.reason == qrec::EndReason::StreamLost) message += "; it ended: the stream was lost";
            }
        } catch (const std::exception &e) {
            error = std::string("the recording failed: ") + e.what();
        }
        if (!error.empty()) log("quorvan: " + error);
    }
    bool restart;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        status_.recording.error = error;
        status_.recording.message = message;
        restart = !stopping_; // stop() waits for this thread before it ends the loop
    }
    if (restart) {
        try {
            startPipeline();
        } catch (const std::exception &e) {
            std::lock_guard<std::mutex> lock(mutex_);
            status_.error = std::string("the viewer's loop could not start again after the recording: ") + e.what();
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    status_.recording.active = false;
    status_.recording.stopping = false;
}

void Grabber::readModes()
{
    const int sleep = device_.sleepMode();
    const int speed = device_.speedMode();
    const int freq = device_.freqMode();
    std::lock_guard<std::mutex> lock(mutex_);
    status_.sleep = sleep;
    status_.speed = speed;
    status_.freq = freq;
}

CommandResult Grabber::execute(const Command &c)
{
    CommandResult r;
    auto change = [&](const std::string &call, int result, const char *what) {
        r.call = call;
        r.result = result;
        r.ok = result == QV_SETTING_OK;
        readModes();
        const Status s = status();
        r.message = (r.ok ? std::string("written and read back") : ChangeResultWords(what)) + "; now " + ModesWords(s);
    };
    switch (c.type) {
    case Command::Type::Sleep:
        change("ChangeSleep(" + std::to_string(c.value) + ")", device_.changeSleep(c.value), "sleep mode");
        break;
    case Command::Type::Speed:
        change("ChangeSpeed(" + std::to_string(c.value) + ")", device_.changeSpeed(c.value), "speed mode");
        break;
    case Command::Type::Freq:
        change("ChangeFreq(" + std::to_string(c.value) + ")", device_.changeFreq(c.value), "frequency mode");
        break;
    case Command::Type::Defaults: change("InitPara()", device_.loadDefaults(), "default parameter set"); break;
    case Command::Type::Images: {
        Images images;
        r.call = "images " + c.text;
        r.ok = ImagesFromName(c.text, &images);
        if (r.ok) {
            images_ = images;
            missedH_ = missedKN_ = 0;
            pipeline_->setKinds(KindsOf(images));
            std::lock_guard<std::mutex> lock(mutex_);
            status_.images = images;
        }
        r.message = r.ok ? "the viewer now asks for " + std::string(images == Images::KN  ? "K+N frames"
                                                                    : images == Images::H ? "H frames"
                                                                                          : "K+N and H frames in turn")
                         : "unknown images";
        break;
    }
#ifdef QUORVAN_TOOL_SIMULATOR
    case Command::Type::Scene: {
        r.call = "simulator scene " + c.text;
        r.ok = ShowScene(device_, c.text);
        if (r.ok) {
            std::lock_guard<std::mutex> lock(mutex_);
            status_.scene = c.text;
        }
        r.message = r.ok ? "the simulated sensor now shows the " + c.text + " scene" : "unknown scene";
        break;
    }
    case Command::Type::Fault: {
        std::string why;
        r.call = "simulator fault " + c.text;
        // One of several sensors: an item without a target of its own is
        // for this grabber's sensor, not the machine's default one.
        std::string text = c.text;
        if (!fileTag_.empty()) {
            const std::string target = "sensor" + std::to_string(DrivenSensor(device_)) + ":";
            std::string each;
            text.clear();
            for (size_t at = 0; at <= c.text.size();) {
                const size_t comma = std::min(c.text.find(',', at), c.text.size());
                each = c.text.substr(at, comma - at);
                text += (text.empty() ? "" : ",") + (each.rfind("sensor", 0) == 0 ? each : target + each);
                at = comma + 1;
            }
        }
        r.ok = InjectFaults(text, &why);
        if (r.ok) {
            std::lock_guard<std::mutex> lock(mutex_);
            status_.faults += (status_.faults.empty() ? "" : ",") + c.text;
        }
        r.message = r.ok ? "injected" : why;
        break;
    }
    case Command::Type::ClearFaults: {
        // One of several sensors: the others keep theirs.
        if (fileTag_.empty()) ClearFaults();
        else ClearFaults(device_);
        r.call = "simulator faults cleared";
        r.ok = true;
        r.message = "no faults; the device is plugged in";
        std::lock_guard<std::mutex> lock(mutex_);
        status_.faults.clear();
        status_.error.clear();
        break;
    }
#else
    case Command::Type::Scene:
    case Command::Type::Fault:
    case Command::Type::ClearFaults:
        r.call = "simulator";
        r.message = "this build drives no built-in simulated sensor";
        break;
#endif
    }
    return r;
}

void Grabber::RecordingWatch::take(const quorvan::Frame &frame)
{
    decoded_.kind = frame.kind;
    decoded_.record = frame.record;
    // Sized once: a recording holds frames of one kind.
    decoded_.first.resize(FirstSamples(frame.kind));
    decoded_.second.resize(SecondSamples(frame.kind));
    // A frame read whole may still be damaged: the decode finds out, as the
    // image call would have, and the page counts it failed.
    if (frame.record.result == QV_IMAGE_OK)
        decoded_.record.result =
            frame.kind == Kind::H
                ? Device::decodeH(frame.raw.data(), frame.raw.size(), decoded_.first.data())
                : Device::decodeKN(frame.raw.data(), frame.raw.size(), decoded_.first.data(), decoded_.second.data());
    // What the pages see must never end the recording.
    try {
        grabber_.show(decoded_, false);
    } catch (...) {
    }
}

void Grabber::take(const quorvan::Frame &frame)
{
    show(frame, true);
}

void Grabber::show(const quorvan::Frame &frame, bool ownLoop)
{
    const bool h = frame.kind == Kind::H;
    const int result = frame.record.result;
    const double arrival = std::chrono::duration<double, std::milli>(Clock::now() - start_).count();

    // Why frames stopped, asked of the sensor on this (the grab) thread at
    // the first miss and again every few seconds of misses, so that a sensor
    // unplugged after it fell asleep is told as such. Not during a
    // recording: it makes the requests of `quorvan record` alone, and says
    // itself why its frames stopped.
    std::optional<Reason> why;
    bool asked = false;
    if (ownLoop && result == QV_IMAGE_TIMEOUT && missesInARow_++ % 25 == 0) {
        asked = true;
        why = WhyReplayGivesNoFrames(frame.kind);
        if (!why) why = WhyNoFrames(status().serial, device_);
    } else if (result == QV_IMAGE_OK) {
        missesInARow_ = 0;
    }

    std::unique_lock<std::mutex> lock(mutex_);
    if (asked) status_.why = why;
    if (result == QV_IMAGE_OK) status_.why.reset();
    if (result != QV_IMAGE_OK) {
        ++status_.failed;
        ++status_.failures[result];
        status_.lastFailure = result;
        status_.lastFailureMs = arrival;
        lastArrivalMs_ = -1;
        if (result == QV_IMAGE_NO_DEVICE) status_.error = "no sensor is open: grabbing stopped";
        if (ownLoop && images_ == Images::Both) {
            // A recording holds frames of one kind: when one kind never
            // comes while the other does, show the other alone.
            int &missed = h ? missedH_ : missedKN_;
            if (result == QV_IMAGE_TIMEOUT && ++missed >= kMissesBeforeOneKind && (h ? gotKN_ : gotH_)) {
                images_ = h ? Images::KN : Images::H;
                pipeline_->setKinds(KindsOf(images_));
                status_.images = images_;
                status_.lastChange = std::string(h ? "H" : "K+N") +
                                     " frames do not come (a recording of the other "
                                     "kind?): the viewer now asks for " +
                                     (h ? "K+N" : "H") + " frames only";
            }
        }
        return;
    }
    ++status_.frames;
    (h ? missedH_ : missedKN_) = 0;
    (h ? gotH_ : gotKN_) = true;

    // Lost frames: the simulated sensor counts the frames a newer one
    // replaced unread; a real sensor only shows them as gaps of more than
    // one and a half frame periods.
    if (const auto counters = SimulatorCounters(device_)) {
        status_.lost = counters->replaced - replacedAtStart_;
    } else if (lastArrivalMs_ >= 0 && SpeedKnown(status_.speed)) {
        const double period = 1000.0 / status_.speed;
        const double gap = arrival - lastArrivalMs_;
        if (gap > 1.5 * period) status_.lost += uint64_t(std::lround(gap / period)) - 1;
    }
    lastArrivalMs_ = arrival;
    recent_.push_back(arrival);
    while (!recent_.empty() && recent_.front() < arrival - 2000) recent_.pop_front();
    const uint32_t sequence = ++sequence_;
    lock.unlock();

    // The message the pages read: header, then the samples (K then N, or H).
    const size_t first = frame.first.size(), second = h ? 0 : frame.second.size();
    auto message = std::make_shared<FrameMessage>();
    message->sequence = sequence;
    message->kind = h ? kFrameKindH : kFrameKindKN;
    message->sensor = index_;
    message->arrivalMs = arrival;
    message->bytes.resize(kFrameHeaderBytes + (first + second) * 2);
    uint8_t *m = message->bytes.data();
    Put32(m + 0, kFrameMagic);
    Put32(m + 4, message->sequence);
    Put32(m + 8, message->kind);
    Put16(m + 12, uint16_t(h ? QV_H_WIDTH : QV_KN_WIDTH));
    Put16(m + 14, uint16_t(h ? QV_H_HEIGHT : QV_KN_HEIGHT));
    PutF64(m + 16, arrival);
    if (!h) {
        const DepthRange range = RangeOfSamples(frame.first.data(), frame.first.size());
        Put16(m + 24, uint16_t(range.lo));
        Put16(m + 26, uint16_t(range.hi));
    }
    Put32(m + 28, index_);
    std::memcpy(m + kFrameHeaderBytes, frame.first.data(), first * 2);
    if (second > 0) std::memcpy(m + kFrameHeaderBytes + first * 2, frame.second.data(), second * 2);
    if (sink_) sink_(std::move(message));
}

} // namespace quorvan::view
