// Turning the sensor's images into files: PNG pictures a person can look at
// and lossless 16-bit PNG files of the samples.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct quorvan_png_stream;

namespace quorvan {

using Bytes = std::vector<uint8_t>;

// An 8-bit RGB picture.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb; // width * height * 3

    Picture() = default;
    Picture(int w, int h, uint8_t grey = 0);
    void fill(int x, int y, int w, int h, const uint8_t colour[3]); // clipped
};

// A span of K samples (the sensor's depth units), lo < hi.
struct DepthRange {
    int lo = 0;
    int hi = 1500;
};

// The range that holds every sample, widened to whole steps of a round
// number of K units so that the scale's labels read easily, and at least 10 units
// wide. K is 0..1500.
DepthRange RangeOfSamples(const uint16_t *samples, size_t count);

// Colour of a depth on the false-colour scale: dark blue at lo (near), dark
// red at hi (far); depths outside the range take the colour of its end.
void DepthColour(int value, DepthRange range, uint8_t out[3]);

// Tick step of the scale bar for a range: 1, 2 or 5 times a power of ten,
// the smallest that gives at most 8 steps.
int ScaleStep(DepthRange range);

// Draws text with the built-in bitmap font, `scale` pixels per font unit.
void DrawText(Picture &picture, int x, int y, const std::string &text, const uint8_t colour[3], int scale);
int TextWidth(const std::string &text, int scale);

// K image as a false-colour picture, enlarged, with its colour scale in K units
// beside it and a caption above.
Picture DepthPicture(const uint16_t *samples, int width, int height, DepthRange range, const std::string &caption);
// A grey picture of samples 0..max, enlarged by an integer factor.
Picture GreyPicture(const uint16_t *samples, int width, int height, int max, int zoom);
// The same into a picture of the caller's, whose memory is reused: a writer
// keeps one and allocates nothing for it after the first frame.
void DrawDepthPicture(Picture &into, const uint16_t *samples, int width, int height, DepthRange range,
                      const std::string &caption);
void DrawGreyPicture(Picture &into, const uint16_t *samples, int width, int height, int max, int zoom);

// The PNG encoder of one writer. It keeps its zlib stream (reset for each
// file, not set up anew) and the rows it compresses from file to file, so
// that after its first file it allocates nothing for a file no larger. Its
// files are those of EncodePng and EncodePng16 to the byte. One thread at a
// time: each writer thread keeps an encoder of its own. A picture or samples
// without pixels, a picture whose pixels do not fill it, or a file zlib cannot
// compress (out of memory) throw std::runtime_error.
class PngEncoder {
public:
    PngEncoder();
    ~PngEncoder();
    PngEncoder(PngEncoder &&) noexcept;
    PngEncoder &operator=(PngEncoder &&) noexcept;
    PngEncoder(const PngEncoder &) = delete;
    PngEncoder &operator=(const PngEncoder &) = delete;

    // The picture's PNG file into `into` (replaced, its memory reused).
    void encode(const Picture &picture, Bytes &into);
    // The samples' 16-bit grey PNG file into `into`.
    void encode16(const uint16_t *samples, int width, int height, Bytes &into);

private:
    friend void EncodePng16(const uint16_t *samples, int width, int height, Bytes &into, Bytes &rows);
    struct Stream;
    quorvan_png_stream *stream(); // nullptr when out of memory
    uint8_t *rows(size_t size);

    std::unique_ptr<Stream> stream_; // set up by the first file
    Bytes rows_;                     // the rows of the last file, at the start of it
};

// PNG encodings, each with an encoder of its own for the one file: the same
// bytes as a writer's PngEncoder, at the cost of setting up a zlib stream.
Bytes EncodePng(const Picture &picture);
// 16-bit grey PNG of the samples as they are. PNG stores 16-bit samples with
// the most significant byte first, whatever the machine's byte order.
Bytes EncodePng16(const uint16_t *samples, int width, int height);
// The same into bytes of the caller's (replaced, their memory reused); the
// 16-bit encoder builds its rows in `rows`, kept for the next file.
void EncodePng(const Picture &picture, Bytes &into);
void EncodePng16(const uint16_t *samples, int width, int height, Bytes &into, Bytes &rows);

} // namespace quorvan
