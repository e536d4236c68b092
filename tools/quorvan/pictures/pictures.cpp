#include "tools/quorvan/pictures/pictures.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wconversion"
#pragma GCC diagnostic ignored "-Wsign-conversion"
#pragma GCC diagnostic ignored "-Wshadow"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <stb/stb_easy_font.h>
#pragma GCC diagnostic pop

#include "tools/quorvan/pictures/png_deflate.h"

namespace quorvan {

Picture::Picture(int w, int h, uint8_t grey) : width(w), height(h), rgb(size_t(w) * size_t(h) * 3, grey) {}

void Picture::fill(int x, int y, int w, int h, const uint8_t colour[3])
{
    const int x0 = std::max(x, 0), y0 = std::max(y, 0);
    const int x1 = std::min(x + w, width), y1 = std::min(y + h, height);
    if (x0 >= x1 || y0 >= y1) return;
    // The first row pixel by pixel, the others copies of it.
    uint8_t *first = &rgb[(size_t(y0) * size_t(width) + size_t(x0)) * 3];
    for (int xx = x0; xx < x1; ++xx) std::memcpy(first + size_t(xx - x0) * 3, colour, 3);
    const size_t bytes = size_t(x1 - x0) * 3;
    for (int yy = y0 + 1; yy < y1; ++yy) std::memcpy(&rgb[(size_t(yy) * size_t(width) + size_t(x0)) * 3], first, bytes);
}

namespace {

// Sets the picture's size, reusing its memory; the pixels are left as they were.
void Resize(Picture &p, int width, int height)
{
    p.width = width;
    p.height = height;
    p.rgb.resize(size_t(width) * size_t(height) * 3);
}

// Copies row `from` of an area of `bytes` starting at column `x` onto the
// `count` rows below it: how an enlarged image is built, one row of pixels
// per row of samples.
void RepeatRow(Picture &p, int x, int from, int count, size_t bytes)
{
    const uint8_t *source = &p.rgb[(size_t(from) * size_t(p.width) + size_t(x)) * 3];
    for (int r = 1; r <= count; ++r)
        std::memcpy(&p.rgb[(size_t(from + r) * size_t(p.width) + size_t(x)) * 3], source, bytes);
}

} // namespace

namespace {

struct Stop {
    double at;
    uint8_t rgb[3];
};

// Near is dark blue, far is dark red; the steps in between stay apart in hue
// so that a difference of a few percent of the range shows.
constexpr Stop kDepthScale[] = {
    {0.00, {48, 18, 90}},   {0.15, {40, 90, 220}}, {0.35, {30, 190, 210}}, {0.55, {90, 215, 80}},
    {0.75, {245, 200, 40}}, {0.90, {235, 90, 25}}, {1.00, {140, 12, 12}},
};

constexpr uint8_t kBackground[3] = {28, 28, 32};
constexpr uint8_t kInk[3] = {235, 235, 235};

} // namespace

void DepthColour(int value, DepthRange range, uint8_t out[3])
{
    const double span = double(std::max(range.hi - range.lo, 1));
    const double t = std::clamp(double(value - range.lo) / span, 0.0, 1.0);
    size_t i = 1;
    while (i + 1 < std::size(kDepthScale) && kDepthScale[i].at < t) ++i;
    const Stop &a = kDepthScale[i - 1], &b = kDepthScale[i];
    const double f = (t - a.at) / (b.at - a.at);
    for (int c = 0; c < 3; ++c) out[c] = uint8_t(double(a.rgb[c]) + (double(b.rgb[c]) - double(a.rgb[c])) * f + 0.5);
}

int ScaleStep(DepthRange range)
{
    const int span = std::max(range.hi - range.lo, 1);
    for (int power = 1;; power *= 10)
        for (int m : {1, 2, 5})
            if (span <= 8 * m * power) return m * power;
}

DepthRange RangeOfSamples(const uint16_t *samples, size_t count)
{
    constexpr int kTop = 1500;
    if (count == 0) return {0, kTop};
    const auto [lo, hi] = std::minmax_element(samples, samples + count);
    DepthRange raw{std::min<int>(*lo, kTop), std::min<int>(*hi, kTop)};
    const int step = ScaleStep(raw);
    DepthRange r{raw.lo / step * step, (raw.hi + step - 1) / step * step};
    // A flat scene still gets a span, or a K unit of noise would sweep
    // the whole scale.
    constexpr int kMinSpan = 10;
    if (r.hi - r.lo < kMinSpan) r.hi = r.lo + kMinSpan;
    if (r.hi > kTop) {
        r.lo = std::max(0, r.lo - (r.hi - kTop));
        r.hi = kTop;
    }
    return r;
}

int TextWidth(const std::string &text, int scale)
{
    std::string copy = text;
    return stb_easy_font_width(copy.data()) * scale;
}

void DrawText(Picture &picture, int x, int y, const std::string &text, const uint8_t colour[3], int scale)
{
    // The font comes as quads of four vertices of 16 bytes (x, y, z, colour).
    std::string copy = text;
    std::vector<float> vertices(copy.size() * 270 + 64);
    unsigned char unused[4] = {255, 255, 255, 255};
    const int quads =
        stb_easy_font_print(0, 0, copy.data(), unused, vertices.data(), int(vertices.size() * sizeof(float)));
    for (int q = 0; q < quads; ++q) {
        const float *v = &vertices[size_t(q) * 16];
        const int qx0 = int(v[0]), qy0 = int(v[1]), qx1 = int(v[8]), qy1 = int(v[9]);
        picture.fill(x + qx0 * scale, y + qy0 * scale, (qx1 - qx0) * scale, (qy1 - qy0) * scale, colour);
    }
}

void DrawGreyPicture(Picture &p, const uint16_t *samples, int width, int height, int max, int zoom)
{
    Resize(p, width * zoom, height * zoom);
    const size_t rowBytes = size_t(p.width) * 3;
    for (int y = 0; y < height; ++y) {
        uint8_t *px = &p.rgb[size_t(y * zoom) * rowBytes];
        const uint16_t *row = samples + size_t(y) * size_t(width);
        for (int x = 0; x < width; ++x) {
            const int v = std::min<int>(row[x], max);
            const auto g = uint8_t((v * 255 + max / 2) / max);
            std::memset(px, g, size_t(zoom) * 3);
            px += size_t(zoom) * 3;
        }
        RepeatRow(p, 0, y * zoom, zoom - 1, rowBytes);
    }
}

Picture GreyPicture(const uint16_t *samples, int width, int height, int max, int zoom)
{
    Picture p;
    DrawGreyPicture(p, samples, width, height, max, zoom);
    return p;
}

namespace {

// The deepest depth of the scale, and so the longest table of colours a
// range needs (see DepthColours).
constexpr int kDeepest = 1500;

// The colours of every depth of a range, lo..hi, into `colours`: a look-up
// per sample costs far less than DepthColour for each. On the caller's
// stack, so that nothing is allocated (a range the tool makes lies in
// 0..kDeepest; false for one outside, which is then coloured sample by sample).
bool DepthColours(DepthRange range, std::array<uint8_t, 3 * (kDeepest + 1)> &colours)
{
    if (range.lo < 0 || range.hi > kDeepest || range.hi <= range.lo) return false;
    for (int v = range.lo; v <= range.hi; ++v) DepthColour(v, range, &colours[size_t(v - range.lo) * 3]);
    return true;
}
} // namespace

void DrawDepthPicture(Picture &p, const uint16_t *samples, int width, int height, DepthRange range,
                      const std::string &caption)
{
    constexpr int kZoom = 4, kTextScale = 2, kMargin = 16, kHeader = 40, kBarWidth = 28, kTickLength = 10;
    const int imageW = width * kZoom, imageH = height * kZoom;
    const int step = ScaleStep(range);
    const int firstTick = (range.lo + step - 1) / step * step;
    int labelW = TextWidth("K", kTextScale);
    for (int v = firstTick; v <= range.hi; v += step)
        labelW = std::max(labelW, TextWidth(std::to_string(v), kTextScale));
    const int imageX = kMargin, imageY = kHeader;
    const int barX = imageX + imageW + kMargin + 4;
    Resize(p, barX + kBarWidth + kTickLength + 4 + labelW + kMargin, kHeader + imageH + kMargin);
    p.fill(0, 0, p.width, p.height, kBackground);
    DrawText(p, kMargin, 12, caption, kInk, kTextScale);

    // Each sample's colour once, kZoom times along its row, and the row
    // copied kZoom - 1 times below. Colours are looked up (a depth beyond an
    // end takes that end's colour, as DepthColour gives it).
    std::array<uint8_t, 3 * (kDeepest + 1)> table;
    const bool lookUp = DepthColours(range, table);
    const uint8_t *colours = table.data();
    uint8_t colour[3];
    for (int y = 0; y < height; ++y) {
        const int top = imageY + y * kZoom;
        uint8_t *px = &p.rgb[(size_t(top) * size_t(p.width) + size_t(imageX)) * 3];
        const uint16_t *row = samples + size_t(y) * size_t(width);
        for (int x = 0; x < width; ++x) {
            const uint8_t *c = colour;
            if (lookUp) c = colours + size_t(std::clamp<int>(row[x], range.lo, range.hi) - range.lo) * 3;
            else DepthColour(row[x], range, colour);
            for (int z = 0; z < kZoom; ++z, px += 3) std::memcpy(px, c, 3);
        }
        RepeatRow(p, imageX, top, kZoom - 1, size_t(imageW) * 3);
    }

    // Scale bar: far at the top, near at the bottom, as in the picture the
    // floor (near) is at the bottom.
    const double span = double(range.hi - range.lo);
    auto rowOf = [&](int value) {
        return imageY + (imageH - 1) - int(double(value - range.lo) / span * double(imageH - 1) + 0.5);
    };
    for (int y = 0; y < imageH; ++y) {
        const double value = double(range.lo) + span * double(imageH - 1 - y) / double(imageH - 1);
        DepthColour(int(value + 0.5), range, colour);
        p.fill(barX, imageY + y, kBarWidth, 1, colour);
    }
    // Ticks reach into the bar and stand apart from their labels, so that
    // they do not read as minus signs.
    const int labelX = barX + kBarWidth + kTickLength + 4;
    // The scale is in K units: metres need the sensor's calibration.
    DrawText(p, labelX, 12, "K", kInk, kTextScale);
    for (int v = firstTick; v <= range.hi; v += step) {
        const int y = rowOf(v);
        p.fill(barX + kBarWidth - 8, y - 1, 8 + kTickLength / 2, 2, kInk);
        DrawText(p, labelX, std::clamp(y - 6, imageY - 6, imageY + imageH - 8), std::to_string(v), kInk, kTextScale);
    }
}

Picture DepthPicture(const uint16_t *samples, int width, int height, DepthRange range, const std::string &caption)
{
    Picture p;
    DrawDepthPicture(p, samples, width, height, range, caption);
    return p;
}

namespace {

constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// Before the zlib stream: the signature, the IHDR chunk (length, type, 13
// bytes, CRC) and the IDAT chunk's length and type; after it, the IDAT
// chunk's CRC and the IEND chunk.
constexpr size_t kHead = 8 + 12 + 13 + 8, kTail = 4 + 12;
// The longest chunk PNG allows.
constexpr size_t kChunkLimit = 0x7FFFFFFF;

uint8_t *PutBigEndian32(uint8_t *at, uint32_t v)
{
    at[0] = uint8_t(v >> 24);
    at[1] = uint8_t(v >> 16);
    at[2] = uint8_t(v >> 8);
    at[3] = uint8_t(v);
    return at + 4;
}

uint8_t *PutType(uint8_t *at, const char type[4])
{
    std::memcpy(at, type, 4);
    return at + 4;
}

// A chunk's CRC covers its type and its data; `type` points at the type.
uint8_t *PutCrc(uint8_t *type, size_t dataSize)
{
    return PutBigEndian32(type + 4 + dataSize, uint32_t(quorvan_png_crc32(0, type, dataSize + 4)));
}

// The whole file into `into`: signature, header, one IDAT chunk of the
// rows' zlib stream, IEND. The stream is deflated straight into its place in
// the file, so nothing is copied after it.
bool WriteFile(quorvan_png_stream *stream, int width, int height, uint8_t bitDepth, uint8_t colourType,
               const uint8_t *rows, size_t rowsSize, Bytes &into)
{
    const size_t bound = quorvan_png_bound(rowsSize);
    if (bound == 0) return false;
    into.resize(kHead + bound + kTail);
    uint8_t *const file = into.data();
    std::memcpy(file, kSignature, sizeof kSignature);
    uint8_t *header = PutBigEndian32(file + 8, 13);
    uint8_t *o = PutType(header, "IHDR");
    o = PutBigEndian32(o, uint32_t(width));
    o = PutBigEndian32(o, uint32_t(height));
    const uint8_t rest[5] = {bitDepth, colourType, 0 /* compression: deflate */, 0 /* filter method: a type per row */,
                             0 /* not interlaced */};
    std::memcpy(o, rest, sizeof rest);
    uint8_t *idatLength = PutCrc(header, 13);
    uint8_t *idat = idatLength + 4;
    uint8_t *data = PutType(idat, "IDAT");
    const size_t zlen = quorvan_png_stream_deflate(stream, rows, rowsSize, data, bound);
    if (zlen == 0 || zlen > kChunkLimit) {
        into.clear();
        return false;
    }
    PutBigEndian32(idatLength, uint32_t(zlen));
    uint8_t *iend = PutBigEndian32(PutCrc(idat, zlen), 0);
    PutType(iend, "IEND");
    into.resize(size_t(PutCrc(iend, 0) - file));
    return true;
}

} // namespace

struct PngEncoder::Stream {
    quorvan_png_stream *z = quorvan_png_stream_open();
    Stream() = default;
    Stream(const Stream &) = delete;
    Stream &operator=(const Stream &) = delete;
    ~Stream() { quorvan_png_stream_close(z); }
};

PngEncoder::PngEncoder() = default;
PngEncoder::~PngEncoder() = default;
PngEncoder::PngEncoder(PngEncoder &&) noexcept = default;
PngEncoder &PngEncoder::operator=(PngEncoder &&) noexcept = default;

quorvan_png_stream *PngEncoder::stream()
{
    // Set up by the first file, or again after it could not be (out of memory).
    if (!stream_ || stream_->z == nullptr) stream_ = std::make_unique<Stream>();
    return stream_->z;
}

uint8_t *PngEncoder::rows(size_t size)
{
    // Grown only: shrinking and growing again would clear the memory again.
    if (rows_.size() < size) rows_.resize(size);
    return rows_.data();
}

void PngEncoder::encode(const Picture &picture, Bytes &into)
{
    const int width = picture.width, height = picture.height;
    if (width <= 0 || height <= 0 || picture.rgb.size() != size_t(width) * size_t(height) * 3)
        throw std::runtime_error("the picture could not be encoded as PNG");
    // Each row: filter type 0 (none), then its pixels. The enlarged pictures
    // repeat every row; with a filter per row the compressor spends several
    // times longer on them, for files only half as large.
    const size_t pixelBytes = size_t(width) * 3, rowBytes = 1 + pixelBytes;
    const size_t size = rowBytes * size_t(height);
    uint8_t *raw = rows(size);
    for (size_t y = 0; y < size_t(height); ++y) {
        raw[y * rowBytes] = 0;
        std::memcpy(raw + y * rowBytes + 1, &picture.rgb[y * pixelBytes], pixelBytes);
    }
    quorvan_png_stream *z = stream();
    if (z == nullptr || !WriteFile(z, width, height, 8, 2 /* RGB */, raw, size, into))
        throw std::runtime_error("the picture could not be encoded as PNG");
}

void PngEncoder::encode16(const uint16_t *samples, int width, int height, Bytes &into)
{
    if (width <= 0 || height <= 0) throw std::runtime_error("the samples could not be compressed");
    // Each row: filter type 1 ("sub", two bytes per sample back), then the
    // samples most significant byte first.
    const size_t rowBytes = 1 + size_t(width) * 2;
    const size_t size = rowBytes * size_t(height);
    uint8_t *raw = rows(size);
    for (int y = 0; y < height; ++y) {
        uint8_t *row = raw + size_t(y) * rowBytes;
        row[0] = 1;
        uint8_t *s = row + 1;
        for (int x = 0; x < width; ++x) {
            const uint16_t v = samples[size_t(y) * size_t(width) + size_t(x)];
            s[2 * x] = uint8_t(v >> 8);
            s[2 * x + 1] = uint8_t(v & 0xFF);
        }
        for (size_t i = size_t(width) * 2; i-- > 2;) s[i] = uint8_t(s[i] - s[i - 2]);
    }
    quorvan_png_stream *z = stream();
    if (z == nullptr || !WriteFile(z, width, height, 16, 0 /* grey */, raw, size, into))
        throw std::runtime_error("the samples could not be compressed");
}

void EncodePng(const Picture &picture, Bytes &into)
{
    PngEncoder().encode(picture, into);
}

Bytes EncodePng(const Picture &picture)
{
    Bytes out;
    EncodePng(picture, out);
    return out;
}

void EncodePng16(const uint16_t *samples, int width, int height, Bytes &into, Bytes &rows)
{
    // The caller's rows, kept for its next file.
    PngEncoder encoder;
    encoder.rows_.swap(rows);
    try {
        encoder.encode16(samples, width, height, into);
    } catch (...) {
        rows.swap(encoder.rows_);
        throw;
    }
    rows.swap(encoder.rows_);
}

Bytes EncodePng16(const uint16_t *samples, int width, int height)
{
    PngEncoder encoder;
    Bytes out;
    encoder.encode16(samples, width, height, out);
    return out;
}

} // namespace quorvan
