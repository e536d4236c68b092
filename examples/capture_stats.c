/*
 * capture_stats - the smallest complete application of the Quorvan SDK.
 *
 * Opens the sensor, prints the library version, the serial number and the
 * three modes, grabs a few K+N frames (depth and intensity from the same
 * frame) and prints the centre depth, the depth range and the mean intensity
 * of each, then closes the sensor. Frames are numbered from 0, as the
 * quorvan tool's files number them (frame 0 is k_0000.png).
 *
 *   capture_stats [frames]     (default 3, at most 1000)
 *
 * Exits with 0 on success and 1, with a message on stderr, on any failure.
 * Build (mingw):  i686-w64-mingw32-gcc -std=c99 -Iinclude capture_stats.c lib/libQuorvandll.dll.a
 * Build (MSVC):   cl /I include capture_stats.c lib\Quorvandll.lib
 * Build (Linux):  cc -std=c99 -Iinclude capture_stats.c -Llib -lQuorvandll
 */
#include <stdio.h>
#include <stdlib.h>

#include "Quorvandll.h"

/* Static: 2 x 38,400 bytes is more than some default stacks like. */
static uint16_t g_k[QV_KN_SAMPLES];
static uint16_t g_n[QV_KN_SAMPLES];

static const char *image_result_text(int result)
{
    switch (result) {
    case QV_IMAGE_OK: return "ok";
    case QV_IMAGE_TIMEOUT: return "no frame within the frame wait";
    case QV_IMAGE_NO_DEVICE: return "no device open";
    case QV_IMAGE_BAD_WORD: return "corrupt frame";
    default: return "unknown result";
    }
}

static const char *open_result_text(int result)
{
    switch (result) {
    case QV_DRIVER_UNUSABLE: return "the device was found but cannot be used";
    case QV_DRIVER_NOT_FOUND: return "no sensor found";
    default: return "unknown result";
    }
}

static void print_modes(void)
{
    const int sleep = Sleepmode();
    const int speed = Speedmode();
    const int freq = Freqmode();

    if (sleep == QV_SLEEP_UNKNOWN) printf("sleep mode: (read failed)\n");
    else printf("sleep mode: %s\n", sleep == QV_SLEEP_ASLEEP ? "asleep" : "awake");
    if (speed == QV_SPEED_UNKNOWN) printf("speed mode: (read failed)\n");
    else printf("speed mode: %d frames/s\n", speed);
    if (freq == QV_FREQ_UNKNOWN) printf("frequency mode: (read failed)\n");
    else printf("frequency mode: %d\n", freq);
}

static void print_statistics(int frame)
{
    const uint16_t centre = g_k[(QV_KN_HEIGHT / 2) * QV_KN_WIDTH + QV_KN_WIDTH / 2];
    uint16_t lowest = 0xFFFF, highest = 0;
    unsigned long intensity_sum = 0;
    int i;

    for (i = 0; i < QV_KN_SAMPLES; ++i) {
        if (g_k[i] < lowest) lowest = g_k[i];
        if (g_k[i] > highest) highest = g_k[i];
        intensity_sum += g_n[i];
    }
    printf("frame %d: centre depth %u, depth %u..%u, mean intensity %.2f\n", frame, (unsigned)centre, (unsigned)lowest,
           (unsigned)highest, (double)intensity_sum / QV_KN_SAMPLES);
}

int main(int argc, char **argv)
{
    long frames = 3;
    int result;
    long i;

    if (argc > 2) {
        fprintf(stderr, "usage: %s [frames]\n", argv[0]);
        return 1;
    }
    if (argc == 2) {
        char *end = NULL;
        frames = strtol(argv[1], &end, 10);
        if (end == argv[1] || *end != '\0' || frames < 1 || frames > 1000) {
            fprintf(stderr, "frames: expected a number from 1 to 1000, got '%s'\n", argv[1]);
            return 1;
        }
    }

    printf("library version: %s\n", GetDLLversion());

    /* Opens the device and starts the image stream. */
    result = InitImageDriver();
    if (result != QV_DRIVER_READY) {
        fprintf(stderr, "cannot open the sensor: InitImageDriver returned %d (%s)\n", result, open_result_text(result));
        return 1;
    }

    printf("serial number: %s\n", Serialnum());
    print_modes();

    for (i = 0; i < frames; ++i) {
        result = GetImageKN(g_k, g_n);
        if (result != QV_IMAGE_OK) {
            fprintf(stderr, "frame %ld: GetImageKN returned %d (%s)\n", i, result, image_result_text(result));
            FreeImageDriver();
            return 1;
        }
        print_statistics((int)i);
    }

    result = FreeImageDriver();
    if (result != QV_FREE_CLOSED) {
        fprintf(stderr, "cannot close the sensor: FreeImageDriver returned %d\n", result);
        return 1;
    }
    printf("closed\n");
    return 0;
}
