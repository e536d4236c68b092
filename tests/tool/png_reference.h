/* PNG files as the tool's writers made them before (png_reference.c); each
   result is malloc'ed (free it), NULL when out of memory. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

unsigned char *reference_png_rgb(const unsigned char *rgb, int width, int height, int *size);
unsigned char *reference_png_16(const unsigned short *samples, int width, int height, int *size);

#ifdef __cplusplus
}
#endif
