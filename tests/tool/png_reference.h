/* PNG files as the tool's writers made them before (png_reference.c); each
   result is malloc'ed (free it), NULL when out of memory. */
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

unsigned char *reference_png_rgb(const unsigned char *rgb, int width, int height, int *size);
unsigned char *reference_png_16(const unsigned short *samples, int width, int height, int *size);
/* zlib's own Adler-32. */
unsigned long reference_adler32(unsigned long adler, const unsigned char *data, size_t size);

#ifdef __cplusplus
}
#endif
