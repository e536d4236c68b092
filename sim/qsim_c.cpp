#include "sim/qsim_c.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "sim/sim.h"

using qsim::machine;

extern "C" {

void qsim_reset(int virtual_clock)
{
    machine().reset(virtual_clock ? qsim::ClockMode::Virtual : qsim::ClockMode::Real);
}

int qsim_configure_from_environment(void)
{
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
    const std::string path = machine().statePath();
    if (buffer != nullptr && size > 0) {
        const size_t n = std::min(size - 1, path.size());
        std::memcpy(buffer, path.data(), n);
        buffer[n] = '\0';
    }
    return path.size();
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
    qsim::FaultPlan added;
    if (!qsim::parseFaults(spec, &added)) return -1;
    qsim::FaultPlan plan = machine().faults();
    qsim::parseFaults(spec, &plan);
    // Unplug only when this string says so, not again for an earlier "absent".
    plan.deviceAbsent = added.deviceAbsent;
    machine().setFaults(plan);
    return 0;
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
    options.pace = fast ? qsim::ReplayPace::AsRead : qsim::ReplayPace::Recorded;
    options.loop = loop != 0;
    std::string why;
    if (path != nullptr && machine().replay(path, options, &why)) return 0;
    if (path == nullptr) why = "no file named";
    if (error != nullptr && size > 0) {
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

} // extern "C"
