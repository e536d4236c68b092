/**
 * @file Quorvandll.h
 * @brief Public interface of Quorvandll, the driver library of the Quorvan USB
 *        depth and intensity sensor.
 *
 * Usable from C and C++. On Windows an application links against
 * Quorvandll.lib (MSVC) or libQuorvandll.dll.a (mingw) and loads
 * Quorvandll.dll, which talks to the sensor through its kernel-mode driver; on
 * Linux it links against libQuorvandll.so, which drives the built-in simulated
 * sensor (controlled through qsim_c.h). The functions, their results and their
 * timing are the same on every platform.
 *
 * @par A session
 * @code
 * if (InitImageDriver() == QV_DRIVER_READY) {      // open, start the stream
 *     static uint16_t k[QV_KN_SAMPLES], n[QV_KN_SAMPLES];
 *     if (GetImageKN(k, n) == QV_IMAGE_OK) { ... } // one frame, decoded
 *     FreeImageDriver();                           // stop the stream, close
 * }
 * @endcode
 *
 * @par One device, one thread
 * The library drives one sensor per process, the first device interface of
 * the driver's set, through one process-wide device: its handle, the one
 * stopwatch that times every wait, the one text buffer of Serialnum(), and
 * the one frame buffer of the image calls. It starts no threads and takes no
 * locks, neither within the process nor across processes. Call it from one
 * thread at a time: the driver pairs the two requests of a register read by
 * their order alone, so a request from another thread (or another process
 * that opened the same sensor) between them makes the read return another
 * register's byte, and two timed waits at once disturb each other's
 * stopwatch. For several sensors, or several threads, use quorvan.h: the
 * same code over one device per handle, with a lock per device; do not run a
 * program of these functions beside one of quorvan.h on the same sensor.
 *
 * @par Blocking and timing
 * Every function blocks until it is done. Register transfers are paced by
 * 1 ms pauses (a read or a write costs about 5 ms); the image calls wait up to
 * #QV_FRAME_WAIT_MS for a frame; setting changes make up to
 * #QV_SETTING_ATTEMPTS attempts and, while the sensor is asleep, wait up to
 * #QV_HANDSHAKE_WAIT_MS for each handshake. Pauses are counted at their
 * nominal 1 ms; their real length follows the system timer. Each function
 * states its pauses and its longest run.
 *
 * @par Results
 * Every outcome is a result value: nothing is logged, no exception leaves the
 * library, and the library does not consult the system's last-error code. Each
 * function has its own results, named by the constants below; a failure value
 * does not tell its causes apart. Caller buffers are not tested: their sizes
 * are part of each function's contract.
 */
#ifndef QUORVANDLL_H
#define QUORVANDLL_H

#include <stdint.h>

#if defined(_WIN64)
/* x86-64 has one calling convention; the exports carry plain names. */
#define QV_CALL
#define QV_API
#elif defined(_WIN32)
/* stdcall; the exports carry decorated names (_Init@0, _RegisterRead@12). */
#define QV_CALL __stdcall
#define QV_API
#else
#define QV_CALL
#define QV_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/**
 * @def QV_CALL
 * @brief The calling convention of every function of the library:
 *        __stdcall in 32-bit Windows builds, the platform's own elsewhere.
 * @def QV_API
 * @brief Marks the library's exported functions.
 */

/** @name Image sizes and sample ranges
 *  Images are arrays of 16-bit samples in row order, owned by the caller.
 *  @{ */
#define QV_H_WIDTH 320                             /**< H image width, in samples */
#define QV_H_HEIGHT 240                            /**< H image height, in rows */
#define QV_H_SAMPLES (QV_H_WIDTH * QV_H_HEIGHT)    /**< samples of an H image: 76,800 */
#define QV_KN_WIDTH 160                            /**< K and N image width, in samples */
#define QV_KN_HEIGHT 120                           /**< K and N image height, in rows */
#define QV_KN_SAMPLES (QV_KN_WIDTH * QV_KN_HEIGHT) /**< samples of a K or an N image: 19,200 */

#define QV_H_MAX 1023 /**< largest H sample (10 bits) */
#define QV_K_MAX 1500 /**< largest K (depth) sample */
#define QV_N_MAX 255  /**< largest N (intensity) sample */

/** Largest raw frame that ReadIsoPic() accepts, in bytes (25 H frames). */
#define QV_MAX_FRAME_BYTES 3840000u
/** @} */

/** @name Results of Init()
 *  @{ */
#define QV_INIT_ALREADY_OPEN 0 /**< a device was open already; nothing was done */
#define QV_INIT_OPENED 1       /**< the sensor was found and opened */
#define QV_INIT_OPEN_FAILED 2  /**< the sensor was found, but it could not be opened */
#define QV_INIT_NOT_FOUND 3    /**< no sensor interface was obtained */
/** @} */

/** @name Results of InitImageDriver()
 *  @{ */
#define QV_DRIVER_READY 0     /**< open with its stream started, or open already */
#define QV_DRIVER_UNUSABLE 1  /**< found, but the open or the stream start failed; nothing is open */
#define QV_DRIVER_NOT_FOUND 2 /**< no sensor interface was obtained */
/** @} */

/** @name Results of FreeImageDriver()
 *  @{ */
#define QV_FREE_CLOSED 0       /**< closed, or nothing was open */
#define QV_FREE_CLOSE_FAILED 1 /**< the handle could not be closed; the device stays open */
/** @} */

/** @name Success flag of the driver requests
 *  The result of RegisterRead(), RegisterWrite(), IsoStreamStart(),
 *  IsoStreamStop() and ReadIsoPic(): exactly 1 or 0, so that the results of
 *  several requests may be combined with a bitwise AND.
 *  @{ */
#define QV_REQUEST_FAILED 0 /**< no device open, argument refused, or the driver failed the request */
#define QV_REQUEST_OK 1     /**< the driver completed the request */
/** @} */

/** The result of WaitSleep(), whatever happens. */
#define QV_WAIT_SLEEP_RESULT 0

/** @name Results of the image calls GetImageH(), GetImageK(), GetImageKN()
 *  @{ */
#define QV_IMAGE_OK 0        /**< complete image(s) */
#define QV_IMAGE_TIMEOUT 1   /**< no frame within #QV_FRAME_WAIT_MS; the images are all zero */
#define QV_IMAGE_NO_DEVICE 2 /**< no device open; the images are untouched */
#define QV_IMAGE_BAD_WORD 3  /**< a frame word lacked its tag; decoding stopped there */
/** @} */

/** @name Results of the setting changes
 *  ChangeSleep(), ChangeSpeed(), ChangeFreq() and InitPara().
 *  @{ */
#define QV_SETTING_OK 0     /**< written and read back equal */
#define QV_SETTING_FAILED 1 /**< no device, argument refused, or every attempt failed */
/** @} */

/** @name Sleep modes
 *  The argument of ChangeSleep() and the result of Sleepmode(). Asleep, the
 *  sensor sends no frames.
 *  @{ */
#define QV_SLEEP_AWAKE 0   /**< sleep mode off */
#define QV_SLEEP_ASLEEP 1  /**< sleep mode on */
#define QV_SLEEP_UNKNOWN 4 /**< Sleepmode()'s failure value */
/** @} */

/** @name Speed modes
 *  Frames per second: the argument of ChangeSpeed() and the result of Speedmode().
 *  @{ */
#define QV_SPEED_15 15               /**< 15 frames per second */
#define QV_SPEED_20 20               /**< 20 frames per second */
#define QV_SPEED_25 25               /**< 25 frames per second */
#define QV_SPEED_30 30               /**< 30 frames per second */
#define QV_SPEED_UNKNOWN 99          /**< Speedmode()'s failure value */
#define QV_SPEED_DEFAULT QV_SPEED_20 /**< the speed mode InitPara() loads */
/** @} */

/** @name Frequency modes
 *  The argument of ChangeFreq() and the result of Freqmode().
 *  @{ */
#define QV_FREQ_0 0               /**< frequency mode 0 */
#define QV_FREQ_1 1               /**< frequency mode 1 */
#define QV_FREQ_2 2               /**< frequency mode 2 */
#define QV_FREQ_UNKNOWN 4         /**< Freqmode()'s failure value */
#define QV_FREQ_DEFAULT QV_FREQ_0 /**< the frequency mode InitPara() loads */
/** @} */

/** @name Waits and attempts
 *  @{ */
#define QV_FRAME_WAIT_MS 200    /**< an image call waits this long (ms) for a frame */
#define QV_STREAM_SETTLE_MS 200 /**< pause (ms) of InitImageDriver() after it started the stream */
#define QV_HANDSHAKE_WAIT_MS 60 /**< each handshake wait (ms) of a setting change on a sleeping sensor */
#define QV_SETTING_ATTEMPTS 3   /**< attempts of a setting change, a mode query or Serialnum() */
/** @} */

/** @name Texts
 *  @{ */
#define QV_SERIAL_CHARS 6          /**< hexadecimal digits of a serial number */
#define QV_SERIAL_UNKNOWN "------" /**< Serialnum()'s failure text */
#define QV_DLL_VERSION "01.00.0E"  /**< GetDLLversion()'s text for this header */
/** @} */

/** @name Device connection
 *  @{ */

/**
 * @brief Finds the sensor and opens it, without starting its image stream.
 *
 * Only the first sensor interface present is tried; when it cannot be
 * opened, no other is. Everything obtained from the system on the way is
 * released before the call returns. Makes no pause and retries nothing; a
 * later call enumerates afresh. Most applications call InitImageDriver()
 * instead.
 *
 * @retval QV_INIT_ALREADY_OPEN a device was open already; nothing was done
 * @retval QV_INIT_OPENED       the sensor was found and opened
 * @retval QV_INIT_OPEN_FAILED  the sensor was found but could not be opened,
 *         or its device path is too long for the library's 1024-byte open path;
 *         nothing is open
 * @retval QV_INIT_NOT_FOUND    no sensor interface was obtained: none present,
 *         the system's query or allocation failed, or the query reported no
 *         usable record size; nothing is open
 */
QV_API int QV_CALL Init(void);

/**
 * @brief Opens the sensor and starts its image stream: the call with which an
 *        application begins.
 *
 * Runs Init(); after a fresh open it sends the stream start request and, when
 * the driver takes it, pauses #QV_STREAM_SETTLE_MS so that the first frames
 * arrive. When the stream start fails the device is closed again, so nothing
 * is left half open. Longest run: the enumeration and the 200 ms pause.
 *
 * @retval QV_DRIVER_READY     ready: opened and started, or open already (then
 *         with no stream start and no pause)
 * @retval QV_DRIVER_UNUSABLE  the sensor was found, but the open or the stream
 *         start failed; nothing is open
 * @retval QV_DRIVER_NOT_FOUND no sensor interface was obtained (Init() gave
 *         #QV_INIT_NOT_FOUND)
 */
QV_API int QV_CALL InitImageDriver(void);

/**
 * @brief Stops the image stream and closes the sensor: the call with which an
 *        application ends.
 *
 * Sends the stream stop request, then closes the handle whatever the driver
 * answered. Call it before unloading the library: unloading forgets the
 * handle without closing it. No pause.
 *
 * @retval QV_FREE_CLOSED       closed, or no device was open (nothing sent)
 * @retval QV_FREE_CLOSE_FAILED the handle could not be closed; the device
 *         stays open, and the call may be made again
 */
QV_API int QV_CALL FreeImageDriver(void);
/** @} */

/** @name Driver requests
 *  The library's five requests to the sensor's driver, one call each; nothing
 *  is retried at this level. With no device open each returns
 *  #QV_REQUEST_FAILED at once and sends nothing.
 *  @{ */

/**
 * @brief Reads one byte from a register of the sensor.
 *
 * Two requests: the transfer request naming the register, a 1 ms pause, the
 * result request, then four 1 ms pauses (about 5 ms in all). Target 0x51
 * reads the sensor's setting registers, target 0x50 its own parameters.
 *
 * @param target the register target on the sensor's bus
 * @param reg    the register address
 * @param value  never null. Its byte on entry goes out as the request's unused
 *               data byte. On success it receives the register's byte. When the
 *               result request fails it receives what the driver left in that
 *               place, its own byte if nothing; when the transfer request fails,
 *               or no device is open, it is untouched.
 * @retval QV_REQUEST_OK     both requests succeeded
 * @retval QV_REQUEST_FAILED no device open, or a request failed (a failed
 *         transfer request returns at once, without the pauses)
 */
QV_API int QV_CALL RegisterRead(uint8_t target, uint16_t reg, uint8_t *value);

/**
 * @brief Writes one byte to a register of the sensor.
 *
 * One transfer request, then five 1 ms pauses, also when it failed. Success
 * means the driver took the request; whether the sensor holds the byte only a
 * read-back tells (the setting changes do that). Target 0x50 writes the
 * sensor's setting registers.
 *
 * @param target the register target on the sensor's bus
 * @param reg    the register address
 * @param value  the byte to write
 * @retval QV_REQUEST_OK     the driver took the request
 * @retval QV_REQUEST_FAILED no device open, or the request failed
 */
QV_API int QV_CALL RegisterWrite(uint8_t target, uint16_t reg, uint8_t value);

/**
 * @brief Pauses 1 ms: the pause that paces the register transfers.
 *
 * Needs no device.
 *
 * @return #QV_WAIT_SLEEP_RESULT, always
 */
QV_API int QV_CALL WaitSleep(void);

/**
 * @brief Starts the sensor's image stream.
 *
 * InitImageDriver() already does, and pauses after it; this call makes no
 * pause. Frames then arrive at the rate of the speed mode.
 *
 * @retval QV_REQUEST_OK     the driver took the request
 * @retval QV_REQUEST_FAILED no device open, or the request failed
 */
QV_API int QV_CALL IsoStreamStart(void);

/**
 * @brief Stops the sensor's image stream; the image calls then time out until
 *        it is started again.
 *
 * @retval QV_REQUEST_OK     the driver took the request
 * @retval QV_REQUEST_FAILED no device open, or the request failed
 */
QV_API int QV_CALL IsoStreamStop(void);

/**
 * @brief Reads one raw frame: width x height 16-bit words, straight into the
 *        caller's buffer.
 *
 * One request, no pause, no retry. The image calls use it with 320 x 240 (an
 * H frame) and 160 x 240 (a K/N frame: 120 rows of K words, then 120 rows of
 * N words). A failure usually means that no frame is ready yet.
 *
 * @param width  words per row
 * @param height rows
 * @param buffer at least width x height x 2 bytes; the driver writes the frame
 *               into it (a short frame leaves the rest as it was)
 * @param count  never null; receives the number of bytes the driver returned.
 *               Untouched when the call is refused.
 * @retval QV_REQUEST_OK     the driver delivered a frame
 * @retval QV_REQUEST_FAILED no device open; width x height x 2 (computed
 *         modulo 2^32, so negative sizes are refused too) is 0 or above
 *         #QV_MAX_FRAME_BYTES, and nothing is sent; or the request failed
 */
QV_API int QV_CALL ReadIsoPic(int32_t width, int32_t height, void *buffer, uint32_t *count);
/** @} */

/** @name Images
 *  Each call clears the caller's images, waits for one frame of the running
 *  stream and decodes it, word by word: every word must carry its tag bit. The
 *  frame wait reads every 1 ms until a frame arrives; it gives up at the first
 *  failed read that finds more than #QV_FRAME_WAIT_MS elapsed, so a call lasts
 *  at most about 201 ms plus one read. A frame that arrives is used however
 *  late. The calls neither start nor stop the stream and allocate nothing;
 *  the frame is read into the library's one frame buffer, where it stays until
 *  the next image call.
 *
 *  What the images hold on each result:
 *  | Result | images |
 *  |---|---|
 *  | #QV_IMAGE_OK | complete |
 *  | #QV_IMAGE_TIMEOUT | all zero |
 *  | #QV_IMAGE_NO_DEVICE | untouched |
 *  | #QV_IMAGE_BAD_WORD at frame word i | the samples decoded before word i, the rest zero |
 *  @{ */

/**
 * @brief One H image: 320 x 240 samples of 0..#QV_H_MAX.
 *
 * Sample i is bits 0..9 of H frame word i, whose tag is bit 14.
 *
 * @param h #QV_H_SAMPLES samples, written as the results say
 * @retval QV_IMAGE_OK        complete
 * @retval QV_IMAGE_TIMEOUT   no frame within #QV_FRAME_WAIT_MS; h is all zero
 * @retval QV_IMAGE_NO_DEVICE no device open; h is untouched
 * @retval QV_IMAGE_BAD_WORD  word i lacked bit 14: h holds samples 0..i-1, the
 *         rest zero (a frame that arrived short ends at its first missing word)
 */
QV_API int QV_CALL GetImageH(uint16_t *h);

/**
 * @brief One K (depth) image: 160 x 120 samples of 0..#QV_K_MAX.
 *
 * Sample i is 1500 minus bits 0..10 of K word i minus a fixed offset of its
 * column (10 for column 0, then 9 - column / 8), clamped to 0..1500; the tag
 * of a K word is bit 15. The N words of the same frame are tested for their
 * tag (bit 13) and not stored.
 *
 * @param k #QV_KN_SAMPLES samples, written as the results say
 * @retval QV_IMAGE_OK        complete
 * @retval QV_IMAGE_TIMEOUT   no frame within #QV_FRAME_WAIT_MS; k is all zero
 * @retval QV_IMAGE_NO_DEVICE no device open; k is untouched
 * @retval QV_IMAGE_BAD_WORD  a word lacked its tag: a K word i leaves samples
 *         0..i-1 and zeros; an N word leaves k complete
 */
QV_API int QV_CALL GetImageK(uint16_t *k);

/**
 * @brief The K (depth) and N (intensity) images of one frame, 160 x 120 each.
 *
 * K as GetImageK(). N sample i is twice bits 0..7 of N word i, capped at
 * #QV_N_MAX (0, 2, ... 254, 255); the tag of an N word is bit 13.
 *
 * @param k #QV_KN_SAMPLES depth samples, written as the results say
 * @param n #QV_KN_SAMPLES intensity samples, written as the results say; must
 *          not overlap k
 * @retval QV_IMAGE_OK        both complete
 * @retval QV_IMAGE_TIMEOUT   no frame within #QV_FRAME_WAIT_MS; both all zero
 * @retval QV_IMAGE_NO_DEVICE no device open; both untouched
 * @retval QV_IMAGE_BAD_WORD  a word lacked its tag: K word i leaves k with
 *         samples 0..i-1 and n all zero; N word j leaves k complete and n with
 *         samples 0..j-1, the rest zero
 */
QV_API int QV_CALL GetImageKN(uint16_t *k, uint16_t *n);
/** @} */

/** @name Modes
 *  The queries read the sensor's registers, up to #QV_SETTING_ATTEMPTS
 *  attempts with no pause between them, and return the mode or their failure
 *  value.
 *
 *  The changes all run one verified transaction and return #QV_SETTING_OK or
 *  #QV_SETTING_FAILED. With no device open, or an argument outside the modes
 *  listed, they return #QV_SETTING_FAILED at once, sending nothing. Otherwise
 *  they read the sleep mode once; then each of up to #QV_SETTING_ATTEMPTS
 *  attempts writes the registers through target 0x50 and reads them back
 *  through target 0x51, and the first attempt whose read-back is equal returns
 *  #QV_SETTING_OK. While the sensor was asleep at the call's start, every
 *  attempt also brackets its writes with a handshake on the sensor (each
 *  wait up to #QV_HANDSHAKE_WAIT_MS, polled every 1 ms). Nothing is undone:
 *  after #QV_SETTING_FAILED the sensor may hold part of the new setting.
 *  @{ */

/**
 * @brief The sensor's sleep mode.
 *
 * Up to three register reads (about 15 ms); the first that succeeds decides.
 *
 * @retval QV_SLEEP_AWAKE   sleep mode off
 * @retval QV_SLEEP_ASLEEP  sleep mode on
 * @retval QV_SLEEP_UNKNOWN no device open (nothing sent), three reads failed,
 *         or the register holds no known value
 */
QV_API int QV_CALL Sleepmode(void);

/**
 * @brief Puts the sensor to sleep or wakes it, proved by a read-back.
 *
 * Longest run: about 0.7 s (asleep, every attempt failing at its read-back).
 *
 * @param mode #QV_SLEEP_AWAKE or #QV_SLEEP_ASLEEP
 * @retval QV_SETTING_OK     written and read back equal
 * @retval QV_SETTING_FAILED no device open, another mode, or every attempt
 *         failed (a write that got through stays)
 */
QV_API int QV_CALL ChangeSleep(int mode);

/**
 * @brief The sensor's speed mode (frame rate).
 *
 * Five register reads per attempt, at most fifteen (about 75 ms). A complete
 * read that matches no mode is final and is not repeated.
 *
 * @return the mode, #QV_SPEED_15, #QV_SPEED_20, #QV_SPEED_25 or #QV_SPEED_30;
 *         or #QV_SPEED_UNKNOWN when no device is open (nothing sent), three
 *         attempts failed, or the registers hold no known mode
 */
QV_API int QV_CALL Speedmode(void);

/**
 * @brief Sets the speed mode (frame rate), proved by a read-back.
 *
 * Five writes and five reads per attempt. Longest run: about 0.8 s (asleep,
 * every attempt failing at its read-back).
 *
 * @param mode #QV_SPEED_15, #QV_SPEED_20, #QV_SPEED_25 or #QV_SPEED_30
 * @retval QV_SETTING_OK     written and read back equal
 * @retval QV_SETTING_FAILED no device open, another mode, or every attempt failed
 */
QV_API int QV_CALL ChangeSpeed(int mode);

/**
 * @brief The sensor's frequency mode.
 *
 * Seven register reads per attempt (six setting registers and the sensor's
 * frequency base), at most twenty-one (about 105 ms). Registers that do not
 * match the mode they name are read again in the next attempt.
 *
 * @return the mode, #QV_FREQ_0, #QV_FREQ_1 or #QV_FREQ_2; or #QV_FREQ_UNKNOWN
 *         when no device is open (nothing sent), three attempts failed or
 *         mismatched, or the registers name no known mode
 */
QV_API int QV_CALL Freqmode(void);

/**
 * @brief Sets the frequency mode, proved by a read-back.
 *
 * One register of the mode depends on the sensor's frequency base, read anew
 * in every attempt. Mode 1 needs a base of at most 124 and mode 2 one of at
 * least 2: with any other base every attempt fails without writing. Longest
 * run: about 0.8 s (asleep, every attempt failing at its read-back).
 *
 * @param mode #QV_FREQ_0, #QV_FREQ_1 or #QV_FREQ_2
 * @retval QV_SETTING_OK     written and read back equal
 * @retval QV_SETTING_FAILED no device open, another mode, a frequency base out
 *         of the mode's range, or every attempt failed
 */
QV_API int QV_CALL ChangeFreq(int mode);

/**
 * @brief Loads the default parameters in one verified transaction: frequency
 *        mode #QV_FREQ_DEFAULT, speed mode #QV_SPEED_DEFAULT, and the sensor's
 *        own default sleep mode.
 *
 * Twelve registers written and read back per attempt. Longest run: about 1 s
 * (asleep, every attempt failing at its read-back).
 *
 * @retval QV_SETTING_OK     written and read back equal
 * @retval QV_SETTING_FAILED no device open, or every attempt failed
 */
QV_API int QV_CALL InitPara(void);
/** @} */

/** @name Identity
 *  Texts owned by the library: the caller reads them and neither frees nor
 *  changes them.
 *  @{ */

/**
 * @brief The sensor's serial number: #QV_SERIAL_CHARS upper-case hexadecimal
 *        digits, zero-padded ("00000A").
 *
 * Three register reads per attempt, at most nine (about 45 ms); no handshake,
 * whatever the sleep mode.
 *
 * @return the serial text, in one buffer of the library that the next
 *         successful call overwrites (copy it to keep it); or
 *         #QV_SERIAL_UNKNOWN when no device is open (nothing sent) or three
 *         attempts failed, the buffer then keeping its text
 */
QV_API const char *QV_CALL Serialnum(void);

/**
 * @brief The library's version text, #QV_DLL_VERSION for this header.
 *
 * Needs no device and cannot fail.
 *
 * @return a constant text of the library, valid until it is unloaded
 */
QV_API const char *QV_CALL GetDLLversion(void);
/** @} */

#ifdef __cplusplus
}
#endif

#endif /* QUORVANDLL_H */
