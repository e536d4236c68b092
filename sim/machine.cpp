// The simulated machine: SetupAPI device enumeration, the driver's handle
// table and five requests, the sensor's register files and image stream, the
// local heap and the clock.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>

#include "sim/contract.h"
#include "sim/sim.h"

namespace qsim {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr size_t kInterfaceRecordBytes = sizeof(SP_DEVICE_INTERFACE_DATA); // 28
constexpr size_t kDetailFixedBytes = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A); // 5
constexpr size_t kIfaceGuidOffset = offsetof(SP_DEVICE_INTERFACE_DATA, InterfaceClassGuid);
constexpr size_t kIfaceFlagsOffset = offsetof(SP_DEVICE_INTERFACE_DATA, Flags);
constexpr size_t kIfaceReservedOffset = offsetof(SP_DEVICE_INTERFACE_DATA, Reserved);
constexpr size_t kDetailPathOffset = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
constexpr uint32_t kInterfaceActive = 1; // SPINT_ACTIVE
constexpr uint32_t kZeroInit = 0x40;     // LMEM_ZEROINIT
constexpr size_t kMaxBlockBytes = 256u << 20;
constexpr uint8_t kUninitialisedFill = 0xCD;

// What the handshake register reads while the sensor works on a request.
constexpr uint8_t kHandshakeBusy = kHandshakeRequest;

constexpr uint32_t kDefaultHandshakeLatencyMs = 10;
constexpr size_t kDefaultLogCapacity = 100000;
constexpr uint8_t kDefaultFrequencyBase = 0x40;
constexpr uint32_t kDefaultSerial = 0x1A2B3C;
constexpr uintptr_t kSetTokenBase = 0x5E700000u;
constexpr uintptr_t kHandleTokenBase = 0x4A000000u;

constexpr char kDefaultDevicePath[] = "\\\\?\\usb#vid_1d6b&pid_4e51#0001#{5e4c1b7a-3d92-4f0e-a6b1-2c8d9f07e361}";

static_assert(sizeof(GUID) == 16, "interface class is 16 bytes");

bool isParameterRegister(uint16_t r)
{
    return r == reg::kFrequencyBase || r == reg::kSleepDefault || r == reg::kSerialHigh || r == reg::kSerialMiddle ||
           r == reg::kSerialLow;
}

// Civil date <-> days since 1970-01-01 (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d)
{
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

LocalTime civilFromMs(int64_t ms)
{
    int64_t days = ms >= 0 ? ms / 86400000 : -((-ms + 86399999) / 86400000);
    int64_t rest = ms - days * 86400000;
    LocalTime t;
    t.milliseconds = static_cast<uint16_t>(rest % 1000);
    rest /= 1000;
    t.second = static_cast<uint16_t>(rest % 60);
    rest /= 60;
    t.minute = static_cast<uint16_t>(rest % 60);
    t.hour = static_cast<uint16_t>(rest / 60);
    t.dayOfWeek = static_cast<uint16_t>(((days % 7) + 11) % 7); // 1970-01-01 was a Thursday
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    t.year = static_cast<uint16_t>(static_cast<int64_t>(yoe) + era * 400 + (m <= 2));
    t.month = static_cast<uint16_t>(m);
    t.day = static_cast<uint16_t>(d);
    return t;
}

int64_t msFromCivil(const LocalTime &t)
{
    const int64_t days = daysFromCivil(t.year, t.month, t.day);
    return ((days * 24 + t.hour) * 60 + t.minute) * 60000 + int64_t(t.second) * 1000 + t.milliseconds;
}

int64_t systemLocalMs()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t secs = std::chrono::system_clock::to_time_t(now);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    LocalTime t;
    if (const std::tm *tm = std::localtime(&secs)) {
        t.year = static_cast<uint16_t>(tm->tm_year + 1900);
        t.month = static_cast<uint16_t>(tm->tm_mon + 1);
        t.day = static_cast<uint16_t>(tm->tm_mday);
        t.hour = static_cast<uint16_t>(tm->tm_hour);
        t.minute = static_cast<uint16_t>(tm->tm_min);
        t.second = static_cast<uint16_t>(tm->tm_sec);
    }
    t.milliseconds = static_cast<uint16_t>(ms < 0 ? 0 : ms);
    return msFromCivil(t);
}

// Takes one shot of a counted fault; true when it fires.
bool take(int &count)
{
    if (count == 0) return false;
    if (count > 0) --count;
    return true;
}

template <typename Key>
bool takeKeyed(std::map<Key, int> &faults, Key key)
{
    auto it = faults.find(key);
    return it != faults.end() && take(it->second);
}

} // namespace

struct Machine::State {
    std::recursive_mutex mu;

    // Clock.
    ClockMode mode = ClockMode::Real;
    uint64_t virtualUs = 0;
    SteadyClock::time_point realEpoch = SteadyClock::now();
    int64_t localBaseMs = 0;    // local time at localMonoUs
    uint64_t localMonoUs = 0;
    SleepHook sleepHook;
    bool environmentDone = false;

    // Device and driver objects.
    bool present = true;
    std::string devicePath = kDefaultDevicePath;
    struct Set {
        bool hasDevice;
        std::string path;
    };
    std::map<uintptr_t, Set> sets;
    std::set<uintptr_t> handles;
    uintptr_t nextToken = 1;
    std::map<void *, size_t> blocks; // kept across reset()
    Accounting counts;

    // Sensor.
    std::vector<uint8_t> regWrite = std::vector<uint8_t>(65536); // target 0x50
    std::vector<uint8_t> regLive = std::vector<uint8_t>(65536);  // target 0x51
    uint32_t handshakeLatencyMs = kDefaultHandshakeLatencyMs;
    uint64_t handshakeBusyUntilUs = 0;
    struct Pending {
        bool valid = false;
        uint8_t bytes[3] = {};
        uint8_t target = 0;
        uint16_t reg = 0;
    } pending;

    // Stream: frames come at originUs + k / rate while producing.
    bool streamOn = false;
    bool originActive = false;
    int originRate = 0;
    uint64_t originUs = 0;
    uint64_t producedSinceOrigin = 0;
    uint64_t frameIndex = 0; // frames produced since reset
    bool ready = false;
    uint64_t readyIndex = 0;
    Scene scene = Scene::Room;
    FrameSource frameSource;
    std::vector<uint16_t> frame = std::vector<uint16_t>(kHFrameWords);

    FaultPlan faults;
    std::deque<Request> log;
    size_t logCapacity = kDefaultLogCapacity;
    uint64_t requestCounter = 0;

    // --- clock
    uint64_t nowUs()
    {
        if (mode == ClockMode::Virtual) return virtualUs;
        return static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now() - realEpoch).count());
    }

    int64_t localMs() { return localBaseMs + static_cast<int64_t>((nowUs() - localMonoUs) / 1000); }

    void setLocalMs(int64_t ms)
    {
        localMonoUs = nowUs();
        localBaseMs = ms;
    }

    // --- sensor
    bool asleep() const { return regLive[reg::kSleep] == kSleepOn; }

    int rate() const
    {
        for (const SpeedRow &row : kSpeedTable) {
            bool match = true;
            for (size_t i = 0; i < kSpeedRegisterCount; ++i)
                match = match && regLive[kSpeedRegisters[i]] == row.bytes[i];
            if (match) return row.mode;
        }
        return 0;
    }

    bool producing() const { return streamOn && !asleep() && rate() > 0; }

    void updateStream(uint64_t now)
    {
        if (!originActive || now < originUs) return;
        const uint64_t n = (now - originUs) * static_cast<uint64_t>(originRate) / 1000000u;
        if (n > producedSinceOrigin) {
            frameIndex += n - producedSinceOrigin;
            producedSinceOrigin = n;
            ready = true;
            readyIndex = frameIndex - 1;
        }
    }

    // After anything that may change whether or how fast frames come.
    void rebase(uint64_t now, bool force = false)
    {
        if (!force && producing() == originActive && rate() == originRate) return;
        const bool wasProducing = originActive;
        originActive = producing();
        originRate = rate();
        originUs = now;
        producedSinceOrigin = 0;
        // A sensor that falls asleep or leaves every speed mode hands out
        // nothing more, not even the frame it had finished.
        if (wasProducing && !originActive) ready = false;
    }

    uint8_t handshakeValue(uint64_t now, bool withFaults) const
    {
        if (withFaults && faults.handshakeNeverReady) return kHandshakeBusy;
        if (withFaults && faults.handshakeStopsWhenAwake && !asleep()) return kHandshakeBusy;
        return now < handshakeBusyUntilUs ? kHandshakeBusy : kHandshakeReady;
    }

    uint8_t readRegister(uint8_t target, uint16_t r, uint64_t now, bool withFaults) const
    {
        if (target == kTargetRead) {
            if (withFaults) {
                auto it = faults.fixedReadback.find(r);
                if (it != faults.fixedReadback.end()) return it->second;
            }
            if (r == reg::kHandshake) return handshakeValue(now, withFaults);
            return regLive[r];
        }
        return regWrite[r];
    }

    void writeRegister(uint8_t target, uint16_t r, uint8_t v, uint64_t now)
    {
        updateStream(now);
        if (target == kTargetWrite) {
            if (isParameterRegister(r)) return; // the sensor's own parameters are read-only
            regWrite[r] = v;
            if (!faults.ignoreWrites.count(r)) regLive[r] = v;
        } else if (r == reg::kHandshake) {
            if (v == kHandshakeRequest) handshakeBusyUntilUs = now + uint64_t(handshakeLatencyMs) * 1000u;
        } else {
            regLive[r] = v;
        }
        rebase(now);
    }

    void powerOn(ClockMode clockMode)
    {
        mode = clockMode;
        virtualUs = 0;
        realEpoch = SteadyClock::now();
        localMonoUs = 0;
        if (mode == ClockMode::Virtual) {
            LocalTime t;
            t.year = 2024;
            t.month = 6;
            t.day = 12;
            t.hour = 10;
            localBaseMs = msFromCivil(t);
        } else {
            localBaseMs = systemLocalMs();
        }
        sleepHook = nullptr;

        present = true;
        devicePath = kDefaultDevicePath;
        sets.clear();
        handles.clear();
        counts = Accounting{};

        std::fill(regWrite.begin(), regWrite.end(), uint8_t{0});
        std::fill(regLive.begin(), regLive.end(), uint8_t{0});
        const FrequencyRow &freq = *FindFrequencyRow(kDefaultFrequencyMode);
        const SpeedRow &speed = *FindSpeedRow(kDefaultSpeedMode);
        regWrite[reg::kFrequencyBase] = kDefaultFrequencyBase;
        regWrite[reg::kSleepDefault] = kSleepOff;
        regWrite[reg::kSerialHigh] = static_cast<uint8_t>(kDefaultSerial >> 16);
        regWrite[reg::kSerialMiddle] = static_cast<uint8_t>(kDefaultSerial >> 8);
        regWrite[reg::kSerialLow] = static_cast<uint8_t>(kDefaultSerial);
        for (size_t i = 0; i < kFrequencyRegisterCount; ++i) {
            const uint8_t v = i == kFrequencyBaseSlot
                                  ? static_cast<uint8_t>(kDefaultFrequencyBase + freq.baseOffset)
                                  : freq.bytes[i];
            regWrite[kFrequencyRegisters[i]] = regLive[kFrequencyRegisters[i]] = v;
        }
        for (size_t i = 0; i < kSpeedRegisterCount; ++i)
            regWrite[kSpeedRegisters[i]] = regLive[kSpeedRegisters[i]] = speed.bytes[i];
        regWrite[reg::kSleep] = regLive[reg::kSleep] = regWrite[reg::kSleepDefault];
        handshakeLatencyMs = kDefaultHandshakeLatencyMs;
        handshakeBusyUntilUs = 0;
        pending = Pending{};

        streamOn = false;
        frameIndex = 0;
        ready = false;
        readyIndex = 0;
        scene = Scene::Room;
        frameSource = nullptr;
        rebase(0, true);

        faults = FaultPlan{};
        log.clear();
        logCapacity = kDefaultLogCapacity;
        requestCounter = 0;
    }

    // --- requests
    bool injectFault(const Request &rq, bool isRegister, uint8_t target, bool isTransfer, uint16_t r)
    {
        if (faults.failRequests.count(rq.index)) return true;
        if (takeKeyed(faults.failCodes, rq.code)) return true;
        if (isRegister && takeKeyed(faults.failTargets, target)) return true;
        if (isTransfer && takeKeyed(faults.failRegisters, r)) return true;
        return false;
    }

    bool deliverFrame(uint64_t now, void *out, uint32_t outSize, uint32_t *written)
    {
        updateStream(now);
        FrameKind kind;
        if (outSize == kHFrameWords * sizeof(uint16_t)) kind = FrameKind::H;
        else if (outSize == kKNFrameWords * sizeof(uint16_t)) kind = FrameKind::KN;
        else return false; // the driver only knows the two frame shapes
        if (!ready) return false;
        const size_t words = frameWords(kind);
        if (frameSource) {
            std::fill(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(words), uint16_t{0});
            frameSource(kind, readyIndex, frame.data(), words);
        } else {
            renderFrame(scene, kind, readyIndex, frame.data());
        }
        for (size_t i : faults.untaggedWords) {
            if (i >= words) continue;
            const uint16_t tag = kind == FrameKind::H ? kHTag : (i < kKImageSamples ? kKTag : kNTag);
            frame[i] = static_cast<uint16_t>(frame[i] & ~tag);
        }
        const size_t n = std::min(words, faults.shortFrameWords);
        std::memcpy(out, frame.data(), n * sizeof(uint16_t));
        *written = static_cast<uint32_t>(n * sizeof(uint16_t));
        ready = false;
        return true;
    }

    bool dispatch(Request &rq, const uint8_t *in, uint8_t *out, const Pending &before)
    {
        const uint64_t now = nowUs();
        switch (rq.code) {
        case IOCTL_ISO_STREAM_START:
        case IOCTL_ISO_STREAM_STOP:
            if (rq.inSize != kStreamPacketBytes || in == nullptr || rq.outSize != 0) return false;
            updateStream(now);
            streamOn = rq.code == IOCTL_ISO_STREAM_START;
            ready = false; // the driver drops what it had buffered
            rebase(now, true);
            return true;
        case IOCTL_READ_ISO_PIC:
            if (rq.inSize != 0 || out == nullptr || rq.outSize == 0 || rq.outSize > kMaxFrameBytes) return false;
            return deliverFrame(now, out, rq.outSize, &rq.returned);
        case IOCTL_REGISTER_REQUEST: {
            if (rq.inSize != kRegisterPacketBytes || in == nullptr || rq.outSize != 0) return false;
            const uint8_t target = static_cast<uint8_t>(in[0] >> 1);
            const uint16_t r = static_cast<uint16_t>(in[1] | (in[2] << 8));
            if (target != kTargetWrite && target != kTargetRead) return false; // nothing answers on the bus
            if (in[0] & 1) {
                writeRegister(target, r, in[3], now);
            } else {
                pending.valid = true;
                std::memcpy(pending.bytes, in, 3);
                pending.target = target;
                pending.reg = r;
            }
            return true;
        }
        case IOCTL_REGISTER_RESULT:
            if (rq.inSize != 0 || out == nullptr || rq.outSize != kRegisterPacketBytes || !before.valid) return false;
            std::memcpy(out, before.bytes, 3);
            out[3] = readRegister(before.target, before.reg, now, true);
            rq.returned = kRegisterPacketBytes;
            return true;
        default:
            return false;
        }
    }
};

Machine::Machine() : s_(new State)
{
    s_->powerOn(ClockMode::Real);
}

Machine::~Machine() = default;

Machine &machine()
{
    static Machine m;
    return m;
}

LocalTime makeLocalTime(int year, int month, int day, int hour, int minute, int second, int ms)
{
    LocalTime t;
    t.year = static_cast<uint16_t>(year);
    t.month = static_cast<uint16_t>(month);
    t.day = static_cast<uint16_t>(day);
    t.hour = static_cast<uint16_t>(hour);
    t.minute = static_cast<uint16_t>(minute);
    t.second = static_cast<uint16_t>(second);
    t.milliseconds = static_cast<uint16_t>(ms);
    return t;
}

const char *Machine::defaultDevicePath()
{
    return kDefaultDevicePath;
}

void Machine::reset(ClockMode mode)
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    s_->powerOn(mode);
    s_->environmentDone = true;
}

void Machine::configureOnFirstUse()
{
    // Held throughout, so that a second thread's first call waits for the
    // configuration instead of running on the power-on defaults.
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    if (s_->environmentDone) return;
    s_->environmentDone = true;
    configureFromEnvironment();
}

// ---------------------------------------------------------------- SetupAPI

void *Machine::classDevs(const void *guid16, uint32_t flags)
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    ++s_->counts.classQueries;
    if (take(s_->faults.failClassQuery)) return nullptr;
    const uint32_t wanted = DIGCF_PRESENT | DIGCF_DEVICEINTERFACE;
    State::Set set;
    set.hasDevice = s_->present && guid16 != nullptr &&
                    std::memcmp(guid16, &kSensorInterfaceClass, sizeof(GUID)) == 0 && (flags & wanted) == wanted;
    set.path = s_->devicePath;
    const uintptr_t token = kSetTokenBase + 4 * s_->nextToken++;
    s_->sets.emplace(token, set);
    return reinterpret_cast<void *>(token);
}

bool Machine::enumInterface(void *setHandle, const void *, const void *guid16, uint32_t index, void *record28)
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    auto it = s_->sets.find(reinterpret_cast<uintptr_t>(setHandle));
    if (it == s_->sets.end() || record28 == nullptr || guid16 == nullptr) return false;
    uint32_t cbSize;
    std::memcpy(&cbSize, record28, sizeof(cbSize));
    if (cbSize != kInterfaceRecordBytes) return false;
    if (!it->second.hasDevice || index != 0 || std::memcmp(guid16, &kSensorInterfaceClass, sizeof(GUID)) != 0)
        return false;
    if (take(s_->faults.failEnumeration)) return false;
    auto *rec = static_cast<uint8_t *>(record28);
    std::memcpy(rec + kIfaceGuidOffset, guid16, sizeof(GUID));
    std::memcpy(rec + kIfaceFlagsOffset, &kInterfaceActive, sizeof(uint32_t));
    const uint32_t reserved = static_cast<uint32_t>(it->first);
    std::memcpy(rec + kIfaceReservedOffset, &reserved, sizeof(uint32_t));
    return true;
}

bool Machine::interfaceDetail(void *setHandle, const void *record28, void *detailRecord, uint32_t size,
                              uint32_t *required, void *)
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    auto it = s_->sets.find(reinterpret_cast<uintptr_t>(setHandle));
    if (it == s_->sets.end() || record28 == nullptr || !it->second.hasDevice) return false;
    uint32_t cbSize, reserved;
    std::memcpy(&cbSize, record28, sizeof(cbSize));
    std::memcpy(&reserved, static_cast<const uint8_t *>(record28) + kIfaceReservedOffset, sizeof(reserved));
    if (cbSize != kInterfaceRecordBytes || reserved != static_cast<uint32_t>(it->first)) return false;

    const std::string &path = it->second.path;
    const uint32_t needed = static_cast<uint32_t>(kDetailPathOffset + path.size() + 1);
    if (detailRecord == nullptr) {
        if (size != 0) return false;
        switch (s_->faults.sizeQuery) {
        case SizeQuery::NoSize: return false;
        case SizeQuery::TooSmall:
            if (required) *required = s_->faults.tooSmallSize;
            return false;
        default:
            if (required) *required = needed;
            return false; // the buffer is too small by definition
        }
    }
    if (size < kDetailFixedBytes) return false;
    std::memcpy(&cbSize, detailRecord, sizeof(cbSize));
    if (cbSize != kDetailFixedBytes) return false;
    if (size < needed) {
        if (required) *required = needed;
        return false;
    }
    if (take(s_->faults.failDetail)) return false;
    std::memcpy(static_cast<uint8_t *>(detailRecord) + kDetailPathOffset, path.c_str(), path.size() + 1);
    if (required) *required = needed;
    return true;
}

bool Machine::destroySet(void *setHandle)
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    return s_->sets.erase(reinterpret_cast<uintptr_t>(setHandle)) == 1;
}

// ---------------------------------------------------------------- files

void *Machine::open(const char *path, uint32_t, uint32_t, uint32_t disposition, uint32_t)
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    ++s_->counts.opens;
    if (path == nullptr || take(s_->faults.failOpen) || !s_->present || disposition != OPEN_EXISTING) return nullptr;
    const std::string expected = s_->devicePath + "\\" + kOpenName;
    if (expected != path) return nullptr;
    const uintptr_t token = kHandleTokenBase + 4 * s_->nextToken++;
    s_->handles.insert(token);
    return reinterpret_cast<void *>(token);
}

bool Machine::close(void *handle)
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    auto it = s_->handles.find(reinterpret_cast<uintptr_t>(handle));
    if (it == s_->handles.end() || take(s_->faults.failClose)) return false;
    s_->handles.erase(it);
    return true;
}

bool Machine::ioctl(void *handle, uint32_t code, const void *in, uint32_t inSize, void *out, uint32_t outSize,
                    uint32_t *returned)
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    State &s = *s_;
    Request rq;
    rq.index = s.requestCounter++;
    rq.timeMs = s.nowUs() / 1000;
    rq.code = code;
    rq.inSize = inSize;
    rq.outSize = outSize;
    const auto *inBytes = static_cast<const uint8_t *>(in);
    auto *outBytes = static_cast<uint8_t *>(out);
    if (inBytes != nullptr) std::memcpy(rq.in, inBytes, std::min<uint32_t>(inSize, sizeof(rq.in)));

    // Pairing by order alone: whatever comes next ends the pending read.
    const State::Pending before = s.pending;
    s.pending.valid = false;

    const bool isTransfer = code == IOCTL_REGISTER_REQUEST && inBytes != nullptr && inSize == kRegisterPacketBytes;
    const bool isResult = code == IOCTL_REGISTER_RESULT;
    uint8_t target = 0;
    uint16_t r = 0;
    if (isTransfer) {
        target = static_cast<uint8_t>(inBytes[0] >> 1);
        r = static_cast<uint16_t>(inBytes[1] | (inBytes[2] << 8));
    } else if (isResult && before.valid) {
        target = before.target;
        r = before.reg;
    }

    // Failures of different causes; the order matters, as injected faults
    // only count requests on a live handle.
    // NOLINTNEXTLINE(bugprone-branch-clone)
    if (returned == nullptr || !s.handles.count(reinterpret_cast<uintptr_t>(handle))) {
        rq.ok = false;
    } else if (s.injectFault(rq, isTransfer || (isResult && before.valid), target, isTransfer, r)) {
        rq.ok = false;
        rq.injected = true;
    } else if (!s.present) {
        rq.ok = false; // unplugged: the handle is dead
    } else {
        rq.ok = s.dispatch(rq, inBytes, outBytes, before);
    }
    if (!rq.ok) rq.returned = 0;
    if (rq.ok && isResult) std::memcpy(rq.out, outBytes, kRegisterPacketBytes);
    if (returned != nullptr) *returned = rq.returned;

    s.log.push_back(rq);
    while (s.log.size() > s.logCapacity) s.log.pop_front();
    return rq.ok;
}

// ---------------------------------------------------------------- heap

void *Machine::alloc(uint32_t flags, size_t bytes)
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    ++s_->counts.allocations;
    if (take(s_->faults.failAlloc) || bytes > kMaxBlockBytes) return nullptr;
    void *p = std::malloc(bytes == 0 ? 1 : bytes);
    if (p == nullptr) return nullptr;
    std::memset(p, (flags & kZeroInit) ? 0 : kUninitialisedFill, bytes == 0 ? 1 : bytes);
    s_->blocks.emplace(p, bytes);
    return p;
}

void *Machine::free(void *block)
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    if (block == nullptr) return nullptr;
    auto it = s_->blocks.find(block);
    if (it == s_->blocks.end()) return block;
    s_->blocks.erase(it);
    std::free(block);
    return nullptr;
}

// ---------------------------------------------------------------- clock

void Machine::sleep(uint32_t ms)
{
    SleepHook hook;
    bool real;
    {
        std::lock_guard<std::recursive_mutex> lock(s_->mu);
        ++s_->counts.sleepCalls;
        s_->counts.sleptMs += ms;
        real = s_->mode == ClockMode::Real;
        if (!real) s_->virtualUs += uint64_t(ms) * 1000u;
        hook = s_->sleepHook;
    }
    if (real) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    if (hook) hook(nowMs(), ms);
}

int64_t Machine::counter()
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    return static_cast<int64_t>(s_->nowUs());
}

LocalTime Machine::localTime()
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    return civilFromMs(s_->localMs());
}

ClockMode Machine::clockMode()
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    return s_->mode;
}

void Machine::setClockMode(ClockMode mode)
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    if (mode == s_->mode) return;
    // Keep time continuous across the switch.
    const uint64_t now = s_->nowUs();
    const int64_t local = s_->localMs();
    s_->mode = mode;
    if (mode == ClockMode::Virtual) {
        s_->virtualUs = now;
    } else {
        s_->realEpoch = SteadyClock::now() - std::chrono::microseconds(now);
    }
    s_->setLocalMs(local);
}

uint64_t Machine::nowUs()
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    return s_->nowUs();
}

uint64_t Machine::nowMs()
{
    return nowUs() / 1000;
}

void Machine::advance(uint64_t ms)
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    if (s_->mode == ClockMode::Virtual) s_->virtualUs += ms * 1000u;
}

void Machine::setLocalTime(const LocalTime &t)
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    s_->setLocalMs(msFromCivil(t));
}

void Machine::stepLocalTime(int64_t ms)
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    s_->localBaseMs += ms;
}

void Machine::setSleepHook(SleepHook hook)
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    s_->sleepHook = std::move(hook);
}

// ---------------------------------------------------------------- device

void Machine::attach(bool present)
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    s_->present = present;
}

bool Machine::attached()
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    return s_->present;
}

void Machine::setDevicePath(const std::string &path)
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    s_->devicePath = path;
}

std::string Machine::devicePath()
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    return s_->devicePath;
}

// ---------------------------------------------------------------- sensor

uint8_t Machine::peek(uint8_t target, uint16_t r)
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    return s_->readRegister(target, r, s_->nowUs(), false);
}

void Machine::poke(uint8_t target, uint16_t r, uint8_t value)
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    const uint64_t now = s_->nowUs();
    s_->updateStream(now);
    if (target == kTargetWrite) s_->regWrite[r] = value;
    else if (target == kTargetRead) s_->regLive[r] = value;
    s_->rebase(now);
}

void Machine::setFrequencyBase(uint8_t base)
{
    poke(kTargetWrite, reg::kFrequencyBase, base);
}

void Machine::setSleepDefault(uint8_t value)
{
    poke(kTargetWrite, reg::kSleepDefault, value);
}

void Machine::setSerial(uint32_t serial)
{
    poke(kTargetWrite, reg::kSerialHigh, static_cast<uint8_t>(serial >> 16));
    poke(kTargetWrite, reg::kSerialMiddle, static_cast<uint8_t>(serial >> 8));
    poke(kTargetWrite, reg::kSerialLow, static_cast<uint8_t>(serial));
}

void Machine::setHandshakeLatency(uint32_t ms)
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    s_->handshakeLatencyMs = ms;
}

bool Machine::streaming()
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    return s_->streamOn;
}

bool Machine::asleep()
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    return s_->asleep();
}

int Machine::frameRate()
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    return s_->rate();
}

uint64_t Machine::framesProduced()
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    s_->updateStream(s_->nowUs());
    return s_->frameIndex;
}

void Machine::makeFrameReady()
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    s_->updateStream(s_->nowUs());
    s_->ready = true;
    s_->readyIndex = s_->frameIndex++;
}

void Machine::setScene(Scene scene)
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    s_->scene = scene;
}

Scene Machine::scene()
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    return s_->scene;
}

void Machine::setFrameSource(FrameSource source)
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    s_->frameSource = std::move(source);
}

// ---------------------------------------------------------------- faults, log

void Machine::setFaults(const FaultPlan &plan)
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    s_->faults = plan;
    if (plan.deviceAbsent) s_->present = false;
}

FaultPlan Machine::faults()
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    return s_->faults;
}

void Machine::clearFaults()
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    s_->faults = FaultPlan{};
}

std::vector<Request> Machine::log()
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    return std::vector<Request>(s_->log.begin(), s_->log.end());
}

void Machine::clearLog()
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    s_->log.clear();
    s_->requestCounter = 0;
}

uint64_t Machine::requestCount()
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    return s_->requestCounter;
}

void Machine::setLogCapacity(size_t entries)
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    s_->logCapacity = entries;
    while (s_->log.size() > entries) s_->log.pop_front();
}

Accounting Machine::accounting()
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    Accounting a = s_->counts;
    a.liveSets = static_cast<int>(s_->sets.size());
    a.openHandles = static_cast<int>(s_->handles.size());
    a.liveBlocks = static_cast<int>(s_->blocks.size());
    return a;
}

} // namespace qsim
