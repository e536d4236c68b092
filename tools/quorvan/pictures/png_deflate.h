/* zlib's side of the tool's PNG files: the zlib stream of a file's image
   data at the tool's one compression level, and the chunks' CRC-32. An
   encoder keeps one stream from file to file (stb_impl.c): set up once and
   reset for each file, the same stream a one-shot compress2 makes, without
   allocating and clearing zlib's tables of a quarter of a megabyte for every
   picture. A stream is one encoder's, used by one thread at a time. */
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct quorvan_png_stream quorvan_png_stream;

/* NULL when out of memory. */
quorvan_png_stream *quorvan_png_stream_open(void);
void quorvan_png_stream_close(quorvan_png_stream *stream);

/* The longest zlib stream that `size` bytes of image data can take, 0 for
   more than zlib takes in one call. */
size_t quorvan_png_bound(size_t size);

/* The zlib stream of `data` into `out`, which holds at least the bound of
   `size` bytes. Returns the stream's size, or 0 when zlib fails (out of
   memory, or an input too large for it). */
size_t quorvan_png_stream_deflate(quorvan_png_stream *stream, const unsigned char *data, size_t size,
                                  unsigned char *out, size_t capacity);

/* The Adler-32 of `data` continued from `adler` (1 to start), as zlib's
   adler32 gives it. */
unsigned long quorvan_png_adler32(unsigned long adler, const unsigned char *data, size_t size);

/* zlib's CRC-32 of `data` continued from `crc` (0 to start). */
unsigned long quorvan_png_crc32(unsigned long crc, const unsigned char *data, size_t size);

#ifdef __cplusplus
}
#endif
