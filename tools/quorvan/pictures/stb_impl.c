/* The one translation unit that holds stb_image_write's code. Its PNG writer
   compresses through zlib: stb's own deflate took most of a capture's time,
   zlib's is several times faster for files of about the same size. */
#include <stdlib.h>
#include <zlib.h>

#include "tools/quorvan/pictures/png_deflate.h"

/* zlib's level for every PNG file of the tool. Measured on the capture's
   pictures and samples (docs/benchmarks.md, Writers): level 1 writes them
   several times faster than stb's deflate at its level 8, in files a few
   percent larger; higher levels cost more time than they save bytes. */
enum { kPngLevel = 1 };

unsigned char *quorvan_png_deflate(const unsigned char *data, int size, int *out_size)
{
    uLongf capacity = compressBound((uLong)size);
    unsigned char *out = (unsigned char *)malloc(capacity);
    if (out == NULL) return NULL;
    if (compress2(out, &capacity, data, (uLong)size, kPngLevel) != Z_OK) {
        free(out);
        return NULL;
    }
    *out_size = (int)capacity;
    return out;
}

static unsigned char *zlib_for_stb(unsigned char *data, int size, int *out_size, int quality)
{
    (void)quality; /* kPngLevel, not stb's scale */
    return quorvan_png_deflate(data, size, out_size);
}

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#define STBIW_ZLIB_COMPRESS zlib_for_stb
#include <stb/stb_image_write.h>
