/*
 * Draws sensor samples as enlarged RGB pictures and encodes pictures or the samples themselves as
 * PNG files in memory. A depth range, such as RangeOfSamples returns, drives the colours, the
 * scale bar and its ticks alike, so that the three agree. Text, ticks and bar are all painted
 * through Picture::fill, which clips them at the picture's edges. EncodePng leaves the file format
 * to stb, while EncodePng16 assembles the chunks here, because stb's PNG writer takes 8-bit
 * samples only.
 */
#include "tools/quorvan/pictures.h"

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
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

// Defined with the rest of stb_image_write (stb_impl.c), declared only there.
extern "C" unsigned char *stbi_zlib_compress(unsigned char *data, int data_len, int *out_len, int quality);

namespace quorvan {

Picture::Picture(int w, int h, uint8_t grey) : width(w), height(h), rgb(size_t(w) * size_t(h) * 3, grey) {}

void Picture::fill(int x, int y, int w, int h, const uint8_t colour[3])
{
    // Clips both corners first: x = -2 with w = 5 paints columns 0 to 2. A rectangle wholly
    // outside leaves x1 <= x0 or y1 <= y0, and the loops do nothing.
    const int x0 = std::max(x, 0), y0 = std::max(y, 0);
    const int x1 = std::min(x + w, width), y1 = std::min(y + h, height);
    for (int yy = y0; yy < y1; ++yy)
        for (int xx = x0; xx < x1; ++xx) std::memcpy(&rgb[(size_t(yy) * size_t(width) + size_t(xx)) * 3], colour, 3);
}

namespace {

struct Stop {
    // Position on the scale, 0 to 1. The table must rise strictly from 0 to 1, since DepthColour
    // divides by the distance between neighbours.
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
    // Finds the pair of stops around t and blends them, rounding to nearest. For the range 0..1000
    // and value 250, t is 0.25, between the stops at 0.15 and 0.35, so f is 0.5 and the colour is
    // (35, 140, 215). The loop stops at the last stop at the latest, so b is a valid entry.
    size_t i = 1;
    while (i + 1 < std::size(kDepthScale) && kDepthScale[i].at < t) ++i;
    const Stop &a = kDepthScale[i - 1], &b = kDepthScale[i];
    const double f = (t - a.at) / (b.at - a.at);
    for (int c = 0; c < 3; ++c) out[c] = uint8_t(double(a.rgb[c]) + (double(b.rgb[c]) - double(a.rgb[c])) * f + 0.5);
}

int ScaleStep(DepthRange range)
{
    const int span = std::max(range.hi - range.lo, 1);
    // Tries 1, 2, 5, 10, 20, 50 and so on until eight steps cover the span. A span of 300 passes
    // over 20 (160) and takes 50 (400).
    for (int power = 1;; power *= 10)
        for (int m : {1, 2, 5})
            if (span <= 8 * m * power) return m * power;
}

DepthRange RangeOfSamples(const uint16_t *samples, size_t count)
{
    constexpr int kTop = 1500;
    // minmax_element would return the end pointer for an empty array, which must not be read.
    if (count == 0) return {0, kTop};
    const auto [lo, hi] = std::minmax_element(samples, samples + count);
    DepthRange raw{std::min<int>(*lo, kTop), std::min<int>(*hi, kTop)};
    const int step = ScaleStep(raw);
    // Rounds lo down and hi up to whole steps: samples 183..452 have a span of 269, so the step is
    // 50 and the range becomes 150..500.
    DepthRange r{raw.lo / step * step, (raw.hi + step - 1) / step * step};
    // A flat scene still gets a span, or a centimetre of noise would sweep
    // the whole scale.
    constexpr int kMinSpan = 10;
    if (r.hi - r.lo < kMinSpan) r.hi = r.lo + kMinSpan;
    // Shifts the range down instead of cutting it, which keeps its width. Samples 1498..1500 are
    // first widened to 1498..1508, then moved to 1490..1500.
    if (r.hi > kTop) {
        r.lo = std::max(0, r.lo - (r.hi - kTop));
        r.hi = kTop;
    }
    return r;
}

int TextWidth(const std::string &text, int scale)
{
    // stb takes a non-const char pointer, hence the copy.
    std::string copy = text;
    return stb_easy_font_width(copy.data()) * scale;
}

void DrawText(Picture &picture, int x, int y, const std::string &text, const uint8_t colour[3], int scale)
{
    // The font comes as quads of four vertices of 16 bytes (x, y, z, colour).
    std::string copy = text;
    // 270 floats are 1080 bytes, room for 16 quads of 64 bytes per character. stb is told the size
    // in bytes and stops adding quads when the buffer is full.
    std::vector<float> vertices(copy.size() * 270 + 64);
    unsigned char unused[4] = {255, 255, 255, 255};
    const int quads =
        stb_easy_font_print(0, 0, copy.data(), unused, vertices.data(), int(vertices.size() * sizeof(float)));
    for (int q = 0; q < quads; ++q) {
        // Four vertices of four floats make 16 per quad. Elements 0 and 1 are the top left corner,
        // 8 and 9 the opposite one; the colour stb stores is not read, as fill gets its own.
        const float *v = &vertices[size_t(q) * 16];
        const int qx0 = int(v[0]), qy0 = int(v[1]), qx1 = int(v[8]), qy1 = int(v[9]);
        picture.fill(x + qx0 * scale, y + qy0 * scale, (qx1 - qx0) * scale, (qy1 - qy0) * scale, colour);
    }
}

Picture GreyPicture(const uint16_t *samples, int width, int height, int max, int zoom)
{
    Picture p(width * zoom, height * zoom);
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) {
            // Integer division repeats each sample: at zoom 4, columns 0 to 3 show sample 0.
            // Samples above max become white.
            const int v = std::min<int>(samples[size_t(y / zoom) * size_t(width) + size_t(x / zoom)], max);
            // Adding max / 2 rounds to nearest: v = 500 of max = 1000 gives 128. max must be above
            // zero.
            const auto g = uint8_t((v * 255 + max / 2) / max);
            uint8_t *px = &p.rgb[(size_t(y) * size_t(p.width) + size_t(x)) * 3];
            px[0] = px[1] = px[2] = g;
        }
    return p;
}

Picture DepthPicture(const uint16_t *samples, int width, int height, DepthRange range, const std::string &caption)
{
    constexpr int kZoom = 4, kTextScale = 2, kMargin = 16, kHeader = 40, kBarWidth = 28, kTickLength = 10;
    const int imageW = width * kZoom, imageH = height * kZoom;
    const int step = ScaleStep(range);
    // The first multiple of the step at or above lo: for 130..470 the step is 50 and the first
    // tick 150.
    const int firstTick = (range.lo + step - 1) / step * step;
    // The labels are measured before the picture exists, because its width depends on the widest
    // one.
    int labelW = TextWidth("cm", kTextScale);
    for (int v = firstTick; v <= range.hi; v += step)
        labelW = std::max(labelW, TextWidth(std::to_string(v), kTextScale));
    const int imageX = kMargin, imageY = kHeader;
    const int barX = imageX + imageW + kMargin + 4;
    Picture p(barX + kBarWidth + kTickLength + 4 + labelW + kMargin, kHeader + imageH + kMargin, 0);
    p.fill(0, 0, p.width, p.height, kBackground);
    DrawText(p, kMargin, 12, caption, kInk, kTextScale);

    uint8_t colour[3];
    for (int y = 0; y < imageH; ++y)
        for (int x = 0; x < imageW; ++x) {
            DepthColour(samples[size_t(y / kZoom) * size_t(width) + size_t(x / kZoom)], range, colour);
            std::memcpy(&p.rgb[(size_t(imageY + y) * size_t(p.width) + size_t(imageX + x)) * 3], colour, 3);
        }

    // Scale bar: far at the top, near at the bottom, as in the picture the
    // floor (near) is at the bottom.
    const double span = double(range.hi - range.lo);
    // Maps lo to the bottom row of the image and hi to the top one. It divides by the span without
    // the guard DepthColour has, so it relies on lo < hi.
    auto rowOf = [&](int value) {
        return imageY + (imageH - 1) - int(double(value - range.lo) / span * double(imageH - 1) + 0.5);
    };
    for (int y = 0; y < imageH; ++y) {
        // The inverse of rowOf, so the bar's colour beside a tick is that of the tick's depth, up
        // to rounding.
        const double value = double(range.lo) + span * double(imageH - 1 - y) / double(imageH - 1);
        DepthColour(int(value + 0.5), range, colour);
        p.fill(barX, imageY + y, kBarWidth, 1, colour);
    }
    // Ticks reach into the bar and stand apart from their labels, so that
    // they do not read as minus signs.
    const int labelX = barX + kBarWidth + kTickLength + 4;
    DrawText(p, labelX, 12, "cm", kInk, kTextScale);
    for (int v = firstTick; v <= range.hi; v += step) {
        const int y = rowOf(v);
        p.fill(barX + kBarWidth - 8, y - 1, 8 + kTickLength / 2, 2, kInk);
        // Starts the label 6 pixels above its tick to centre it roughly; the clamp raises a label
        // on the bottom row by one pixel.
        DrawText(p, labelX, std::clamp(y - 6, imageY - 6, imageY + imageH - 8), std::to_string(v), kInk, kTextScale);
    }
    return p;
}

namespace {

// Callback for stb; context is the Bytes to extend. Appending keeps the output right however many
// pieces it arrives in.
void AppendToBytes(void *context, void *data, int size)
{
    auto *out = static_cast<Bytes *>(context);
    const auto *b = static_cast<const uint8_t *>(data);
    out->insert(out->end(), b, b + size);
}

// The CRC-32 that PNG requires, one table look-up per byte. Since the value is inverted on entry
// and exit, passing an earlier result as crc continues that checksum.
uint32_t Crc32(const uint8_t *data, size_t size, uint32_t crc = 0)
{
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    crc = ~crc;
    for (size_t i = 0; i < size; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

void PutBigEndian32(Bytes &out, uint32_t v)
{
    out.push_back(uint8_t(v >> 24));
    out.push_back(uint8_t(v >> 16));
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

// The length counts the data alone, but the checksum also covers the four type letters, hence
// start is taken after the length and size + 4 bytes are summed. An empty chunk such as IEND may
// pass a null pointer.
void PutChunk(Bytes &out, const char type[4], const uint8_t *data, size_t size)
{
    PutBigEndian32(out, uint32_t(size));
    const size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    if (size > 0) out.insert(out.end(), data, data + size);
    PutBigEndian32(out, Crc32(&out[start], size + 4));
}

} // namespace

// The filter setting is a global of stb, so it stays in force for later PNG writes in the process.
Bytes EncodePng(const Picture &picture)
{
    // The enlarged pictures repeat every row; with a filter per row stb's
    // compressor spends four times longer on them than the sensor takes for
    // a frame, for files only half as large.
    stbi_write_force_png_filter = 0;
    Bytes out;
    if (!stbi_write_png_to_func(AppendToBytes, &out, picture.width, picture.height, 3, picture.rgb.data(),
                                picture.width * 3))
        throw std::runtime_error("the picture could not be encoded as PNG");
    return out;
}

Bytes EncodePng16(const uint16_t *samples, int width, int height)
{
    // Each row: filter type 1 ("sub", two bytes per sample back), then the
    // samples most significant byte first.
    const size_t rowBytes = 1 + size_t(width) * 2;
    std::vector<uint8_t> raw(rowBytes * size_t(height));
    for (int y = 0; y < height; ++y) {
        uint8_t *row = &raw[size_t(y) * rowBytes];
        row[0] = 1;
        uint8_t *s = row + 1;
        for (int x = 0; x < width; ++x) {
            const uint16_t v = samples[size_t(y) * size_t(width) + size_t(x)];
            s[2 * x] = uint8_t(v >> 8);
            s[2 * x + 1] = uint8_t(v & 0xFF);
        }
        // Runs backwards so that s[i - 2] still holds the original byte. Samples 0x0102, 0x0105
        // turn from 01 02 01 05 into 01 02 00 03; the first sample stays, having no left
        // neighbour.
        for (size_t i = size_t(width) * 2; i-- > 2;) s[i] = uint8_t(s[i] - s[i - 2]);
    }
    int zlen = 0;
    // The buffer belongs to this function and is freed once its bytes are copied into the IDAT
    // chunk.
    unsigned char *z = stbi_zlib_compress(raw.data(), int(raw.size()), &zlen, 8);
    if (z == nullptr) throw std::runtime_error("the samples could not be compressed");

    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes out(kSignature, kSignature + 8);
    Bytes header;
    PutBigEndian32(header, uint32_t(width));
    PutBigEndian32(header, uint32_t(height));
    // Completes the 13 bytes IHDR must have: two sizes of four bytes and these five.
    header.insert(header.end(), {16 /* bit depth */, 0 /* grey */, 0, 0, 0 /* not interlaced */});
    PutChunk(out, "IHDR", header.data(), header.size());
    PutChunk(out, "IDAT", z, size_t(zlen));
    PutChunk(out, "IEND", nullptr, 0);
    std::free(z);
    return out;
}

} // namespace quorvan
