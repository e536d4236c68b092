/*
 * Builds the repeatable recording that the tests read, and the table of ways to damage it.
 * writeSample sends generated frames through qrec::Writer and notes in a Layout where the records
 * lie; a table entry then changes the file's bytes with the help of those offsets and names the
 * message the reader must give. Entries aimed at a check behind the checksums reseal what they
 * touched, while those about the checksums leave them stale. The offsets describe the undamaged
 * file.
 */
#include "sample.h"

#include <cstring>

#include <zlib.h>

namespace qrectest {

using qrec::FrameKind;

// The pattern depends only on kind, position and seed, so a test can compute the expected words
// again instead of storing them. Example: seed 1, word 17 gives (17 % 16) * 3 + 0 + 5 = 8, which
// is 0x4008 in an H frame and 0x8008 in a K/N frame.
std::vector<uint16_t> frameWords(FrameKind kind, uint32_t seed)
{
    std::vector<uint16_t> w(qrec::frameWords(kind));
    const size_t width = kind == FrameKind::H ? 320 : 160;
    for (size_t i = 0; i < w.size(); ++i) {
        const uint32_t v = uint32_t(i % width % 16) * 3 + uint32_t(i / width / 8 % 2) * 7 + seed * 5;
        // The masks keep the value below the fixed high bit: 10 bits here, 11 in the first half of
        // a K/N frame, 8 in its second. Large seeds wrap instead of changing that bit.
        if (kind == FrameKind::H) w[i] = uint16_t(0x4000 | (v & 0x3FF));
        else if (i < w.size() / 2) w[i] = uint16_t(0x8000 | (v & 0x7FF));
        else w[i] = uint16_t(0x2000 | (v & 0xFF));
    }
    return w;
}

qrec::State sampleState()
{
    qrec::State s;
    s.startUnixMs = 1718186400123ull;
    s.sleepMode = 0;
    s.speedMode = 30;
    s.frequencyMode = 1;
    s.serial = "00BEEF";
    s.libraryVersion = "01.00.0E";
    s.recorder = "recording test";
    for (size_t i = 0; i < qrec::kStateRegisterCount; ++i)
        s.registers.push_back({qrec::kStateRegisters[i].target, qrec::kStateRegisters[i].address, uint8_t(i * 17)});
    return s;
}

// Stops at the first write that fails and then leaves layout untouched; layout may be null. The
// setting change is written only when there are at least two frames, otherwise the Layout's
// setting keeps its initial value.
bool writeSample(const std::string &path, int frames, Layout *layout, std::string *error)
{
    qrec::Writer w;
    Layout at;
    if (!w.open(path, sampleState(), error)) return false;
    for (int i = 0; i < frames; ++i) {
        at.frames.push_back(w.bytesWritten());
        const FrameKind kind = i % 3 == 2 ? FrameKind::H : FrameKind::KN;
        const auto words = frameWords(kind, uint32_t(i));
        // Frame i is stamped 40000 * (i + 1): 40000, 80000, 120000. Frame 1 reports 10 bytes fewer
        // than its words take, a short delivery that must still be accepted.
        if (!w.writeFrame(40000u * uint64_t(i + 1), kind, words.data(), uint32_t(words.size() * 2 - (i == 1 ? 10 : 0)),
                          error))
            return false;
        at.frameEnds.push_back(w.bytesWritten());
        if (i == 1) {
            qrec::SettingChange c;
            // 80100 lies between frame 1 at 80000 and frame 2 at 120000, since records must not go
            // back in time. The bad file that dates frame 2 at 80050 relies on this gap.
            c.timeUs = 40000u * 2 + 100;
            c.framesBefore = 2;
            c.call = qrec::SettingCall::ChangeSpeed;
            c.argument = 15;
            c.result = 0;
            c.registers = {{0x51, 0x0000, 0x61}, {0x51, 0x1464, 0x0C}};
            at.setting = w.bytesWritten();
            if (!w.writeSetting(c, error)) return false;
        }
    }
    at.end = w.bytesWritten();
    if (!w.finish({40000u * uint64_t(frames + 1), uint32_t(frames), qrec::EndReason::Done}, error)) return false;
    if (layout) *layout = at;
    return true;
}

uint32_t crc(const std::vector<uint8_t> &b, size_t from, size_t n)
{
    return uint32_t(crc32(0L, b.data() + from, uInt(n)));
}

void put32(std::vector<uint8_t> &b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

namespace {

uint32_t get32(const std::vector<uint8_t> &b, size_t at)
{
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// Where the payload of the record at `at` ends.
size_t payloadEnd(const std::vector<uint8_t> &b, size_t at)
{
    // A record is a 16-byte header and then its payload; the header has the length at 4, the
    // payload's checksum at 8 and its own at 12.
    return at + 16 + get32(b, at + 4);
}

// Puts bytes at the end of the record at `at`, inside it: its length grows.
void growRecord(std::vector<uint8_t> &b, size_t at, const std::vector<uint8_t> &extra)
{
    // The insertion comes first because payloadEnd reads the length still in the record; with the
    // new length it would point past the old end. Later records move up, so Layout offsets behind
    // this one no longer hold.
    b.insert(b.begin() + std::ptrdiff_t(payloadEnd(b, at)), extra.begin(), extra.end());
    put32(b, at + 4, get32(b, at + 4) + uint32_t(extra.size()));
    reseal(b, at);
}

// Replaces the payload of the record at `at` from `from` on (payload offset).
void cutRecord(std::vector<uint8_t> &b, size_t at, size_t keep)
{
    // The count to keep must not exceed the current payload length, or the erase range runs
    // backwards. Keeping 24 bytes of a frame leaves its fields and no words; 24 + 40 leaves 40
    // bytes of the compressed stream.
    const size_t end = payloadEnd(b, at);
    b.erase(b.begin() + std::ptrdiff_t(at + 16 + keep), b.begin() + std::ptrdiff_t(end));
    put32(b, at + 4, uint32_t(keep));
    reseal(b, at);
}

// A field of the record at `at`, payload offset `field`, then resealed.
void set8(std::vector<uint8_t> &b, size_t at, size_t field, uint8_t v)
{
    b[at + 16 + field] = v;
    reseal(b, at);
}
void set32(std::vector<uint8_t> &b, size_t at, size_t field, uint32_t v)
{
    put32(b, at + 16 + field, v);
    reseal(b, at);
}

size_t frameAt(const Layout &l, size_t i)
{
    // No range check: the table uses frames 0 to 3, so the sample must be written with at least
    // four.
    return size_t(l.frames[i]);
}

} // namespace

void reseal(std::vector<uint8_t> &b, size_t at)
{
    const uint32_t length = get32(b, at + 4);
    // A length that reaches past the buffer, as in the "absurd size" entry, leaves the payload
    // checksum alone, since the bytes to compute it from are not there. The payload's checksum
    // must be stored before the header's, which covers bytes 0 to 11 and so includes it.
    if (at + 16 + length <= b.size()) put32(b, at + 8, crc(b, at + 16, length));
    put32(b, at + 12, crc(b, at, 12));
}

using Bytes = std::vector<uint8_t>;

// Frame payload fields: time 0, number 8, kind 12, encoding 13, fixed part 14,
// delivered 16, bytes of words 20, words 24. Setting change: time 0, frames
// before 8, call 12. End: time 0, frames 8, reason 12.
const BadFile kBadFiles[] = {
    {"empty", [](Bytes &b, const Layout &) { b.clear(); }, "empty"},
    {"foreign", [](Bytes &b, const Layout &) { b.assign(100, 'x'); }, "not a Quorvan recording"},
    {"damaged header", [](Bytes &b, const Layout &) { b[10] ^= 1; },
     "the file header is damaged (checksum mismatch) (at byte 8)"},
    {"newer major version",
     [](Bytes &b, const Layout &) {
         b[8] = 2;
         put32(b, 12, crc(b, 0, 12));
     },
     "format version 2.0 is newer than this reader, which reads version 1.x: update quorvan"},
    {"older major version",
     [](Bytes &b, const Layout &) {
         b[8] = 0;
         put32(b, 12, crc(b, 0, 12));
     },
     "format version 0.0 is not one this reader knows"},
    {"no state record",
     [](Bytes &b, const Layout &l) { b.erase(b.begin() + 16, b.begin() + std::ptrdiff_t(l.frames[0])); },
     "the first record is not the state record (at byte 16)"},
    {"state record overrun", [](Bytes &b, const Layout &) { set8(b, 16, 20, 200); },
     "the state record is damaged: its fields overrun it (at byte 16)"},
    {"second state record",
     [](Bytes &b, const Layout &l) {
         // Copied out first because a vector must not insert a range of itself. The copy keeps its
         // checksums, so its place is all that is wrong with it.
         const Bytes state(b.begin() + 16, b.begin() + std::ptrdiff_t(l.frames[0]));
         b.insert(b.begin() + std::ptrdiff_t(l.frames[1]), state.begin(), state.end());
     },
     "a second state record"},
    {"damaged record header", [](Bytes &b, const Layout &l) { b[frameAt(l, 1) + 5] ^= 0x40; },
     "record header is damaged"},
    {"absurd size",
     [](Bytes &b, const Layout &l) {
         put32(b, frameAt(l, 1) + 4, 0x7FFFFFF0u);
         reseal(b, frameAt(l, 1));
     },
     "a record claims 2147483632 bytes, more than any record holds (4194304)"},
    {"damaged frame data", [](Bytes &b, const Layout &l) { b[frameAt(l, 2) + 16 + 30] ^= 0x55; },
     "the record of frame 2 is damaged (checksum mismatch of its data) (at byte"},
    {"damaged setting data", [](Bytes &b, const Layout &l) { b[size_t(l.setting) + 16 + 3] ^= 0x55; },
     "a record is damaged (checksum mismatch of its data)"},
    {"frame record too short", [](Bytes &b, const Layout &l) { cutRecord(b, frameAt(l, 1), 20); },
     "frame 1: its record is too short (20 bytes)"},
    {"frame out of order", [](Bytes &b, const Layout &l) { set8(b, frameAt(l, 1), 8, 7); }, "frame 1 is numbered 7"},
    {"unknown kind", [](Bytes &b, const Layout &l) { set8(b, frameAt(l, 0), 12, 9); }, "frame 0 has an unknown kind 9"},
    {"unknown encoding", [](Bytes &b, const Layout &l) { set8(b, frameAt(l, 0), 13, 2); },
     "frame 0 has an unknown encoding 2"},
    {"fixed part beyond the record", [](Bytes &b, const Layout &l) { set8(b, frameAt(l, 0), 15, 0x7F); },
     "frame 0: its record is damaged (fixed part of 32536 bytes)"},
    {"fixed part too small", [](Bytes &b, const Layout &l) { set8(b, frameAt(l, 0), 14, 20); },
     "frame 0: its record is damaged (fixed part of 20 bytes)"},
    {"frame of the wrong length", [](Bytes &b, const Layout &l) { set32(b, frameAt(l, 1), 20, 76798); },
     "frame 1 holds 76798 bytes of words; a K/N frame has 76800"},
    {"H frame of the wrong length", [](Bytes &b, const Layout &l) { set32(b, frameAt(l, 2), 20, 76800); },
     "frame 2 holds 76800 bytes of words; an H frame has 153600"},
    {"more bytes delivered than the frame holds", [](Bytes &b, const Layout &l) { set32(b, frameAt(l, 0), 16, 76802); },
     "frame 0 reports 76802 bytes delivered, more than its 76800"},
    {"frame dated before the one before", [](Bytes &b, const Layout &l) { set32(b, frameAt(l, 1), 0, 5); },
     "frame 1 arrived before the record before it"},
    {"frame dated before the setting change", [](Bytes &b, const Layout &l) { set32(b, frameAt(l, 2), 0, 80050); },
     "frame 2 arrived before the record before it"},
    {"words that unpack long",
     [](Bytes &b, const Layout &l) {
         // Frame 2 is an H frame: claim the K/N shape for its words.
         set8(b, frameAt(l, 2), 12, 2);
         // The delivered count drops along with the kind, because 153600 would exceed a K/N
         // frame's 76800 and be refused for that. The stream still unpacks to 153600 bytes, which
         // is what the reader has to notice.
         set32(b, frameAt(l, 2), 16, 76800);
         set32(b, frameAt(l, 2), 20, 76800);
     },
     "frame 2: its words unpack to more than the 76800 bytes of a K/N frame"},
    {"words that unpack short",
     [](Bytes &b, const Layout &l) {
         // Frame 0 is a K/N frame: claim the H shape for its words.
         set8(b, frameAt(l, 0), 12, 1);
         set32(b, frameAt(l, 0), 20, 153600);
     },
     "frame 0: its words unpack to 76800 bytes; an H frame has 153600"},
    {"words cut inside their stream", [](Bytes &b, const Layout &l) { cutRecord(b, frameAt(l, 3), 24 + 40); },
     "frame 3: its words end inside their zlib stream, after "},
    {"no words at all", [](Bytes &b, const Layout &l) { cutRecord(b, frameAt(l, 3), 24); },
     "frame 3: its words end inside their zlib stream, after 0 of 76800 bytes"},
    {"damaged words", [](Bytes &b, const Layout &l) { set8(b, frameAt(l, 1), 24, 0x79); },
     "frame 1: its words do not unpack: their zlib stream is damaged"},
    {"words with a wrong checksum",
     [](Bytes &b, const Layout &l) {
         // The stream's own Adler-32, its last four bytes.
         const size_t last = payloadEnd(b, frameAt(l, 1)) - 1;
         // The record is resealed after the flip, so its own checksum agrees and only zlib's check
         // of the unpacked bytes can fail.
         b[last] ^= 1;
         reseal(b, frameAt(l, 1));
     },
     "frame 1: its words do not unpack: their zlib stream is damaged"},
    {"bytes after a frame's words",
     [](Bytes &b, const Layout &l) {
         growRecord(b, frameAt(l, 1), {0, 1, 2});
     },
     "frame 1: 3 bytes follow the end of its words' zlib stream"},
    {"a second stream after a frame's words",
     [](Bytes &b, const Layout &l) {
         // Two bytes of header, an empty final block in two, then the Adler-32 of no data, which
         // is 1. It unpacks to nothing, so the word count stays right and only the leftover bytes
         // give it away.
         const uint8_t empty[] = {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}; // zlib of nothing
         growRecord(b, frameAt(l, 0), Bytes(std::begin(empty), std::end(empty)));
     },
     "frame 0: 8 bytes follow the end of its words' zlib stream"},
    {"setting change overrun", [](Bytes &b, const Layout &l) { set8(b, size_t(l.setting), 24, 90); },
     "a setting change is damaged: its fields overrun it"},
    {"setting change of an unknown call", [](Bytes &b, const Layout &l) { set8(b, size_t(l.setting), 12, 6); },
     "a setting change names an unknown call 6"},
    {"setting change claiming more frames", [](Bytes &b, const Layout &l) { set32(b, size_t(l.setting), 8, 3); },
     "a setting change says 3 frames came before it, but 2 did"},
    {"setting change claiming fewer frames", [](Bytes &b, const Layout &l) { set32(b, size_t(l.setting), 8, 1); },
     "a setting change says 1 frames came before it, but 2 did"},
    {"setting change dated before the frame before it",
     [](Bytes &b, const Layout &l) { set32(b, size_t(l.setting), 0, 1000); },
     "a setting change is dated before the record before it"},
    {"end record overrun", [](Bytes &b, const Layout &l) { cutRecord(b, size_t(l.end), 12); },
     "the end record is damaged: its fields overrun it"},
    {"end record with a wrong frame count", [](Bytes &b, const Layout &l) { set32(b, size_t(l.end), 8, 5); },
     "the end record counts 5 frames, but the file holds 4"},
    {"end record with an unknown reason", [](Bytes &b, const Layout &l) { set8(b, size_t(l.end), 12, 3); },
     "the end record names an unknown reason"},
    {"bytes after the end", [](Bytes &b, const Layout &) { b.insert(b.end(), 3, 0); }, "3 bytes follow the end record"},
    {"a record after the end",
     [](Bytes &b, const Layout &l) {
         // From l.end to the end of the file are 16 bytes of header and 13 of payload (8 time, 4
         // frames, 1 reason), which gives the 29 in the message. Copied first, as with the state
         // record.
         const Bytes end(b.begin() + std::ptrdiff_t(l.end), b.end());
         b.insert(b.end(), end.begin(), end.end());
     },
     "29 bytes follow the end record"},
};
// Taken from the table, so a new entry joins the parameterised test and the dump tool's bad-file
// set by itself.
const size_t kBadFileCount = sizeof(kBadFiles) / sizeof(kBadFiles[0]);

} // namespace qrectest
