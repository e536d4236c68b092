/* C interface to the simulated sensor, for Python (ctypes), the command-line
 * tool and anything else outside C++. Plain types only; every function acts
 * on the one process-wide machine. The functions without "sensor" in their
 * name act on the default sensor, sensor 0 (the first device interface, the
 * one the library opens); the qsim_sensor_* functions take the index of a
 * sensor (0 .. qsim_sensor_count() - 1) and fail as they say for any other. */
#ifndef QSIM_C_H
#define QSIM_C_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__) && !defined(_WIN32)
#define QSIM_C_API __attribute__((visibility("default")))
#else
#define QSIM_C_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Power-on defaults; virtual != 0 selects the virtual clock. */
QSIM_C_API void qsim_reset(int virtual_clock);
/* Applies the QUORVAN_SIM_* variables; 0 on success, -1 if one is malformed. */
QSIM_C_API int qsim_configure_from_environment(void);
QSIM_C_API void qsim_set_virtual_clock(int on);
QSIM_C_API uint64_t qsim_now_ms(void);
/* Moves virtual time on without a Sleep call. */
QSIM_C_API void qsim_advance_ms(uint64_t ms);
QSIM_C_API void qsim_set_local_time(int year, int month, int day, int hour, int minute, int second, int ms);
QSIM_C_API void qsim_step_local_time_ms(int64_t ms);
QSIM_C_API uint64_t qsim_sleep_calls(void);
QSIM_C_API uint64_t qsim_slept_ms(void);

/* "room", "ramp" or "bars"; 0 on success, -1 for an unknown name. */
QSIM_C_API int qsim_set_scene(const char *name);
/* Plugs sensor 0 in or unplugs it by hand: its handles stay open and work
 * again once it is back. */
QSIM_C_API void qsim_attach(int present);
QSIM_C_API void qsim_set_device_path(const char *path);

QSIM_C_API void qsim_set_register(uint8_t target, uint16_t reg, uint8_t value);
QSIM_C_API int qsim_get_register(uint8_t target, uint16_t reg);
QSIM_C_API void qsim_set_frequency_base(uint8_t base);
QSIM_C_API void qsim_set_sleep_default(uint8_t value);
QSIM_C_API void qsim_set_serial(uint32_t serial);
QSIM_C_API void qsim_set_handshake_latency_ms(uint32_t ms);
QSIM_C_API int qsim_streaming(void);
QSIM_C_API int qsim_frame_rate(void);
QSIM_C_API uint64_t qsim_frames_produced(void);
/* Frames a frame read took, and frames a newer frame replaced before any
 * read took them (lost to the reader), since reset. */
QSIM_C_API uint64_t qsim_frames_read(void);
QSIM_C_API uint64_t qsim_frames_replaced(void);
/* The sensor's own number (from 0 since reset) of the frame the last frame
 * read took: two of them bound the frames produced in between exactly. */
QSIM_C_API uint64_t qsim_last_frame_read(void);
/* qsim_frames_replaced() as the last frame read found it. Between two reads
 * the sensor produced exactly (difference of their numbers) frames: those
 * read and those replaced (difference of these counts). */
QSIM_C_API uint64_t qsim_replaced_by_last_read(void);

/* Fault syntax of QUORVAN_SIM_FAULTS, added to the current plans; 0 on
 * success, -1 on a syntax error or an item for a sensor not present (the
 * plans are then unchanged). An item may target one sensor ("sensor1:absent");
 * without a target it acts on sensor 0. Only an "absent" in this string
 * unplugs a device. An item with a time window ("sensor1:absent@2-4") waits
 * for its sensor's clock, which starts at the first open of its device
 * (sim/README.md, Unplug and replug). */
QSIM_C_API int qsim_add_faults(const char *spec);
QSIM_C_API void qsim_clear_faults(void);

/* The state file that keeps the registers between processes (see
 * QUORVAN_SIM_STATE): writes its path, zero-terminated and cut to size, and
 * returns the full length; 0 when there is none. */
QSIM_C_API size_t qsim_state_path(char *buffer, size_t size);
/* Why the state file was last refused or could not be saved, as a sentence
 * naming the file and the system's reason ("the simulated sensor's state
 * could not be saved to PATH: REASON"): written zero-terminated and cut to
 * size; returns the full length, 0 when the last load or save worked. A save
 * that failed is tried again at the next change. */
QSIM_C_API size_t qsim_state_problem(char *buffer, size_t size);
/* Powers the sensor off and on: removes the state file, power-on registers.
 * 0 on success, -1 when the file cannot be removed. */
QSIM_C_API int qsim_forget_state(void);
/* Serves the recording at path (docs/recording.md) in place of the scene:
 * fast != 0 hands out each frame as soon as the one before was read (else at
 * the recorded pace), loop != 0 starts over after the last frame. 0 on
 * success; -1 when the file cannot be replayed, with the reason (file, place,
 * what is wrong) written to error, zero-terminated and cut to size. */
QSIM_C_API int qsim_replay(const char *path, int fast, int loop, char *error, size_t size);
/* Back to the scene. */
QSIM_C_API void qsim_stop_replay(void);
QSIM_C_API int qsim_replaying(void);

QSIM_C_API uint64_t qsim_request_count(void);
QSIM_C_API void qsim_clear_log(void);
/* Writes the rendered trace, zero-terminated and cut to size; returns the
 * full length without the terminator. */
QSIM_C_API size_t qsim_trace(char *buffer, size_t size);
QSIM_C_API int qsim_open_handles(void);
QSIM_C_API int qsim_live_sets(void);
QSIM_C_API int qsim_live_blocks(void);
/* Releases of handles, heap blocks and SetupAPI sets that were not live
 * (never handed out, or released already), together; 0 for a correct caller. */
QSIM_C_API uint64_t qsim_bad_releases(void);

/* ---- Several sensors (sim/README.md, QUORVAN_SIM_SENSORS) */

/* The number of sensors the machine presents (1 after qsim_reset). */
QSIM_C_API int qsim_sensor_count(void);
/* Presents the sensors of spec, in the QUORVAN_SIM_SENSORS syntax: a count
 * ("3") or a list "SERIAL[:SCENE],..." ("1A2B3C:room,00BEEF:ramp"). Sensors
 * that stay take the serial and scene given and keep the rest; new ones
 * power on; those beyond the count leave (unplugged). 0 on success, -1 when
 * spec is malformed (nothing changes then). */
QSIM_C_API int qsim_set_sensors(const char *spec);

/* Unless said otherwise: 0 on success, -1 for a sensor index not present. */
QSIM_C_API int qsim_sensor_attach(int sensor, int present);
/* 1 when plugged in, 0 when unplugged, -1 for a bad index. */
QSIM_C_API int qsim_sensor_attached(int sensor);
QSIM_C_API int qsim_sensor_set_device_path(int sensor, const char *path);
/* Writes the device path the sensor's interface reports, zero-terminated
 * and cut to size; returns the full length (0 for a bad index). */
QSIM_C_API size_t qsim_sensor_device_path(int sensor, char *buffer, size_t size);
/* -1 also for an unknown scene name. */
QSIM_C_API int qsim_sensor_set_scene(int sensor, const char *name);
QSIM_C_API int qsim_sensor_set_serial(int sensor, uint32_t serial);
/* The 24-bit serial number, or -1. */
QSIM_C_API int32_t qsim_sensor_serial(int sensor);
QSIM_C_API int qsim_sensor_set_register(int sensor, uint8_t target, uint16_t reg, uint8_t value);
/* The register byte, or -1. */
QSIM_C_API int qsim_sensor_get_register(int sensor, uint8_t target, uint16_t reg);
QSIM_C_API int qsim_sensor_set_handshake_latency_ms(int sensor, uint32_t ms);
/* 1 while the image stream runs, 0 when not, -1 for a bad index. */
QSIM_C_API int qsim_sensor_streaming(int sensor);
/* 15, 20, 25, 30, 0 when the speed registers match no mode, -1 for a bad index. */
QSIM_C_API int qsim_sensor_frame_rate(int sensor);
/* The counts of qsim_frames_produced() and the others for one sensor; 0
 * for a bad index. */
QSIM_C_API uint64_t qsim_sensor_frames_produced(int sensor);
QSIM_C_API uint64_t qsim_sensor_frames_read(int sensor);
QSIM_C_API uint64_t qsim_sensor_frames_replaced(int sensor);
QSIM_C_API uint64_t qsim_sensor_last_frame_read(int sensor);
QSIM_C_API uint64_t qsim_sensor_replaced_by_last_read(int sensor);
/* Faults of one sensor go through qsim_add_faults with a target
 * ("sensor1:absent"); this clears one sensor's plan. */
QSIM_C_API int qsim_sensor_clear_faults(int sensor);
/* The sensor's own request log: its count (0 for a bad index), clearing
 * it, and its trace as qsim_trace() renders it. */
QSIM_C_API uint64_t qsim_sensor_request_count(int sensor);
QSIM_C_API int qsim_sensor_clear_log(int sensor);
QSIM_C_API size_t qsim_sensor_trace(int sensor, char *buffer, size_t size);
/* Handles open now on this sensor's device (-1 for a bad index). */
QSIM_C_API int qsim_sensor_open_handles(int sensor);
/* As qsim_state_path() and qsim_state_problem(), for one sensor (0 for a bad index). */
QSIM_C_API size_t qsim_sensor_state_path(int sensor, char *buffer, size_t size);
QSIM_C_API size_t qsim_sensor_state_problem(int sensor, char *buffer, size_t size);

#ifdef __cplusplus
}
#endif

#endif
