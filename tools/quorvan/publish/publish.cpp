/*
 * Streams any number of sensors at once, a thread for each, through one DDS publisher that they
 * share. Publish opens the publisher, starts the threads and joins them; in each thread PublishOne
 * registers the sensor's topics and then runs a pipeline in which PublishSource fetches raw frames
 * and PublishSink decodes and sends them. Two clock readings taken together at the start tie the
 * pipeline's arrival times to wall-clock stamps. Each sensor has its own stop flag, raised by its
 * frame count, the time limit or the caller's flag. The publisher must outlive the threads, so it
 * is closed only after they are joined.
 */
#include "tools/quorvan/publish/publish.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <thread>

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <unistd.h>
#endif

#include "Quorvandll.h"
#include "tools/quorvan/common/calibration.h"
#include "tools/quorvan/common/sensor.h"
#include "tools/quorvan/pipeline/pipeline.h"
#include "tools/quorvan/publish/net_publisher.h"
#include "tools/quorvan/record/record_source.h"

namespace quorvan {
namespace {

// Five frame waits in a row without a frame: the stream is gone (as record).
constexpr int kTimeoutsInARow = 5;

qrec::FrameKind RawKind(Kind kind)
{
    return kind == Kind::H ? qrec::FrameKind::H : qrec::FrameKind::KN;
}

std::string HostName()
{
    char name[256] = {};
#if defined(_WIN32)
    DWORD size = sizeof name;
    if (!GetComputerNameA(name, &size)) return "unknown";
#else
    // Passing one byte less than the zeroed buffer keeps the name terminated even if it is cut to
    // fit.
    if (gethostname(name, sizeof name - 1) != 0) return "unknown";
#endif
    return name;
}

int64_t WallNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The pipeline's clock when it has none of its own (microseconds, steady).
uint64_t SteadyUs()
{
    return uint64_t(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// A mode as a remote handle answers it: the mode, or "no answer" where the
// query failed here.
int32_t Mode(int value, std::initializer_list<int> known)
{
    // For the speed mode, whose known values are 15, 20, 25 and 30, a 25 comes back as 25 while a
    // 0 or a negative error code becomes -9.
    for (int k : known)
        if (value == k) return value;
    return -9; // QUORVAN_ERROR_NO_ANSWER
}

// Takes the sensor's settings once, at the start of publishing. The depth scale is left at zero
// here, because the calibration is looked up by the serial this returns; PublishOne fills it in
// before the topics are added.
qnet_state StateOf(Device &device, Kind kind, bool reliable, int64_t startUnixNs)
{
    const qrec::State s = ReadSensorState("quorvan publish", device);
    qnet_state state{};
    // snprintf cuts a text that is too long for its fixed field and still terminates it.
    std::snprintf(state.serial, sizeof state.serial, "%s", s.serial.c_str());
    std::snprintf(state.host, sizeof state.host, "%s", HostName().c_str());
    std::snprintf(state.library_version, sizeof state.library_version, "%s", s.libraryVersion.c_str());
    state.kind = kind == Kind::H ? QNET_KIND_H : QNET_KIND_KN;
    state.reliable = reliable ? 1 : 0;
    state.sleep_mode = Mode(s.sleepMode, {0, 1});
    state.speed_mode = Mode(s.speedMode, {15, 20, 25, 30});
    state.frequency_mode = Mode(s.frequencyMode, {0, 1, 2});
    state.start_unix_ns = startUnixNs;
    for (const qrec::Register &r : s.registers) {
        // Registers beyond the fixed array are dropped; the count starts at zero because the state
        // is zero-initialised.
        if (state.register_count == QNET_MAX_REGISTERS) break;
        qnet_register &out = state.registers[state.register_count++];
        out.target = r.target;
        out.address = r.address;
        out.value = r.value;
    }
    return state;
}

// The frames as the driver delivers them, read as record reads them.
class PublishSource : public FrameSource {
public:
    PublishSource(Device &device, uint64_t frames, std::atomic<int> *done, const NetPublishing &net,
                  qnet_sensor_topics *topics)
        : device_(device), frames_(frames), done_(done), net_(net), topics_(topics)
    {
    }
    size_t rawWords(Kind kind) const override { return qrec::frameWords(RawKind(kind)); }
    // A sensor unplugged that the library follows: publishing goes on, and
    // its frames continue on the same topics when it is back.
    bool awaitingReturn() const override { return device_.unplugged(); }
    int grab(Frame &frame) override
    {
        uint32_t returned = 0;
        const int r = ReadRawFrame(RawKind(frame.kind), frame.raw.data(), &returned, device_);
        frame.record.deliveredBytes = returned;
        // Only good frames count towards the limit, and a limit of 0 never raises the flag. With a
        // limit of 3, two good frames, a timeout and a third good frame set it on the fourth call.
        if (r == QV_IMAGE_OK && frames_ > 0 && ++delivered_ >= frames_) done_->store(1);
        // Subscribers hear of an unplug from the state, and wait for the
        // frames to come back rather than give up.
        const bool unplugged = r != QV_IMAGE_OK && device_.unplugged();
        if (unplugged != unplugged_) {
            unplugged_ = unplugged;
            net_.unplugged(topics_, unplugged ? 1 : 0);
        }
        return r;
    }

private:
    Device &device_;
    uint64_t frames_, delivered_ = 0;
    std::atomic<int> *done_;
    const NetPublishing &net_;
    qnet_sensor_topics *topics_;
    bool unplugged_ = false;
};

// Decodes each frame with the library's own decode, deprojects it when points
// are asked for, and hands everything to DDS.
class PublishSink : public FrameSink {
public:
    PublishSink(const NetPublishing &net, qnet_sensor_topics *topics, int64_t startUnixNs, const Calibration *points)
        : net_(net), topics_(topics), startUnixNs_(startUnixNs), points_(points)
    {
    }
    // Sends a frame even when its decode failed: the raw words go out with the failure in the
    // result, so subscribers see damaged frames too. The image pointers refer to member buffers
    // that the next call overwrites.
    void take(const Frame &frame) override
    {
        const bool h = frame.kind == Kind::H;
        // For H the first buffer holds the whole image and the second is emptied; for KN they hold
        // K and N.
        first_.resize(h ? QV_H_SAMPLES : QV_KN_SAMPLES);
        second_.resize(h ? 0 : QV_KN_SAMPLES);
        const int decoded = h ? Device::decodeH(frame.raw.data(), frame.raw.size(), first_.data())
                              : Device::decodeKN(frame.raw.data(), frame.raw.size(), first_.data(), second_.data());
        qnet_images images{};
        if (h) {
            images.h = first_.data();
        } else {
            images.k = first_.data();
            images.n = second_.data();
            if (points_ != nullptr) {
                DeprojectK(first_.data(), *points_, &xyz_);
                images.points = xyz_.data();
            }
        }
        // Seconds become whole nanoseconds, rounded: an arrival of 0.0333 s gives 33300000. Added
        // to the wall-clock start, that is the frame's stamp, which holds only if arrivals count
        // from the moment that start was read.
        const int64_t arrivalNs = int64_t(std::llround(frame.record.arrivalS * 1e9));
        qnet_frame f{};
        f.sequence = frame.record.index;
        f.arrival_ns = arrivalNs;
        f.wait_ns = frame.record.waitS ? int64_t(std::llround(*frame.record.waitS * 1e9)) : 0;
        f.stamp_unix_ns = startUnixNs_ + arrivalNs;
        f.result = decoded == QV_IMAGE_OK ? 0 : -6; // QUORVAN_OK, QUORVAN_ERROR_BAD_FRAME
        f.kind = h ? QNET_KIND_H : QNET_KIND_KN;
        f.width = h ? 320 : 160;
        f.height = 240;
        f.delivered_bytes = frame.record.deliveredBytes.value_or(uint32_t(frame.raw.size() * 2));
        // The driver's byte count is reported as it came, but the length passed on is capped at
        // what the buffer holds. With 1000 raw words and a reported 2400 bytes, delivered_bytes
        // says 2400 and 2000 are sent.
        const uint32_t bytes = std::min<uint32_t>(f.delivered_bytes, uint32_t(frame.raw.size() * 2));
        if (net_.publish(topics_, &f, frame.raw.data(), bytes, &images) == QNET_OK) ++published_;
        else ++failed_;
    }
    uint64_t published() const { return published_.load(); }
    uint64_t failed() const { return failed_.load(); }

private:
    const NetPublishing &net_;
    qnet_sensor_topics *topics_;
    int64_t startUnixNs_;
    // Borrowed from PublishOne, and null when no point cloud is wanted.
    const Calibration *points_;
    std::vector<uint16_t> first_, second_;
    std::vector<float> xyz_;
    std::atomic<uint64_t> published_{0}, failed_{0};
};

void PublishOne(const PublishOptions &o, const NetPublishing &net, qnet_publisher *publisher, Device &device,
                PublishSummary &summary)
{
    // Arrivals count from this moment, not from the grab loop's start: the
    // state's reads and the topics take a fifth of a second, and the header
    // stamp (start + arrival) must be the wall clock at the frame's arrival.
    const int64_t startUnixNs = WallNs();
    // Read straight after the wall clock so that both name the same instant. The pipeline gets
    // this value as its zero, which is what lets PublishSink add arrival times to startUnixNs.
    const uint64_t clockStartUs = SteadyUs();
    qnet_state state = StateOf(device, o.kind, o.reliable, startUnixNs);
    // The serial as it fits the state's field, so that the calibration lookup, the summary and the
    // announced names agree with what DDS was given.
    summary.serial = state.serial;
    std::string warning;
    const Calibration calibration = FindCalibration(o.calibration, state.serial, &warning);
    state.depth_scale = calibration.intrinsics.depth_scale;
    summary.calibration = calibration.source;
    // Points need a K image, so H never has them. For KN they come unasked once a calibration
    // other than the defaults is found; with the defaults they must be requested.
    const bool points = o.kind != Kind::H && (o.points || calibration.source != "defaults");
    summary.points = points;
    qnet_camera camera{};
    const quorvan_intrinsics &in = calibration.intrinsics;
    camera.fx = in.fx;
    camera.fy = in.fy;
    camera.cx = in.cx;
    camera.cy = in.cy;
    // The order k1, k2, p1, p2, k3 is the one OpenCV and ROS use, with k3 after the tangential
    // terms. The copy is bytewise, so the target must be an array of at least five doubles.
    const double d[5] = {in.k1, in.k2, in.p1, in.p2, in.k3};
    std::memcpy(camera.distortion, d, sizeof d);
    camera.depth_scale = in.depth_scale;
    camera.points = points ? 1 : 0;
    qnet_sensor_topics *topics = nullptr;
    // The state has to be complete by now, depth scale included. An H sensor passes no camera,
    // having no depth image to describe.
    if (net.add(publisher, &state, o.kind == Kind::H ? nullptr : &camera, &topics) != QNET_OK)
        throw std::runtime_error(std::string("DDS refused the sensor's topics: ") + net.lastError());

    // Called only once the topics exist. With several sensors the callback can run on several
    // threads at once, so it has to cope with that.
    if (o.announce) {
        std::string names = "/quorvan/" + summary.serial + "/{";
        names += o.kind == Kind::H ? "h/image_raw" : "depth/image_raw, intensity/image_raw, depth/camera_info";
        if (points) names += ", depth/points";
        names += ", raw, state}";
        o.announce("sensor " + summary.serial + ": " + names +
                   (points ? ", points through " + calibration.source : ""));
    }
    // One flag per sensor, so that a sensor reaching its frame count does not end the others. It
    // is declared before the source and the pipeline, which hold its address, and so outlives
    // them.
    std::atomic<int> stop{0};
    PublishSource source(device, o.frames, &stop, net, topics);
    PublishSink sink(net, topics, startUnixNs, points ? &calibration : nullptr);
    PipelineOptions po;
    po.kind = o.kind;
    po.failuresInARow = kTimeoutsInARow;
    po.keepRecords = false;
    po.stop = &stop;
    Pipeline pipeline(source, {&sink}, po);
    // The time limit counts from here, not from clockStartUs, so the setup does not eat into it.
    const auto start = std::chrono::steady_clock::now();
    pipeline.start(clockStartUs);
    // Raising the flag does not leave the loop; only the pipeline reporting that it has finished
    // does. The caller's flag and the time limit are looked at after each wait of up to 0.1 s, so
    // a run can pass its limit by about that much.
    for (bool finished = false; !finished;) {
        finished = pipeline.wait(0.1);
        if (o.stop != nullptr && o.stop->load() != 0) stop.store(1);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (o.seconds > 0 && seconds >= o.seconds) stop.store(1);
    }
    const PipelineStatus status = pipeline.status();
    summary.published = sink.published();
    summary.failed = sink.failed();
    summary.timeouts = status.grabbed - status.complete;
    summary.streamLost = pipeline.reason() == StopReason::Failures || pipeline.reason() == StopReason::NoDevice;
    summary.warning = warning;
}

} // namespace

std::string DdsDomainText()
{
    const char *id = std::getenv("ROS_DOMAIN_ID");
    // A variable that is set but empty counts as unset. The text is not checked to be a number.
    return id != nullptr && *id != '\0' ? std::string(id) : std::string("0");
}

std::vector<PublishSummary> Publish(const PublishOptions &o, const std::vector<Device *> &devices, std::ostream &)
{
    const NetPublishing &net = LoadNetPublishing();
    qnet_options options{};
    options.domain = -1;
    options.reliable = o.reliable ? 1 : 0;
    // An empty name gives network 0 and no interface, "*" gives 1 and no interface, and "eth0"
    // gives 1 and "eth0". The pointer refers to the caller's string.
    options.network = o.netInterface.empty() ? 0 : 1;
    options.interface_name = o.netInterface.empty() || o.netInterface == "*" ? nullptr : o.netInterface.c_str();
    qnet_publisher *publisher = nullptr;
    if (net.open(&options, &publisher) != QNET_OK)
        throw std::runtime_error(std::string("DDS could not be started: ") + net.lastError());
    // Declared before the sessions and threads, so it is destroyed after them, and it closes the
    // publisher on an exception as well.
    std::unique_ptr<qnet_publisher, void (*)(qnet_publisher *)> closer(publisher, net.close);

    // Both vectors get their full size before a thread starts. Each thread then writes only its
    // own element, which needs no lock, and no growth can move an element in use.
    std::vector<PublishSummary> summaries(devices.size());
    std::vector<std::unique_ptr<Session>> sessions(devices.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < devices.size(); ++i)
        threads.emplace_back([&, i] {
            // An exception leaving a thread would end the program. Caught here, it becomes this
            // sensor's error text while the other sensors go on.
            try {
                sessions[i] = std::make_unique<Session>(*devices[i]);
                PublishOne(o, net, publisher, *devices[i], summaries[i]);
                sessions[i]->close();
            } catch (const std::exception &e) {
                summaries[i].error = e.what();
            }
        });
    for (std::thread &t : threads) t.join();
    return summaries;
}

} // namespace quorvan
