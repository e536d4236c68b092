/* The grab loop of GrabBench.exe in C: the baseline the .NET binding is measured against. Both programs
 * take the same arguments and print the same line, so that scripts/bench-dotnet.sh can set them side by side.
 *
 *   quorvan_grab_bench KIND SECONDS      KIND: kn, h (quorvan_grab_*), dll-kn, dll-h (GetImageKN, GetImageH)
 *
 * Run it with QUORVAN_SIM_CLOCK=virtual: a frame wait then costs its polls, not the frame period, and the
 * loop measures the calls themselves. It grabs until the process has used SECONDS of CPU time (after a
 * warm-up of a tenth of that) and prints "KIND frames cpu-seconds frames-per-cpu-second failures". */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "Quorvandll.h"
#include "quorvan.h"

static double cpu_seconds(void)
{
    struct timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static uint16_t g_k[QUORVAN_H_SAMPLES], g_n[QUORVAN_KN_SAMPLES];

/* One grab of the kind; 0 when it gave complete images. */
static int grab(const char *kind, quorvan_sensor *s)
{
    quorvan_frame f;
    if (strcmp(kind, "kn") == 0) return quorvan_grab_kn(s, g_k, g_n, QUORVAN_KN_SAMPLES, &f);
    if (strcmp(kind, "h") == 0) return quorvan_grab_h(s, g_k, QUORVAN_H_SAMPLES, &f);
    if (strcmp(kind, "dll-kn") == 0) return GetImageKN(g_k, g_n);
    return GetImageH(g_k);
}

/* Grabs until the process's CPU time has grown by seconds; the clock is read every 64 grabs, as in C#. */
static long run(const char *kind, quorvan_sensor *s, double seconds, double *used, long *failures)
{
    const double start = cpu_seconds();
    long frames = 0;
    for (;;) {
        for (int i = 0; i < 64; i++, frames++) {
            if (grab(kind, s) != 0) ++*failures;
        }
        *used = cpu_seconds() - start;
        if (*used >= seconds) return frames;
    }
}

int main(int argc, char **argv)
{
    const char *kinds[] = {"kn", "h", "dll-kn", "dll-h"};
    const char *kind = argc > 1 ? argv[1] : "";
    const double seconds = argc > 2 ? atof(argv[2]) : 0;
    int known = 0;
    for (size_t i = 0; i < sizeof kinds / sizeof kinds[0]; i++) known |= strcmp(kind, kinds[i]) == 0;
    if (argc != 3 || !known || !(seconds > 0)) {
        fprintf(stderr, "usage: %s kn|h|dll-kn|dll-h SECONDS\n", argv[0]);
        return 2;
    }
    quorvan_sensor *s = NULL;
    if (strncmp(kind, "dll-", 4) == 0) {
        if (InitImageDriver() != QV_DRIVER_READY) {
            fprintf(stderr, "InitImageDriver failed\n");
            return 1;
        }
    } else {
        const int r = quorvan_open_index(0, &s);
        if (r != QUORVAN_OK) {
            fprintf(stderr, "quorvan_open_index(0): %s\n", quorvan_result_text(r));
            return 1;
        }
    }
    double used = 0;
    long failures = 0;
    run(kind, s, seconds / 10, &used, &failures);
    failures = 0;
    const long frames = run(kind, s, seconds, &used, &failures);
    printf("%s %ld %.3f %.1f %ld\n", kind, frames, used, (double)frames / used, failures);
    if (s != NULL) quorvan_close(s);
    else FreeImageDriver();
    return 0;
}
