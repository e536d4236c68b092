/*
 * Prints each sensor that arrives or leaves, as it happens, for a while.
 * Plain C99 against quorvan.h and the handle library (quorvan.dll,
 * libquorvan.so); on Linux it runs on the built-in simulated sensors, which
 * can be unplugged for a time:
 *
 *   QUORVAN_SIM_SENSORS=3 QUORVAN_SIM_FAULTS=sensor1:absent@1-2 hotplug_watch 3
 *
 *   hotplug_watch [seconds]     watch for that long (default 10, at most 3600)
 *
 * Prints the sensors present first, then one line per change:
 *   left     00BEEF  \\?\usb#...
 *   arrived  00BEEF  \\?\usb#...
 * Exit status 0, or 1 when the arguments or the library failed.
 */
#include <stdio.h>
#include <stdlib.h>

#include "quorvan.h"

int main(int argc, char **argv)
{
    long seconds = 10;
    if (argc > 2 || (argc == 2 && ((seconds = strtol(argv[1], NULL, 10)) < 1 || seconds > 3600))) {
        fprintf(stderr, "usage: hotplug_watch [seconds, 1 to 3600]\n");
        return 1;
    }

    /* The first wait takes the sensors present as known; list them once. */
    static quorvan_sensor_info infos[QUORVAN_MAX_SENSORS];
    quorvan_event event;
    int count = 0;
    int r = quorvan_wait_event(&event, 0);
    if (r != QUORVAN_OK && r != QUORVAN_ERROR_TIMEOUT) {
        fprintf(stderr, "hotplug_watch: %s\n", quorvan_result_text(r));
        return 1;
    }
    r = quorvan_list(infos, QUORVAN_MAX_SENSORS, &count);
    if (r != QUORVAN_OK) {
        fprintf(stderr, "hotplug_watch: %s\n", quorvan_result_text(r));
        return 1;
    }
    printf("%d sensor%s present\n", count, count == 1 ? "" : "s");
    for (int i = 0; i < count && i < QUORVAN_MAX_SENSORS; ++i)
        printf("present  %s  %s\n", infos[i].serial, infos[i].path);
    fflush(stdout);

    const int64_t until = quorvan_clock_ns() + (int64_t)seconds * 1000000000;
    for (int64_t now = quorvan_clock_ns(); now < until; now = quorvan_clock_ns()) {
        const int64_t left_ms = (until - now) / 1000000 + 1;
        r = quorvan_wait_event(&event, (uint32_t)left_ms);
        if (r == QUORVAN_ERROR_TIMEOUT) continue;
        if (r != QUORVAN_OK) {
            fprintf(stderr, "hotplug_watch: %s\n", quorvan_result_text(r));
            return 1;
        }
        printf("%-8s %s  %s\n", event.kind == QUORVAN_EVENT_ARRIVED ? "arrived" : "left", event.serial, event.path);
        fflush(stdout);
    }
    return 0;
}
