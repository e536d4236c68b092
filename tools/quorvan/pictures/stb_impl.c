/* zlib's side of the tool's PNG files (png_deflate.h). The files were once
   written by stb's PNG writer over zlib's compress2; the tool now assembles
   their chunks itself (pictures.cpp) around one zlib stream per encoder, and
   the files are the same to the byte: deflateReset leaves a stream exactly
   as deflateInit does, and one deflate call that finishes is what compress2
   makes of an input that fits in one call. */
#include <limits.h>
#include <stdlib.h>
#include <zlib.h>

#include "tools/quorvan/pictures/png_deflate.h"

/* zlib's level for every PNG file of the tool, chosen by measurement
   (docs/benchmarks.md, Writers): on K, N and H pictures level 2 compresses
   two to four times faster than stb's deflate at its level 8, into files 5 to
   17 % smaller; level 1 is no faster and larger, level 4 and up cost two to
   three times the time for at most a third less. */
enum { kPngLevel = 2 };

struct quorvan_png_stream {
    z_stream z;
    int used; /* deflated a file since it was set up: reset before the next */
};

quorvan_png_stream *quorvan_png_stream_open(void)
{
    quorvan_png_stream *stream = (quorvan_png_stream *)calloc(1, sizeof *stream);
    if (stream == NULL) return NULL;
    /* compress2's parameters: its level, a 32 KiB window, memory level 8. */
    if (deflateInit(&stream->z, kPngLevel) != Z_OK) {
        free(stream);
        return NULL;
    }
    return stream;
}

void quorvan_png_stream_close(quorvan_png_stream *stream)
{
    if (stream == NULL) return;
    deflateEnd(&stream->z);
    free(stream);
}

size_t quorvan_png_bound(size_t size)
{
    if (size > UINT_MAX / 2) return 0;
    return (size_t)compressBound((uLong)size);
}

size_t quorvan_png_stream_deflate(quorvan_png_stream *stream, const unsigned char *data, size_t size,
                                  unsigned char *out, size_t capacity)
{
    z_stream *z = &stream->z;
    if (size > UINT_MAX / 2 || capacity > UINT_MAX) return 0;
    if (stream->used && deflateReset(z) != Z_OK) return 0;
    stream->used = 1;
    z->next_in = (z_const Bytef *)data;
    z->avail_in = (uInt)size;
    z->next_out = out;
    z->avail_out = (uInt)capacity;
    /* All of it in one call, as compress2 does: the bound leaves room. */
    if (deflate(z, Z_FINISH) != Z_STREAM_END) return 0;
    return (size_t)z->total_out;
}

unsigned long quorvan_png_crc32(unsigned long crc, const unsigned char *data, size_t size)
{
    /* In pieces zlib's length type holds on every platform. */
    while (size > 0) {
        const uInt piece = size > UINT_MAX / 2 ? UINT_MAX / 2 : (uInt)size;
        crc = crc32(crc, data, piece);
        data += piece;
        size -= piece;
    }
    return crc;
}
