// The simulated sensor, its kernel-mode driver and the bits of the platform
// around them (SetupAPI, file handles, the local heap, the clock).
//
// This header uses plain types only, so it can be included next to the
// simulated platform (simwin/) as well as next to a real <windows.h> (the
// Wine adapter). Everything the library reaches through the platform ends in
// the one process-wide Machine, qsim::machine(), which presents one or more
// sensors (SimulatedSensor), each behind a device interface of its own.
//
// All members are thread-safe; a register read still pairs its two requests
// by their order, exactly like the real driver, so interleaving callers see
// what they would see on hardware. Each sensor has a lock of its own, so
// requests to different sensors run in parallel; the machine's own lock
// (handles, sets, heap) is never held across a request or a Sleep.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace qsim {

// ---------------------------------------------------------------- clock

enum class ClockMode {
    Real,    // Sleep really sleeps; the counter follows the steady clock.
    Virtual, // Sleep advances time at once, exact to the ms.
};

// Local wall-clock time with the fields of a SYSTEMTIME.
struct LocalTime {
    uint16_t year = 2024;
    uint16_t month = 1;     // 1..12
    uint16_t dayOfWeek = 1; // 0 = Sunday; ignored when setting, computed
    uint16_t day = 1;       // 1..31
    uint16_t hour = 0;
    uint16_t minute = 0;
    uint16_t second = 0;
    uint16_t milliseconds = 0;
};

// A local time from its calendar fields (the day of the week is computed
// wherever the time is used).
LocalTime makeLocalTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0, int ms = 0);

// Fills a record with the fields of a SYSTEMTIME (the simulated platform's or
// the real one) from t.
template <typename SystemTime>
void toSystemTime(const LocalTime &t, SystemTime *st)
{
    st->wYear = t.year;
    st->wMonth = t.month;
    st->wDayOfWeek = t.dayOfWeek;
    st->wDay = t.day;
    st->wHour = t.hour;
    st->wMinute = t.minute;
    st->wSecond = t.second;
    st->wMilliseconds = t.milliseconds;
}

// Counter frequency of QueryPerformanceCounter in both modes: 1 tick = 1 us.
constexpr int64_t kCounterFrequency = 1000000;

// ---------------------------------------------------------------- frames

enum class FrameKind {
    H,  // 320 x 240 H words
    KN, // 160 x 120 K words, then 160 x 120 N words
};

enum class Scene {
    Room,         // back wall, floor, side walls, a box and a ball rolling on a loop
    Ramp,         // static gradients, easy to check sample by sample
    Bars,         // vertical bars scrolling sideways, 2 pixels per frame
    Plane,        // a flat target across the whole view, at the distance and tilt of setPlane
    Checkerboard, // a printed checkerboard for calibrating, in a new pose every frame
};

// Returns false for an unknown name. Names: "room", "ramp", "bars", "plane",
// "checkerboard".
bool sceneFromName(const char *name, Scene *scene);
const char *sceneName(Scene scene);

// The plane scene's target: it crosses the optical axis at distanceCm (10 to
// 1400) and is turned by tiltDeg (-80 to 80) about the vertical axis, its
// right side farther for a positive tilt. One setting for every sensor of the
// machine; 200 cm and 0 degrees at power-on and after a reset.
struct PlaneSetting {
    float distanceCm = 200.0f;
    float tiltDeg = 0.0f;
};
bool setPlane(PlaneSetting plane); // false, and nothing changed, outside the ranges
PlaneSetting planeSetting();
// "DIST_CM[:TILT_DEG]", as QUORVAN_SIM_PLANE takes it.
bool parsePlane(const std::string &text, PlaneSetting *plane);

// What a time-of-flight sensor adds to the true depth, for exercising the
// library's depth filters; off at power-on and after a reset, so that frames
// are exactly the scene. noiseSigmaK (0 to 100 K units): noise of that
// standard deviation on every valid K sample, a different draw per frame and
// sample but the same for the same frame number. flying: where two
// neighbouring samples differ by more than kFlyingEdgeRatio of the nearer,
// the farther one mixes both returns and lies between the surfaces. One
// setting for every sensor of the machine; recordings are served as recorded.
struct DepthEffects {
    float noiseSigmaK = 0.0f;
    bool flying = false;
};
constexpr float kFlyingEdgeRatio = 0.1f;
bool setDepthEffects(DepthEffects effects); // false, and nothing changed, outside the range
DepthEffects depthEffects();
// "noise=SIGMA_K,flying=0|1" (either item alone, or "off"), as
// QUORVAN_SIM_DEPTH takes it.
bool parseDepthEffects(const std::string &text, DepthEffects *effects);

// The checkerboard scene's board: 8 x 6 squares of 7 cm (7 x 5 inner corners)
// on a white sheet, its centre at (shiftXCm, shiftYCm, distanceCm) in the
// pixel convention (x right, y down, z forward), turned about its horizontal
// axis by tiltXDeg (top edge farther for a positive angle), then about the
// vertical axis by tiltYDeg (right edge farther). Frame i shows pose
// i mod checkerboardPoseCount() (sim/README.md lists them).
struct CheckerboardPose {
    float distanceCm, tiltXDeg, tiltYDeg, shiftXCm, shiftYCm;
};
size_t checkerboardPoseCount();
CheckerboardPose checkerboardPose(uint64_t frameIndex);

// Words per frame of each kind.
size_t frameWords(FrameKind kind);

// Renders frame `index` of `scene` into `words` (frameWords(kind) entries),
// tags set and every other bit zero. No heap allocation.
void renderFrame(Scene scene, FrameKind kind, uint64_t index, uint16_t *words);

// What the library's decoder makes of the scene (the K image is the scene's
// distance in cm, the N image its intensity). For the ramp scene:
//   K(row, col) = 100 + 8 * col + row            (100 .. 1491)
//   N(row, col) = 2 * ((col + 2 * row) % 128)    (0 .. 254, even)
//   H(row, col) = (3 * col + row) % 1024
int rampK(int row, int col);
int rampN(int row, int col);
int rampH(int row, int col);

// The sensor's per-column bias on the raw K value; the library's decoder
// removes it again.
int columnOffset(int col);

// Fills the words of the next frame in place of the scene; index counts the
// frames the sensor has produced since reset.
using FrameSource = std::function<void(FrameKind kind, uint64_t index, uint16_t *words, size_t count)>;

// A frame source that renders frame 0 of the scene once per frame kind and
// then only copies it: a still picture, for runs that read many frames and
// care about the words, not the motion (fuzzing).
FrameSource stillFrameSource(Scene scene);

// ---------------------------------------------------------------- replay

// How a recording (docs/recording.md) is served in place of the scene.
enum class ReplayPace {
    Recorded, // each frame arrives when it arrived in the recording
    AsRead,   // the next frame is ready as soon as the one before was read
};

struct ReplayOptions {
    ReplayPace pace = ReplayPace::Recorded;
    bool loop = false; // start over after the last frame
};

// ---------------------------------------------------------------- faults

// Counts: 0 = never, n > 0 = the next n times, kAlways = every time.
constexpr int kAlways = -1;

enum class SizeQuery {
    Normal,   // the size query reports 4 + path length + 1
    NoSize,   // it fails without touching the required-size variable
    TooSmall, // it reports tooSmallSize (below the record's fixed part)
};

struct FaultPlan {
    // DeviceIoControl requests, by index since reset() or clearLog().
    std::set<uint64_t> failRequests;
    // By control code, by register target (register requests; a result
    // request counts for the target of its pending read) and by register
    // address (register transfer requests).
    std::map<uint32_t, int> failCodes;
    std::map<uint8_t, int> failTargets;
    std::map<uint16_t, int> failRegisters;

    // SetupAPI, CreateFileA, CloseHandle, LocalAlloc.
    int failClassQuery = 0;
    int failEnumeration = 0;
    int failDetail = 0; // the second detail query, the one with a buffer
    SizeQuery sizeQuery = SizeQuery::Normal;
    uint32_t tooSmallSize = 3;
    int failOpen = 0;
    int failClose = 0; // the handle stays open
    int failAlloc = 0;
    // QueryPerformanceCounter, QueryPerformanceFrequency.
    int failCounter = 0;
    int failFrequency = 0;

    // Frames: only the first shortFrameWords words are written (and
    // reported); words listed in untaggedWords lose their tag bit.
    size_t shortFrameWords = SIZE_MAX;
    std::set<size_t> untaggedWords;

    // Handshake register: never reads ready, or stops reading ready once
    // the sensor is out of sleep mode.
    bool handshakeNeverReady = false;
    bool handshakeStopsWhenAwake = false;
    // From the request of this index on (counted like failRequests), the
    // handshake register never reads ready again: the sensor hangs.
    uint64_t hangFromRequest = UINT64_MAX;

    // Setting registers (through the write target) that ignore writes, and
    // registers that read back a fixed byte through the read target.
    std::set<uint16_t> ignoreWrites;
    std::map<uint16_t, uint8_t> fixedReadback;
    // Registers whose next n reads through the read target return a byte
    // other than the live one (its complement), then the live one again.
    std::map<uint16_t, int> differReadback;

    // A result request that fails still leaves this byte in byte 3 of its
    // output, as a driver that wrote part of its answer before failing;
    // -1 leaves the output as it was.
    int failedResultByte = -1;

    // Requests of these control codes that succeed write and report at most
    // this many bytes of their output (a register result without its data
    // byte, a frame read cut short by the driver).
    std::map<uint32_t, uint32_t> shortReturns;

    // Device absent (the same as Machine::attach(false)); only used by
    // parseFaults so that one string can describe a whole setup. Inside a
    // time window (absent@FROM-TO) it is a real unplug instead: see timed.
    bool deviceAbsent = false;

    // The sensor sits at another port: its device path is the default one
    // with this instance number (1 to 9999) in place of its own path; 0
    // keeps its own.
    int port = 0;
    // Another sensor in its place: it reports this serial number (24 bits)
    // through its registers; -1 keeps its own.
    int32_t swappedSerial = -1;

    // Items that apply only within a time window of the sensor's clock,
    // which starts at the first open of its device (ITEM@FROM-TO,
    // ITEM@FROM). Inside, an item is laid over the plan's other fields (a
    // later item over an earlier one where they set the same thing); its
    // counts run from the window's start. The start of an absent window, and
    // a change of port or serial number, is an unplug: the handles opened
    // before it fail for good, the sensor powers up anew (stream stopped,
    // power-on registers), and only a new open reaches it.
    static constexpr uint64_t kForever = UINT64_MAX;
    struct Timed {
        std::string item;         // in the fault syntax, without target or window ("code=read-frame*3")
        uint64_t fromUs = 0;      // since the sensor was first opened
        uint64_t toUs = kForever; // end, not included
    };
    std::vector<Timed> timed;
};

// Parses the fault syntax of QUORVAN_SIM_FAULTS (sim/README.md) into plan,
// adding to what it holds. On a syntax error returns false and, if error is
// given, says which item; plan may then hold the items before it.
// An item may target one sensor by its index ("sensor1:absent"); plan takes
// the default sensor's items (those without a target, and "sensor0:"), and
// items of other sensors are only checked.
bool parseFaults(const char *text, FaultPlan *plan, std::string *error = nullptr);
// The same for every sensor: (*plans)[i] takes sensor i's items, adding to
// what it holds; an item that targets a sensor at or beyond plans->size() is
// an error. The faults of the whole machine (class, alloc, counter,
// frequency) belong to the default sensor's plan and take no other target.
bool parseSensorFaults(const char *text, std::vector<FaultPlan> *plans, std::string *error = nullptr);
// Every fault item and the requests' names (code=read-frame), in words.
std::string faultHelp();

// ---------------------------------------------------------------- log

struct Request {
    uint64_t index = 0;  // since reset() or clearLog()
    uint64_t timeMs = 0; // clock ms when it was made
    uint32_t code = 0;
    uint8_t in[4] = {}; // first input bytes (every input of the driver is 4 bytes)
    uint32_t inSize = 0;
    uint32_t outSize = 0;
    uint8_t out[4] = {}; // first output bytes (the register result)
    uint32_t returned = 0;
    bool ok = false;
    bool injected = false; // failed by the fault plan
};

// A register transfer decoded; a read joins its transfer and result.
struct RegisterOp {
    bool write = false;
    uint8_t target = 0;
    uint16_t reg = 0;
    uint8_t data = 0;       // written byte, or the byte the result returned
    bool ok = false;        // every request of the op succeeded
    bool hasResult = false; // a read whose result request followed
};

// Register operations of a trace, in order; other requests are skipped.
std::vector<RegisterOp> registerOps(const std::vector<Request> &log);

// One token per operation, separated by spaces:
//   R51:7022=02   read through target 0x51 of 0x7022 that returned 0x02
//   R51:7022!     read whose transfer request failed
//   R51:7022=!    read whose result request failed
//   R51:7022      read transfer without a result request
//   W50:7022=01   write (W50:7022=01! when it failed)
//   RES!          result request without a pending read
//   START STOP    stream requests (START! / STOP! when they failed)
//   F76800 F!     frame read of that size, succeeded / failed
//   X222040!      any other control code
std::string renderTrace(const std::vector<Request> &log);
// The same with frame reads left out (handy where a stream runs alongside).
std::string renderRegisterTrace(const std::vector<Request> &log);

// ---------------------------------------------------------------- machine

struct Accounting {
    int liveSets = 0;
    int openHandles = 0;
    int liveBlocks = 0;
    // Releases of an object that is not live: never handed out, or released
    // already (CloseHandle, LocalFree, SetupDiDestroyDeviceInfoList). A
    // correct caller keeps all three at 0.
    uint64_t badCloses = 0;
    uint64_t badFrees = 0;
    uint64_t badSetReleases = 0;
    uint64_t failedCloses = 0; // closes of a live handle that the fault plan failed
    uint64_t classQueries = 0;
    uint64_t opens = 0;
    uint64_t allocations = 0;
    uint64_t sleepCalls = 0;
    uint64_t sleptMs = 0;
};

// Called after every Sleep with the clock's ms and the length asked for.
using SleepHook = std::function<void(uint64_t nowMs, uint32_t ms)>;

// ---------------------------------------------------------------- sensors

// At most this many sensors (QUORVAN_SIM_SENSORS, Machine::setSensors).
constexpr int kMaxSensors = 128;

// How a sensor of the machine powers up.
struct SensorSetup {
    uint32_t serial = 0x1A2B3C; // 24 bits
    Scene scene = Scene::Room;
};

// The simulator's choice for sensor `index` of `count` sensors: serial
// 1A2B3C plus index times 111111 (1A2B3C, 2B3C4D, 3C4D5E, ..., all
// distinct), scenes room, ramp, bars in turn.
SensorSetup defaultSensorSetup(int index);
std::vector<SensorSetup> defaultSensors(int count);

// The QUORVAN_SIM_SENSORS syntax (sim/README.md): a count ("3"), or a list
// of SERIAL[:SCENE] items separated by commas ("1A2B3C:room,00BEEF:ramp").
// False with the reason when malformed (nothing written then).
bool parseSensors(const char *text, std::vector<SensorSetup> *sensors, std::string *error = nullptr);

struct SensorUnit; // one sensor, its device interface and its driver state (machine.cpp)

// One sensor of the machine: its device interface (path, presence), its
// registers, stream and scene, its fault plan, its request log and its
// remembered state. Obtained from Machine::sensor(i); a copy acts on the
// same sensor. Every member is thread-safe and takes only that sensor's lock.
// A sensor that a reset() or setSensors() removed stays usable as an object
// (it is simply no longer part of the machine: unplugged, not enumerated).
class SimulatedSensor {
public:
    int index() const; // its place in the machine's list, from 0

    // --- device interface
    // Plugs in or unplugs by hand: the handles stay open, their requests fail
    // while unplugged and work again once it is back (unlike an absent
    // window, which is an unplug as the device sees it).
    void attach(bool present);
    bool attached();
    void setDevicePath(const std::string &path);
    std::string devicePath();

    // --- registers
    uint8_t peek(uint8_t target, uint16_t reg);             // what a read returns now, faults aside
    void poke(uint8_t target, uint16_t reg, uint8_t value); // stores without side effects
    void setFrequencyBase(uint8_t base);
    void setSleepDefault(uint8_t value);
    void setSerial(uint32_t serial); // 24 bits
    uint32_t serial();
    void setHandshakeLatency(uint32_t ms);
    bool asleep();
    int frameRate(); // 15, 20, 25, 30, or 0 when the speed registers match no row

    // --- stream
    bool streaming();
    uint64_t framesProduced();
    uint64_t framesRead();         // frames a frame read took
    uint64_t lastFrameRead();      // the sensor's number (from 0) of the frame the last read took
    uint64_t replacedByLastRead(); // framesReplaced() as the last read found it
    uint64_t framesReplaced();     // frames replaced by a newer one before any read took them
    void makeFrameReady();         // a frame is ready now, whatever the clock
    void setScene(Scene scene);
    Scene scene();
    void setFrameSource(FrameSource source); // empty to go back to the scene

    // --- faults
    // Only plan.deviceAbsent unplugs (it does not plug back in); the timed
    // items wait for the sensor's clock (FaultPlan::timed).
    void setFaults(const FaultPlan &plan);
    // What applies now: the untimed items with the timed ones inside their
    // windows laid over them, and the list of timed items.
    FaultPlan faults();
    void clearFaults();

    // --- log
    std::vector<Request> log();
    void logSince(uint64_t first, std::vector<Request> *out);
    void clearLog(); // also restarts request indices at 0
    uint64_t requestCount();
    void setLogCapacity(size_t entries);

    // --- memory between processes (sim/state.h)
    std::string statePath(); // "" when none
    // Why the state file was last refused or could not be saved, in a
    // sentence naming the file and the system's reason; "" once a load or a
    // save works again. A save that failed is tried again, with every change
    // since the last save, at the next change.
    std::string stateProblem();
    void loadState(const std::string &path);
    void persistFromNow();
    bool forgetState();

private:
    friend class Machine;
    explicit SimulatedSensor(std::shared_ptr<SensorUnit> unit) : u_(std::move(unit)) {}
    std::shared_ptr<SensorUnit> u_;
};

class Machine {
public:
    Machine();
    ~Machine();
    Machine(const Machine &) = delete;
    Machine &operator=(const Machine &) = delete;

    // Power-on defaults: one sensor, attached at the default path,
    // registers, scene, faults, log, accounting and hooks cleared, virtual
    // time at 0, handshake latency 10 ms, clock in the given mode. Open
    // handles and SetupAPI sets are dropped. LocalAlloc blocks stay valid
    // (the caller may still free them) and stay counted.
    void reset(ClockMode mode = ClockMode::Real);

    // --- sensors
    // Every member below that names no sensor acts on the default sensor,
    // sensor 0: the first interface of the set, the one the library opens.
    int sensorCount();
    // Sensor i, 0 <= i < sensorCount(); std::out_of_range otherwise.
    SimulatedSensor sensor(int index);
    // The machine presents setups.size() sensors (1 to kMaxSensors) from
    // now on: sensors that stay take the serial and scene given and keep the
    // rest; new ones power on at their default path with them; sensors
    // beyond the new count leave (unplugged: their open handles fail every
    // request). False, and nothing changed, for an empty or too long list.
    bool setSensors(const std::vector<SensorSetup> &setups);
    // The default device path of sensor index: the instance part counts
    // from 0001, so sensor 0 has defaultDevicePath().
    static std::string defaultDevicePath(int index);
    // Adds the fault syntax (items may target a sensor, "sensor2:absent") to
    // the sensors' plans; false with the reason, and nothing changed, when
    // malformed or when a sensor it names is not present. Only an "absent"
    // in this text unplugs.
    bool addFaults(const std::string &text, std::string *error = nullptr);
    // Applies QUORVAN_SIM_* (sim/README.md); returns false and leaves the
    // rest applied when a variable cannot be parsed.
    bool configureFromEnvironment(std::string *error = nullptr);
    // Runs configureFromEnvironment once, unless reset() came first. The
    // simulated platform calls it on every entry.
    void configureOnFirstUse();

    // --- memory between processes (sim/state.h)
    // configureFromEnvironment loads the registers from the state file that
    // QUORVAN_SIM_STATE and QUORVAN_SIM_NAME name, and from then on every
    // register write that changes a byte is merged into it. reset() stops
    // that (the machine is then this process's alone).
    // Sensor i > 0 keeps its state in a file of its own beside the default
    // sensor's (sensorStatePath in sim/state.h).
    // The state file in use, or "" when none.
    std::string statePath();
    // The default sensor's SimulatedSensor::stateProblem().
    std::string stateProblem();
    // The steps of configureFromEnvironment: take the registers from a state
    // file (a missing or refused one leaves them as they are), then, once
    // the other variables applied, merge every change into it.
    void loadState(const std::string &path);
    void persistFromNow();
    // Powers the sensor off and on: removes the state file and goes back to
    // the power-on registers (the rest of the machine stays). False when the
    // file cannot be removed.
    bool forgetState();

    // --- platform entry points (plain types; see simwin/ for the shims)
    // Only the query the driver's devices answer to finds them: their
    // interface class, no enumerator, no window, DIGCF_PRESENT |
    // DIGCF_DEVICEINTERFACE and no other flag. The set holds the sensors
    // present at the query, in the machine's order (member index 0, 1, ...).
    // nullptr on failure.
    void *classDevs(const void *guid16, uint32_t flags, const char *enumerator = nullptr, const void *window = nullptr);
    bool enumInterface(void *set, const void *devInfo, const void *guid16, uint32_t index, void *record);
    // With a record: it must be the LocalAlloc block (alloc) of exactly the
    // size the last size query of this member reported, passed with that size.
    bool interfaceDetail(void *set, const void *record, void *detailRecord, uint32_t size, uint32_t *required,
                         void *devInfo);
    bool destroySet(void *set);
    // The device opens only as its driver expects: read and write access,
    // shared for reading and writing, OPEN_EXISTING, synchronous (flags 0),
    // no security attributes and no template. nullptr on failure.
    void *open(const char *path, uint32_t access, uint32_t share, uint32_t disposition, uint32_t flags,
               const void *security = nullptr, const void *templateFile = nullptr);
    bool close(void *handle);
    bool ioctl(void *handle, uint32_t code, const void *in, uint32_t inSize, void *out, uint32_t outSize,
               uint32_t *returned);
    void *alloc(uint32_t flags, size_t bytes); // nullptr on failure
    void *free(void *block);                   // nullptr on success, block on failure
    void sleep(uint32_t ms);
    int64_t counter();
    int64_t frequency() const { return kCounterFrequency; }
    // QueryPerformanceCounter and QueryPerformanceFrequency, with their
    // faults: false (and *value untouched) when one fires.
    bool queryCounter(int64_t *value);
    bool queryFrequency(int64_t *value);
    LocalTime localTime();

    // --- clock
    ClockMode clockMode();
    void setClockMode(ClockMode mode);
    uint64_t nowMs();
    uint64_t nowUs();
    // Moves virtual time on without a Sleep call (no-op in real mode).
    void advance(uint64_t ms);
    void setLocalTime(const LocalTime &t);
    void stepLocalTime(int64_t ms); // negative steps go back
    void setSleepHook(SleepHook hook);

    // --- device
    void attach(bool present);
    bool attached();
    void setDevicePath(const std::string &path);
    std::string devicePath();
    static const char *defaultDevicePath(); // sensor 0's

    // --- sensor
    uint8_t peek(uint8_t target, uint16_t reg);             // what a read returns now, faults aside
    void poke(uint8_t target, uint16_t reg, uint8_t value); // stores without side effects
    void setFrequencyBase(uint8_t base);
    void setSleepDefault(uint8_t value);
    void setSerial(uint32_t serial); // 24 bits
    void setHandshakeLatency(uint32_t ms);
    bool streaming();
    bool asleep();
    int frameRate(); // 15, 20, 25, 30, or 0 when the speed registers match no row
    uint64_t framesProduced();
    uint64_t framesRead();         // frames a frame read took
    uint64_t lastFrameRead();      // the sensor's number (from 0) of the frame the last read took
    uint64_t replacedByLastRead(); // framesReplaced() as the last read found it
    uint64_t framesReplaced();     // frames replaced by a newer one before any read took them
    void makeFrameReady();         // a frame is ready now, whatever the clock
    void setScene(Scene scene);
    Scene scene();
    void setFrameSource(FrameSource source); // empty to go back to the scene

    // --- replay
    // Serves the recording at path: its registers now, its frames and
    // setting changes from the first stream start on. False with the reason
    // (file, place, what is wrong) when it cannot be replayed; nothing
    // changes then. reset() ends a replay.
    bool replay(const std::string &path, const ReplayOptions &options, std::string *error = nullptr);
    void stopReplay();
    bool replaying();
    // Why a replay ended before the end of its file (a damaged record met on
    // the way), or empty.
    std::string replayProblem();

    // --- faults
    void setFaults(const FaultPlan &plan);
    FaultPlan faults();
    void clearFaults();

    // --- objects
    // Whether handle is open now, and how many of its closes failed.
    bool handleOpen(void *handle);
    int failedClosesOf(void *handle);
    // Open handles whose close failed at least once (lost to a caller that
    // dropped them after the failure), handle `except` left out.
    int openHandlesAfterFailedClose(void *except = nullptr);
    // Handles open now on sensor i's device.
    int openHandlesOf(int sensor);

    // --- log and accounting
    std::vector<Request> log();
    // Appends the entries from request index `first` on (those still kept).
    void logSince(uint64_t first, std::vector<Request> *out);
    void clearLog(); // also restarts request indices at 0
    uint64_t requestCount();
    void setLogCapacity(size_t entries); // oldest entries dropped beyond it
    Accounting accounting();

private:
    struct State;
    std::unique_ptr<State> s_;
};

// The one simulated machine of the process.
Machine &machine();

} // namespace qsim
