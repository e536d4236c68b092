/**
 * @file quorvan.h
 * @brief The handle API of the Quorvan USB depth and intensity sensor: any
 *        number of sensors, from any number of threads.
 *
 * Usable from C and C++. On Windows an application links against quorvan.lib
 * (MSVC) or libquorvan.dll.a (mingw) and loads quorvan.dll; on Linux it links
 * against libquorvan.so, which drives the built-in simulated sensors. This
 * library stands beside Quorvandll (Quorvandll.h, the 21 functions over one
 * process-wide device) and runs the same code: each call here makes the same
 * driver requests, in the same order, with the same pauses and limits, as the
 * matching function of Quorvandll.h does for its one device. It only adds a
 * device argument, a lock per device and results that tell causes apart.
 *
 * @par A session
 * @code
 * quorvan_sensor *s = NULL;
 * if (quorvan_open_index(0, &s) == QUORVAN_OK) {         // open, stream started
 *     static uint16_t k[QUORVAN_KN_SAMPLES], n[QUORVAN_KN_SAMPLES];
 *     quorvan_frame f;
 *     int r = quorvan_grab_kn(s, k, n, QUORVAN_KN_SAMPLES, &f);
 *     if (r != QUORVAN_OK)
 *         fprintf(stderr, "%s\n", quorvan_result_text(r));
 *     quorvan_close(s);                                  // stream stopped, closed
 * }
 * @endcode
 *
 * @par Threads
 * Every function may be called from any thread. Calls on one handle are
 * serialised inside the library (the driver pairs the two requests of a
 * register read by their order alone, and a frame wait must not share its
 * stopwatch); calls on different handles run in parallel. Each open sensor
 * has its own stopwatch, serial text and frame buffer.
 *
 * @par One owner per sensor
 * A sensor is open at most once: opening a sensor that this process holds
 * already answers #QUORVAN_ERROR_IN_USE. Across processes every open takes a
 * system-wide lock of that sensor (a named mutex on Windows, a lock file on
 * Linux), held until the handle is closed, so two programs using this library
 * never interleave requests on one sensor. Programs using the 21 functions
 * of Quorvandll.h take no such lock: do not run one beside a program of this
 * library on the same sensor.
 *
 * @par Results
 * Every function returns a result: #QUORVAN_OK (0) or a negative
 * QUORVAN_ERROR_ value; quorvan_result_text() says what each means. Nothing is
 * logged and no exception leaves the library. Unlike Quorvandll.h, buffers
 * come with their sizes and pointers are tested.
 */
#ifndef QUORVAN_H
#define QUORVAN_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
/* cdecl with plain names in both bitnesses: quorvan_open_index, not _quorvan_open_index@8. */
#define QUORVAN_CALL __cdecl
#if defined(QUORVAN_BUILDING)
#define QUORVAN_API
#else
#define QUORVAN_API __declspec(dllimport)
#endif
#else
#define QUORVAN_CALL
#define QUORVAN_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/**
 * @def QUORVAN_CALL
 * @brief The calling convention of every function: cdecl on 32-bit Windows,
 *        the platform's own elsewhere. Names are never decorated.
 * @def QUORVAN_API
 * @brief Marks the library's exported functions.
 */

/** @name Image sizes and sample ranges
 *  Images are arrays of 16-bit samples in row order, owned by the caller.
 *  @{ */
#define QUORVAN_H_WIDTH 320                                       /**< H image width, in samples */
#define QUORVAN_H_HEIGHT 240                                      /**< H image height, in rows */
#define QUORVAN_H_SAMPLES (QUORVAN_H_WIDTH * QUORVAN_H_HEIGHT)    /**< samples of an H image: 76,800 */
#define QUORVAN_KN_WIDTH 160                                      /**< K and N image width, in samples */
#define QUORVAN_KN_HEIGHT 120                                     /**< K and N image height, in rows */
#define QUORVAN_KN_SAMPLES (QUORVAN_KN_WIDTH * QUORVAN_KN_HEIGHT) /**< samples of a K or an N image: 19,200 */
#define QUORVAN_H_MAX 1023                                        /**< largest H sample (10 bits) */
#define QUORVAN_K_MAX 1500                                        /**< largest K (depth) sample, in cm */
#define QUORVAN_N_MAX 255                                         /**< largest N (intensity) sample */
/** @} */

/** @name Results
 *  @{ */
#define QUORVAN_OK 0                 /**< done */
#define QUORVAN_ERROR_ARGUMENT (-1)  /**< a null pointer, a buffer too small, or a value outside the modes */
#define QUORVAN_ERROR_NOT_FOUND (-2) /**< no sensor at that index, with that serial number or path */
#define QUORVAN_ERROR_IN_USE (-3)    /**< the sensor is open already, in this process or another */
#define QUORVAN_ERROR_OPEN (-4)      /**< the sensor was found, but it could not be opened or its stream started */
#define QUORVAN_ERROR_TIMEOUT (-5)   /**< no frame within #QUORVAN_FRAME_WAIT_MS (asleep, stream stopped, unplugged) */
#define QUORVAN_ERROR_BAD_FRAME (-6) /**< a frame word lacked its tag: the frame is damaged */
#define QUORVAN_ERROR_REQUEST (-7)   /**< the driver failed a request */
#define QUORVAN_ERROR_SETTING (-8)   /**< a setting was not read back equal in any attempt */
#define QUORVAN_ERROR_NO_ANSWER (-9) /**< a query got no complete answer from the sensor in any attempt */
#define QUORVAN_ERROR_UNKNOWN_MODE (-10) /**< the sensor answered, but its registers name no known mode */
#define QUORVAN_ERROR_CLOSED (-11)       /**< the handle was closed while the call waited */
#define QUORVAN_ERROR_CLOSE (-12)        /**< the device could not be closed; the handle stays open */
#define QUORVAN_ERROR_SYSTEM (-13)       /**< the system refused memory or a lock */
/** @} */

/** @name Modes
 *  The same values as Quorvandll.h's.
 *  @{ */
#define QUORVAN_SLEEP_AWAKE 0  /**< sleep mode off */
#define QUORVAN_SLEEP_ASLEEP 1 /**< sleep mode on: the sensor sends no frames */
#define QUORVAN_SPEED_15 15    /**< 15 frames per second */
#define QUORVAN_SPEED_20 20    /**< 20 frames per second (the default) */
#define QUORVAN_SPEED_25 25    /**< 25 frames per second */
#define QUORVAN_SPEED_30 30    /**< 30 frames per second */
#define QUORVAN_FREQ_0 0       /**< frequency mode 0 (the default) */
#define QUORVAN_FREQ_1 1       /**< frequency mode 1 */
#define QUORVAN_FREQ_2 2       /**< frequency mode 2 */
/** @} */

/** @name Waits and sizes
 *  @{ */
#define QUORVAN_FRAME_WAIT_MS 200 /**< a grab waits this long (ms) for a frame */
#define QUORVAN_SERIAL_CHARS 6    /**< hexadecimal digits of a serial number */
#define QUORVAN_PATH_CHARS 1016   /**< room for a device path and its terminator */
#define QUORVAN_MAX_SENSORS 64    /**< quorvan_list() reports at most this many sensors */
/** @} */

/** An open sensor. Obtained from an open function, released by quorvan_close(). */
typedef struct quorvan_sensor quorvan_sensor;

/** A sensor present, as quorvan_list() reports it. */
typedef struct quorvan_sensor_info {
    int32_t index;     /**< its place in the system's list, from 0: the index quorvan_open_index() takes */
    int32_t in_use;    /**< 1 when another handle or process holds it (its serial may then be unknown) */
    int32_t simulated; /**< 1 for a simulated sensor */
    int32_t reserved;  /**< 0 */
    char serial[QUORVAN_SERIAL_CHARS + 2]; /**< six upper-case hex digits, or "------" when it could not be read */
    char path[QUORVAN_PATH_CHARS];         /**< the device path the system gives it */
} quorvan_sensor_info;

/** What a grab gives besides the images. */
typedef struct quorvan_frame {
    uint64_t sequence;  /**< the number of this grab on the handle, from 0, counting every grab whatever its result */
    int64_t arrival_ns; /**< when the frame was read, on the clock of quorvan_clock_ns(); the call's end on a failure */
    int64_t wait_ns;    /**< how long the grab waited for its frame */
    int32_t result;     /**< the grab's result, as it returned it */
    int32_t reserved;   /**< 0 */
} quorvan_frame;

/** @name The library
 *  @{ */

/** @brief The library's version, "major.minor.patch". Cannot fail. */
QUORVAN_API const char *QUORVAN_CALL quorvan_version(void);

/**
 * @brief What a result means, in a sentence a user can act on.
 * @return a constant text; "unknown result" for a value not listed above
 */
QUORVAN_API const char *QUORVAN_CALL quorvan_result_text(int result);

/** @brief Now, in nanoseconds of the monotonic clock that frame records use. */
QUORVAN_API int64_t QUORVAN_CALL quorvan_clock_ns(void);
/** @} */

/** @name Finding and opening sensors
 *  @{ */

/**
 * @brief Lists the sensors present.
 *
 * Enumerates the driver's device interfaces in the system's order. For each
 * sensor that no one holds, it opens it briefly under its lock to read the
 * serial number (as Serialnum() does), without starting its stream; for a
 * sensor this process holds it gives the serial read when it was opened.
 *
 * @param infos    room for @p capacity records; may be NULL when @p capacity is 0
 * @param capacity records that fit in @p infos
 * @param count    receives the number of sensors present, which may exceed @p capacity
 * @retval QUORVAN_OK       @p count set, min(count, capacity) records written
 * @retval QUORVAN_ERROR_ARGUMENT @p count is NULL, or @p infos is NULL with a capacity
 * @retval QUORVAN_ERROR_SYSTEM   memory or a lock was refused
 */
QUORVAN_API int QUORVAN_CALL quorvan_list(quorvan_sensor_info *infos, int capacity, int *count);

/**
 * @brief Opens the sensor at @p index of quorvan_list() and starts its stream.
 *
 * What InitImageDriver() does for its one device: opens it, sends the stream
 * start and pauses #QUORVAN_FRAME_WAIT_MS (the settle pause), then reads its
 * serial number. Nothing stays open on failure.
 *
 * @retval QUORVAN_OK              @p sensor set
 * @retval QUORVAN_ERROR_ARGUMENT  @p sensor is NULL or @p index negative
 * @retval QUORVAN_ERROR_NOT_FOUND no sensor at @p index
 * @retval QUORVAN_ERROR_IN_USE    held by another handle or process
 * @retval QUORVAN_ERROR_OPEN      found, but its open or its stream start failed
 */
QUORVAN_API int QUORVAN_CALL quorvan_open_index(int index, quorvan_sensor **sensor);

/**
 * @brief Opens the sensor whose serial number is @p serial (hex digits, any
 *        case, leading zeros optional) and starts its stream.
 *
 * @retval QUORVAN_ERROR_NOT_FOUND no sensor present has that serial number
 *         (quorvan_list() gives those that are)
 * @return otherwise as quorvan_open_index()
 */
QUORVAN_API int QUORVAN_CALL quorvan_open_serial(const char *serial, quorvan_sensor **sensor);

/**
 * @brief Opens the sensor at the device path @p path (as quorvan_list() gives
 *        it) and starts its stream.
 * @return as quorvan_open_index()
 */
QUORVAN_API int QUORVAN_CALL quorvan_open_path(const char *path, quorvan_sensor **sensor);

/**
 * @brief Stops the stream, closes the sensor and frees the handle, as
 *        FreeImageDriver() does.
 *
 * A call waiting on the handle in another thread ends with
 * #QUORVAN_ERROR_CLOSED; quorvan_close() returns once it has. The handle must
 * not be used after #QUORVAN_OK.
 *
 * @retval QUORVAN_OK           closed and freed (also for NULL)
 * @retval QUORVAN_ERROR_CLOSE  the system could not close the device; the handle stays valid and open
 */
QUORVAN_API int QUORVAN_CALL quorvan_close(quorvan_sensor *sensor);

/** @brief The serial number read when the sensor was opened, six hex digits or "------"; valid until quorvan_close(). */
QUORVAN_API const char *QUORVAN_CALL quorvan_serial(quorvan_sensor *sensor);

/** @brief The sensor's device path; valid until quorvan_close(). */
QUORVAN_API const char *QUORVAN_CALL quorvan_path(quorvan_sensor *sensor);
/** @} */

/** @name The image stream
 *  @{ */

/** @brief Sends the stream start and pauses #QUORVAN_FRAME_WAIT_MS, as InitImageDriver() does after its open. */
QUORVAN_API int QUORVAN_CALL quorvan_start(quorvan_sensor *sensor);

/** @brief Sends the stream stop, as IsoStreamStop(). */
QUORVAN_API int QUORVAN_CALL quorvan_stop(quorvan_sensor *sensor);

/**
 * @brief Waits up to #QUORVAN_FRAME_WAIT_MS for a frame and decodes it into
 *        K, and N when @p n is not NULL, as GetImageKN() and GetImageK() do.
 *
 * @param k,n     images of at least @p samples samples; @p n may be NULL
 * @param samples their size, at least #QUORVAN_KN_SAMPLES
 * @param frame   receives the frame record; may be NULL
 * @retval QUORVAN_OK              complete images
 * @retval QUORVAN_ERROR_TIMEOUT   no frame in time; the images are all zero
 * @retval QUORVAN_ERROR_BAD_FRAME a word lacked its tag
 * @retval QUORVAN_ERROR_CLOSED    the handle was closed during the wait
 * @retval QUORVAN_ERROR_ARGUMENT  a null handle or image, or @p samples too small; nothing sent
 */
QUORVAN_API int QUORVAN_CALL quorvan_grab_kn(quorvan_sensor *sensor, uint16_t *k, uint16_t *n, uint32_t samples,
                                             quorvan_frame *frame);

/** @brief The H image, as GetImageH(); @p samples at least #QUORVAN_H_SAMPLES. Results as quorvan_grab_kn(). */
QUORVAN_API int QUORVAN_CALL quorvan_grab_h(quorvan_sensor *sensor, uint16_t *h, uint32_t samples,
                                            quorvan_frame *frame);

/**
 * @brief One frame read of @p width × @p height words as the driver delivers
 *        it, undecoded, as ReadIsoPic() (for recorders).
 * @param bytes the size of @p buffer, at least width × height × 2
 * @param count receives the byte count the driver reported
 * @retval QUORVAN_ERROR_REQUEST no frame ready, or the driver failed the read
 */
QUORVAN_API int QUORVAN_CALL quorvan_read_raw(quorvan_sensor *sensor, int32_t width, int32_t height, void *buffer,
                                              uint32_t bytes, uint32_t *count);
/** @} */

/** @name Registers
 *  @{ */
/** @brief Reads one register through @p target, as RegisterRead(). */
QUORVAN_API int QUORVAN_CALL quorvan_read_register(quorvan_sensor *sensor, uint8_t target, uint16_t reg,
                                                   uint8_t *value);
/** @brief Writes one register through @p target, as RegisterWrite(). */
QUORVAN_API int QUORVAN_CALL quorvan_write_register(quorvan_sensor *sensor, uint8_t target, uint16_t reg,
                                                    uint8_t value);
/** @} */

/** @name Modes
 *  The queries as Sleepmode(), Speedmode() and Freqmode(); the changes as
 *  ChangeSleep(), ChangeSpeed(), ChangeFreq() and InitPara(), each proved by
 *  a read-back.
 *  @{ */
/** @retval QUORVAN_ERROR_NO_ANSWER, QUORVAN_ERROR_UNKNOWN_MODE when the query fails; @p mode is then untouched */
QUORVAN_API int QUORVAN_CALL quorvan_sleep_mode(quorvan_sensor *sensor, int *mode);
QUORVAN_API int QUORVAN_CALL quorvan_speed_mode(quorvan_sensor *sensor, int *mode);
QUORVAN_API int QUORVAN_CALL quorvan_frequency_mode(quorvan_sensor *sensor, int *mode);
/** @retval QUORVAN_ERROR_ARGUMENT a mode not listed (nothing sent); QUORVAN_ERROR_SETTING no attempt read back equal */
QUORVAN_API int QUORVAN_CALL quorvan_set_sleep_mode(quorvan_sensor *sensor, int mode);
QUORVAN_API int QUORVAN_CALL quorvan_set_speed_mode(quorvan_sensor *sensor, int mode);
QUORVAN_API int QUORVAN_CALL quorvan_set_frequency_mode(quorvan_sensor *sensor, int mode);
/** @brief Loads the defaults: frequency mode 0, speed mode 20 and the sensor's own sleep default. */
QUORVAN_API int QUORVAN_CALL quorvan_load_defaults(quorvan_sensor *sensor);
/** @} */

#ifdef __cplusplus
}
#endif

#endif /* QUORVAN_H */
