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
 * device argument, a lock per device and results that tell causes apart,
 * and lends the grabs' decode to frames read undecoded (quorvan_decode_kn()).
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
 * A call and quorvan_close() on one handle may race: the library keeps a list
 * of the handles it gave and looks each one up there before it reads it, and
 * a close frees the handle only once every call that entered it has left.
 * A call that comes once the close has begun, or after it, answers
 * #QUORVAN_ERROR_CLOSED without touching the handle; so does a second
 * quorvan_close() of one handle. (A pointer that a later open gave again to
 * a new handle is that handle's, as with any freed memory.)
 *
 * @par One owner per sensor
 * A sensor is open at most once: opening a sensor that this process holds
 * already answers #QUORVAN_ERROR_IN_USE. Across processes every open takes a
 * system-wide lock of that sensor, held until the handle is closed, so two
 * programs using this library never interleave requests on one sensor: on
 * Windows the named semaphore "Local\quorvan-<digest of the device path>"
 * (a semaphore rather than a mutex, so that any thread may close a handle),
 * which reaches the processes of the user's session; on Linux an
 * open-file-description lock on the file "<digest>.lock" in the user's own
 * folder "$XDG_RUNTIME_DIR/quorvan" (an absolute XDG_RUNTIME_DIR), else
 * "/tmp/quorvan-<uid>", which reaches every process of that user. The
 * library makes the folder 0700 when it is missing and refuses one that is
 * not a real folder of the user's, or that the group or others may write
 * to (another user could make it first in /tmp): every open and list then
 * answers #QUORVAN_ERROR_SYSTEM. The lock file is made by the open and
 * removed by the close. Both locks go with the process however it ends (a
 * lock file of a process that died stays, unlocked, until the next open of
 * that sensor removes it). A simulated sensor is shared only by the
 * processes that share its state file, and its lock is named by that file
 * too; a process whose simulated sensors are its own (QUORVAN_SIM_STATE=off)
 * takes no lock across processes. Programs using the 21 functions of
 * Quorvandll.h take no lock at all: do not run one beside a program of this
 * library on the same sensor.
 *
 * @par Blocking and timing
 * Every function blocks until it is done, and first waits for the calls on
 * the same handle that came before it, in the order they came, asleep in the
 * system until its turn (no polling: the waits hold on Windows' 15.6 ms
 * timer too). An open also waits up to 250 ms for a look of quorvan_list()
 * at its sensor to end (in another process, for that process's lock, tried
 * again every millisecond on Linux). Each call makes exactly the driver
 * requests, pauses and attempts of the Quorvandll.h function it names, whose
 * documentation states them and its longest run; a call on a handle lasts
 * that long plus its wait for the handle.
 *
 * @par Unplug and replug
 * A handle follows its sensor. A call on a handle whose sensor was unplugged
 * answers #QUORVAN_ERROR_UNPLUGGED: a grab once its frame wait finds the
 * sensor no longer listed (it looks, without sending anything, each 10 ms
 * once it has waited 20 ms without a frame), any other call once it failed
 * and the sensor is not listed, and every call after that at once. The
 * handle then gives up its claims (another sensor plugged in at that port is
 * free for anyone), and from then on each call looks, at most every 20 ms,
 * for a sensor with the handle's serial number at any path: it claims each
 * sensor new since the unplug as quorvan_list() does, reads its serial and
 * leaves any other sensor alone (a sensor swapped in at the old port is never
 * taken for the old one, and is not looked at again while it stays). When
 * its own sensor is back, the handle opens it, starts its stream if the
 * handle's stream was running (the 200 ms settle pause), sets again the
 * sleep, speed and frequency modes the handle had set (in that order), and
 * the call goes on as if nothing happened (it lasts that much longer: about
 * 45 ms of serial reads for each sensor it looks at, the settle pause and the
 * mode changes); quorvan_unplug_state() counts the
 * replug and the frames the sensor would have sent meanwhile (the time from
 * the last frame to the restart, at the speed mode), apart from the frames
 * lost while it was plugged in. quorvan_set_follow(s, 0) turns the follow off:
 * the handle then stays unplugged until it is closed. A sensor that leaves
 * and comes back at the same port between two calls of its handle, with no
 * call inside the gap, is found out only by a quorvan_wait_event() that saw
 * it leave; otherwise its handle answers as a dead device does
 * (#QUORVAN_ERROR_REQUEST, #QUORVAN_ERROR_TIMEOUT).
 *
 * @par Sensors on the network
 * quorvan_list_remote() finds the sensors that `quorvan publish` on this or
 * another machine publishes over DDS, and quorvan_open_remote() opens one of
 * them as a handle that reads only: the grabs and quorvan_read_raw() give its
 * frames, decoded here from the words its driver delivered there, so the
 * images are those the sensor's own machine decodes; the queries answer
 * the modes and registers its publisher read when it began; every setting
 * (quorvan_set_*, quorvan_write_register(), quorvan_load_defaults(),
 * quorvan_start(), quorvan_stop()) answers #QUORVAN_ERROR_REMOTE, and nothing
 * is ever sent to the sensor. A grab whose publisher has left the network
 * answers #QUORVAN_ERROR_UNPLUGGED, and frames resume when it is back. The
 * network library and DDS are loaded with the first of these calls, never
 * before: a program on local sensors does not load them. The network is
 * loopback alone unless @p network names one ("*" for every interface, or an
 * interface's name or address); the DDS domain is ROS_DOMAIN_ID's (0 when
 * unset). DDS without DDS-Security is readable by anyone on that network.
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
#define QUORVAN_K_MAX 1500                                        /**< largest K sample: at or beyond the range */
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
#define QUORVAN_ERROR_CLOSED (-11)       /**< the handle is closed, or was closed while the call waited */
#define QUORVAN_ERROR_CLOSE (-12)        /**< the device could not be closed; the handle stays open */
#define QUORVAN_ERROR_SYSTEM (-13)       /**< the system refused memory, a lock or its file */
#define QUORVAN_ERROR_UNPLUGGED (-14)    /**< the handle's sensor was unplugged (see "Unplug and replug") */
#define QUORVAN_ERROR_REMOTE (-15)       /**< a setting on a handle of a sensor on the network, which reads only */
#define QUORVAN_ERROR_NETWORK (-16)      /**< the network library (quorvan_net) or DDS could not be loaded or started */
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
#define QUORVAN_REMOTE_TOPICS 8   /**< topics a quorvan_remote_info holds */
#define QUORVAN_TOPIC_CHARS 96    /**< a topic's name, with its terminating zero */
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

/** A sensor on the network, as quorvan_list_remote() reports it. */
typedef struct quorvan_remote_info {
    char serial[QUORVAN_SERIAL_CHARS + 2]; /**< six upper-case hex digits: what quorvan_open_remote() takes */
    char host[64];                         /**< the name of the machine that publishes it */
    int32_t kind;        /**< the frames published: 1 K and N (quorvan_grab_kn()), 2 H (quorvan_grab_h()) */
    int32_t calibrated;  /**< 1 when camera_info and points come from a calibration */
    int32_t reliable;    /**< 1 when the frames are published reliably */
    int32_t topic_count; /**< names in @c topics */
    char topics[QUORVAN_REMOTE_TOPICS]
               [QUORVAN_TOPIC_CHARS]; /**< its ROS 2 topics, "/quorvan/<serial>/depth/image_raw"... */
} quorvan_remote_info;

/** What a grab gives besides the images. */
typedef struct quorvan_frame {
    uint64_t
        sequence; /**< the number of this grab's frame wait on the handle, from 0: every wait counts, whatever its result */
    int64_t arrival_ns; /**< when the frame was read, on the clock of quorvan_clock_ns(); the call's end on a failure */
    int64_t wait_ns;    /**< how long the grab waited for its frame */
    int32_t result;     /**< the grab's result, as it returned it */
    int32_t reserved;   /**< 0 */
} quorvan_frame;

/** @name Hot-plug events
 *  @{ */
#define QUORVAN_EVENT_ARRIVED 1 /**< a sensor was plugged in */
#define QUORVAN_EVENT_LEFT 2    /**< a sensor was unplugged */

/** A sensor that arrived or left, as quorvan_wait_event() reports it. */
typedef struct quorvan_event {
    int32_t kind;    /**< #QUORVAN_EVENT_ARRIVED or #QUORVAN_EVENT_LEFT */
    int32_t index;   /**< an arrival's place in the list when it was seen; -1 for a removal */
    int64_t time_ns; /**< when the change was seen, on the clock of quorvan_clock_ns() */
    char
        serial[QUORVAN_SERIAL_CHARS + 2]; /**< its serial number, "------" when it could not be read (held elsewhere) */
    char path[QUORVAN_PATH_CHARS];        /**< its device path */
} quorvan_event;
/** @} */

/** @name The library
 *  @{ */

/** The version of this header, which the library of the same release
 *  reports as quorvan_version() ("major.minor.patch"). A program built
 *  against one release and run on another compares the two. */
#define QUORVAN_VERSION_MAJOR 1  /**< major version: changes break programs built for an earlier one */
#define QUORVAN_VERSION_MINOR 0  /**< minor version: additions */
#define QUORVAN_VERSION_PATCH 14 /**< patch version: mends */

/**
 * @brief The library's version. Cannot fail; sends nothing.
 * @return "major.minor.patch" (1.0.14), a constant text: the numbers of
 *         #QUORVAN_VERSION_MAJOR, #QUORVAN_VERSION_MINOR and #QUORVAN_VERSION_PATCH
 *         of the header the library was built with
 */
QUORVAN_API const char *QUORVAN_CALL quorvan_version(void);

/**
 * @brief What a result means, in a sentence a user can act on.
 * @param result a result of any function of this header
 * @return a constant text; "unknown result" for a value not listed above.
 *         Sends nothing.
 */
QUORVAN_API const char *QUORVAN_CALL quorvan_result_text(int result);

/**
 * @brief Now, on the monotonic clock that frame records use (the
 *        performance counter on Windows). Sends nothing.
 * @return nanoseconds since an origin of the system's; 0 when it gives no counter
 */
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
 * A sensor that another handle or process holds is listed with in_use 1.
 * While the list holds a sensor for its look, an open of that sensor (in
 * this process or another) waits for it rather than finding it in use, and
 * a look never takes a sensor that an open of this process waits for (it
 * lists it in use); an open finding another process's lock waits up to
 * 250 ms for such a look to end before it answers #QUORVAN_ERROR_IN_USE.
 * Two lists at once in one process may each see the sensor the other looks
 * at as in use.
 * Longest run: the enumeration, and for each free sensor its open, the reads
 * of Serialnum() (up to nine, about 45 ms) and its close.
 *
 * @param infos    room for @p capacity records; may be NULL when @p capacity is 0
 * @param capacity records that fit in @p infos
 * @param count    receives the number of sensors present (at most
 *                 #QUORVAN_MAX_SENSORS), which may exceed @p capacity
 * @retval QUORVAN_OK       @p count set, min(count, capacity) records written
 * @retval QUORVAN_ERROR_ARGUMENT @p count is NULL, @p capacity negative, or @p infos NULL with a capacity
 * @retval QUORVAN_ERROR_SYSTEM   memory, or the lock of a sensor not held here, was refused (no
 *                                descriptor left, a lock folder refused): a free sensor is never
 *                                listed in use on that account
 */
QUORVAN_API int QUORVAN_CALL quorvan_list(quorvan_sensor_info *infos, int capacity, int *count);

/**
 * @brief Opens the sensor at @p index of quorvan_list() and starts its stream.
 *
 * What InitImageDriver() does for its one device: opens it, sends the stream
 * start and pauses #QUORVAN_FRAME_WAIT_MS (the settle pause), then reads its
 * serial number (as Serialnum()). The sensor is claimed (both locks) before
 * anything is opened, and opened by the device path it was claimed under,
 * so an open never opens or sends a request to a sensor that another
 * handle or program holds, even when the system's list changes meanwhile.
 * Nothing stays open on failure. Longest run: the enumeration, the wait for
 * a look at the sensor (up to 250 ms), the 200 ms settle pause and the
 * serial reads (about 45 ms).
 *
 * @param index  the sensor's place in quorvan_list(), from 0
 * @param sensor receives the handle, or NULL on every failure
 * @retval QUORVAN_OK              @p sensor set
 * @retval QUORVAN_ERROR_ARGUMENT  @p sensor is NULL or @p index negative
 * @retval QUORVAN_ERROR_NOT_FOUND no sensor at @p index (also one that left between its look-up and its open)
 * @retval QUORVAN_ERROR_IN_USE    held by another handle or process
 * @retval QUORVAN_ERROR_OPEN      found, but its open or its stream start failed
 * @retval QUORVAN_ERROR_SYSTEM    memory or the sensor's lock was refused
 */
QUORVAN_API int QUORVAN_CALL quorvan_open_index(int index, quorvan_sensor **sensor);

/**
 * @brief Opens the sensor whose serial number is @p serial (hex digits, any
 *        case, leading zeros optional) and starts its stream.
 *
 * Reads the serial numbers as quorvan_list() does, then opens the sensor
 * that has it as quorvan_open_index() does, and proves that the sensor
 * opened still has that serial number (else it closes it and answers
 * #QUORVAN_ERROR_NOT_FOUND). Serial numbers compare as numbers: "2B3C" is
 * 002B3C, and never names 1A2B3C, whose tail it is. Longest run: those of
 * the two.
 *
 * @param serial one to six hex digits
 * @param sensor receives the handle, or NULL on every failure
 * @retval QUORVAN_OK              @p sensor set
 * @retval QUORVAN_ERROR_ARGUMENT  @p serial or @p sensor NULL, or @p serial not one to six hex digits
 * @retval QUORVAN_ERROR_NOT_FOUND no sensor present has that serial number
 *         (quorvan_list() gives those that are); also a sensor that another
 *         process holds, whose serial number cannot be read
 * @retval QUORVAN_ERROR_IN_USE    this process holds that sensor already
 * @retval QUORVAN_ERROR_OPEN      found, but its open or its stream start failed
 * @retval QUORVAN_ERROR_SYSTEM    memory or a sensor's lock was refused
 */
QUORVAN_API int QUORVAN_CALL quorvan_open_serial(const char *serial, quorvan_sensor **sensor);

/**
 * @brief Opens the sensor at the device path @p path (as quorvan_list() gives
 *        it, compared case-blind as Windows does, in every build) and
 *        starts its stream, as
 *        quorvan_open_index() does.
 *
 * @param path   a device path of quorvan_list()
 * @param sensor receives the handle, or NULL on every failure
 * @retval QUORVAN_OK              @p sensor set
 * @retval QUORVAN_ERROR_ARGUMENT  @p path or @p sensor NULL
 * @retval QUORVAN_ERROR_NOT_FOUND no sensor present has that path
 * @retval QUORVAN_ERROR_IN_USE    held by another handle or process
 * @retval QUORVAN_ERROR_OPEN      found, but its open or its stream start failed
 * @retval QUORVAN_ERROR_SYSTEM    memory or the sensor's lock was refused
 */
QUORVAN_API int QUORVAN_CALL quorvan_open_path(const char *path, quorvan_sensor **sensor);

/**
 * @brief Stops the stream, closes the sensor and frees the handle, as
 *        FreeImageDriver() does.
 *
 * A call waiting on the handle in another thread ends with
 * #QUORVAN_ERROR_CLOSED (a frame wait at its next poll, within about 1 ms;
 * a setting in progress once it is done), and so does a call that enters
 * the handle once the close has begun; quorvan_close() returns once every
 * call that entered the handle has left it, so no call reads freed memory.
 * A call after #QUORVAN_OK, and a second quorvan_close(), answer
 * #QUORVAN_ERROR_CLOSED. Releases both locks of the sensor and removes its
 * lock file. Sends the stream stop.
 *
 * @param sensor a handle, or NULL
 * @retval QUORVAN_OK           closed and freed (also for NULL)
 * @retval QUORVAN_ERROR_CLOSED the handle is closed already, or another thread is closing it
 * @retval QUORVAN_ERROR_CLOSE  the system could not close the device; the handle stays valid and open,
 *                              still holding its sensor, and the next quorvan_close() tries again
 */
QUORVAN_API int QUORVAN_CALL quorvan_close(quorvan_sensor *sensor);

/**
 * @brief The serial number read when the sensor was opened. Sends nothing.
 * @param sensor a handle
 * @return six hex digits, or "------" when it could not be read; "" for NULL
 *         or a handle that is closed or being closed. Valid until quorvan_close().
 */
QUORVAN_API const char *QUORVAN_CALL quorvan_serial(quorvan_sensor *sensor);

/**
 * @brief The sensor's device path. Sends nothing.
 * @param sensor a handle
 * @return the path as quorvan_list() gives it; "" for NULL or a handle that is closed or being closed.
 *         Valid until quorvan_close().
 */
QUORVAN_API const char *QUORVAN_CALL quorvan_path(quorvan_sensor *sensor);
/** @} */

/** @name The image stream
 *  @{ */

/**
 * @brief Sends the stream start and, once the driver took it, pauses
 *        #QUORVAN_FRAME_WAIT_MS, as InitImageDriver() does after its open.
 * @param sensor a handle
 * @retval QUORVAN_OK            started
 * @retval QUORVAN_ERROR_REQUEST the driver failed the request; no pause
 * @retval QUORVAN_ERROR_ARGUMENT @p sensor NULL
 * @retval QUORVAN_ERROR_CLOSED  the handle was closed while the call waited for it
 */
QUORVAN_API int QUORVAN_CALL quorvan_start(quorvan_sensor *sensor);

/**
 * @brief Sends the stream stop, as IsoStreamStop(); grabs then time out.
 * @param sensor a handle
 * @retval QUORVAN_OK            the driver took it
 * @retval QUORVAN_ERROR_REQUEST the driver failed the request
 * @retval QUORVAN_ERROR_ARGUMENT @p sensor NULL
 * @retval QUORVAN_ERROR_CLOSED  the handle was closed while the call waited for it
 */
QUORVAN_API int QUORVAN_CALL quorvan_stop(quorvan_sensor *sensor);

/**
 * @brief Waits up to #QUORVAN_FRAME_WAIT_MS for a frame and decodes it into
 *        K, and N when @p n is not NULL, as GetImageKN() and GetImageK() do.
 *
 * The images hold on each result what those of GetImageKN() hold on its
 * (complete, all zero, or decoded up to the damaged word). The frame is read
 * into the handle's own frame buffer. Longest run: about 201 ms plus one
 * frame read.
 *
 * @param sensor  a handle
 * @param k       K image of at least @p samples samples
 * @param n       N image of at least @p samples samples; NULL for K alone (GetImageK())
 * @param samples their size, at least #QUORVAN_KN_SAMPLES
 * @param frame   receives the frame record, whatever the result but
 *                #QUORVAN_ERROR_ARGUMENT; may be NULL
 * @retval QUORVAN_OK              complete images
 * @retval QUORVAN_ERROR_TIMEOUT   no frame in time; the images are all zero
 * @retval QUORVAN_ERROR_BAD_FRAME a word lacked its tag
 * @retval QUORVAN_ERROR_CLOSED    the handle was closed during the wait
 * @retval QUORVAN_ERROR_UNPLUGGED the sensor was unplugged; the images are all zero
 * @retval QUORVAN_ERROR_ARGUMENT  a null handle or image, or @p samples too small; nothing sent
 */
QUORVAN_API int QUORVAN_CALL quorvan_grab_kn(quorvan_sensor *sensor, uint16_t *k, uint16_t *n, uint32_t samples,
                                             quorvan_frame *frame);

/**
 * @brief Waits up to #QUORVAN_FRAME_WAIT_MS for a frame and decodes it into
 *        the H image, as GetImageH() does.
 * @param sensor  a handle
 * @param h       H image of at least @p samples samples
 * @param samples its size, at least #QUORVAN_H_SAMPLES
 * @param frame   receives the frame record, whatever the result but
 *                #QUORVAN_ERROR_ARGUMENT; may be NULL
 * @retval QUORVAN_OK              a complete image
 * @retval QUORVAN_ERROR_TIMEOUT   no frame in time; the image is all zero
 * @retval QUORVAN_ERROR_BAD_FRAME a word lacked its tag
 * @retval QUORVAN_ERROR_CLOSED    the handle was closed during the wait
 * @retval QUORVAN_ERROR_UNPLUGGED the sensor was unplugged; the image is all zero
 * @retval QUORVAN_ERROR_ARGUMENT  a null handle or image, or @p samples too small; nothing sent
 */
QUORVAN_API int QUORVAN_CALL quorvan_grab_h(quorvan_sensor *sensor, uint16_t *h, uint32_t samples,
                                            quorvan_frame *frame);

/**
 * @brief One frame read of @p width × @p height words as the driver delivers
 *        it, undecoded, as ReadIsoPic() (for recorders).
 * One read, no wait.
 * @param sensor a handle
 * @param width  words per row, above 0
 * @param height rows, above 0; width × height × 2 at most 3,840,000 bytes
 * @param buffer receives the words
 * @param bytes  the size of @p buffer, at least width × height × 2
 * @param count  receives the byte count the driver reported
 * @retval QUORVAN_OK            the driver delivered a frame
 * @retval QUORVAN_ERROR_REQUEST no frame ready, or the driver failed the read
 * @retval QUORVAN_ERROR_ARGUMENT a null pointer, a size outside those limits, or @p bytes too small; nothing sent
 * @retval QUORVAN_ERROR_CLOSED  the handle was closed while the call waited for it
 */
QUORVAN_API int QUORVAN_CALL quorvan_read_raw(quorvan_sensor *sensor, int32_t width, int32_t height, void *buffer,
                                              uint32_t bytes, uint32_t *count);
/** @} */

/** @name Decoding a frame read with quorvan_read_raw()
 *  The decode of the grabs, for a frame the caller holds: a recorder that
 *  reads every frame with quorvan_read_raw() shows it too without a decoder
 *  of its own. These take no handle and send nothing; they keep no state
 *  and allocate nothing, so any number of threads may call them at once,
 *  also while the frame's sensor is in use.
 *  @{ */
/**
 * @brief Decodes a K/N frame (160 × 240 words, 76,800 bytes) into K, and N
 *        when @p n is not NULL, exactly as quorvan_grab_kn() decodes the frame
 *        it read.
 *
 * The images are cleared, then decoded up to the first word that lacks its
 * tag, so they hold on each result what the grab's hold on the same
 * frame's. A short delivery (the byte count of quorvan_read_raw() below a
 * whole frame) is decoded as the grab decodes it when it is passed as the
 * whole buffer, zeroed before the read: its missing words lack their tags.
 *
 * @param raw       the frame's words, as quorvan_read_raw() delivered them; 2-byte aligned
 * @param raw_bytes the size of @p raw, at least 76,800 (only the first 76,800 are read)
 * @param k         K image of at least @p samples samples
 * @param n         N image of at least @p samples samples; NULL for K alone (the N words are then only tag-tested)
 * @param samples   their size, at least #QUORVAN_KN_SAMPLES
 * @retval QUORVAN_OK              complete images
 * @retval QUORVAN_ERROR_BAD_FRAME a word lacked its tag: the images are decoded up to it, zero after it
 * @retval QUORVAN_ERROR_ARGUMENT  @p raw or @p k NULL, @p raw not 2-byte aligned, @p raw_bytes or @p samples
 *                                 too small; the images are untouched
 */
QUORVAN_API int QUORVAN_CALL quorvan_decode_kn(const void *raw, uint32_t raw_bytes, uint16_t *k, uint16_t *n,
                                               uint32_t samples);

/**
 * @brief Decodes an H frame (320 × 240 words, 153,600 bytes) into the H
 *        image, exactly as quorvan_grab_h() decodes the frame it read.
 *
 * As quorvan_decode_kn(): the image is cleared, then decoded up to the first
 * word that lacks its tag.
 *
 * @param raw       the frame's words, as quorvan_read_raw() delivered them; 2-byte aligned
 * @param raw_bytes the size of @p raw, at least 153,600 (only the first 153,600 are read)
 * @param h         H image of at least @p samples samples
 * @param samples   its size, at least #QUORVAN_H_SAMPLES
 * @retval QUORVAN_OK              a complete image
 * @retval QUORVAN_ERROR_BAD_FRAME a word lacked its tag: the image is decoded up to it, zero after it
 * @retval QUORVAN_ERROR_ARGUMENT  @p raw or @p h NULL, @p raw not 2-byte aligned, @p raw_bytes or @p samples
 *                                 too small; the image is untouched
 */
QUORVAN_API int QUORVAN_CALL quorvan_decode_h(const void *raw, uint32_t raw_bytes, uint16_t *h, uint32_t samples);
/** @} */

/** @name Unplug and replug
 *  @{ */
/**
 * @brief Waits up to @p timeout_ms for the next sensor to arrive or leave.
 *
 * The first call of the process takes the sensors present as known (it reads
 * the serial of each free one, as quorvan_list() does) and reports changes
 * from then on. Each call looks at the system's list every 50 ms while it
 * waits, and gives first the changes found since the last look of any call:
 * removals before arrivals, by path (a sensor moved to another port is a
 * removal and an arrival), each arrival with the serial read at its first
 * look. A sensor that left and came back at the same port between two looks
 * is not reported. Any number of threads may wait: one looks at a time, each
 * change is given to one of them, and up to 128 changes wait for a caller
 * (then the oldest is dropped). Handles of this process whose path left see
 * it at their next call (#QUORVAN_ERROR_UNPLUGGED, see "Unplug and replug").
 * On Windows too the list is looked at in this way (no window or system
 * notification is registered). Nothing runs between calls.
 * The wait is timed on the clock of quorvan_clock_ns().
 *
 * @param event      receives the change
 * @param timeout_ms how long to wait; 0 for one look
 * @retval QUORVAN_OK            @p event set
 * @retval QUORVAN_ERROR_TIMEOUT no change in time
 * @retval QUORVAN_ERROR_ARGUMENT @p event NULL
 */
QUORVAN_API int QUORVAN_CALL quorvan_wait_event(quorvan_event *event, uint32_t timeout_ms);

/**
 * @brief Turns the handle's follow of its sensor on (1, the default) or off (0).
 * With it off, a handle whose sensor was unplugged answers
 * #QUORVAN_ERROR_UNPLUGGED until it is closed. Sends nothing.
 * @param sensor a handle
 * @param follow 1 or 0
 * @retval QUORVAN_OK            set
 * @retval QUORVAN_ERROR_ARGUMENT @p sensor NULL or @p follow neither 0 nor 1
 * @retval QUORVAN_ERROR_CLOSED  the handle is closed
 */
QUORVAN_API int QUORVAN_CALL quorvan_set_follow(quorvan_sensor *sensor, int follow);

/**
 * @brief What the handle met of unplugs so far. Sends nothing.
 * @param sensor        a handle
 * @param unplugged     receives 1 while the handle's sensor is known to be away, else 0; may be NULL
 * @param replugs       receives how often the handle took its sensor up again; may be NULL
 * @param missed_frames receives the frames the sensor would have sent while it was away, over
 *                      all replugs (none while the handle's stream was stopped); may be NULL
 * @retval QUORVAN_OK            written
 * @retval QUORVAN_ERROR_ARGUMENT @p sensor NULL
 * @retval QUORVAN_ERROR_CLOSED  the handle is closed
 */
QUORVAN_API int QUORVAN_CALL quorvan_unplug_state(quorvan_sensor *sensor, int *unplugged, uint32_t *replugs,
                                                  uint64_t *missed_frames);
/** @} */

/** @name Sensors on the network
 *  See "Sensors on the network" above.
 *  @{ */

/**
 * @brief Lists the sensors published on the network within @p wait_ms.
 * @param network  NULL or "" for loopback alone, "*" for every interface, or one interface's name or address
 * @param wait_ms  how long to listen (0: 3,000 ms, long enough for discovery on loopback and a LAN)
 * @param infos    receives up to @p capacity sensors
 * @param capacity entries in @p infos
 * @param count    receives the number of entries written
 * @retval QUORVAN_OK
 * @retval QUORVAN_ERROR_ARGUMENT @p count NULL, @p capacity negative, @p infos NULL with a capacity, or a bad @p network
 * @retval QUORVAN_ERROR_NETWORK  the network library or DDS could not be loaded or started
 */
QUORVAN_API int QUORVAN_CALL quorvan_list_remote(const char *network, uint32_t wait_ms, quorvan_remote_info *infos,
                                                 int capacity, int *count);

/**
 * @brief Opens the sensor with that serial number on the network, as a
 *        handle that reads only (see "Sensors on the network").
 * Waits up to 3 s to find it. Serial numbers compare as numbers, as for
 * quorvan_open_serial(). One handle per remote sensor in a process.
 * @param serial  one to six hex digits
 * @param network as for quorvan_list_remote()
 * @param sensor  receives the handle; NULL on failure
 * @retval QUORVAN_OK
 * @retval QUORVAN_ERROR_ARGUMENT  a null pointer, a bad serial or @p network
 * @retval QUORVAN_ERROR_NOT_FOUND no such sensor on the network in time
 * @retval QUORVAN_ERROR_IN_USE    this process has a handle of it already
 * @retval QUORVAN_ERROR_NETWORK   the network library or DDS could not be loaded or started
 * @retval QUORVAN_ERROR_SYSTEM    memory was refused
 */
QUORVAN_API int QUORVAN_CALL quorvan_open_remote(const char *serial, const char *network, quorvan_sensor **sensor);

/**
 * @brief What a remote handle received: frames that passed the checks,
 *        samples dropped as malformed, and frames the publisher sent that
 *        never arrived or were overtaken (its frame numbers missing).
 * @param sensor    a handle of quorvan_open_remote()
 * @param received  receives the frames that passed the checks; may be NULL
 * @param malformed receives the samples dropped as malformed; may be NULL
 * @param lost      receives the frames missing between those received; may be NULL
 * @retval QUORVAN_OK
 * @retval QUORVAN_ERROR_ARGUMENT a null handle, or one of a local sensor
 * @retval QUORVAN_ERROR_CLOSED   the handle is closed
 */
QUORVAN_API int QUORVAN_CALL quorvan_remote_counts(quorvan_sensor *sensor, uint64_t *received, uint64_t *malformed,
                                                   uint64_t *lost);
/** @} */

/** @name Registers
 *  @{ */
/**
 * @brief Reads one register through @p target, as RegisterRead(): two
 *        requests and five 1 ms pauses (about 5 ms).
 * @param sensor a handle
 * @param target the register target (0x50 or 0x51)
 * @param reg    the register address
 * @param value  in: the data byte of the request (as RegisterRead() sends
 *               it); out: the register's byte
 * @retval QUORVAN_OK            read
 * @retval QUORVAN_ERROR_REQUEST the driver failed a request
 * @retval QUORVAN_ERROR_ARGUMENT a null handle or @p value; nothing sent
 * @retval QUORVAN_ERROR_CLOSED  the handle was closed while the call waited for it
 */
QUORVAN_API int QUORVAN_CALL quorvan_read_register(quorvan_sensor *sensor, uint8_t target, uint16_t reg,
                                                   uint8_t *value);
/**
 * @brief Writes one register through @p target, as RegisterWrite(): one
 *        request and five 1 ms pauses (about 5 ms).
 * @param sensor a handle
 * @param target the register target (0x50 or 0x51)
 * @param reg    the register address
 * @param value  the byte
 * @retval QUORVAN_OK            the driver took it
 * @retval QUORVAN_ERROR_REQUEST the driver failed the request
 * @retval QUORVAN_ERROR_ARGUMENT @p sensor NULL
 * @retval QUORVAN_ERROR_CLOSED  the handle was closed while the call waited for it
 */
QUORVAN_API int QUORVAN_CALL quorvan_write_register(quorvan_sensor *sensor, uint8_t target, uint16_t reg,
                                                    uint8_t value);
/** @} */

/** @name Modes
 *  The queries as Sleepmode(), Speedmode() and Freqmode(); the changes as
 *  ChangeSleep(), ChangeSpeed(), ChangeFreq() and InitPara(), each proved by
 *  a read-back.
 *  @{ */
/**
 * @brief The sleep mode, as Sleepmode(): #QUORVAN_SLEEP_AWAKE or #QUORVAN_SLEEP_ASLEEP.
 * @param sensor a handle
 * @param mode   receives the mode on #QUORVAN_OK, and is untouched otherwise
 * @retval QUORVAN_OK                read
 * @retval QUORVAN_ERROR_NO_ANSWER   no attempt read the register
 * @retval QUORVAN_ERROR_UNKNOWN_MODE the register holds neither value
 * @retval QUORVAN_ERROR_ARGUMENT    a null handle or @p mode; nothing sent
 * @retval QUORVAN_ERROR_CLOSED      the handle was closed while the call waited for it
 */
QUORVAN_API int QUORVAN_CALL quorvan_sleep_mode(quorvan_sensor *sensor, int *mode);
/**
 * @brief The speed mode, as Speedmode(): 15, 20, 25 or 30 frames per second.
 * @param sensor a handle
 * @param mode   receives the mode on #QUORVAN_OK, and is untouched otherwise
 * @retval QUORVAN_OK                read
 * @retval QUORVAN_ERROR_NO_ANSWER   no attempt read all five registers
 * @retval QUORVAN_ERROR_UNKNOWN_MODE the registers match no speed
 * @retval QUORVAN_ERROR_ARGUMENT    a null handle or @p mode; nothing sent
 * @retval QUORVAN_ERROR_CLOSED      the handle was closed while the call waited for it
 */
QUORVAN_API int QUORVAN_CALL quorvan_speed_mode(quorvan_sensor *sensor, int *mode);
/**
 * @brief The frequency mode, as Freqmode(): 0, 1 or 2.
 * @param sensor a handle
 * @param mode   receives the mode on #QUORVAN_OK, and is untouched otherwise
 * @retval QUORVAN_OK                read
 * @retval QUORVAN_ERROR_NO_ANSWER   no attempt read all seven registers
 * @retval QUORVAN_ERROR_UNKNOWN_MODE the registers match no frequency mode in any attempt
 * @retval QUORVAN_ERROR_ARGUMENT    a null handle or @p mode; nothing sent
 * @retval QUORVAN_ERROR_CLOSED      the handle was closed while the call waited for it
 */
QUORVAN_API int QUORVAN_CALL quorvan_frequency_mode(quorvan_sensor *sensor, int *mode);
/**
 * @brief Changes the sleep mode, as ChangeSleep(), proved by a read-back.
 * @param sensor a handle
 * @param mode   #QUORVAN_SLEEP_AWAKE or #QUORVAN_SLEEP_ASLEEP
 * @retval QUORVAN_OK             read back equal
 * @retval QUORVAN_ERROR_SETTING  no attempt read back equal
 * @retval QUORVAN_ERROR_ARGUMENT a null handle or another mode; nothing sent
 * @retval QUORVAN_ERROR_CLOSED   the handle was closed while the call waited for it
 */
QUORVAN_API int QUORVAN_CALL quorvan_set_sleep_mode(quorvan_sensor *sensor, int mode);
/**
 * @brief Changes the speed mode, as ChangeSpeed(), proved by a read-back.
 * @param sensor a handle
 * @param mode   15, 20, 25 or 30
 * @retval QUORVAN_OK             read back equal
 * @retval QUORVAN_ERROR_SETTING  no attempt read back equal
 * @retval QUORVAN_ERROR_ARGUMENT a null handle or another mode; nothing sent
 * @retval QUORVAN_ERROR_CLOSED   the handle was closed while the call waited for it
 */
QUORVAN_API int QUORVAN_CALL quorvan_set_speed_mode(quorvan_sensor *sensor, int mode);
/**
 * @brief Changes the frequency mode, as ChangeFreq(), proved by a read-back.
 * @param sensor a handle
 * @param mode   0, 1 or 2
 * @retval QUORVAN_OK             read back equal
 * @retval QUORVAN_ERROR_SETTING  no attempt read back equal (also when the
 *                                sensor's frequency base does not allow the mode)
 * @retval QUORVAN_ERROR_ARGUMENT a null handle or another mode; nothing sent
 * @retval QUORVAN_ERROR_CLOSED   the handle was closed while the call waited for it
 */
QUORVAN_API int QUORVAN_CALL quorvan_set_frequency_mode(quorvan_sensor *sensor, int mode);
/**
 * @brief Loads the defaults, as InitPara(): frequency mode 0, speed mode 20
 *        and the sensor's own sleep default, proved by a read-back.
 * @param sensor a handle
 * @retval QUORVAN_OK             read back equal
 * @retval QUORVAN_ERROR_SETTING  no attempt read back equal
 * @retval QUORVAN_ERROR_ARGUMENT @p sensor NULL
 * @retval QUORVAN_ERROR_CLOSED   the handle was closed while the call waited for it
 */
QUORVAN_API int QUORVAN_CALL quorvan_load_defaults(quorvan_sensor *sensor);
/** @} */

/** @name Depth in metres and points in space
 *
 *  K is in the sensor's depth units. The sensor reports neither the size of
 *  that unit nor its optics: both come from a calibration of each sensor
 *  (docs/depth.md: a camera-info YAML file found by serial number), or from
 *  quorvan_default_intrinsics(), which gives the simulated sensor's camera
 *  and a depth scale of 0.01 m per K unit (the simulator's centimetres).
 *
 *  What a K sample means, as the decoding clamps it: K = 0 is no return, or a
 *  surface nearer than the sensor measures; K = #QUORVAN_K_MAX is at or beyond
 *  the range. Neither is a distance: the deprojection leaves such samples out
 *  (NaN). A sensor word at its far end decodes to 1500 minus the column's
 *  offset (1490 to 1500), which reads as a distance.
 *
 *  These functions send nothing and take no lock: any thread may call them
 *  at any time, with or without an open sensor.
 *  @{ */

#define QUORVAN_IMAGE_KN 0 /**< the K and N images, 160 x 120 */
#define QUORVAN_IMAGE_H 1  /**< the H image, 320 x 240 */

#define QUORVAN_DEPTH_RAY 0 /**< K is the distance along each sample's ray, from the optical centre (this sensor) */
#define QUORVAN_DEPTH_Z 1   /**< K is the depth Z along the optical axis */

/** A camera's intrinsics and the depth scale, as a calibration gives them. The
    camera model is the pinhole with the plumb_bob distortion (k1, k2, p1, p2, k3),
    pixel centres at whole numbers, x right, y down, z forward. */
typedef struct quorvan_intrinsics {
    double fx;           /**< focal length across, in pixels */
    double fy;           /**< focal length down, in pixels */
    double cx;           /**< principal point across, in pixels */
    double cy;           /**< principal point down, in pixels */
    double k1;           /**< radial distortion, first coefficient */
    double k2;           /**< radial distortion, second coefficient */
    double p1;           /**< tangential distortion, first coefficient */
    double p2;           /**< tangential distortion, second coefficient */
    double k3;           /**< radial distortion, third coefficient */
    double depth_scale;  /**< metres per K unit */
    int32_t width;       /**< image width, in samples */
    int32_t height;      /**< image height, in rows */
    int32_t depth_model; /**< #QUORVAN_DEPTH_RAY or #QUORVAN_DEPTH_Z */
    int32_t reserved;    /**< 0 */
} quorvan_intrinsics;

/**
 * @brief The default intrinsics of an image kind: the simulated sensor's
 *        pinhole camera (72 x 56 degrees, no distortion, sim/README.md), K along
 *        the ray, and 0.01 m per K unit. A calibration replaces them.
 * @param kind       #QUORVAN_IMAGE_KN or #QUORVAN_IMAGE_H
 * @param intrinsics receives them
 * @retval QUORVAN_OK             done
 * @retval QUORVAN_ERROR_ARGUMENT @p intrinsics NULL or another kind
 */
QUORVAN_API int QUORVAN_CALL quorvan_default_intrinsics(int32_t kind, quorvan_intrinsics *intrinsics);

/**
 * @brief Turns a K image into points in metres, in the camera's frame (x right,
 *        y down, z forward), one point of three floats per sample in the
 *        image's order. Allocates nothing.
 *
 * A sample of K = 0 or K >= #QUORVAN_K_MAX gives a point of three NaN. With
 * any distortion coefficient non-zero, each sample's ray is undistorted
 * (iteratively, as the plumb_bob model is inverted).
 * @param k           the K image, width x height samples
 * @param samples     the samples of @p k: width x height of @p intrinsics
 * @param intrinsics  the camera and depth scale
 * @param xyz         room for 3 x @p samples floats
 * @param valid_count receives the number of samples that gave a point; may be NULL
 * @retval QUORVAN_OK             done
 * @retval QUORVAN_ERROR_ARGUMENT a NULL pointer, @p samples not width x height,
 *                                or intrinsics that make no camera (a focal length
 *                                or depth scale not above 0 or not finite, a size
 *                                not 1 to 4096, another depth model); nothing written
 */
QUORVAN_API int QUORVAN_CALL quorvan_deproject_k(const uint16_t *k, uint32_t samples,
                                                 const quorvan_intrinsics *intrinsics, float *xyz,
                                                 uint32_t *valid_count);
/** @} */

/** @name Depth filters
 *
 *  Filters of a K image (#QUORVAN_KN_WIDTH x #QUORVAN_KN_HEIGHT, K units,
 *  0 = no depth): pure functions like the deprojection, with no allocation,
 *  no lock and nothing sent. The caller owns every buffer, the temporal
 *  filter's state included. Each takes its input and output images of
 *  @p samples samples; @p out may be @p in itself (the filter works in
 *  place), and must otherwise not overlap it. Bad arguments write nothing.
 *
 *  The order of use (docs/depth.md, Depth filters): clip, flying pixels,
 *  spatial, temporal, hole filling. Holes are filled last: a filled value is
 *  a guess that no other filter should take for a measurement.
 *  quorvan_filter_defaults() gives every filter's parameters at once.
 *  @{ */

/* The rules of hole filling (quorvan_hole_fill_params). */
#define QUORVAN_FILL_NEAREST_IN_ROW 0  /**< the nearest valid sample of the row; on a tie, the farther (larger K) */
#define QUORVAN_FILL_FARTHER_LEFT_UP 1 /**< the farther (larger K) of the left and upper neighbours, as filled */
#define QUORVAN_FILL_NEARER_LEFT_UP 2  /**< the nearer (smaller K, not 0) of the left and upper neighbours, as filled */

/** Range clip: samples outside [min, max] become 0. Defaults: 1 and
    #QUORVAN_K_MAX - 1, which drops the samples at or beyond the range. */
typedef struct quorvan_clip_params {
    int32_t min; /**< smallest K kept, 0 to 65535; default 1 */
    int32_t max; /**< largest K kept, @p min to 65535; default 1499 */
} quorvan_clip_params;

/** Flying pixels: a sample whose K differs from its neighbours by more than
    @p threshold times its own K, in all but fewer than @p min_agreeing of its
    8 neighbours, becomes 0. A neighbour of K = 0, or outside the image, never
    agrees. Such samples are the mixed returns along a depth edge, which lie
    between the two surfaces and belong to neither. */
typedef struct quorvan_flying_params {
    /** the difference, as a fraction of the sample's K, beyond which a neighbour disagrees: above 0 to 1;
        default 0.05 */
    float threshold;
    int32_t min_agreeing; /**< neighbours within the threshold that a sample needs to stay, 1 to 8; default 3 */
} quorvan_flying_params;

/** Edge-preserving spatial smoothing: a recursive 1-D pass across each row
    (left to right, then back), then down each column (down, then back up).
    A sample is blended with its smoothed neighbour, new = alpha * sample +
    (1 - alpha) * neighbour, only when both are non-zero and differ by at most
    @p delta K units, so that depth edges and holes stop the smoothing. */
typedef struct quorvan_spatial_params {
    /** the weight of a sample against its smoothed neighbour, above 0 to 1 (1: no smoothing); default 0.5 */
    float alpha;
    int32_t delta;      /**< the largest difference, in K units, that is smoothed over, 1 to 65535; default 20 */
    int32_t iterations; /**< how many times the rows-then-columns pass runs, 1 to 5; default 1 */
} quorvan_spatial_params;

/** Temporal smoothing with persistence: each sample's exponential average,
    average += alpha * (sample - average). A sample that differs from its
    average by more than @p delta K units (a real change of the scene, not
    noise) restarts the average at its value. A sample that drops to 0 keeps
    showing its last average for up to @p persistence frames, then shows 0 and
    forgets it; the next valid sample restarts the average. */
typedef struct quorvan_temporal_params {
    float alpha;         /**< the weight of the new frame, above 0 to 1 (1: no smoothing); default 0.1 */
    int32_t delta;       /**< the change, in K units, beyond which a sample is taken as is, 1 to 65535; default 20 */
    int32_t persistence; /**< frames a sample at 0 keeps its last average, 0 to 65535; default 3 */
} quorvan_temporal_params;

/** The temporal filter's memory of one sample, in an array of one per
    sample that the caller owns and keeps between frames. All bytes zero is
    the state of no history (what a new array, or memset(0), gives); zero it
    again when the scene or the sensor changes. */
typedef struct quorvan_temporal_state {
    float average;   /**< the sample's average, in K units; 0: none */
    int32_t missing; /**< frames in a row at 0 since the last valid sample */
} quorvan_temporal_state;

/** Hole filling: how a sample of K = 0 takes a value. */
typedef struct quorvan_hole_fill_params {
    /** #QUORVAN_FILL_NEAREST_IN_ROW (default), #QUORVAN_FILL_FARTHER_LEFT_UP or #QUORVAN_FILL_NEARER_LEFT_UP */
    int32_t mode;
} quorvan_hole_fill_params;

/** Every filter's parameters, in their order of use. */
typedef struct quorvan_filter_params {
    quorvan_clip_params clip;           /**< the range clip's */
    quorvan_flying_params flying;       /**< the flying-pixel removal's */
    quorvan_spatial_params spatial;     /**< the spatial smoothing's */
    quorvan_temporal_params temporal;   /**< the temporal smoothing's */
    quorvan_hole_fill_params hole_fill; /**< the hole filling's */
} quorvan_filter_params;

/**
 * @brief Every filter's default parameters, as each record documents them.
 * @param params receives them
 * @retval QUORVAN_OK             done
 * @retval QUORVAN_ERROR_ARGUMENT @p params NULL
 */
QUORVAN_API int QUORVAN_CALL quorvan_filter_defaults(quorvan_filter_params *params);

/**
 * @brief Range clip: K outside [min, max] becomes 0, sample by sample.
 * @param in      the K samples
 * @param out     receives the clipped samples; may be @p in
 * @param samples the samples of @p in and @p out, at least 1 (any image)
 * @param params  the range
 * @retval QUORVAN_OK             done
 * @retval QUORVAN_ERROR_ARGUMENT a NULL pointer, no samples, or a range outside 0 to 65535 or with min above max
 */
QUORVAN_API int QUORVAN_CALL quorvan_filter_clip(const uint16_t *in, uint16_t *out, uint32_t samples,
                                                 const quorvan_clip_params *params);

/**
 * @brief Flying-pixel removal: samples that agree with too few of their 8
 *        neighbours (quorvan_flying_params) become 0; the rest pass unchanged.
 * @param in      the K image
 * @param out     receives the filtered image; may be @p in
 * @param samples #QUORVAN_KN_SAMPLES
 * @param params  the threshold and the neighbours needed
 * @retval QUORVAN_OK             done
 * @retval QUORVAN_ERROR_ARGUMENT a NULL pointer, another size, a threshold not above 0 to 1, or min_agreeing not 1 to 8
 */
QUORVAN_API int QUORVAN_CALL quorvan_filter_flying_pixels(const uint16_t *in, uint16_t *out, uint32_t samples,
                                                          const quorvan_flying_params *params);

/**
 * @brief Edge-preserving spatial smoothing (quorvan_spatial_params); samples
 *        at 0 stay 0.
 * @param in      the K image
 * @param out     receives the smoothed image; may be @p in
 * @param samples #QUORVAN_KN_SAMPLES
 * @param params  the weight, the edge threshold and the passes
 * @retval QUORVAN_OK             done
 * @retval QUORVAN_ERROR_ARGUMENT a NULL pointer, another size, alpha not above 0 to 1, delta not 1 to 65535, or iterations not 1 to 5
 */
QUORVAN_API int QUORVAN_CALL quorvan_filter_spatial(const uint16_t *in, uint16_t *out, uint32_t samples,
                                                    const quorvan_spatial_params *params);

/**
 * @brief Temporal smoothing with persistence (quorvan_temporal_params), one
 *        frame: updates @p state and writes each sample's average, rounded.
 * @param in      this frame's K samples
 * @param out     receives the smoothed samples; may be @p in
 * @param samples the samples of @p in, @p out and @p state, at least 1 (any image)
 * @param params  the weight, the change threshold and the persistence
 * @param state   the caller's array of @p samples states, kept between frames (all zero at the start)
 * @retval QUORVAN_OK             done
 * @retval QUORVAN_ERROR_ARGUMENT a NULL pointer, no samples, alpha not above 0 to 1, delta not 1 to 65535, or persistence not 0 to 65535; @p state untouched
 */
QUORVAN_API int QUORVAN_CALL quorvan_filter_temporal(const uint16_t *in, uint16_t *out, uint32_t samples,
                                                     const quorvan_temporal_params *params,
                                                     quorvan_temporal_state *state);

/**
 * @brief Hole filling: every sample of K = 0 takes a value by the mode's
 *        rule, where it has one. With #QUORVAN_FILL_NEAREST_IN_ROW every hole
 *        of a row that has a valid sample is filled; with the left-up modes a
 *        hole fills from the left and from above, so that the holes at the
 *        top-left of a valid region (and rows of nothing but holes from the
 *        top) stay 0.
 * @param in      the K image
 * @param out     receives the filled image; may be @p in
 * @param samples #QUORVAN_KN_SAMPLES
 * @param params  the mode
 * @retval QUORVAN_OK             done
 * @retval QUORVAN_ERROR_ARGUMENT a NULL pointer, another size, or another mode
 */
QUORVAN_API int QUORVAN_CALL quorvan_filter_fill_holes(const uint16_t *in, uint16_t *out, uint32_t samples,
                                                       const quorvan_hole_fill_params *params);
/** @} */

#ifdef __cplusplus
}
#endif

#endif /* QUORVAN_H */
