/* The zlib stream of a PNG file's image data, at the tool's one compression
   level; stb's PNG writer uses it too (stb_impl.c). The result is malloc'ed
   (free it), or NULL when out of memory. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

unsigned char *quorvan_png_deflate(const unsigned char *data, int size, int *out_size);

#ifdef __cplusplus
}
#endif
