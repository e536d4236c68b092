// The recording reader on arbitrary bytes: it must refuse or read them, never
// read outside them, read the same records again after a rewind, and accept
// exactly the files that a plain model of the format (docs/recording.md,
// written here on its own) accepts, with the same frames.
//
// The mutator knows the format: besides libFuzzer's byte mutations it edits
// whole records (their fields, the bytes after a frame's zlib stream, the
// words inside it, records duplicated, dropped, swapped or cut) and seals them
// again with their lengths and checksums, so that the search gets behind the
// checksums to the checks that matter.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <zlib.h>

#include "recording/recording.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t *data, size_t size, size_t maxSize);

namespace {

void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "recording fuzzer: %s\n", what);
        std::abort();
    }
}

uint16_t le16(const uint8_t *p)
{
    return uint16_t(p[0] | p[1] << 8);
}
uint32_t le32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t le64(const uint8_t *p)
{
    return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32;
}
void store32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint32_t crcOf(const uint8_t *p, size_t n)
{
    return uint32_t(crc32(0L, p, uInt(n)));
}

// ---------------------------------------------------------------- the model

// What a reader must make of a file: the items in order ('F' frame, 'S'
// setting change, 'E' end), each frame's words as a CRC-32, and how reading
// ended.
struct Outcome {
    std::string items;
    std::vector<uint32_t> words;
    bool refused = false;
    bool ended = false;
};

// True when `packed` is one zlib stream of exactly `bytes` bytes and nothing
// after it; *sum: the CRC-32 of what it unpacks to.
bool oneStreamOf(const uint8_t *packed, size_t size, size_t bytes, uint32_t *sum)
{
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return false;
    z.next_in = const_cast<Bytef *>(packed);
    z.avail_in = uInt(size);
    uint8_t chunk[4096];
    uint64_t total = 0;
    uLong crc = crc32(0L, Z_NULL, 0);
    int r = Z_OK;
    while (r == Z_OK && total <= bytes) {
        z.next_out = chunk;
        z.avail_out = sizeof chunk;
        r = inflate(&z, Z_NO_FLUSH);
        const size_t got = sizeof chunk - z.avail_out;
        crc = crc32(crc, chunk, uInt(got));
        total += got;
        if (r == Z_BUF_ERROR && got > 0) r = Z_OK; // room ran out, not input
    }
    const bool whole = r == Z_STREAM_END && total == bytes && z.avail_in == 0;
    inflateEnd(&z);
    *sum = uint32_t(crc);
    return whole;
}

Outcome model(const uint8_t *d, size_t n)
{
    Outcome out;
    auto refuse = [&]() {
        out.refused = true;
        return out;
    };
    static const uint8_t magic[8] = {'Q', 'V', 'R', 'E', 'C', '\r', '\n', 0x1a};
    if (n < 16 || std::memcmp(d, magic, 8) != 0 || le32(d + 12) != crcOf(d, 12) || le16(d + 8) != 1) return refuse();

    size_t pos = 16;
    // The whole record at pos: false at the end of the file or inside a record
    // cut short; refused when damaged.
    uint32_t type = 0;
    const uint8_t *payload = nullptr;
    size_t length = 0;
    auto record = [&]() -> bool {
        if (n - pos < 16) return false;
        const uint8_t *h = d + pos;
        if (le32(h + 12) != crcOf(h, 12) || le32(h + 4) > (4u << 20)) {
            out.refused = true;
            return false;
        }
        if (n - pos - 16 < le32(h + 4)) return false;
        type = le32(h);
        length = le32(h + 4);
        payload = h + 16;
        if (le32(h + 8) != crcOf(payload, length)) {
            out.refused = true;
            return false;
        }
        pos += 16 + length;
        return true;
    };
    auto registersFit = [&](size_t at) {
        return at + 2 <= length && at + 2 + 4 * size_t(le16(payload + at)) <= length;
    };

    // The state: first, whole, its fields inside it.
    if (!record() || type != 0x54415453) return refuse();
    if (length < 22 || !registersFit(20)) return refuse();
    size_t field = 22 + 4 * size_t(le16(payload + 20));
    for (int text = 0; text < 3; ++text) {
        if (field + 2 > length || field + 2 + le16(payload + field) > length) return refuse();
        field += 2 + le16(payload + field);
    }

    uint32_t frames = 0;
    uint64_t last = 0;
    for (;;) {
        if (out.ended) return pos < n ? refuse() : out;
        if (!record()) return out;
        if (type == 0x4D415246) { // FRAM
            if (length < 24) return refuse();
            const uint64_t time = le64(payload);
            const uint8_t kind = payload[12];
            const uint16_t fixed = le16(payload + 14);
            const size_t bytes = kind == 1 ? 320 * 240 * 2 : 160 * 240 * 2;
            if (le32(payload + 8) != frames || (kind != 1 && kind != 2) || payload[13] != 1 || fixed < 24 ||
                fixed > length || le32(payload + 20) != bytes || le32(payload + 16) > bytes || time < last)
                return refuse();
            uint32_t sum = 0;
            if (!oneStreamOf(payload + fixed, length - fixed, bytes, &sum)) return refuse();
            out.items += 'F';
            out.words.push_back(sum);
            last = time;
            ++frames;
        } else if (type == 0x43544553) { // SETC
            if (length < 26 || !registersFit(24)) return refuse();
            const uint64_t time = le64(payload);
            if (payload[12] < 1 || payload[12] > 5 || le32(payload + 8) != frames || time < last) return refuse();
            out.items += 'S';
            last = time;
        } else if (type == 0x53444E45) { // ENDS
            if (length < 13 || payload[12] > 2 || le32(payload + 8) != frames) return refuse();
            out.items += 'E';
            out.ended = true;
        } else if (type == 0x54415453) {
            return refuse();
        }
    }
}

// ---------------------------------------------------------------- the reader

// Reads up to the end or the first error; what it read, as the model says it.
Outcome readThrough(qrec::Reader &r, bool unpacked, uint64_t *wordSum)
{
    Outcome out;
    for (;;) {
        const qrec::Reader::Item item = r.next();
        if (item == qrec::Reader::Item::Eof) break;
        if (item == qrec::Reader::Item::Error) {
            check(!r.error().empty(), "an error without a reason");
            out.refused = true;
            break;
        }
        if (item == qrec::Reader::Item::Frame) {
            const qrec::Frame &f = r.frame();
            check(f.words.size() == (unpacked ? qrec::frameWords(f.kind) : 0), "frame of the wrong size");
            check(f.returnedBytes <= qrec::frameWords(f.kind) * 2, "more bytes delivered than the frame holds");
            for (uint16_t w : f.words) *wordSum += w;
            out.items += 'F';
            out.words.push_back(unpacked ? crcOf(reinterpret_cast<const uint8_t *>(f.words.data()), f.words.size() * 2)
                                         : 0);
        } else {
            out.items += item == qrec::Reader::Item::Setting ? 'S' : 'E';
        }
    }
    out.ended = r.ended();
    check(out.refused || r.truncated() == !r.ended(), "truncated() does not say whether the end record is missing");
    return out;
}

// ---------------------------------------------------------------- the mutator

struct Record {
    uint32_t type = 0;
    std::vector<uint8_t> payload;
};

struct Parsed {
    std::vector<uint8_t> header; // the file header, 16 bytes
    std::vector<Record> records; // every whole record
    std::vector<uint8_t> tail;   // what follows the last whole record
};

bool parse(const uint8_t *d, size_t n, Parsed *p)
{
    if (n < 16) return false;
    p->header.assign(d, d + 16);
    size_t pos = 16;
    while (n - pos >= 16 && n - pos - 16 >= le32(d + pos + 4)) {
        Record r;
        r.type = le32(d + pos);
        r.payload.assign(d + pos + 16, d + pos + 16 + le32(d + pos + 4));
        p->records.push_back(std::move(r));
        pos += 16 + le32(d + pos + 4);
    }
    p->tail.assign(d + pos, d + n);
    return !p->records.empty();
}

// The records sealed again: each with its length and both checksums.
std::vector<uint8_t> serialise(const Parsed &p)
{
    std::vector<uint8_t> out(p.header);
    for (const Record &r : p.records) {
        uint8_t h[16];
        store32(h, r.type);
        store32(h + 4, uint32_t(r.payload.size()));
        store32(h + 8, crcOf(r.payload.data(), r.payload.size()));
        store32(h + 12, crcOf(h, 12));
        out.insert(out.end(), h, h + 16);
        out.insert(out.end(), r.payload.begin(), r.payload.end());
    }
    out.insert(out.end(), p.tail.begin(), p.tail.end());
    return out;
}

constexpr uint32_t kFrame = 0x4D415246, kSetting = 0x43544553, kEnd = 0x53444E45, kState = 0x54415453;

void put(std::vector<uint8_t> &b, size_t at, size_t width, uint64_t v)
{
    if (at + width > b.size()) return;
    for (size_t i = 0; i < width; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

uint64_t get(const std::vector<uint8_t> &b, size_t at, size_t width)
{
    uint64_t v = 0;
    for (size_t i = 0; i < width && at + i < b.size(); ++i) v |= uint64_t(b[at + i]) << (8 * i);
    return v;
}

// A field of a record set to a value near its own or to one that matters.
void mutateField(Record &r, std::minstd_rand &rng)
{
    struct Field {
        size_t at, width;
    };
    static const Field frame[] = {{0, 8}, {8, 4}, {12, 1}, {13, 1}, {14, 2}, {16, 4}, {20, 4}};
    static const Field setting[] = {{0, 8}, {8, 4}, {12, 1}, {24, 2}};
    static const Field end[] = {{0, 8}, {8, 4}, {12, 1}};
    static const Field state[] = {{20, 2}};
    const Field *fields = state;
    size_t count = 1;
    if (r.type == kFrame) fields = frame, count = 7;
    else if (r.type == kSetting) fields = setting, count = 4;
    else if (r.type == kEnd) fields = end, count = 3;
    const Field f = fields[rng() % count];
    const uint64_t now = get(r.payload, f.at, f.width);
    static const uint64_t values[] = {0, 1, 2, 3, 24, 76800, 153600, 0xFFFFFFFFull};
    uint64_t v;
    switch (rng() % 4) {
    case 0: v = now + 1; break;
    case 1: v = now - 1; break;
    case 2: v = values[rng() % (sizeof values / sizeof values[0])]; break;
    default: v = rng(); break;
    }
    put(r.payload, f.at, f.width, v);
}

// New words for a frame: its own unpacked (or zeros), changed here and
// there, longer or shorter, packed again at some level; sometimes with bytes
// or a second stream after them.
void repackWords(Record &r, std::minstd_rand &rng)
{
    if (r.payload.size() < 24) return;
    const size_t fixed = std::min<size_t>(std::max<size_t>(get(r.payload, 14, 2), 24), r.payload.size());
    std::vector<uint8_t> words(r.payload[12] == 1 ? 153600 : 76800);
    uLongf got = uLongf(words.size());
    uncompress(words.data(), &got, r.payload.data() + fixed, uLong(r.payload.size() - fixed));
    switch (rng() % 4) {
    case 0: words.resize(words.size() - 1 - rng() % 4); break;
    case 1: words.resize(words.size() + 1 + rng() % 4); break;
    default:
        for (unsigned i = rng() % 8; i > 0; --i) words[rng() % words.size()] ^= uint8_t(1 + rng() % 255);
    }
    std::vector<uint8_t> packed(compressBound(uLong(words.size())));
    uLongf size = uLongf(packed.size());
    if (compress2(packed.data(), &size, words.data(), uLong(words.size()), int(rng() % 10)) != Z_OK) return;
    packed.resize(size);
    r.payload.resize(fixed);
    r.payload.insert(r.payload.end(), packed.begin(), packed.end());
    if (rng() % 3 == 0) {
        const uint8_t empty[] = {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01};
        r.payload.insert(r.payload.end(), empty, empty + 1 + rng() % sizeof empty);
    }
}

size_t customMutate(uint8_t *data, size_t size, size_t maxSize, unsigned seed)
{
    std::minstd_rand rng(seed);
    Parsed p;
    if (rng() % 4 == 0 || !parse(data, size, &p)) return LLVMFuzzerMutate(data, size, maxSize);
    Record &r = p.records[rng() % p.records.size()];
    const size_t which = size_t(&r - p.records.data());
    std::vector<Record> &all = p.records;
    switch (rng() % 10) {
    case 0: { // bytes after a frame's zlib stream (or after any record's fields)
        for (unsigned i = 1 + rng() % 16; i > 0; --i) r.payload.push_back(uint8_t(rng()));
        break;
    }
    case 1: r.payload.resize(r.payload.size() - std::min<size_t>(r.payload.size(), 1 + rng() % 16)); break;
    case 2:
    case 3: mutateField(r, rng); break;
    case 4:
        if (r.type == kFrame) repackWords(r, rng);
        else mutateField(r, rng);
        break;
    case 5: { // the record's bytes through libFuzzer's own mutations
        std::vector<uint8_t> b(r.payload);
        b.resize(b.size() + 64);
        b.resize(LLVMFuzzerMutate(b.data(), r.payload.size(), b.size()));
        r.payload.swap(b);
        break;
    }
    case 6: all.insert(all.begin() + std::ptrdiff_t(which), Record(r)); break;
    case 7:
        if (all.size() > 1) all.erase(all.begin() + std::ptrdiff_t(which));
        break;
    case 8:
        if (which + 1 < all.size()) std::swap(all[which], all[which + 1]);
        break;
    default: { // another type, or the file's tail
        static const uint32_t types[] = {kFrame, kSetting, kEnd, kState, 0x58574E4E};
        if (rng() % 2) r.type = types[rng() % 5];
        else p.tail.resize(rng() % 24, uint8_t(rng()));
        break;
    }
    }
    const std::vector<uint8_t> out = serialise(p);
    if (out.size() > maxSize) return LLVMFuzzerMutate(data, size, maxSize);
    std::memcpy(data, out.data(), out.size());
    return out.size();
}

} // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t maxSize, unsigned int seed)
{
    return customMutate(data, size, maxSize, seed);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const Outcome want = model(data, size);
    qrec::Reader r;
    std::string error;
    if (!r.open(qrec::memorySource(data, size), "input", &error)) {
        check(!error.empty(), "a refusal without a reason");
        check(want.refused && want.items.empty(), "the reader refuses a file the format allows");
        return 0;
    }
    uint64_t first = 0, second = 0, none = 0;
    const Outcome got = readThrough(r, true, &first);
    if (got.refused != want.refused || got.items != want.items)
        std::fprintf(stderr, "reader: %s%s; format: %s%s\n", got.items.c_str(), got.refused ? ", refused" : "",
                     want.items.c_str(), want.refused ? ", refused" : "");
    check(got.refused == want.refused, want.refused ? "the reader accepts a file the format refuses"
                                                    : "the reader refuses a file the format allows");
    check(got.items == want.items, "the reader's records differ from the format's");
    check(got.words == want.words, "a frame's words differ from what its zlib stream holds");
    check(got.ended == want.ended, "the reader and the format disagree on the end record");
    r.rewind();
    const Outcome again = readThrough(r, true, &second);
    check(again.items == got.items && again.refused == got.refused && second == first, "a second reading differs");
    // The quick pass without unpacking sees at least as far.
    r.rewind();
    r.setUnpack(false);
    const Outcome quick = readThrough(r, false, &none);
    check(quick.items.size() >= got.items.size() && none == 0, "the pass without unpacking stops earlier");
    return 0;
}
