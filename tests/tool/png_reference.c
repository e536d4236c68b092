/* The tool's PNG files as its writers made them before they kept their
   zlib streams and buffers: stb's PNG writer without row filters over zlib's
   compress2 at level 2 for the pictures, and for the 16-bit samples the same
   chunks around one compress2 stream of sub-filtered rows, most significant
   byte first. Compiled here, on the zlib the tool links, so that the tests
   compare bytes made by the same compressor whatever its version. */
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include "png_reference.h"

enum { kLevel = 2 };

static unsigned char *reference_compress(unsigned char *data, int size, int *out_size, int quality)
{
    uLongf capacity = compressBound((uLong)size);
    unsigned char *out = (unsigned char *)malloc(capacity);
    (void)quality;
    if (out == NULL) return NULL;
    if (compress2(out, &capacity, data, (uLong)size, kLevel) != Z_OK) {
        free(out);
        return NULL;
    }
    *out_size = (int)capacity;
    return out;
}

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#define STBI_WRITE_NO_STDIO
#define STBIW_ZLIB_COMPRESS reference_compress
#include <stb/stb_image_write.h>

unsigned char *reference_png_rgb(const unsigned char *rgb, int width, int height, int *size)
{
    stbi_write_force_png_filter = 0;
    return stbi_write_png_to_mem(rgb, width * 3, width, height, 3, size);
}

unsigned char *reference_png_16(const unsigned short *samples, int width, int height, int *size)
{
    static const unsigned char signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    const size_t row_bytes = 1 + (size_t)width * 2;
    unsigned char *rows = (unsigned char *)malloc(row_bytes * (size_t)height);
    unsigned char *z, *out, *o;
    int y, x, zlen = 0;
    if (rows == NULL) return NULL;
    for (y = 0; y < height; ++y) {
        unsigned char *row = rows + (size_t)y * row_bytes;
        row[0] = 1;
        for (x = 0; x < width; ++x) {
            const unsigned v = samples[(size_t)y * (size_t)width + (size_t)x];
            const unsigned left = x > 0 ? samples[(size_t)y * (size_t)width + (size_t)x - 1] : 0;
            row[1 + 2 * x] = (unsigned char)((v >> 8) - (left >> 8));
            row[2 + 2 * x] = (unsigned char)((v & 0xFF) - (left & 0xFF));
        }
    }
    z = reference_compress(rows, (int)(row_bytes * (size_t)height), &zlen, 0);
    free(rows);
    if (z == NULL) return NULL;
    *size = 8 + 12 + 13 + 12 + zlen + 12;
    out = (unsigned char *)malloc((size_t)*size);
    if (out == NULL) {
        free(z);
        return NULL;
    }
    o = out;
    memcpy(o, signature, 8);
    o += 8;
    stbiw__wp32(o, 13);
    stbiw__wptag(o, "IHDR");
    stbiw__wp32(o, width);
    stbiw__wp32(o, height);
    *o++ = 16; /* bit depth */
    *o++ = 0;  /* grey */
    *o++ = 0;
    *o++ = 0;
    *o++ = 0;
    stbiw__wpcrc(&o, 13);
    stbiw__wp32(o, zlen);
    stbiw__wptag(o, "IDAT");
    memcpy(o, z, (size_t)zlen);
    o += zlen;
    stbiw__wpcrc(&o, zlen);
    free(z);
    stbiw__wp32(o, 0);
    stbiw__wptag(o, "IEND");
    stbiw__wpcrc(&o, 0);
    return out;
}

unsigned long reference_adler32(unsigned long adler, const unsigned char *data, size_t size)
{
    return adler32(adler, data, (uInt)size);
}
