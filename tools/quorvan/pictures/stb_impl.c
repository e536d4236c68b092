/* The one translation unit that holds stb_image_write's code. Its PNG writer
   compresses through zlib: stb's own deflate took most of a capture's time,
   zlib's is several times faster for files of about the same size. */
#include <stdlib.h>
#include <zlib.h>

#include "tools/quorvan/pictures/png_deflate.h"

/* zlib's level for every PNG file of the tool, chosen by measurement
   (docs/benchmarks.md, Writers): on K, N and H pictures level 2 compresses
   two to four times faster than stb's deflate at its level 8, into files 5 to
   17 % smaller; level 1 is no faster and larger, level 4 and up cost two to
   three times the time for at most a third less. */
enum { kPngLevel = 2 };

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
