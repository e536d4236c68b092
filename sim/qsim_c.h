/* C interface to the simulated sensor, for Python (ctypes), the command-line
 * tool and anything else outside C++. Plain types only; every function acts
 * on the one process-wide machine. */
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

/* Fault syntax of QUORVAN_SIM_FAULTS, added to the current plan; 0 on
 * success, -1 on a syntax error (the plan is then unchanged). Only an
 * "absent" in this string unplugs the device. */
QSIM_C_API int qsim_add_faults(const char *spec);
QSIM_C_API void qsim_clear_faults(void);

/* The state file that keeps the registers between processes (see
 * QUORVAN_SIM_STATE): writes its path, zero-terminated and cut to size, and
 * returns the full length; 0 when there is none. */
QSIM_C_API size_t qsim_state_path(char *buffer, size_t size);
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

#ifdef __cplusplus
}
#endif

#endif
