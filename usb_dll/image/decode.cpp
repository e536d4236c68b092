// The decoders work a row at a time: one pass over the row proves that every
// word carries its tag, then a branch-free pass decodes it. Both passes
// vectorise. Only a row that holds an untagged word goes word by word, to find
// where decoding stops.
#include "usb_dll/image/decode.h"

namespace {

constexpr size_t kHRowWords = static_cast<size_t>(kHFrameWidth);
constexpr size_t kKNRowWords = static_cast<size_t>(kKNFrameWidth);

// 1500 minus the column offset, as 16-bit values: every K sample before its
// clamp lies in -557..1510, so 16-bit arithmetic gives exactly the 32-bit
// result and lets the clamp use the CPU's 16-bit min and max.
struct KBaseRow {
    int16_t entry[kKImageWidth];
};

constexpr KBaseRow MakeKBaseRow()
{
    KBaseRow row{};
    for (size_t c = 0; c < kKImageWidth; ++c)
        row.entry[c] = static_cast<int16_t>(kKMax - kColumnOffset.entry[c]);
    return row;
}

constexpr KBaseRow kKBase = MakeKBaseRow();

// The number of leading words of row[0..count) that carry tag.
size_t TaggedPrefix(const uint16_t *row, size_t count, uint16_t tag)
{
    uint16_t all = 0xFFFF;
    for (size_t i = 0; i < count; ++i)
        all = static_cast<uint16_t>(all & row[i]);
    if (all & tag)
        return count;
    size_t i = 0;
    while (row[i] & tag)
        ++i;
    return i;
}

void DecodeHWords(const uint16_t *words, uint16_t *h, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        h[i] = static_cast<uint16_t>(words[i] & kHValueMask);
}

// K words of one row, starting at its first column.
void DecodeKWords(const uint16_t *words, uint16_t *k, size_t count)
{
    for (size_t c = 0; c < count; ++c) {
        int16_t v = static_cast<int16_t>(kKBase.entry[c] - static_cast<int16_t>(words[c] & kKValueMask));
        v = v < 0 ? int16_t{0} : v;
        v = v > kKMax ? static_cast<int16_t>(kKMax) : v;
        k[c] = static_cast<uint16_t>(v);
    }
}

void DecodeNWords(const uint16_t *words, uint16_t *n, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        int16_t v = static_cast<int16_t>((words[i] & kNValueMask) * 2);
        v = v > kNMax ? static_cast<int16_t>(kNMax) : v;
        n[i] = static_cast<uint16_t>(v);
    }
}

} // namespace

size_t DecodeH(const uint16_t *frame, uint16_t *h)
{
    for (size_t row = 0; row < kHFrameWords; row += kHRowWords) {
        const size_t good = TaggedPrefix(frame + row, kHRowWords, kHTag);
        DecodeHWords(frame + row, h + row, good);
        if (good != kHRowWords)
            return row + good;
    }
    return kHFrameWords;
}

size_t DecodeKN(const uint16_t *frame, uint16_t *k, uint16_t *n)
{
    for (size_t row = 0; row < kKImageSamples; row += kKNRowWords) {
        const size_t good = TaggedPrefix(frame + row, kKNRowWords, kKTag);
        DecodeKWords(frame + row, k + row, good);
        if (good != kKNRowWords)
            return row + good;
    }
    const uint16_t *nWords = frame + kKImageSamples;
    for (size_t row = 0; row < kKImageSamples; row += kKNRowWords) {
        const size_t good = TaggedPrefix(nWords + row, kKNRowWords, kNTag);
        if (n != nullptr)
            DecodeNWords(nWords + row, n + row, good);
        if (good != kKNRowWords)
            return kKImageSamples + row + good;
    }
    return kKNFrameWords;
}
