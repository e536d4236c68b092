// The simulated machine: SetupAPI device enumeration, the driver's handle
// table and its five requests, the local heap, the fault plan and the request
// log, around the sensor (sensor.cpp) and the clock (clock.cpp).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "sim/clock.h"
#include "sim/published.h"
#include "sim/replay.h"
#include "sim/sensor.h"
#include "sim/sensor_facts.h"
#include "sim/sim.h"
#include "sim/state.h"

namespace qsim {

namespace {

// The platform as a Windows process of this build's bitness sees it, stated
// here rather than taken from the simulated platform's headers, so that a
// client with a wrong layout fails. SetupAPI packs its records in a 32-bit
// process (interface record 28 bytes, detail record's fixed part 5) and
// aligns them naturally in a 64-bit one (32 and 8), and insists on the size
// of its bitness through their cbSize.
//   SP_DEVICE_INTERFACE_DATA:          cbSize @0 (4), class @4 (16), Flags @20 (4), Reserved @24 (pointer-sized)
//   SP_DEVICE_INTERFACE_DETAIL_DATA_A: cbSize @0 (4), DevicePath @4; the fixed part counts the first character
constexpr size_t kGuidBytes = 16;
constexpr bool kWidePointers = sizeof(void *) == 8;
constexpr size_t kInterfaceRecordBytes = kWidePointers ? 32 : 28;
constexpr size_t kDetailFixedBytes = kWidePointers ? 8 : 5;
constexpr size_t kIfaceGuidOffset = 4;
constexpr size_t kIfaceFlagsOffset = 20;
constexpr size_t kIfaceReservedOffset = 24;
constexpr size_t kDetailPathOffset = 4;
constexpr uint32_t kInterfaceActive = 1; // SPINT_ACTIVE
constexpr uint32_t kDigcfPresent = 0x02;
constexpr uint32_t kDigcfDeviceInterface = 0x10;
constexpr uint32_t kGenericRead = 0x80000000u;
constexpr uint32_t kGenericWrite = 0x40000000u;
constexpr uint32_t kFileShareRead = 0x1;
constexpr uint32_t kFileShareWrite = 0x2;
constexpr uint32_t kOpenExisting = 3;
constexpr uint32_t kZeroInit = 0x40; // LMEM_ZEROINIT
constexpr size_t kMaxBlockBytes = 256u << 20;
constexpr uint8_t kUninitialisedFill = 0xCD;

constexpr size_t kDefaultLogCapacity = 100000;
constexpr uintptr_t kSetTokenBase = 0x5E700000u;
constexpr uintptr_t kHandleTokenBase = 0x4A000000u;

constexpr char kDefaultDevicePath[] = "\\\\?\\usb#vid_1d6b&pid_4e51#0001#{5e4c1b7a-3d92-4f0e-a6b1-2c8d9f07e361}";

static_assert(sizeof(qdriver::InterfaceClass) == kGuidBytes, "interface class is a GUID");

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

    Clock clock;
    SleepHook sleepHook;
    bool environmentDone = false;

    // Device and driver objects.
    bool present = true;
    std::string devicePath = kDefaultDevicePath;
    struct Set {
        bool hasDevice;
        std::string path;
        uint32_t reportedSize = 0; // by the last size query, 0 before one
    };
    std::map<uintptr_t, Set> sets;
    std::map<uintptr_t, int> handles; // the count of closes that failed on each
    uintptr_t nextToken = 1;
    std::map<void *, size_t> blocks; // kept across reset()
    // Released objects, remembered so that a second release is told from a
    // first; tokens are never handed out twice. A freed block leaves this set
    // when the heap hands its address out again.
    std::set<uintptr_t> releasedSets;
    std::set<uintptr_t> releasedHandles;
    std::set<void *> releasedBlocks;
    Accounting counts;

    // The driver pairs a register result with the transfer just before it.
    struct Pending {
        bool valid = false;
        uint8_t bytes[3] = {};
        uint8_t target = 0;
        uint16_t reg = 0;
    } pending;

    Sensor sensor;

    FaultPlan faults;
    std::deque<Request> log;
    size_t logCapacity = kDefaultLogCapacity;
    uint64_t requestCounter = 0;

    // Memory between processes: the register files as last loaded or saved.
    bool persisting = false;
    std::string statePath;
    std::vector<uint8_t> savedWrite, savedLive;

    uint64_t nowUs() const { return clock.nowUs(); }

    // A replay that meets a damaged record ends there; whoever runs the
    // application should learn why its frames stopped, once.
    bool replayProblemReported = false;
    std::string replayError; // why the last replay() failed
    void reportReplayProblem()
    {
        const Replay *r = sensor.replay();
        if (r == nullptr || r->problem().empty() || replayProblemReported) return;
        replayProblemReported = true;
        std::fprintf(stderr, "simulated sensor: the replay stops after %llu frames: %s\n",
                     static_cast<unsigned long long>(r->framesServed()), r->problem().c_str());
    }

    // The bytes of a sensor just powered on that are not zero.
    static const RegisterBytes &powerOnBytes()
    {
        static const RegisterBytes bytes = [] {
            Sensor fresh;
            fresh.powerOn();
            RegisterBytes b;
            for (uint8_t target : {kTargetWrite, kTargetRead}) {
                const std::vector<uint8_t> &file = fresh.registerFile(target);
                for (size_t r = 0; r < file.size(); ++r)
                    if (file[r] != 0) b[registerKey(target, uint16_t(r))] = file[r];
            }
            return b;
        }();
        return bytes;
    }

    // Back to the power-on registers; the parameters of the simulator's
    // configuration (serial number, frequency base, sleep default) stay.
    void powerOnRegisters()
    {
        const uint64_t now = nowUs();
        const RegisterBytes &initial = powerOnBytes();
        for (uint8_t target : {kTargetWrite, kTargetRead}) {
            const std::vector<uint8_t> current = sensor.registerFile(target);
            for (size_t r = 0; r < current.size(); ++r) {
                const uint32_t key = registerKey(target, uint16_t(r));
                if (target == kTargetWrite && Sensor::isParameter(uint16_t(r))) continue;
                if (target == kTargetRead && r == reg::kHandshake) continue;
                const auto it = initial.find(key);
                const uint8_t v = it == initial.end() ? 0 : it->second;
                if (current[r] != v) sensor.poke(target, uint16_t(r), v, now);
            }
        }
    }

    void snapshotRegisters()
    {
        savedWrite = sensor.registerFile(kTargetWrite);
        savedLive = sensor.registerFile(kTargetRead);
    }

    // After a register write: the bytes that changed since the last save go
    // into the state file.
    void persistChanges()
    {
        if (!persisting) return;
        RegisterBytes changed;
        for (uint8_t target : {kTargetWrite, kTargetRead}) {
            const std::vector<uint8_t> &now = sensor.registerFile(target);
            const std::vector<uint8_t> &saved = target == kTargetRead ? savedLive : savedWrite;
            for (size_t r = 0; r < now.size(); ++r) {
                if (now[r] == saved[r] || (target == kTargetRead && r == reg::kHandshake)) continue;
                changed[registerKey(target, uint16_t(r))] = now[r];
            }
        }
        if (changed.empty()) return;
        // A file that cannot be written leaves the sensor working, only forgetful.
        mergeState(statePath, changed, powerOnBytes());
        snapshotRegisters();
    }

    void powerOn(ClockMode clockMode)
    {
        clock.powerOn(clockMode);
        sleepHook = nullptr;

        present = true;
        devicePath = kDefaultDevicePath;
        // Dropped with the power: whoever still holds one of these releases
        // an object that no longer exists.
        for (const auto &set : sets) releasedSets.insert(set.first);
        for (const auto &handle : handles) releasedHandles.insert(handle.first);
        sets.clear();
        handles.clear();
        counts = Accounting{};

        sensor.powerOn();
        replayProblemReported = false;
        pending = Pending{};

        faults = FaultPlan{};
        log.clear();
        logCapacity = kDefaultLogCapacity;
        requestCounter = 0;

        persisting = false;
        statePath.clear();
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

    // How many of `bytes` a successful request of `code` writes and reports.
    uint32_t shortened(uint32_t code, uint32_t bytes) const
    {
        auto it = faults.shortReturns.find(code);
        return it == faults.shortReturns.end() ? bytes : std::min(bytes, it->second);
    }

    bool dispatch(Request &rq, const uint8_t *in, uint8_t *out, const Pending &before)
    {
        const uint64_t now = nowUs();
        sensor.advance(now);
        switch (rq.code) {
        case qdriver::kIoctlStreamStart:
        case qdriver::kIoctlStreamStop:
            if (rq.inSize != kStreamPacketBytes || in == nullptr || rq.outSize != 0) return false;
            sensor.setStreaming(rq.code == qdriver::kIoctlStreamStart, now);
            return true;
        case qdriver::kIoctlReadFrame: {
            if (rq.inSize != 0 || out == nullptr || rq.outSize == 0 || rq.outSize > kMaxFrameBytes) return false;
            const bool got =
                sensor.deliverFrame(now, out, rq.outSize, &rq.returned, faults, shortened(rq.code, rq.outSize));
            reportReplayProblem();
            return got;
        }
        case qdriver::kIoctlRegisterRequest: {
            if (rq.inSize != kRegisterPacketBytes || in == nullptr || rq.outSize != 0) return false;
            const uint8_t target = static_cast<uint8_t>(in[0] >> 1);
            const uint16_t r = static_cast<uint16_t>(in[1] | (in[2] << 8));
            if (target != kTargetWrite && target != kTargetRead) return false; // nothing answers on the bus
            if (in[0] & 1) {
                sensor.write(target, r, in[3], now, faults);
            } else {
                pending.valid = true;
                std::memcpy(pending.bytes, in, 3);
                pending.target = target;
                pending.reg = r;
            }
            return true;
        }
        case qdriver::kIoctlRegisterResult:
            if (rq.inSize != 0 || out == nullptr || rq.outSize != kRegisterPacketBytes || !before.valid) return false;
            uint8_t result[kRegisterPacketBytes];
            std::memcpy(result, before.bytes, 3);
            result[3] = sensor.read(before.target, before.reg, now, &faults);
            if (before.target == kTargetRead && takeKeyed(faults.differReadback, before.reg))
                result[3] = static_cast<uint8_t>(~result[3]);
            if (before.target == kTargetRead && before.reg == reg::kHandshake && rq.index >= faults.hangFromRequest)
                result[3] = kHandshakeRequest; // what a busy handshake register reads
            rq.returned = shortened(rq.code, kRegisterPacketBytes);
            std::memcpy(out, result, rq.returned);
            return true;
        default: return false;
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
    s_->replayError.clear();
    configureFromEnvironment();
    if (!s_->replayError.empty() && !s_->sensor.replay()) {
        // An application told to replay a file it cannot have must not run
        // on the scene instead, as if it were replaying: no sensor, and why.
        std::fprintf(stderr, "simulated sensor: QUORVAN_SIM_REPLAY: %s; the sensor is unplugged\n",
                     s_->replayError.c_str());
        s_->present = false;
    }
#ifdef _WIN32
    // The one way an application on the simulated-sensor DLL can learn that
    // the DLL took its recording (the exports are those of the real DLL):
    // quorvan.exe checks it, so that --replay never drives a real sensor.
    if (s_->sensor.replay()) _putenv_s("QUORVAN_SIM_REPLAYING", "1");
#endif
}

// ---------------------------------------------------------------- SetupAPI

void *Machine::classDevs(const void *guid16, uint32_t flags, const char *enumerator, const void *window)
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    ++s_->counts.classQueries;
    if (take(s_->faults.failClassQuery)) return nullptr;
    // Any other query is one the driver's device is not part of: without
    // DIGCF_PRESENT it would list absent devices too, an enumerator names
    // some other bus, and other flags ask for other kinds of set.
    State::Set set;
    set.hasDevice = s_->present && guid16 != nullptr &&
                    std::memcmp(guid16, &qdriver::kInterfaceClass, kGuidBytes) == 0 && enumerator == nullptr &&
                    window == nullptr && flags == (kDigcfPresent | kDigcfDeviceInterface);
    set.path = s_->devicePath;
    const uintptr_t token = kSetTokenBase + 4 * s_->nextToken++;
    s_->sets.emplace(token, set);
    return reinterpret_cast<void *>(token);
}

bool Machine::enumInterface(void *setHandle, const void *devInfo, const void *guid16, uint32_t index, void *record)
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    auto it = s_->sets.find(reinterpret_cast<uintptr_t>(setHandle));
    // A device filter names a device of the caller's own set; none was asked
    // for, so none can match.
    if (it == s_->sets.end() || record == nullptr || guid16 == nullptr || devInfo != nullptr) return false;
    uint32_t cbSize;
    std::memcpy(&cbSize, record, sizeof(cbSize));
    if (cbSize != kInterfaceRecordBytes) return false;
    if (!it->second.hasDevice || index != 0 || std::memcmp(guid16, &qdriver::kInterfaceClass, kGuidBytes) != 0)
        return false;
    if (take(s_->faults.failEnumeration)) return false;
    auto *rec = static_cast<uint8_t *>(record);
    std::memcpy(rec + kIfaceGuidOffset, guid16, kGuidBytes);
    std::memcpy(rec + kIfaceFlagsOffset, &kInterfaceActive, sizeof(uint32_t));
    const uintptr_t reserved = it->first;
    std::memcpy(rec + kIfaceReservedOffset, &reserved, sizeof(reserved));
    return true;
}

bool Machine::interfaceDetail(void *setHandle, const void *record, void *detailRecord, uint32_t size,
                              uint32_t *required, void *)
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    auto it = s_->sets.find(reinterpret_cast<uintptr_t>(setHandle));
    if (it == s_->sets.end() || record == nullptr || !it->second.hasDevice) return false;
    uint32_t cbSize;
    uintptr_t reserved;
    std::memcpy(&cbSize, record, sizeof(cbSize));
    std::memcpy(&reserved, static_cast<const uint8_t *>(record) + kIfaceReservedOffset, sizeof(reserved));
    if (cbSize != kInterfaceRecordBytes || reserved != it->first) return false;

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
            it->second.reportedSize = needed;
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
    // The record must be the heap block allocated at the size the query
    // reported, and the size passed must be that block's.
    auto block = s_->blocks.find(detailRecord);
    if (block == s_->blocks.end() || block->second != size || size != it->second.reportedSize) return false;
    if (take(s_->faults.failDetail)) return false;
    std::memcpy(static_cast<uint8_t *>(detailRecord) + kDetailPathOffset, path.c_str(), path.size() + 1);
    if (required) *required = needed;
    return true;
}

bool Machine::destroySet(void *setHandle)
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    const auto token = reinterpret_cast<uintptr_t>(setHandle);
    if (s_->sets.erase(token) == 0) {
        ++s_->counts.badSetReleases;
        return false;
    }
    s_->releasedSets.insert(token);
    return true;
}

// ---------------------------------------------------------------- files

void *Machine::open(const char *path, uint32_t access, uint32_t share, uint32_t disposition, uint32_t flags,
                    const void *security, const void *templateFile)
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    ++s_->counts.opens;
    if (path == nullptr || take(s_->faults.failOpen) || !s_->present) return nullptr;
    // The driver answers requests synchronously on a handle opened for both
    // directions, and shares its device with the other clients it has.
    if (access != (kGenericRead | kGenericWrite) || share != (kFileShareRead | kFileShareWrite) ||
        disposition != kOpenExisting || flags != 0 || security != nullptr || templateFile != nullptr)
        return nullptr;
    const std::string expected = s_->devicePath + "\\" + kOpenName;
    if (expected != path) return nullptr;
    const uintptr_t token = kHandleTokenBase + 4 * s_->nextToken++;
    s_->handles.emplace(token, 0);
    return reinterpret_cast<void *>(token);
}

bool Machine::close(void *handle)
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    auto it = s_->handles.find(reinterpret_cast<uintptr_t>(handle));
    if (it == s_->handles.end()) {
        ++s_->counts.badCloses;
        return false;
    }
    if (take(s_->faults.failClose)) {
        ++it->second;
        ++s_->counts.failedCloses;
        return false;
    }
    s_->releasedHandles.insert(it->first);
    s_->handles.erase(it);
    return true;
}

bool Machine::handleOpen(void *handle)
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    return s_->handles.count(reinterpret_cast<uintptr_t>(handle)) != 0;
}

int Machine::failedClosesOf(void *handle)
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    auto it = s_->handles.find(reinterpret_cast<uintptr_t>(handle));
    return it == s_->handles.end() ? 0 : it->second;
}

int Machine::openHandlesAfterFailedClose(void *except)
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    int n = 0;
    for (const auto &[token, failed] : s_->handles)
        if (failed > 0 && token != reinterpret_cast<uintptr_t>(except)) ++n;
    return n;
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

    const bool isTransfer =
        code == qdriver::kIoctlRegisterRequest && inBytes != nullptr && inSize == kRegisterPacketBytes;
    const bool isResult = code == qdriver::kIoctlRegisterResult;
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
    if (returned == nullptr || s.handles.count(reinterpret_cast<uintptr_t>(handle)) == 0) {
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
    if (!rq.ok && isResult && s.faults.failedResultByte >= 0 && outBytes != nullptr && outSize == kRegisterPacketBytes)
        outBytes[3] = static_cast<uint8_t>(s.faults.failedResultByte);
    if (rq.ok && isResult) std::memcpy(rq.out, outBytes, rq.returned);
    if (returned != nullptr) *returned = rq.returned;
    if (rq.ok && isTransfer && (inBytes[0] & 1)) s.persistChanges();
#ifdef _WIN32
    {
        const uint64_t now = s.nowUs();
        publishFrameCounts(s.sensor.framesProduced(now), s.sensor.framesRead(), s.sensor.framesReplaced(now),
                           s.sensor.lastFrameRead(), s.sensor.replacedByLastRead());
    }
#endif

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
    s_->releasedBlocks.erase(p);
    return p;
}

void *Machine::free(void *block)
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    if (block == nullptr) return nullptr;
    auto it = s_->blocks.find(block);
    if (it == s_->blocks.end()) {
        // Never reaches the real heap: a block freed twice would be undefined
        // there, and here it is counted instead.
        ++s_->counts.badFrees;
        return block;
    }
    s_->blocks.erase(it);
    s_->releasedBlocks.insert(block);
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
        real = s_->clock.mode() == ClockMode::Real;
        s_->clock.advanceUs(uint64_t(ms) * 1000u);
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

bool Machine::queryCounter(int64_t *value)
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    if (take(s_->faults.failCounter)) return false;
    *value = static_cast<int64_t>(s_->nowUs());
    return true;
}

bool Machine::queryFrequency(int64_t *value)
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    if (take(s_->faults.failFrequency)) return false;
    *value = kCounterFrequency;
    return true;
}

LocalTime Machine::localTime()
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    return civilFromMs(s_->clock.localMs());
}

ClockMode Machine::clockMode()
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    return s_->clock.mode();
}

void Machine::setClockMode(ClockMode mode)
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    s_->clock.setMode(mode);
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
    s_->clock.advanceUs(ms * 1000u);
}

void Machine::setLocalTime(const LocalTime &t)
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    s_->clock.setLocalMs(msFromCivil(t));
}

void Machine::stepLocalTime(int64_t ms)
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    s_->clock.stepLocalMs(ms);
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
    return s_->sensor.read(target, r, s_->nowUs(), nullptr);
}

void Machine::poke(uint8_t target, uint16_t r, uint8_t value)
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    s_->sensor.poke(target, r, value, s_->nowUs());
    s_->persistChanges();
}

// ---------------------------------------------------------------- memory

void Machine::loadState(const std::string &path)
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    s_->persisting = false;
    s_->statePath = path;
    RegisterBytes bytes;
    if (!qsim::loadState(path, &bytes)) return;
    const uint64_t now = s_->nowUs();
    for (const auto &[key, value] : bytes) {
        const auto target = static_cast<uint8_t>(key >> 16);
        const auto r = static_cast<uint16_t>(key & 0xFFFF);
        if (target == kTargetRead && r == reg::kHandshake) continue;
        s_->sensor.poke(target, r, value, now);
    }
}

void Machine::persistFromNow()
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    if (s_->statePath.empty()) return;
    s_->snapshotRegisters();
    s_->persisting = true;
}

std::string Machine::statePath()
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    return s_->statePath;
}

bool Machine::forgetState()
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    const bool removed = s_->statePath.empty() || removeState(s_->statePath);
    s_->powerOnRegisters();
    if (s_->persisting) s_->snapshotRegisters();
    return removed;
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
    s_->sensor.setHandshakeLatency(ms);
}

bool Machine::streaming()
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    return s_->sensor.streaming();
}

bool Machine::asleep()
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    return s_->sensor.asleep();
}

int Machine::frameRate()
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    return s_->sensor.rate();
}

uint64_t Machine::framesProduced()
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    return s_->sensor.framesProduced(s_->nowUs());
}

uint64_t Machine::framesRead()
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    return s_->sensor.framesRead();
}

uint64_t Machine::lastFrameRead()
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    return s_->sensor.lastFrameRead();
}

uint64_t Machine::replacedByLastRead()
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    return s_->sensor.replacedByLastRead();
}

uint64_t Machine::framesReplaced()
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    return s_->sensor.framesReplaced(s_->nowUs());
}

void Machine::makeFrameReady()
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    s_->sensor.makeFrameReady(s_->nowUs());
}

void Machine::setScene(Scene scene)
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    s_->sensor.setScene(scene);
}

Scene Machine::scene()
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    return s_->sensor.scene();
}

void Machine::setFrameSource(FrameSource source)
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    s_->sensor.setFrameSource(std::move(source));
}

// ---------------------------------------------------------------- replay

bool Machine::replay(const std::string &path, const ReplayOptions &options, std::string *error)
{
    auto replay = std::make_shared<Replay>();
    std::string why;
    if (!replay->open(path, options, &why)) {
        std::lock_guard<std::recursive_mutex> lock(s_->mu);
        s_->replayError = why;
        if (error) *error = why;
        return false;
    }
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    // The sensor served is the recorded one, not the one this user's state
    // file remembers: it starts from the power-on registers under the
    // recorded ones, and what happens to it is not remembered.
    s_->persisting = false;
    s_->powerOnRegisters();
    s_->sensor.setReplay(std::move(replay), s_->nowUs());
    s_->replayProblemReported = false;
    return true;
}

void Machine::stopReplay()
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    s_->sensor.setReplay(nullptr, s_->nowUs());
}

bool Machine::replaying()
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    return s_->sensor.replay() != nullptr;
}

std::string Machine::replayProblem()
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    const Replay *r = s_->sensor.replay();
    return r ? r->problem() : std::string();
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

void Machine::logSince(uint64_t first, std::vector<Request> *out)
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    const std::deque<Request> &log = s_->log;
    if (log.empty() || first > log.back().index) return;
    // Entries are kept in index order without gaps.
    const uint64_t skip = first > log.front().index ? first - log.front().index : 0;
    out->insert(out->end(), log.begin() + static_cast<std::ptrdiff_t>(skip), log.end());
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
