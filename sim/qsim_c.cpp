/*
 * Gives C callers flat functions over the simulated machine that qsim::machine() returns.
 * Functions without a sensor argument act on the machine itself; those named qsim_sensor_ first
 * look their sensor up by index through sensorAt. Flags travel as ints, with nonzero meaning true,
 * and actions that can fail return 0 or -1. Texts are copied into a buffer the caller owns, so no
 * C++ object crosses the boundary.
 */
#include "sim/qsim_c.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

#include "sim/sim.h"

using qsim::machine;

namespace {

// Copies text zero-terminated and cut to size; returns its full length.
size_t copyOut(const std::string &text, char *buffer, size_t size)
{
    // With size 4, "trace" becomes "tra" plus the terminator and 5 is returned. A null buffer or
    // size 0 only measures; the size test also keeps size - 1 from wrapping round.
    if (buffer != nullptr && size > 0) {
        const size_t n = std::min(size - 1, text.size());
        std::memcpy(buffer, text.data(), n);
        buffer[n] = '\0';
    }
    // The terminator is not counted, so a result equal to or above size means the text was cut,
    // and a full copy needs the result plus one.
    return text.size();
}

// Sensor i of the machine, if present.
std::optional<qsim::SimulatedSensor> sensorAt(int i)
{
    // With two sensors, 0 and 1 pass while -1 and 2 do not. The count and the lookup are separate
    // calls, so passing this test does not guarantee that the lookup succeeds.
    if (i < 0 || i >= machine().sensorCount()) return std::nullopt;
    try {
        return machine().sensor(i);
    } catch (const std::out_of_range &) {
        return std::nullopt; // the list changed meanwhile
    }
}

} // namespace

extern "C" {

void qsim_reset(int virtual_clock)
{
    machine().reset(virtual_clock ? qsim::ClockMode::Virtual : qsim::ClockMode::Real);
}

int qsim_configure_from_environment(void)
{
    // Turns the machine's true for success into the C convention of 0, and false into -1.
    return machine().configureFromEnvironment() ? 0 : -1;
}

void qsim_set_virtual_clock(int on)
{
    machine().setClockMode(on ? qsim::ClockMode::Virtual : qsim::ClockMode::Real);
}

uint64_t qsim_now_ms(void)
{
    return machine().nowMs();
}

void qsim_advance_ms(uint64_t ms)
{
    machine().advance(ms);
}

void qsim_set_local_time(int year, int month, int day, int hour, int minute, int second, int ms)
{
    machine().setLocalTime(qsim::makeLocalTime(year, month, day, hour, minute, second, ms));
}

void qsim_step_local_time_ms(int64_t ms)
{
    // The step is signed, so the type allows local time to move backwards as well as forwards.
    machine().stepLocalTime(ms);
}

uint64_t qsim_sleep_calls(void)
{
    return machine().accounting().sleepCalls;
}

uint64_t qsim_slept_ms(void)
{
    return machine().accounting().sleptMs;
}

int qsim_set_scene(const char *name)
{
    qsim::Scene scene;
    // The scene has no value until the name is recognised, so an unknown name must return before
    // setScene and leaves the current scene in place.
    if (!qsim::sceneFromName(name, &scene)) return -1;
    machine().setScene(scene);
    return 0;
}

void qsim_attach(int present)
{
    machine().attach(present != 0);
}

void qsim_set_device_path(const char *path)
{
    // A std::string must not be built from a null pointer, so null is handed on as an empty path.
    machine().setDevicePath(path != nullptr ? path : "");
}

void qsim_set_register(uint8_t target, uint16_t reg, uint8_t value)
{
    machine().poke(target, reg, value);
}

int qsim_get_register(uint8_t target, uint16_t reg)
{
    return machine().peek(target, reg);
}

void qsim_set_frequency_base(uint8_t base)
{
    machine().setFrequencyBase(base);
}

void qsim_set_sleep_default(uint8_t value)
{
    machine().setSleepDefault(value);
}

void qsim_set_serial(uint32_t serial)
{
    machine().setSerial(serial);
}

void qsim_set_handshake_latency_ms(uint32_t ms)
{
    machine().setHandshakeLatency(ms);
}

int qsim_streaming(void)
{
    return machine().streaming() ? 1 : 0;
}

int qsim_frame_rate(void)
{
    return machine().frameRate();
}

uint64_t qsim_frames_produced(void)
{
    return machine().framesProduced();
}

size_t qsim_state_path(char *buffer, size_t size)
{
    // Holding one copy of the path keeps the returned length and the copied text in agreement.
    const std::string path = machine().statePath();
    if (buffer != nullptr && size > 0) {
        const size_t n = std::min(size - 1, path.size());
        std::memcpy(buffer, path.data(), n);
        buffer[n] = '\0';
    }
    return path.size();
}

size_t qsim_state_problem(char *buffer, size_t size)
{
    return copyOut(machine().stateProblem(), buffer, size);
}

int qsim_forget_state(void)
{
    return machine().forgetState() ? 0 : -1;
}

uint64_t qsim_frames_read(void)
{
    return machine().framesRead();
}

uint64_t qsim_last_frame_read(void)
{
    return machine().lastFrameRead();
}

uint64_t qsim_replaced_by_last_read(void)
{
    return machine().replacedByLastRead();
}

uint64_t qsim_frames_replaced(void)
{
    return machine().framesReplaced();
}

int qsim_add_faults(const char *spec)
{
    // A null spec is passed on as an empty one, and the machine decides whether that succeeds.
    return machine().addFaults(spec != nullptr ? spec : "") ? 0 : -1;
}

void qsim_clear_faults(void)
{
    machine().clearFaults();
}

uint64_t qsim_request_count(void)
{
    return machine().requestCount();
}

void qsim_clear_log(void)
{
    machine().clearLog();
}

int qsim_replay(const char *path, int fast, int loop, char *error, size_t size)
{
    qsim::ReplayOptions options;
    // Nonzero fast selects the AsRead pace, zero the Recorded one.
    options.pace = fast ? qsim::ReplayPace::AsRead : qsim::ReplayPace::Recorded;
    options.loop = loop != 0;
    std::string why;
    // The null test comes first, so replay is never called without a path. On success the error
    // buffer is left untouched.
    if (path != nullptr && machine().replay(path, options, &why)) return 0;
    if (path == nullptr) why = "no file named";
    if (error != nullptr && size > 0) {
        // Cuts the reason to fit, like copyOut, but the function returns only -1, so the caller is
        // not told the full length.
        const size_t n = why.size() < size - 1 ? why.size() : size - 1;
        std::memcpy(error, why.data(), n);
        error[n] = '\0';
    }
    return -1;
}

void qsim_stop_replay(void)
{
    machine().stopReplay();
}

int qsim_replaying(void)
{
    return machine().replaying() ? 1 : 0;
}

size_t qsim_trace(char *buffer, size_t size)
{
    // The trace is rendered afresh on each call. If requests are logged between a measuring call
    // and the copying call, the text can outgrow the measured size, so compare the second result
    // with the buffer too.
    const std::string trace = qsim::renderTrace(machine().log());
    if (buffer != nullptr && size > 0) {
        const size_t n = trace.size() < size - 1 ? trace.size() : size - 1;
        std::memcpy(buffer, trace.data(), n);
        buffer[n] = '\0';
    }
    return trace.size();
}

int qsim_open_handles(void)
{
    return machine().accounting().openHandles;
}

int qsim_live_sets(void)
{
    return machine().accounting().liveSets;
}

int qsim_live_blocks(void)
{
    return machine().accounting().liveBlocks;
}

uint64_t qsim_bad_releases(void)
{
    // One accounting result supplies all three numbers, so they belong together; 1 bad close, 0
    // bad frees and 2 bad set releases give 3.
    const qsim::Accounting a = machine().accounting();
    return a.badCloses + a.badFrees + a.badSetReleases;
}

int qsim_sensor_count(void)
{
    return machine().sensorCount();
}

int qsim_set_sensors(const char *spec)
{
    std::vector<qsim::SensorSetup> setups;
    // Parsing into a local list first means a malformed spec never reaches the machine. The -1
    // does not tell a parse failure from setSensors refusing the list.
    if (!qsim::parseSensors(spec, &setups)) return -1;
    return machine().setSensors(setups) ? 0 : -1;
}

int qsim_sensor_attach(int sensor, int present)
{
    auto s = sensorAt(sensor);
    // The per-sensor setters share this pattern: an index without a sensor gives -1 and nothing is
    // changed.
    if (!s) return -1;
    s->attach(present != 0);
    return 0;
}

int qsim_sensor_attached(int sensor)
{
    auto s = sensorAt(sensor);
    // Three answers: 1 attached, 0 present in the list but detached, -1 no such sensor. Testing
    // the result simply as true or false would take -1 for attached.
    return s ? (s->attached() ? 1 : 0) : -1;
}

int qsim_sensor_set_device_path(int sensor, const char *path)
{
    auto s = sensorAt(sensor);
    if (!s) return -1;
    s->setDevicePath(path != nullptr ? path : "");
    return 0;
}

size_t qsim_sensor_device_path(int sensor, char *buffer, size_t size)
{
    auto s = sensorAt(sensor);
    // A missing sensor yields an empty text: the result is 0 and a usable buffer receives just the
    // terminator.
    return copyOut(s ? s->devicePath() : std::string(), buffer, size);
}

int qsim_sensor_set_scene(int sensor, const char *name)
{
    auto s = sensorAt(sensor);
    qsim::Scene scene;
    // The sensor is tested first, so the name is looked up only for an existing one. The scene is
    // used only after both tests pass.
    if (!s || !qsim::sceneFromName(name, &scene)) return -1;
    s->setScene(scene);
    return 0;
}

int qsim_sensor_set_serial(int sensor, uint32_t serial)
{
    auto s = sensorAt(sensor);
    if (!s) return -1;
    s->setSerial(serial);
    return 0;
}

int32_t qsim_sensor_serial(int sensor)
{
    auto s = sensorAt(sensor);
    return s ? static_cast<int32_t>(s->serial()) : -1;
}

int qsim_sensor_set_register(int sensor, uint8_t target, uint16_t reg, uint8_t value)
{
    auto s = sensorAt(sensor);
    if (!s) return -1;
    s->poke(target, reg, value);
    return 0;
}

int qsim_sensor_get_register(int sensor, uint8_t target, uint16_t reg)
{
    auto s = sensorAt(sensor);
    // Here -1 stands for a missing sensor; otherwise the value from peek is handed on unchanged.
    return s ? s->peek(target, reg) : -1;
}

int qsim_sensor_set_handshake_latency_ms(int sensor, uint32_t ms)
{
    auto s = sensorAt(sensor);
    if (!s) return -1;
    s->setHandshakeLatency(ms);
    return 0;
}

int qsim_sensor_streaming(int sensor)
{
    auto s = sensorAt(sensor);
    return s ? (s->streaming() ? 1 : 0) : -1;
}

int qsim_sensor_frame_rate(int sensor)
{
    auto s = sensorAt(sensor);
    return s ? s->frameRate() : -1;
}

uint64_t qsim_sensor_frames_produced(int sensor)
{
    auto s = sensorAt(sensor);
    // An unsigned result has no room for -1, so a missing sensor reads as 0, just like one that
    // has produced nothing. The other per-sensor counters do the same; qsim_sensor_attached tells
    // the two cases apart.
    return s ? s->framesProduced() : 0;
}

uint64_t qsim_sensor_frames_read(int sensor)
{
    auto s = sensorAt(sensor);
    return s ? s->framesRead() : 0;
}

uint64_t qsim_sensor_frames_replaced(int sensor)
{
    auto s = sensorAt(sensor);
    return s ? s->framesReplaced() : 0;
}

uint64_t qsim_sensor_last_frame_read(int sensor)
{
    auto s = sensorAt(sensor);
    return s ? s->lastFrameRead() : 0;
}

uint64_t qsim_sensor_replaced_by_last_read(int sensor)
{
    auto s = sensorAt(sensor);
    return s ? s->replacedByLastRead() : 0;
}

int qsim_sensor_clear_faults(int sensor)
{
    auto s = sensorAt(sensor);
    if (!s) return -1;
    s->clearFaults();
    return 0;
}

uint64_t qsim_sensor_request_count(int sensor)
{
    auto s = sensorAt(sensor);
    return s ? s->requestCount() : 0;
}

int qsim_sensor_clear_log(int sensor)
{
    auto s = sensorAt(sensor);
    if (!s) return -1;
    s->clearLog();
    return 0;
}

size_t qsim_sensor_trace(int sensor, char *buffer, size_t size)
{
    auto s = sensorAt(sensor);
    // Renders this sensor's own log, whereas qsim_trace renders the machine's.
    return copyOut(s ? qsim::renderTrace(s->log()) : std::string(), buffer, size);
}

int qsim_sensor_open_handles(int sensor)
{
    // The lookup serves only as an existence test, since the machine itself keeps the handle count
    // by sensor index.
    if (!sensorAt(sensor)) return -1;
    return machine().openHandlesOf(sensor);
}

size_t qsim_sensor_state_path(int sensor, char *buffer, size_t size)
{
    auto s = sensorAt(sensor);
    return copyOut(s ? s->statePath() : std::string(), buffer, size);
}

size_t qsim_sensor_state_problem(int sensor, char *buffer, size_t size)
{
    auto s = sensorAt(sensor);
    // Length 0 can mean either a missing sensor or an empty problem text.
    return copyOut(s ? s->stateProblem() : std::string(), buffer, size);
}

} // extern "C"
