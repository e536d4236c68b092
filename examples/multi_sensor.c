/*
 * Opens every sensor present and streams each one from a thread of its own,
 * then prints each one's frame rate. Plain C99 against quorvan.h and the
 * handle library (quorvan.dll, libquorvan.so); on Linux it runs on the
 * built-in simulated sensors (QUORVAN_SIM_SENSORS=3 presents three).
 *
 *   multi_sensor [seconds]     stream for that long (default 2, at most 3600)
 *
 * Exit status 0 when every sensor streamed without a failed grab, 1 otherwise.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quorvan.h"

#if defined(_WIN32)
#include <windows.h>
typedef HANDLE worker_thread;
#define WORKER_RETURN DWORD WINAPI
#else
#include <pthread.h>
typedef pthread_t worker_thread;
#define WORKER_RETURN void *
#endif

/* What one thread does with its sensor: grab until the time is up. */
typedef struct {
    quorvan_sensor *sensor;
    int64_t until_ns;
    uint16_t k[QUORVAN_KN_SAMPLES];
    uint16_t n[QUORVAN_KN_SAMPLES];
    long frames;
    long failures;
    int last_failure;
    int64_t first_ns;
    int64_t last_ns;
} worker;

static WORKER_RETURN stream(void *argument)
{
    worker *w = (worker *)argument;
    while (quorvan_clock_ns() < w->until_ns) {
        quorvan_frame frame;
        const int r = quorvan_grab_kn(w->sensor, w->k, w->n, QUORVAN_KN_SAMPLES, &frame);
        if (r != QUORVAN_OK) {
            w->failures++;
            w->last_failure = r;
            continue;
        }
        if (w->frames == 0) w->first_ns = frame.arrival_ns;
        w->last_ns = frame.arrival_ns;
        w->frames++;
    }
    return 0;
}

static int start_worker(worker_thread *thread, worker *w)
{
#if defined(_WIN32)
    *thread = CreateThread(NULL, 0, stream, w, 0, NULL);
    return *thread != NULL;
#else
    return pthread_create(thread, NULL, stream, w) == 0;
#endif
}

static void join_worker(worker_thread thread)
{
#if defined(_WIN32)
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
#else
    pthread_join(thread, NULL);
#endif
}

int main(int argc, char **argv)
{
    static quorvan_sensor_info infos[QUORVAN_MAX_SENSORS];
    static worker workers[QUORVAN_MAX_SENSORS];
    static worker_thread threads[QUORVAN_MAX_SENSORS];
    int started[QUORVAN_MAX_SENSORS] = {0};
    int count = 0, opened = 0, ok = 1, i, r;
    long seconds = argc > 1 ? strtol(argv[1], NULL, 10) : 2;
    if (seconds < 1 || seconds > 3600) {
        fprintf(stderr, "usage: %s [seconds, 1 to 3600]\n", argv[0]);
        return 2;
    }

    printf("library version: %s\n", quorvan_version());
    r = quorvan_list(infos, QUORVAN_MAX_SENSORS, &count);
    if (r != QUORVAN_OK) {
        fprintf(stderr, "cannot list the sensors: %s\n", quorvan_result_text(r));
        return 1;
    }
    if (count > QUORVAN_MAX_SENSORS) count = QUORVAN_MAX_SENSORS;
    printf("sensors: %d\n", count);
    if (count == 0) {
        fprintf(stderr, "no sensor found\n");
        return 1;
    }

    for (i = 0; i < count; ++i) {
        /* By serial number where it could be read: the index of a sensor
         * changes when another one is plugged in before it. */
        r = strcmp(infos[i].serial, "------") != 0 ? quorvan_open_serial(infos[i].serial, &workers[i].sensor)
                                                   : quorvan_open_path(infos[i].path, &workers[i].sensor);
        if (r != QUORVAN_OK) {
            fprintf(stderr, "sensor %d (%s): %s\n", i, infos[i].serial, quorvan_result_text(r));
            workers[i].sensor = NULL;
            ok = 0;
            continue;
        }
        ++opened;
    }

    for (i = 0; i < count; ++i) {
        if (workers[i].sensor == NULL) continue;
        workers[i].until_ns = quorvan_clock_ns() + (int64_t)seconds * 1000000000;
        started[i] = start_worker(&threads[i], &workers[i]);
        if (!started[i]) {
            fprintf(stderr, "sensor %d: no thread\n", i);
            ok = 0;
        }
    }

    for (i = 0; i < count; ++i) {
        worker *w = &workers[i];
        if (w->sensor == NULL) continue;
        if (started[i]) join_worker(threads[i]);
        if (w->frames > 1) {
            const double span = (double)(w->last_ns - w->first_ns) / 1e9;
            printf("sensor %d %s: %ld frames, %.1f frames/s, %ld failed\n", i, quorvan_serial(w->sensor), w->frames,
                   span > 0 ? (double)(w->frames - 1) / span : 0.0, w->failures);
        } else {
            printf("sensor %d %s: %ld frames, %ld failed\n", i, quorvan_serial(w->sensor), w->frames, w->failures);
        }
        if (w->failures > 0) {
            printf("sensor %d: last failure: %s\n", i, quorvan_result_text(w->last_failure));
            ok = 0;
        }
        if (w->frames == 0) ok = 0;
        r = quorvan_close(w->sensor);
        if (r != QUORVAN_OK) {
            fprintf(stderr, "sensor %d: %s\n", i, quorvan_result_text(r));
            ok = 0;
        }
    }
    printf("closed %d of %d\n", opened, count);
    return ok ? 0 : 1;
}
