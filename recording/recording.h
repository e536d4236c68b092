// Recordings of the sensor: the frames exactly as the driver delivered them,
// the sensor's state at the start and every setting change made on the way,
// in one streamed, versioned file (docs/recording.md).
//
// Plain C++17 and zlib, no exceptions: the simulator reads recordings from
// inside the simulated-sensor libraries, the tool writes and converts them,
// the fuzz target reads whatever it is given. Every failure comes back as a
// text that names the file and what is wrong where.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace qrec {

// ---------------------------------------------------------------- format

// File header: magic, major and minor version, CRC-32 of the 12 bytes before it.
constexpr char kMagic[8] = {'Q', 'V', 'R', 'E', 'C', '\r', '\n', '\x1a'};
constexpr size_t kFileHeaderBytes = 16;
// A reader reads every file of its major version; a newer minor version only
// adds record types and trailing fields, which the reader skips.
constexpr uint16_t kVersionMajor = 1;
constexpr uint16_t kVersionMinor = 0;

// Record header: type, payload length, CRC-32 of the payload, CRC-32 of the
// 12 bytes before it. The header's own check tells a damaged header from a
// file that was cut short.
constexpr size_t kRecordHeaderBytes = 16;
// Nothing a writer makes comes near this; a header that claims more is damaged.
constexpr uint32_t kMaxPayloadBytes = 4u << 20;

constexpr uint32_t fourcc(char a, char b, char c, char d)
{
    return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 | uint32_t(uint8_t(d)) << 24;
}
constexpr uint32_t kTypeState = fourcc('S', 'T', 'A', 'T');   // first record, exactly once
constexpr uint32_t kTypeFrame = fourcc('F', 'R', 'A', 'M');   // one frame
constexpr uint32_t kTypeSetting = fourcc('S', 'E', 'T', 'C'); // one setting change
constexpr uint32_t kTypeEnd = fourcc('E', 'N', 'D', 'S');     // clean end, last record

// The two frame shapes the driver delivers.
enum class FrameKind : uint8_t {
    H = 1,  // 320 x 240 words
    KN = 2, // 160 x 240 words: 120 rows of K words, then 120 rows of N words
};
constexpr size_t kHFrameWords = 320 * 240;
constexpr size_t kKNFrameWords = 160 * 240;
size_t frameWords(FrameKind kind);
const char *frameKindName(FrameKind kind); // "H", "K/N"
bool frameKindFromCode(uint8_t code, FrameKind *kind);

// How a frame's words are stored.
constexpr uint8_t kEncodingZlib = 1;
// Fixed part of a frame record in version 1.0.
constexpr size_t kFrameFixedBytes = 24;

// ---------------------------------------------------------------- content

struct Register {
    uint8_t target = 0;
    uint16_t address = 0;
    uint8_t value = 0;
};

// The registers a recording holds, read through the library's RegisterRead:
// the live settings through target 0x51 and the sensor's own parameters
// (frequency base, sleep default, serial number) through target 0x50.
struct RegisterAddress {
    uint8_t target;
    uint16_t address;
};
extern const RegisterAddress kStateRegisters[];
extern const size_t kStateRegisterCount;

// The sensor when the recording started.
struct State {
    uint64_t startUnixMs = 0;        // wall-clock start, 0 when unknown
    int32_t sleepMode = 0;           // what Sleepmode returned
    int32_t speedMode = 0;           // Speedmode
    int32_t frequencyMode = 0;       // Freqmode
    std::string serial;              // what Serialnum returned ("------" when it failed)
    std::string libraryVersion;      // GetDLLversion
    std::string recorder;            // the program that wrote the file, e.g. "quorvan 1.0.14 (Windows)"
    std::vector<Register> registers; // those that could be read, in kStateRegisters order
};

// The calls a setting change can be.
enum class SettingCall : uint8_t {
    ChangeSleep = 1,
    ChangeSpeed = 2,
    ChangeFreq = 3,
    InitPara = 4,
    RegisterWrite = 5,
};
const char *settingCallName(SettingCall call);

struct SettingChange {
    uint64_t timeUs = 0;       // since the stream start, as the frames
    uint32_t framesBefore = 0; // frames recorded before it
    SettingCall call = SettingCall::ChangeSpeed;
    int32_t argument = 0;            // the mode; for RegisterWrite the byte written
    uint8_t target = 0;              // RegisterWrite only
    uint16_t address = 0;            // RegisterWrite only
    int32_t result = 0;              // what the call returned
    std::vector<Register> registers; // the state registers read back after the call
};

struct Frame {
    uint64_t timeUs = 0; // arrival: the frame read that delivered it, since the stream start
    uint32_t number = 0; // 0, 1, 2, ... in the file
    FrameKind kind = FrameKind::KN;
    uint32_t returnedBytes = 0;  // the byte count the driver reported
    std::vector<uint16_t> words; // the whole buffer of the read (frameWords(kind))
};

enum class EndReason : uint8_t {
    Done = 0,        // the frames asked for were recorded
    Interrupted = 1, // stopped by the user
    StreamLost = 2,  // the sensor stopped delivering frames
};
const char *endReasonName(EndReason reason);

struct End {
    uint64_t timeUs = 0;
    uint32_t frames = 0;
    EndReason reason = EndReason::Done;
};

// ---------------------------------------------------------------- writing

// Writes a recording as a stream: each record reaches the file whole before
// the call returns, so a recording cut short by a crash, a full disk or a
// pulled cable stays readable up to its last whole frame. Memory stays flat:
// the buffers are allocated once.
class Writer {
public:
    Writer();
    ~Writer(); // closes without an end record: the file then reads as cut short
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;

    // Creates (or replaces) the file and writes its header and the state.
    bool open(const std::string &path, const State &state, std::string *error);
    // The same on a file the caller opened for writing (binary), under the
    // name `path`, which the writer owns and closes from then on, even when
    // this fails. How a file is created is the caller's choice: a recorder
    // that must never follow a link nor reuse a name opens it itself.
    bool open(std::FILE *file, const std::string &path, const State &state, std::string *error);
    // words: frameWords(kind) words. level: zlib's 1 (fast) .. 9 (small).
    bool writeFrame(uint64_t timeUs, FrameKind kind, const uint16_t *words, uint32_t returnedBytes, std::string *error);
    bool writeSetting(const SettingChange &change, std::string *error);
    // Writes the end record and closes the file.
    bool finish(const End &end, std::string *error);
    // Gives the open file another name, replacing a file of that name, and
    // goes on writing at its end. A file written under a passing name and
    // moved once it holds a frame never costs the user an earlier file when
    // the run fails before its first frame. The file stays open across the
    // rename except on Windows, which renames no file open without sharing
    // its deletion: there it is opened again by its new name.
    bool moveTo(const std::string &path, std::string *error);

    void setCompressionLevel(int level) { level_ = level; }
    uint32_t frames() const { return frames_; }
    uint64_t bytesWritten() const { return bytes_; }
    const std::string &path() const { return path_; }

private:
    bool writeRecord(uint32_t type, const uint8_t *payload, size_t size, std::string *error);
    bool fail(const std::string &what, std::string *error);

    std::FILE *file_ = nullptr;
    std::string path_;
    std::vector<uint8_t> record_;
    uint32_t frames_ = 0;
    uint64_t bytes_ = 0;
    int level_ = 6;
};

// ---------------------------------------------------------------- reading

// Where a reader gets its bytes: a file or a block of memory.
class Source {
public:
    virtual ~Source() = default;
    virtual uint64_t size() const = 0;
    // Reads up to n bytes at offset; returns the count read.
    virtual size_t readAt(uint64_t offset, void *out, size_t n) = 0;
};

std::unique_ptr<Source> openFileSource(const std::string &path, std::string *error);
std::unique_ptr<Source> memorySource(const uint8_t *data, size_t size); // does not copy

// One record after another. A file that ends without its end record, inside
// a record or between two, is a recording cut short: reading ends there
// (truncated() tells), every whole frame before it still counts. A damaged
// header or record, an impossible size or a frame of the wrong length is an
// error that names the file, the byte offset and, where there is one, the
// frame.
class Reader {
public:
    enum class Item { Frame, Setting, End, Eof, Error };

    // name: how errors name the source (the path).
    bool open(std::unique_ptr<Source> source, const std::string &name, std::string *error);
    bool open(const std::string &path, std::string *error);

    const State &state() const { return state_; }
    uint16_t versionMajor() const { return major_; }
    uint16_t versionMinor() const { return minor_; }

    // The next record. Frame and Setting fill frame() or setting(); End
    // fills end() and is the last item before Eof; Error fills error().
    Item next();
    const Frame &frame() const { return frame_; }
    const SettingChange &setting() const { return setting_; }
    const End &end() const { return end_; }
    const std::string &error() const { return error_; }

    // After Eof: the file ended without its end record (a crash, a killed
    // process, a full disk), inside a record or between two; where the
    // whole records end.
    bool truncated() const { return truncated_; }
    uint64_t truncatedAt() const { return recordStart_; }
    uint64_t recordAt() const { return recordStart_; } // where the last record read starts
    bool ended() const { return ended_; }              // the end record was read
    uint32_t framesRead() const { return frames_; }
    uint64_t offset() const { return offset_; } // the byte after the last record read

    // Back to the first record after the state, to read the file again.
    void rewind();
    // Off: frames are checked (checksums, fields, sizes) but their words
    // not unpacked (frame().words stays empty): a fast pass over a long file,
    // or words unpacked later, only where they are needed.
    void setUnpack(bool unpack) { unpack_ = unpack; }
    // The packed words of the frame next() returned last, valid until the
    // next call; and their unpacking (false with the reason).
    const uint8_t *packedWords(size_t *size) const;
    static bool unpackWords(const uint8_t *packed, size_t size, FrameKind kind, std::vector<uint16_t> *words,
                            std::string *why);
    const std::string &name() const { return name_; }

private:
    Item failAt(uint64_t offset, const std::string &what);
    bool readRecord(uint32_t *type, std::vector<uint8_t> *payload);
    Item parseFrame(const std::vector<uint8_t> &payload, uint64_t at);
    Item parseSetting(const std::vector<uint8_t> &payload, uint64_t at);
    Item parseEnd(const std::vector<uint8_t> &payload, uint64_t at);

    std::unique_ptr<Source> source_;
    std::string name_;
    uint16_t major_ = 0;
    uint16_t minor_ = 0;
    State state_;
    uint64_t firstRecord_ = 0;
    uint64_t offset_ = 0;
    uint64_t recordStart_ = 0;
    uint64_t previousTimeUs_ = 0;
    bool truncated_ = false;
    bool ended_ = false;
    bool failed_ = false;
    bool unpack_ = true;
    size_t packedAt_ = 0; // where the current frame's packed words start in payload_
    uint32_t frames_ = 0;
    std::vector<uint8_t> payload_;
    Frame frame_;
    SettingChange setting_;
    End end_;
    std::string error_;
};

// Reads a whole file: its frames, changes and how it ended. Meant for tests
// and small files; the tool and the simulator stream with Reader.
struct Contents {
    State state;
    std::vector<Frame> frames;
    std::vector<SettingChange> settings;
    bool ended = false;
    End end;
    bool truncated = false;
};
bool readAll(const std::string &path, Contents *contents, std::string *error);

} // namespace qrec
