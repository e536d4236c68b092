// The simulated machine: SetupAPI device enumeration, the driver's handle
// table and its five requests, the local heap, and per sensor the fault plan
// and the request log, around the sensors (sensor.cpp) and the clock
// (clock.cpp).
//
// Locks: the machine's own (objects: sets, handles, heap blocks, accounting,
// the list of sensors), one per sensor (its model, plan, log and state file)
// and the clock's. A thread may take a sensor's lock while holding the
// machine's, never the other way round, and the clock's lock is taken last
// and alone; no lock is held across a real Sleep.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>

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

// Every field of the fault plan that an item sets, for laying the items of a
// time window over the rest of the plan; a new fault's field is listed here.
template <typename Visit>
void forEachFaultField(Visit &&visit)
{
    visit(&FaultPlan::failRequests);
    visit(&FaultPlan::failCodes);
    visit(&FaultPlan::failTargets);
    visit(&FaultPlan::failRegisters);
    visit(&FaultPlan::failClassQuery);
    visit(&FaultPlan::failEnumeration);
    visit(&FaultPlan::failDetail);
    visit(&FaultPlan::sizeQuery);
    visit(&FaultPlan::tooSmallSize);
    visit(&FaultPlan::failOpen);
    visit(&FaultPlan::failClose);
    visit(&FaultPlan::failAlloc);
    visit(&FaultPlan::failCounter);
    visit(&FaultPlan::failFrequency);
    visit(&FaultPlan::shortFrameWords);
    visit(&FaultPlan::untaggedWords);
    visit(&FaultPlan::handshakeNeverReady);
    visit(&FaultPlan::handshakeStopsWhenAwake);
    visit(&FaultPlan::hangFromRequest);
    visit(&FaultPlan::ignoreWrites);
    visit(&FaultPlan::fixedReadback);
    visit(&FaultPlan::differReadback);
    visit(&FaultPlan::failedResultByte);
    visit(&FaultPlan::shortReturns);
    visit(&FaultPlan::deviceAbsent);
    visit(&FaultPlan::port);
    visit(&FaultPlan::swappedSerial);
}

// A plan that sets nothing: what a layer leaves as it finds it.
const FaultPlan &unsetPlan()
{
    static const FaultPlan plan;
    return plan;
}

// Lays one field of a layer over the same field below it: keyed entries
// replace those of their key, listed values join, and a value replaces the
// one below unless it is the plan's default (the layer does not set it).
template <typename K, typename V>
void layField(std::map<K, V> &out, const std::map<K, V> &layer, const std::map<K, V> &)
{
    for (const auto &entry : layer) out[entry.first] = entry.second;
}
template <typename K>
void layField(std::set<K> &out, const std::set<K> &layer, const std::set<K> &)
{
    out.insert(layer.begin(), layer.end());
}
template <typename T>
void layField(T &out, const T &layer, const T &unset)
{
    if (layer != unset) out = layer;
}

// The counts a plan used up while it was in force go back to the layer that
// set them, the topmost one that has the key (or sets the value), so that a
// rebuilt plan goes on from where they were.
template <typename K, typename V>
void giveBackField(const std::map<K, V> &used, const std::vector<std::map<K, V> *> &layers, const std::map<K, V> &)
{
    for (const auto &entry : used) {
        for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
            auto found = (*it)->find(entry.first);
            if (found == (*it)->end()) continue;
            found->second = entry.second;
            break;
        }
    }
}
template <typename K>
void giveBackField(const std::set<K> &, const std::vector<std::set<K> *> &, const std::set<K> &)
{
}
template <typename T>
void giveBackField(const T &used, const std::vector<T *> &layers, const T &unset)
{
    // layers[0] is the untimed plan, which takes what no window sets.
    for (size_t i = layers.size(); i-- > 0;) {
        if (i == 0 || *layers[i] != unset) {
            *layers[i] = used;
            return;
        }
    }
}

} // namespace

// The clock every sensor and the platform share, behind a lock of its own.
struct SharedClock {
    std::mutex mu;
    Clock clock;

    uint64_t nowUs()
    {
        std::lock_guard<std::mutex> lock(mu);
        return clock.nowUs();
    }
};

// One sensor with its device interface and its side of the driver: what a
// request to one of its handles touches, under its own lock.
struct SensorUnit {
    SensorUnit(int i, std::shared_ptr<SharedClock> c) : clock(std::move(c)), index(i) { powerOn(); }

    // (Members in the order that packs them best.)
    size_t logCapacity = kDefaultLogCapacity;
    uint64_t requestCounter = 0;
    const std::shared_ptr<SharedClock> clock;

    // Memory between processes: the register files as last loaded or saved,
    // the file and why it was last refused or not saved.
    std::vector<uint8_t> savedWrite, savedLive;
    std::string devicePath;
    std::string statePath;
    std::string stateProblem;

    std::recursive_mutex mu;
    std::deque<Request> log;
    Sensor sensor;
    FaultPlan faults;
    const int index;

    // The driver pairs a register result with the transfer just before it.
    struct Pending {
        bool valid = false;
        uint8_t bytes[3] = {};
        uint8_t target = 0;
        uint16_t reg = 0;
    } pending;

    // The plan's untimed items, with what is left of their counts, and its
    // timed ones, each parsed into a plan of its own; faults above is what
    // applies now, the one laid over the other.
    FaultPlan untimed;
    struct Window {
        FaultPlan::Timed timed;
        FaultPlan plan;
        bool active = false;
    };
    std::vector<Window> windows;
    // The windows' clock starts at the first open of the sensor's device.
    uint64_t clockStartUs = 0;
    // A handle reaches the sensor only in the generation it was opened in:
    // an unplug in a window starts the next one, as a device that comes back
    // is a new device to the system.
    uint64_t generation = 0;
    // The sensor's own serial number while it reports another.
    uint32_t ownSerial = 0;
    bool clockStarted = false;
    bool serialSwapped = false;

    bool present = true;       // plugged in, as attach() leaves it
    bool windowAbsent = false; // unplugged by an absent window
    // Whether the plan may fail a call of the whole machine (the clock's
    // counters, the heap, the class query): read without the lock, so that
    // the stopwatches of every sensor's users do not wait for this sensor.
    std::atomic<bool> machineFaultsArmed{false};
    bool persisting = false;
    // A replay that meets a damaged record ends there; whoever runs the
    // application should learn why its frames stopped, once.
    bool replayProblemReported = false;

    uint64_t nowUs() const { return clock->nowUs(); }

    bool plugged() const { return present && !windowAbsent; }

    // The path its interface reports now.
    std::string currentPath() const
    {
        return faults.port > 0 ? Machine::defaultDevicePath(faults.port - 1) : devicePath;
    }

    // The serial number its registers report.
    uint32_t reportedSerial() const
    {
        const uint64_t now = nowUs();
        return (uint32_t(sensor.read(kTargetWrite, reg::kSerialHigh, now, nullptr)) << 16) |
               (uint32_t(sensor.read(kTargetWrite, reg::kSerialMiddle, now, nullptr)) << 8) |
               sensor.read(kTargetWrite, reg::kSerialLow, now, nullptr);
    }

    void writeSerial(uint32_t serial)
    {
        const uint64_t now = nowUs();
        sensor.poke(kTargetWrite, reg::kSerialHigh, static_cast<uint8_t>(serial >> 16), now);
        sensor.poke(kTargetWrite, reg::kSerialMiddle, static_cast<uint8_t>(serial >> 8), now);
        sensor.poke(kTargetWrite, reg::kSerialLow, static_cast<uint8_t>(serial), now);
    }

    // Under mu, like everything below: the plan from now on.
    void setPlan(const FaultPlan &plan)
    {
        untimed = plan;
        untimed.timed.clear();
        windows.clear();
        addWindows(plan.timed);
        rebuild(false);
        updateWindows();
    }

    // The items of added on top of the plan (Machine::addFaults).
    void addPlan(const FaultPlan &added)
    {
        const FaultPlan &unset = unsetPlan();
        giveBack();
        forEachFaultField([&](auto field) { layField(untimed.*field, added.*field, unset.*field); });
        // Only this text's absent unplugs, not again an earlier one.
        untimed.deviceAbsent = added.deviceAbsent;
        addWindows(added.timed);
        rebuild(false);
        updateWindows();
    }

    void addWindows(const std::vector<FaultPlan::Timed> &timed)
    {
        for (const FaultPlan::Timed &t : timed) {
            Window w;
            w.timed = t;
            parseFaults(t.item.c_str(), &w.plan); // checked when the text was parsed
            windows.push_back(std::move(w));
        }
    }

    // The counts that faults used up go back to the plans they came from.
    void giveBack()
    {
        const FaultPlan &unset = unsetPlan();
        forEachFaultField([&](auto field) {
            using Field = std::remove_reference_t<decltype(faults.*field)>;
            std::vector<Field *> layers{&(untimed.*field)};
            for (Window &w : windows)
                if (w.active) layers.push_back(&(w.plan.*field));
            giveBackField(faults.*field, layers, unset.*field);
        });
    }

    static bool failsMachineCalls(const FaultPlan &plan)
    {
        return plan.failCounter != 0 || plan.failFrequency != 0 || plan.failAlloc != 0 || plan.failClassQuery != 0;
    }

    // faults anew from the untimed plan and the windows open now. When a
    // window made the sensor leave, move to another port or become another
    // sensor, the device that is there now is a new one.
    void rebuild(bool windowEvent)
    {
        const FaultPlan &unset = unsetPlan();
        const bool wasAbsent = windowAbsent;
        const std::string oldPath = currentPath();
        const uint32_t oldSerial = reportedSerial();
        faults = untimed;
        windowAbsent = false;
        bool machineWide = failsMachineCalls(untimed);
        for (const Window &w : windows) {
            // Armed for a window not open yet too, so that its start is seen.
            machineWide = machineWide || failsMachineCalls(w.plan);
            if (!w.active) continue;
            forEachFaultField([&](auto field) { layField(faults.*field, w.plan.*field, unset.*field); });
            windowAbsent = windowAbsent || w.plan.deviceAbsent;
        }
        for (const Window &w : windows) faults.timed.push_back(w.timed);
        machineFaultsArmed = machineWide;
        if (faults.swappedSerial >= 0) {
            if (!serialSwapped) ownSerial = oldSerial;
            serialSwapped = true;
            writeSerial(static_cast<uint32_t>(faults.swappedSerial));
        } else if (serialSwapped) {
            serialSwapped = false;
            writeSerial(ownSerial);
        }
        if (windowEvent && ((windowAbsent && !wasAbsent) || currentPath() != oldPath || reportedSerial() != oldSerial))
            replug();
    }

    // Unplugged, or plugged in elsewhere, or swapped: the handles of before
    // are dead for good, and the sensor there powers up anew.
    void replug()
    {
        ++generation;
        const uint64_t now = nowUs();
        sensor.setStreaming(false, now);
        pending = Pending{};
        powerOnRegisters();
        persistChanges();
    }

    // Opens and closes the windows that the sensor's clock has reached.
    void updateWindows()
    {
        if (windows.empty() || !clockStarted) return;
        const uint64_t now = nowUs();
        const uint64_t t = now > clockStartUs ? now - clockStartUs : 0;
        auto inside = [t](const Window &w) { return t >= w.timed.fromUs && t < w.timed.toUs; };
        if (std::none_of(windows.begin(), windows.end(), [&](const Window &w) { return inside(w) != w.active; }))
            return;
        giveBack();
        for (Window &w : windows) w.active = inside(w);
        rebuild(true);
    }

    // At the first open of the sensor's device.
    void startClock()
    {
        if (clockStarted) return;
        clockStarted = true;
        clockStartUs = nowUs();
        updateWindows();
    }

    // Takes one shot of a machine-wide fault of this plan; true when it fires.
    bool takeMachineFault(int FaultPlan::*field)
    {
        if (!machineFaultsArmed) return false;
        std::lock_guard<std::recursive_mutex> lock(mu);
        updateWindows();
        return take(faults.*field);
    }

    void powerOn()
    {
        present = true;
        windowAbsent = false;
        clockStarted = false;
        clockStartUs = 0;
        generation = 0;
        serialSwapped = false;
        devicePath = Machine::defaultDevicePath(index);
        sensor.powerOn();
        replayProblemReported = false;
        pending = Pending{};
        setPlan(FaultPlan{});
        log.clear();
        logCapacity = kDefaultLogCapacity;
        requestCounter = 0;
        persisting = false;
        statePath.clear();
        stateProblem.clear();
    }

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
                if (!isKeptRegister(target, uint16_t(r))) continue;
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
    // into the state file. A save that fails leaves the snapshot as it was,
    // so the next change tries again with everything not yet saved.
    void persistChanges()
    {
        if (!persisting) return;
        RegisterBytes changed;
        for (uint8_t target : {kTargetWrite, kTargetRead}) {
            const std::vector<uint8_t> &now = sensor.registerFile(target);
            const std::vector<uint8_t> &saved = target == kTargetRead ? savedLive : savedWrite;
            for (size_t r = 0; r < now.size(); ++r) {
                if (now[r] == saved[r] || !isKeptRegister(target, uint16_t(r))) continue;
                changed[registerKey(target, uint16_t(r))] = now[r];
            }
        }
        if (changed.empty()) return;
        // A file that cannot be written leaves the sensor working, only
        // forgetful; the reason is kept for whoever asks.
        std::string why;
        if (!mergeState(statePath, changed, powerOnBytes(), &why)) {
            stateProblem = "the simulated sensor's state could not be saved to " + statePath + ": " + why;
            return;
        }
        stateProblem.clear();
        snapshotRegisters();
    }

    void loadStateFrom(const std::string &path)
    {
        persisting = false;
        statePath = path;
        stateProblem.clear();
        RegisterBytes bytes;
        std::string why;
        if (!qsim::loadState(path, &bytes, &why)) {
            if (!why.empty())
                stateProblem = "the simulated sensor's state in " + path + " was not loaded: " + why +
                               "; the sensor powered up anew";
            return;
        }
        const uint64_t now = nowUs();
        for (const auto &[key, value] : bytes) {
            const auto target = static_cast<uint8_t>(key >> 16);
            const auto r = static_cast<uint16_t>(key & 0xFFFF);
            if (isKeptRegister(target, r)) sensor.poke(target, r, value, now);
        }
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

    // One request on one of this sensor's handles; live says whether the
    // handle was open when the request came, handleGeneration in which
    // generation of the device it was opened.
    bool request(bool live, uint64_t handleGeneration, uint32_t code, const void *in, uint32_t inSize, void *out,
                 uint32_t outSize, uint32_t *returned)
    {
        std::lock_guard<std::recursive_mutex> lock(mu);
        updateWindows();
        Request rq;
        rq.index = requestCounter++;
        rq.timeMs = nowUs() / 1000;
        rq.code = code;
        rq.inSize = inSize;
        rq.outSize = outSize;
        const auto *inBytes = static_cast<const uint8_t *>(in);
        auto *outBytes = static_cast<uint8_t *>(out);
        if (inBytes != nullptr) std::memcpy(rq.in, inBytes, std::min<uint32_t>(inSize, sizeof(rq.in)));

        // Pairing by order alone: whatever comes next ends the pending read.
        const Pending before = pending;
        pending.valid = false;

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
        if (returned == nullptr || !live) {
            rq.ok = false;
        } else if (injectFault(rq, isTransfer || (isResult && before.valid), target, isTransfer, r)) {
            rq.ok = false;
            rq.injected = true;
        } else if (!plugged() || handleGeneration != generation) {
            rq.ok = false; // unplugged, now or since the handle was opened: the handle is dead
        } else {
            rq.ok = dispatch(rq, inBytes, outBytes, before);
        }
        if (!rq.ok) rq.returned = 0;
        if (!rq.ok && isResult && faults.failedResultByte >= 0 && outBytes != nullptr &&
            outSize == kRegisterPacketBytes)
            outBytes[3] = static_cast<uint8_t>(faults.failedResultByte);
        if (rq.ok && isResult) std::memcpy(rq.out, outBytes, rq.returned);
        if (returned != nullptr) *returned = rq.returned;
        if (rq.ok && isTransfer && (inBytes[0] & 1)) persistChanges();
#ifdef _WIN32
        // The tool reads the default sensor's counts (sim/published.h).
        if (index == 0) {
            const uint64_t now = nowUs();
            publishFrameCounts(sensor.framesProduced(now), sensor.framesRead(), sensor.framesReplaced(now),
                               sensor.lastFrameRead(), sensor.replacedByLastRead());
        }
#endif

        log.push_back(rq);
        while (log.size() > logCapacity) log.pop_front();
        return rq.ok;
    }
};

struct Machine::State {
    std::recursive_mutex mu;

    std::shared_ptr<SharedClock> clock = std::make_shared<SharedClock>();
    SleepHook sleepHook;
    std::atomic<bool> environmentDone{false};
    bool configuring = false; // under mu

    // The sensors, in the order the enumeration lists them. Each request
    // holds its sensor's unit, so a sensor removed meanwhile stays whole.
    // Sensor 0 stays the same object for the machine's life (a reset powers
    // it on in place), so it is reached without the machine's lock.
    const std::shared_ptr<SensorUnit> first = std::make_shared<SensorUnit>(0, clock);
    std::vector<std::shared_ptr<SensorUnit>> units{first};

    // Device and driver objects. A set holds the sensors present at its
    // query; member m's interface record carries memberTokens[m] (member 0
    // the set's own token).
    struct Member {
        std::shared_ptr<SensorUnit> unit;
        std::string path;
        uintptr_t token = 0;
        uint32_t reportedSize = 0; // by the last size query, 0 before one
    };
    struct Set {
        std::vector<Member> members;
    };
    std::map<uintptr_t, Set> sets;
    struct Handle {
        std::shared_ptr<SensorUnit> unit;
        uint64_t generation = 0; // the unit's when it was opened
        int failedCloses = 0;
    };
    std::map<uintptr_t, Handle> handles;
    uintptr_t nextToken = 1;
    std::map<void *, size_t> blocks; // kept across reset()
    // Released objects, remembered so that a second release is told from a
    // first; tokens are never handed out twice. A freed block leaves this set
    // when the heap hands its address out again. A released handle remembers
    // its sensor, whose log takes the requests still made on it.
    std::set<uintptr_t> releasedSets;
    std::map<uintptr_t, std::weak_ptr<SensorUnit>> releasedHandles;
    std::set<void *> releasedBlocks;
    Accounting counts;

    std::string replayError; // why the last replay() failed

    SensorUnit &primary() { return *first; }

    std::shared_ptr<SensorUnit> makeUnit(int index) { return std::make_shared<SensorUnit>(index, clock); }

    void powerOn(ClockMode clockMode)
    {
        {
            std::lock_guard<std::mutex> lock(clock->mu);
            clock->clock.powerOn(clockMode);
        }
        sleepHook = nullptr;

        // Dropped with the power: whoever still holds one of these releases
        // an object that no longer exists.
        for (const auto &set : sets) releasedSets.insert(set.first);
        for (const auto &handle : handles) releasedHandles[handle.first] = handle.second.unit;
        sets.clear();
        handles.clear();
        counts = Accounting{};

        // Sensor 0 powers on in place, so that the objects that name it stay
        // its; the others leave.
        for (size_t i = 1; i < units.size(); ++i) {
            std::lock_guard<std::recursive_mutex> lock(units[i]->mu);
            units[i]->present = false;
        }
        units.resize(1);
        std::lock_guard<std::recursive_mutex> lock(primary().mu);
        primary().powerOn();
    }

    // The unit that takes a request on this handle (live or not), or null
    // for a handle never handed out, whose requests go to the default log.
    std::shared_ptr<SensorUnit> unitOf(uintptr_t token, bool *live, uint64_t *generation)
    {
        auto it = handles.find(token);
        *live = it != handles.end();
        *generation = *live ? it->second.generation : 0;
        if (*live) return it->second.unit;
        auto released = releasedHandles.find(token);
        if (released != releasedHandles.end()) {
            if (auto unit = released->second.lock()) return unit;
        }
        return units.front();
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

std::string Machine::defaultDevicePath(int index)
{
    std::string path = kDefaultDevicePath;
    if (index == 0) return path;
    // The instance part, "#0001#", counts the sensors.
    char instance[16];
    std::snprintf(instance, sizeof instance, "#%04d#", index + 1);
    const size_t at = path.find("#0001#");
    return path.replace(at, 6, instance);
}

SensorSetup defaultSensorSetup(int index)
{
    static const Scene scenes[] = {Scene::Room, Scene::Ramp, Scene::Bars};
    SensorSetup setup;
    // 0x111111 is odd, so its multiples differ modulo 2^24: serials never repeat.
    setup.serial = (0x1A2B3Cu + 0x111111u * static_cast<uint32_t>(index)) & 0xFFFFFFu;
    setup.scene = scenes[index % 3];
    return setup;
}

std::vector<SensorSetup> defaultSensors(int count)
{
    std::vector<SensorSetup> setups;
    setups.reserve(static_cast<size_t>(std::max(count, 0)));
    for (int i = 0; i < count; ++i) setups.push_back(defaultSensorSetup(i));
    return setups;
}

void Machine::reset(ClockMode mode)
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    s_->powerOn(mode);
    setPlane(PlaneSetting{});
    setDepthEffects(DepthEffects{});
    s_->environmentDone = true;
}

void Machine::configureOnFirstUse()
{
    // Every platform call comes here: once configured, no lock is taken.
    if (s_->environmentDone.load(std::memory_order_acquire)) return;
    // Held throughout, so that a second thread's first call waits for the
    // configuration instead of running on the power-on defaults.
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    if (s_->environmentDone || s_->configuring) return; // a call of this thread's own configuration
    s_->configuring = true;
    s_->replayError.clear();
    configureFromEnvironment();
    s_->configuring = false;
    SensorUnit &unit = s_->primary();
    std::lock_guard<std::recursive_mutex> unitLock(unit.mu);
    if (!s_->replayError.empty() && !unit.sensor.replay()) {
        // An application told to replay a file it cannot have must not run
        // on the scene instead, as if it were replaying: no sensor, and why.
        std::fprintf(stderr, "simulated sensor: QUORVAN_SIM_REPLAY: %s; the sensor is unplugged\n",
                     s_->replayError.c_str());
        unit.present = false;
    }
#ifdef _WIN32
    // The one way an application on the simulated-sensor DLL can learn that
    // the DLL took its recording (the exports are those of the real DLL):
    // quorvan.exe checks it, so that --replay never drives a real sensor.
    if (unit.sensor.replay()) _putenv_s("QUORVAN_SIM_REPLAYING", "1");
#endif
    s_->environmentDone.store(true, std::memory_order_release);
}

// ---------------------------------------------------------------- sensors

int Machine::sensorCount()
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    return static_cast<int>(s_->units.size());
}

SimulatedSensor Machine::sensor(int index)
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    if (index < 0 || static_cast<size_t>(index) >= s_->units.size())
        throw std::out_of_range("no simulated sensor " + std::to_string(index));
    return SimulatedSensor(s_->units[static_cast<size_t>(index)]);
}

bool Machine::setSensors(const std::vector<SensorSetup> &setups)
{
    if (setups.empty() || setups.size() > static_cast<size_t>(kMaxSensors)) return false;
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    for (size_t i = setups.size(); i < s_->units.size(); ++i) {
        std::lock_guard<std::recursive_mutex> unitLock(s_->units[i]->mu);
        s_->units[i]->present = false; // gone: its handles fail every request
    }
    s_->units.resize(std::min(s_->units.size(), setups.size()));
    while (s_->units.size() < setups.size()) s_->units.push_back(s_->makeUnit(static_cast<int>(s_->units.size())));
    for (size_t i = 0; i < setups.size(); ++i) {
        SimulatedSensor sensor(s_->units[i]);
        sensor.setSerial(setups[i].serial);
        sensor.setScene(setups[i].scene);
    }
    return true;
}

bool Machine::addFaults(const std::string &text, std::string *error)
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    const size_t count = s_->units.size();
    std::vector<FaultPlan> added(count);
    if (!parseSensorFaults(text.c_str(), &added, error)) return false;
    for (size_t i = 0; i < count; ++i) {
        SensorUnit &unit = *s_->units[i];
        std::lock_guard<std::recursive_mutex> unitLock(unit.mu);
        unit.addPlan(added[i]);
        if (added[i].deviceAbsent) unit.present = false;
    }
    return true;
}

// ---------------------------------------------------------------- SetupAPI

void *Machine::classDevs(const void *guid16, uint32_t flags, const char *enumerator, const void *window)
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    ++s_->counts.classQueries;
    if (s_->primary().takeMachineFault(&FaultPlan::failClassQuery)) return nullptr;
    // Any other query is one the driver's devices are not part of: without
    // DIGCF_PRESENT it would list absent devices too, an enumerator names
    // some other bus, and other flags ask for other kinds of set.
    const bool matches = guid16 != nullptr && std::memcmp(guid16, &qdriver::kInterfaceClass, kGuidBytes) == 0 &&
                         enumerator == nullptr && window == nullptr && flags == (kDigcfPresent | kDigcfDeviceInterface);
    const uintptr_t token = kSetTokenBase + 4 * s_->nextToken++;
    State::Set set;
    if (matches) {
        for (const auto &unit : s_->units) {
            std::lock_guard<std::recursive_mutex> unitLock(unit->mu);
            unit->updateWindows();
            if (!unit->plugged()) continue;
            State::Member member;
            member.unit = unit;
            member.path = unit->currentPath();
            member.token = set.members.empty() ? token : kSetTokenBase + 4 * s_->nextToken++;
            set.members.push_back(member);
        }
    }
    s_->sets.emplace(token, std::move(set));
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
    const std::vector<State::Member> &members = it->second.members;
    if (index >= members.size() || std::memcmp(guid16, &qdriver::kInterfaceClass, kGuidBytes) != 0) return false;
    const State::Member &member = members[index];
    {
        std::lock_guard<std::recursive_mutex> unitLock(member.unit->mu);
        member.unit->updateWindows();
        if (take(member.unit->faults.failEnumeration)) return false;
    }
    auto *rec = static_cast<uint8_t *>(record);
    std::memcpy(rec + kIfaceGuidOffset, guid16, kGuidBytes);
    std::memcpy(rec + kIfaceFlagsOffset, &kInterfaceActive, sizeof(uint32_t));
    const uintptr_t reserved = member.token;
    std::memcpy(rec + kIfaceReservedOffset, &reserved, sizeof(reserved));
    return true;
}

bool Machine::interfaceDetail(void *setHandle, const void *record, void *detailRecord, uint32_t size,
                              uint32_t *required, void *)
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    auto it = s_->sets.find(reinterpret_cast<uintptr_t>(setHandle));
    if (it == s_->sets.end() || record == nullptr || it->second.members.empty()) return false;
    uint32_t cbSize;
    uintptr_t reserved;
    std::memcpy(&cbSize, record, sizeof(cbSize));
    std::memcpy(&reserved, static_cast<const uint8_t *>(record) + kIfaceReservedOffset, sizeof(reserved));
    if (cbSize != kInterfaceRecordBytes) return false;
    // The record's Reserved ties it to one member of this set.
    auto member = std::find_if(it->second.members.begin(), it->second.members.end(),
                               [&](const State::Member &m) { return m.token == reserved; });
    if (member == it->second.members.end()) return false;
    SensorUnit &unit = *member->unit;
    std::lock_guard<std::recursive_mutex> unitLock(unit.mu);
    unit.updateWindows();

    const std::string &path = member->path;
    const uint32_t needed = static_cast<uint32_t>(kDetailPathOffset + path.size() + 1);
    if (detailRecord == nullptr) {
        if (size != 0) return false;
        switch (unit.faults.sizeQuery) {
        case SizeQuery::NoSize: return false;
        case SizeQuery::TooSmall:
            if (required) *required = unit.faults.tooSmallSize;
            return false;
        default:
            member->reportedSize = needed;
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
    if (block == s_->blocks.end() || block->second != size || size != member->reportedSize) return false;
    if (take(unit.faults.failDetail)) return false;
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
    if (path == nullptr) return nullptr;
    // The sensor the name is for; an open of any other name counts against
    // the default sensor's open faults.
    std::shared_ptr<SensorUnit> target;
    for (const auto &unit : s_->units) {
        std::lock_guard<std::recursive_mutex> unitLock(unit->mu);
        unit->updateWindows();
        if (unit->currentPath() + "\\" + kOpenName == path) {
            target = unit;
            break;
        }
    }
    uint64_t generation = 0;
    {
        SensorUnit &unit = target ? *target : s_->primary();
        std::lock_guard<std::recursive_mutex> unitLock(unit.mu);
        // Its windows count from here, whether this open works or not.
        if (target) unit.startClock();
        if (take(unit.faults.failOpen) || !unit.plugged()) return nullptr;
        // A window that opened just now may have moved it to another port.
        if (target && unit.currentPath() + "\\" + kOpenName != path) return nullptr;
        generation = unit.generation;
    }
    // The driver answers requests synchronously on a handle opened for both
    // directions, and shares its device with the other clients it has.
    if (access != (kGenericRead | kGenericWrite) || share != (kFileShareRead | kFileShareWrite) ||
        disposition != kOpenExisting || flags != 0 || security != nullptr || templateFile != nullptr)
        return nullptr;
    if (!target) return nullptr;
    const uintptr_t token = kHandleTokenBase + 4 * s_->nextToken++;
    s_->handles.emplace(token, State::Handle{target, generation, 0});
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
    bool failed;
    {
        std::lock_guard<std::recursive_mutex> unitLock(it->second.unit->mu);
        it->second.unit->updateWindows();
        failed = take(it->second.unit->faults.failClose);
    }
    if (failed) {
        ++it->second.failedCloses;
        ++s_->counts.failedCloses;
        return false;
    }
    s_->releasedHandles[it->first] = it->second.unit;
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
    return it == s_->handles.end() ? 0 : it->second.failedCloses;
}

int Machine::openHandlesAfterFailedClose(void *except)
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    int n = 0;
    for (const auto &[token, h] : s_->handles)
        if (h.failedCloses > 0 && token != reinterpret_cast<uintptr_t>(except)) ++n;
    return n;
}

int Machine::openHandlesOf(int sensor)
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    if (sensor < 0 || static_cast<size_t>(sensor) >= s_->units.size()) return 0;
    const SensorUnit *unit = s_->units[static_cast<size_t>(sensor)].get();
    return static_cast<int>(std::count_if(s_->handles.begin(), s_->handles.end(),
                                          [&](const auto &entry) { return entry.second.unit.get() == unit; }));
}

bool Machine::ioctl(void *handle, uint32_t code, const void *in, uint32_t inSize, void *out, uint32_t outSize,
                    uint32_t *returned)
{
    // The machine's lock only to find the sensor: the request itself holds
    // that sensor's lock alone, so requests to other sensors go on meanwhile.
    bool live = false;
    uint64_t generation = 0;
    std::shared_ptr<SensorUnit> unit;
    {
        std::lock_guard<std::recursive_mutex> lock(s_->mu);
        unit = s_->unitOf(reinterpret_cast<uintptr_t>(handle), &live, &generation);
    }
    return unit->request(live, generation, code, in, inSize, out, outSize, returned);
}

// ---------------------------------------------------------------- heap

void *Machine::alloc(uint32_t flags, size_t bytes)
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    ++s_->counts.allocations;
    if (s_->primary().takeMachineFault(&FaultPlan::failAlloc) || bytes > kMaxBlockBytes) return nullptr;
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
    {
        std::lock_guard<std::recursive_mutex> lock(s_->mu);
        ++s_->counts.sleepCalls;
        s_->counts.sleptMs += ms;
        hook = s_->sleepHook;
    }
    bool real;
    {
        std::lock_guard<std::mutex> lock(s_->clock->mu);
        real = s_->clock->clock.mode() == ClockMode::Real;
        s_->clock->clock.advanceUs(uint64_t(ms) * 1000u);
    }
    if (real) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    if (hook) hook(nowMs(), ms);
}

int64_t Machine::counter()
{
    return static_cast<int64_t>(s_->clock->nowUs());
}

bool Machine::queryCounter(int64_t *value)
{
    if (s_->first->takeMachineFault(&FaultPlan::failCounter)) return false;
    *value = static_cast<int64_t>(s_->clock->nowUs());
    return true;
}

bool Machine::queryFrequency(int64_t *value)
{
    if (s_->first->takeMachineFault(&FaultPlan::failFrequency)) return false;
    *value = kCounterFrequency;
    return true;
}

LocalTime Machine::localTime()
{
    std::lock_guard<std::mutex> lock(s_->clock->mu);
    return civilFromMs(s_->clock->clock.localMs());
}

ClockMode Machine::clockMode()
{
    std::lock_guard<std::mutex> lock(s_->clock->mu);
    return s_->clock->clock.mode();
}

void Machine::setClockMode(ClockMode mode)
{
    std::lock_guard<std::mutex> lock(s_->clock->mu);
    s_->clock->clock.setMode(mode);
}

uint64_t Machine::nowUs()
{
    return s_->clock->nowUs();
}

uint64_t Machine::nowMs()
{
    return nowUs() / 1000;
}

void Machine::advance(uint64_t ms)
{
    std::lock_guard<std::mutex> lock(s_->clock->mu);
    s_->clock->clock.advanceUs(ms * 1000u);
}

void Machine::setLocalTime(const LocalTime &t)
{
    std::lock_guard<std::mutex> lock(s_->clock->mu);
    s_->clock->clock.setLocalMs(msFromCivil(t));
}

void Machine::stepLocalTime(int64_t ms)
{
    std::lock_guard<std::mutex> lock(s_->clock->mu);
    s_->clock->clock.stepLocalMs(ms);
}

void Machine::setSleepHook(SleepHook hook)
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    s_->sleepHook = std::move(hook);
}

// ---------------------------------------------------------------- one sensor

int SimulatedSensor::index() const
{
    return u_->index;
}

void SimulatedSensor::attach(bool present)
{
    std::lock_guard<std::recursive_mutex> lock(u_->mu);
    u_->present = present;
}

bool SimulatedSensor::attached()
{
    std::lock_guard<std::recursive_mutex> lock(u_->mu);
    u_->updateWindows();
    return u_->plugged();
}

void SimulatedSensor::setDevicePath(const std::string &path)
{
    std::lock_guard<std::recursive_mutex> lock(u_->mu);
    u_->devicePath = path;
}

std::string SimulatedSensor::devicePath()
{
    std::lock_guard<std::recursive_mutex> lock(u_->mu);
    u_->updateWindows();
    return u_->currentPath();
}

uint8_t SimulatedSensor::peek(uint8_t target, uint16_t r)
{
    std::lock_guard<std::recursive_mutex> lock(u_->mu);
    u_->updateWindows();
    return u_->sensor.read(target, r, u_->nowUs(), nullptr);
}

void SimulatedSensor::poke(uint8_t target, uint16_t r, uint8_t value)
{
    std::lock_guard<std::recursive_mutex> lock(u_->mu);
    u_->sensor.poke(target, r, value, u_->nowUs());
    u_->persistChanges();
}

void SimulatedSensor::setFrequencyBase(uint8_t base)
{
    poke(kTargetWrite, reg::kFrequencyBase, base);
}

void SimulatedSensor::setSleepDefault(uint8_t value)
{
    poke(kTargetWrite, reg::kSleepDefault, value);
}

void SimulatedSensor::setSerial(uint32_t serial)
{
    std::lock_guard<std::recursive_mutex> lock(u_->mu);
    u_->updateWindows();
    if (u_->serialSwapped) {
        u_->ownSerial = serial & 0xFFFFFFu; // its own again once the other sensor leaves
        return;
    }
    poke(kTargetWrite, reg::kSerialHigh, static_cast<uint8_t>(serial >> 16));
    poke(kTargetWrite, reg::kSerialMiddle, static_cast<uint8_t>(serial >> 8));
    poke(kTargetWrite, reg::kSerialLow, static_cast<uint8_t>(serial));
}

uint32_t SimulatedSensor::serial()
{
    std::lock_guard<std::recursive_mutex> lock(u_->mu);
    return (uint32_t(peek(kTargetWrite, reg::kSerialHigh)) << 16) |
           (uint32_t(peek(kTargetWrite, reg::kSerialMiddle)) << 8) | peek(kTargetWrite, reg::kSerialLow);
}

void SimulatedSensor::setHandshakeLatency(uint32_t ms)
{
    std::lock_guard<std::recursive_mutex> lock(u_->mu);
    u_->sensor.setHandshakeLatency(ms);
}

bool SimulatedSensor::streaming()
{
    std::lock_guard<std::recursive_mutex> lock(u_->mu);
    u_->updateWindows();
    return u_->sensor.streaming();
}

bool SimulatedSensor::asleep()
{
    std::lock_guard<std::recursive_mutex> lock(u_->mu);
    u_->updateWindows();
    return u_->sensor.asleep();
}

int SimulatedSensor::frameRate()
{
    std::lock_guard<std::recursive_mutex> lock(u_->mu);
    u_->updateWindows();
    return u_->sensor.rate();
}

uint64_t SimulatedSensor::framesProduced()
{
    std::lock_guard<std::recursive_mutex> lock(u_->mu);
    return u_->sensor.framesProduced(u_->nowUs());
}

uint64_t SimulatedSensor::framesRead()
{
    std::lock_guard<std::recursive_mutex> lock(u_->mu);
    return u_->sensor.framesRead();
}

uint64_t SimulatedSensor::lastFrameRead()
{
    std::lock_guard<std::recursive_mutex> lock(u_->mu);
    return u_->sensor.lastFrameRead();
}

uint64_t SimulatedSensor::replacedByLastRead()
{
    std::lock_guard<std::recursive_mutex> lock(u_->mu);
    return u_->sensor.replacedByLastRead();
}

uint64_t SimulatedSensor::framesReplaced()
{
    std::lock_guard<std::recursive_mutex> lock(u_->mu);
    return u_->sensor.framesReplaced(u_->nowUs());
}

void SimulatedSensor::makeFrameReady()
{
    std::lock_guard<std::recursive_mutex> lock(u_->mu);
    u_->sensor.makeFrameReady(u_->nowUs());
}

void SimulatedSensor::setScene(Scene scene)
{
    std::lock_guard<std::recursive_mutex> lock(u_->mu);
    u_->sensor.setScene(scene);
}

Scene SimulatedSensor::scene()
{
    std::lock_guard<std::recursive_mutex> lock(u_->mu);
    return u_->sensor.scene();
}

void SimulatedSensor::setFrameSource(FrameSource source)
{
    std::lock_guard<std::recursive_mutex> lock(u_->mu);
    u_->sensor.setFrameSource(std::move(source));
}

void SimulatedSensor::setFaults(const FaultPlan &plan)
{
    std::lock_guard<std::recursive_mutex> lock(u_->mu);
    u_->setPlan(plan);
    if (plan.deviceAbsent) u_->present = false;
}

FaultPlan SimulatedSensor::faults()
{
    std::lock_guard<std::recursive_mutex> lock(u_->mu);
    u_->updateWindows();
    return u_->faults;
}

void SimulatedSensor::clearFaults()
{
    std::lock_guard<std::recursive_mutex> lock(u_->mu);
    u_->setPlan(FaultPlan{});
}

std::vector<Request> SimulatedSensor::log()
{
    std::lock_guard<std::recursive_mutex> lock(u_->mu);
    return std::vector<Request>(u_->log.begin(), u_->log.end());
}

void SimulatedSensor::logSince(uint64_t first, std::vector<Request> *out)
{
    std::lock_guard<std::recursive_mutex> lock(u_->mu);
    const std::deque<Request> &log = u_->log;
    if (log.empty() || first > log.back().index) return;
    // Entries are kept in index order without gaps.
    const uint64_t skip = first > log.front().index ? first - log.front().index : 0;
    out->insert(out->end(), log.begin() + static_cast<std::ptrdiff_t>(skip), log.end());
}

void SimulatedSensor::clearLog()
{
    std::lock_guard<std::recursive_mutex> lock(u_->mu);
    u_->log.clear();
    u_->requestCounter = 0;
}

uint64_t SimulatedSensor::requestCount()
{
    std::lock_guard<std::recursive_mutex> lock(u_->mu);
    return u_->requestCounter;
}

void SimulatedSensor::setLogCapacity(size_t entries)
{
    std::lock_guard<std::recursive_mutex> lock(u_->mu);
    u_->logCapacity = entries;
    while (u_->log.size() > entries) u_->log.pop_front();
}

std::string SimulatedSensor::statePath()
{
    std::lock_guard<std::recursive_mutex> lock(u_->mu);
    return u_->statePath;
}

std::string SimulatedSensor::stateProblem()
{
    std::lock_guard<std::recursive_mutex> lock(u_->mu);
    return u_->stateProblem;
}

void SimulatedSensor::loadState(const std::string &path)
{
    std::lock_guard<std::recursive_mutex> lock(u_->mu);
    u_->loadStateFrom(path);
}

void SimulatedSensor::persistFromNow()
{
    std::lock_guard<std::recursive_mutex> lock(u_->mu);
    if (u_->statePath.empty()) return;
    u_->snapshotRegisters();
    u_->persisting = true;
}

bool SimulatedSensor::forgetState()
{
    std::lock_guard<std::recursive_mutex> lock(u_->mu);
    const bool removed = u_->statePath.empty() || removeState(u_->statePath);
    u_->powerOnRegisters();
    if (u_->persisting) u_->snapshotRegisters();
    return removed;
}

// ---------------------------------------------------------------- the default sensor

void Machine::attach(bool present)
{
    sensor(0).attach(present);
}

bool Machine::attached()
{
    return sensor(0).attached();
}

void Machine::setDevicePath(const std::string &path)
{
    sensor(0).setDevicePath(path);
}

std::string Machine::devicePath()
{
    return sensor(0).devicePath();
}

uint8_t Machine::peek(uint8_t target, uint16_t r)
{
    return sensor(0).peek(target, r);
}

void Machine::poke(uint8_t target, uint16_t r, uint8_t value)
{
    sensor(0).poke(target, r, value);
}

void Machine::loadState(const std::string &path)
{
    sensor(0).loadState(path);
}

void Machine::persistFromNow()
{
    sensor(0).persistFromNow();
}

std::string Machine::statePath()
{
    return sensor(0).statePath();
}

std::string Machine::stateProblem()
{
    return sensor(0).stateProblem();
}

bool Machine::forgetState()
{
    return sensor(0).forgetState();
}

void Machine::setFrequencyBase(uint8_t base)
{
    sensor(0).setFrequencyBase(base);
}

void Machine::setSleepDefault(uint8_t value)
{
    sensor(0).setSleepDefault(value);
}

void Machine::setSerial(uint32_t serial)
{
    sensor(0).setSerial(serial);
}

void Machine::setHandshakeLatency(uint32_t ms)
{
    sensor(0).setHandshakeLatency(ms);
}

bool Machine::streaming()
{
    return sensor(0).streaming();
}

bool Machine::asleep()
{
    return sensor(0).asleep();
}

int Machine::frameRate()
{
    return sensor(0).frameRate();
}

uint64_t Machine::framesProduced()
{
    return sensor(0).framesProduced();
}

uint64_t Machine::framesRead()
{
    return sensor(0).framesRead();
}

uint64_t Machine::lastFrameRead()
{
    return sensor(0).lastFrameRead();
}

uint64_t Machine::replacedByLastRead()
{
    return sensor(0).replacedByLastRead();
}

uint64_t Machine::framesReplaced()
{
    return sensor(0).framesReplaced();
}

void Machine::makeFrameReady()
{
    sensor(0).makeFrameReady();
}

void Machine::setScene(Scene scene)
{
    sensor(0).setScene(scene);
}

Scene Machine::scene()
{
    return sensor(0).scene();
}

void Machine::setFrameSource(FrameSource source)
{
    sensor(0).setFrameSource(std::move(source));
}

void Machine::setFaults(const FaultPlan &plan)
{
    sensor(0).setFaults(plan);
}

FaultPlan Machine::faults()
{
    return sensor(0).faults();
}

void Machine::clearFaults()
{
    sensor(0).clearFaults();
}

std::vector<Request> Machine::log()
{
    return sensor(0).log();
}

void Machine::logSince(uint64_t first, std::vector<Request> *out)
{
    sensor(0).logSince(first, out);
}

void Machine::clearLog()
{
    sensor(0).clearLog();
}

uint64_t Machine::requestCount()
{
    return sensor(0).requestCount();
}

void Machine::setLogCapacity(size_t entries)
{
    sensor(0).setLogCapacity(entries);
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
    SensorUnit &unit = s_->primary();
    std::lock_guard<std::recursive_mutex> unitLock(unit.mu);
    // The sensor served is the recorded one, not the one this user's state
    // file remembers: it starts from the power-on registers under the
    // recorded ones, and what happens to it is not remembered.
    unit.persisting = false;
    unit.powerOnRegisters();
    unit.sensor.setReplay(std::move(replay), unit.nowUs());
    unit.replayProblemReported = false;
    return true;
}

void Machine::stopReplay()
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    SensorUnit &unit = s_->primary();
    std::lock_guard<std::recursive_mutex> unitLock(unit.mu);
    unit.sensor.setReplay(nullptr, unit.nowUs());
}

bool Machine::replaying()
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    SensorUnit &unit = s_->primary();
    std::lock_guard<std::recursive_mutex> unitLock(unit.mu);
    return unit.sensor.replay() != nullptr;
}

std::string Machine::replayProblem()
{
    std::lock_guard<std::recursive_mutex> lock(s_->mu);
    SensorUnit &unit = s_->primary();
    std::lock_guard<std::recursive_mutex> unitLock(unit.mu);
    const Replay *r = unit.sensor.replay();
    return r ? r->problem() : std::string();
}

// ---------------------------------------------------------------- accounting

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
