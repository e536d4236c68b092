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

#if defined(_WIN64)
   /* x86-64 has one calling convention; the exports carry plain names. */
#  define QV_CALL
#  define QV_API
#elif defined(_WIN32)
   /* stdcall; the exports carry decorated names (_Init@0, _RegisterRead@12). */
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

/* Largest raw frame that ReadIsoPic accepts, in bytes. */
#define QV_MAX_FRAME_BYTES 3840000u

/* Results of the image calls. */
#define QV_IMAGE_OK        0 /* complete image(s) */
#define QV_IMAGE_TIMEOUT   1 /* no frame within 200 ms; buffers zeroed */
#define QV_IMAGE_NO_DEVICE 2 /* no device open; buffers untouched */
#define QV_IMAGE_BAD_WORD  3 /* a word lacked its tag; decoding stopped there */

/* Device connection. */
QV_API int QV_CALL Init(void);            /* 0 already open, 1 opened, 2 open failed, 3 not found */
QV_API int QV_CALL InitImageDriver(void); /* 0 ready, 1 unusable, 2 not found */
QV_API int QV_CALL FreeImageDriver(void); /* 0 closed or nothing open, 1 close failed */

/* Driver requests: 1 on success, 0 on failure or with no device open. */
QV_API int QV_CALL RegisterRead(uint8_t target, uint16_t reg, uint8_t *value);
QV_API int QV_CALL RegisterWrite(uint8_t target, uint16_t reg, uint8_t value);
QV_API int QV_CALL WaitSleep(void); /* 1 ms pause, always 0 */
QV_API int QV_CALL IsoStreamStart(void);
QV_API int QV_CALL IsoStreamStop(void);
QV_API int QV_CALL ReadIsoPic(int32_t width, int32_t height, void *buffer, uint32_t *count);

/* Images: results QV_IMAGE_*. */
QV_API int QV_CALL GetImageH(uint16_t *h);             /* 320 x 240, 0..1023 */
QV_API int QV_CALL GetImageK(uint16_t *k);             /* 160 x 120, 0..1500 */
QV_API int QV_CALL GetImageKN(uint16_t *k, uint16_t *n); /* K as above, N 160 x 120, 0..255 */

/* Modes. Queries return the mode or a failure value (4, 99, 4);
   changes return 0 when written and read back equal, else 1. */
QV_API int QV_CALL Sleepmode(void);           /* 0 awake, 1 asleep, 4 failure */
QV_API int QV_CALL ChangeSleep(int mode);     /* 0 or 1 */
QV_API int QV_CALL Speedmode(void);           /* 15, 20, 25, 30, or 99 */
QV_API int QV_CALL ChangeSpeed(int mode);     /* 15, 20, 25 or 30 */
QV_API int QV_CALL Freqmode(void);            /* 0, 1, 2, or 4 */
QV_API int QV_CALL ChangeFreq(int mode);      /* 0, 1 or 2 */
QV_API int QV_CALL InitPara(void);            /* frequency 0, speed 20, sleep default */

/* Identity: texts owned by the library. */
QV_API const char *QV_CALL Serialnum(void);     /* six hex digits, or "------" */
QV_API const char *QV_CALL GetDLLversion(void); /* "01.00.0E" */

#ifdef __cplusplus
}
#endif

#endif /* QUORVANDLL_H */
