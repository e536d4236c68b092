/*
 * Quorvandll.h - public interface of Quorvandll.dll, the driver library of the
 * Quorvan USB depth and intensity sensor.
 *
 * Every function blocks until it is done and uses the stdcall convention on
 * Windows. The library keeps process-wide state (the device handle, one
 * stopwatch, one serial text buffer): call it from one thread at a time.
 *
 * Usable from C and C++. On Windows link against Quorvandll.lib (MSVC) or
 * libQuorvandll.dll.a (mingw); on Linux against libQuorvandll.so, which drives
 * the built-in simulated sensor.
 */
#ifndef QUORVANDLL_H
#define QUORVANDLL_H

#include <stdint.h>

#if defined(_WIN32)
#  define QV_CALL __stdcall
#  define QV_API
#else
#  define QV_CALL
#  define QV_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Image sizes, in samples. */
#define QV_H_WIDTH   320
#define QV_H_HEIGHT  240
#define QV_H_SAMPLES (QV_H_WIDTH * QV_H_HEIGHT)   /* 76,800 */
#define QV_KN_WIDTH   160
#define QV_KN_HEIGHT  120
#define QV_KN_SAMPLES (QV_KN_WIDTH * QV_KN_HEIGHT) /* 19,200 */

/* Largest sample of each image. */
#define QV_H_MAX 1023
#define QV_K_MAX 1500
#define QV_N_MAX 255

/* Largest raw frame that ReadIsoPic accepts, in bytes. */
#define QV_MAX_FRAME_BYTES 3840000u

/* Results of Init. */
#define QV_INIT_ALREADY_OPEN 0 /* a device was open already; nothing done */
#define QV_INIT_OPENED       1 /* found and opened */
#define QV_INIT_OPEN_FAILED  2 /* found, but it could not be opened */
#define QV_INIT_NOT_FOUND    3 /* no sensor interface obtained */

/* Results of InitImageDriver. */
#define QV_DRIVER_READY     0 /* open with its stream started, or open already */
#define QV_DRIVER_UNUSABLE  1 /* found, but the open or the stream start failed */
#define QV_DRIVER_NOT_FOUND 2 /* no sensor interface obtained */

/* Results of FreeImageDriver. */
#define QV_FREE_CLOSED       0 /* closed, or nothing was open */
#define QV_FREE_CLOSE_FAILED 1 /* the handle could not be closed; still open */

/* Success flag of the driver requests (RegisterRead, RegisterWrite,
   IsoStreamStart, IsoStreamStop, ReadIsoPic); exactly 1 or 0, so several
   may be combined with a bitwise AND. */
#define QV_REQUEST_FAILED 0
#define QV_REQUEST_OK     1

/* The result of WaitSleep, whatever happens. */
#define QV_WAIT_SLEEP_RESULT 0

/* Results of the image calls. */
#define QV_IMAGE_OK        0 /* complete image(s) */
#define QV_IMAGE_TIMEOUT   1 /* no frame within QV_FRAME_WAIT_MS; buffers zeroed */
#define QV_IMAGE_NO_DEVICE 2 /* no device open; buffers untouched */
#define QV_IMAGE_BAD_WORD  3 /* a word lacked its tag; decoding stopped there */

/* Results of the setting changes (ChangeSleep, ChangeSpeed, ChangeFreq,
   InitPara). */
#define QV_SETTING_OK     0 /* written and read back equal */
#define QV_SETTING_FAILED 1 /* any failure, including no device and a bad argument */

/* Sleep modes: the argument of ChangeSleep and the result of Sleepmode. */
#define QV_SLEEP_AWAKE   0
#define QV_SLEEP_ASLEEP  1
#define QV_SLEEP_UNKNOWN 4 /* Sleepmode's failure value */

/* Speed modes in frames per second: the argument of ChangeSpeed and the
   result of Speedmode. */
#define QV_SPEED_15      15
#define QV_SPEED_20      20
#define QV_SPEED_25      25
#define QV_SPEED_30      30
#define QV_SPEED_UNKNOWN 99 /* Speedmode's failure value */
#define QV_SPEED_DEFAULT QV_SPEED_20 /* loaded by InitPara */

/* Frequency modes: the argument of ChangeFreq and the result of Freqmode. */
#define QV_FREQ_0       0
#define QV_FREQ_1       1
#define QV_FREQ_2       2
#define QV_FREQ_UNKNOWN 4 /* Freqmode's failure value */
#define QV_FREQ_DEFAULT QV_FREQ_0 /* loaded by InitPara */

/* Waits and attempts, in milliseconds. */
#define QV_FRAME_WAIT_MS      200 /* an image call waits this long for a frame */
#define QV_STREAM_SETTLE_MS   200 /* pause of InitImageDriver after the stream start */
#define QV_HANDSHAKE_WAIT_MS  60  /* each handshake wait of a setting change */
#define QV_SETTING_ATTEMPTS   3   /* attempts of a setting change, mode query or Serialnum */

/* Texts. */
#define QV_SERIAL_CHARS   6        /* hex digits of a serial number */
#define QV_SERIAL_UNKNOWN "------" /* Serialnum's failure text */
#define QV_DLL_VERSION    "01.00.0E" /* GetDLLversion's text */

/* Device connection. */
QV_API int QV_CALL Init(void);            /* QV_INIT_* */
QV_API int QV_CALL InitImageDriver(void); /* QV_DRIVER_* */
QV_API int QV_CALL FreeImageDriver(void); /* QV_FREE_* */

/* Driver requests: QV_REQUEST_OK or QV_REQUEST_FAILED (also with no device open). */
QV_API int QV_CALL RegisterRead(uint8_t target, uint16_t reg, uint8_t *value);
QV_API int QV_CALL RegisterWrite(uint8_t target, uint16_t reg, uint8_t value);
QV_API int QV_CALL WaitSleep(void); /* 1 ms pause, always QV_WAIT_SLEEP_RESULT */
QV_API int QV_CALL IsoStreamStart(void);
QV_API int QV_CALL IsoStreamStop(void);
QV_API int QV_CALL ReadIsoPic(int32_t width, int32_t height, void *buffer, uint32_t *count);

/* Images: results QV_IMAGE_*. */
QV_API int QV_CALL GetImageH(uint16_t *h);               /* 320 x 240, 0..1023 */
QV_API int QV_CALL GetImageK(uint16_t *k);               /* 160 x 120, 0..1500 */
QV_API int QV_CALL GetImageKN(uint16_t *k, uint16_t *n); /* K as above, N 160 x 120, 0..255 */

/* Modes. Queries return the mode or their failure value (QV_*_UNKNOWN);
   changes return QV_SETTING_OK when written and read back equal, else
   QV_SETTING_FAILED. */
QV_API int QV_CALL Sleepmode(void);       /* QV_SLEEP_AWAKE, QV_SLEEP_ASLEEP or QV_SLEEP_UNKNOWN */
QV_API int QV_CALL ChangeSleep(int mode); /* QV_SLEEP_AWAKE or QV_SLEEP_ASLEEP */
QV_API int QV_CALL Speedmode(void);       /* QV_SPEED_15 .. QV_SPEED_30, or QV_SPEED_UNKNOWN */
QV_API int QV_CALL ChangeSpeed(int mode); /* QV_SPEED_15, _20, _25 or _30 */
QV_API int QV_CALL Freqmode(void);        /* QV_FREQ_0 .. QV_FREQ_2, or QV_FREQ_UNKNOWN */
QV_API int QV_CALL ChangeFreq(int mode);  /* QV_FREQ_0, _1 or _2 */
QV_API int QV_CALL InitPara(void);        /* QV_FREQ_DEFAULT, QV_SPEED_DEFAULT, sleep default */

/* Identity: texts owned by the library. */
QV_API const char *QV_CALL Serialnum(void);     /* QV_SERIAL_CHARS hex digits, or QV_SERIAL_UNKNOWN */
QV_API const char *QV_CALL GetDLLversion(void); /* QV_DLL_VERSION */

#ifdef __cplusplus
}
#endif

#endif /* QUORVANDLL_H */
