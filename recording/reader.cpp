// Reading a recording, record by record, trusting nothing in the file: every
// length is checked against the file and the format before it is used.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include <zlib.h>

#include "recording/bytes.h"
#include "recording/recording.h"

namespace qrec {

namespace {

using namespace bytes;

// Starts from zlib's initial value, which crc32 returns for a null buffer, and runs over the whole
// block in one call. The length is cast to uInt, which fits the callers here: 12 header bytes or a
// payload already held to kMaxPayloadBytes. The result has to equal what the crc in
// recording/writer.cpp stores, or every file reads as damaged.
uint32_t crc(const uint8_t *data, size_t size)
{
    return uint32_t(crc32(crc32(0L, Z_NULL, 0), data, uInt(size)));
}

// Plain fseek takes a long, which is 32 bits on Windows, so offsets past 2 GiB need the 64-bit
// call of each platform.
bool seek64(std::FILE *f, uint64_t offset)
{
#ifdef _WIN32
    return _fseeki64(f, static_cast<long long>(offset), SEEK_SET) == 0;
#else
    return fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0;
#endif
}

// Owns the FILE and closes it when destroyed. The size is taken once at opening, so bytes appended
// to the file later are not seen by the range checks.
class FileSource : public Source {
public:
    explicit FileSource(std::FILE *f, uint64_t size) : f_(f), size_(size) {}
    ~FileSource() override { std::fclose(f_); }
    FileSource(const FileSource &) = delete;
    FileSource &operator=(const FileSource &) = delete;

    uint64_t size() const override { return size_; }
    size_t readAt(uint64_t offset, void *out, size_t n) override
    {
        if (offset >= size_) return 0;
        // Seeks only when the request does not continue where the last read stopped. Reading a
        // record's 16-byte header and then its payload therefore costs no seek, while rewind()
        // leads to one.
        if (offset != position_ && !seek64(f_, offset)) return 0;
        const size_t got = std::fread(out, 1, n, f_);
        // Advances by what was really read, so that after a short read the position still matches
        // the one the C library holds.
        position_ = offset + got;
        return got;
    }

private:
    std::FILE *f_;
    uint64_t size_;
    uint64_t position_ = 0;
};

// Borrows the block: the caller keeps it alive and unchanged for as long as the source, or the
// Reader that took the source over, is in use.
class MemorySource : public Source {
public:
    MemorySource(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    uint64_t size() const override { return size_; }
    size_t readAt(uint64_t offset, void *out, size_t n) override
    {
        if (offset >= size_) return 0;
        // The smaller of what is left and what was asked. With 100 bytes in the block, a read of
        // 16 at offset 90 copies 10. The subtraction cannot wrap, because offsets at or past the
        // end have already returned.
        const size_t got = size_t(size_ - offset) < n ? size_t(size_ - offset) : n;
        std::memcpy(out, data_ + offset, got);
        return got;
    }

private:
    const uint8_t *data_;
    size_t size_;
};

// Reads a 16-bit count, then four bytes for each register: target, value, address. That order
// differs from the order of the struct's fields and has to match putRegisters in
// recording/writer.cpp.
bool readRegisters(Cursor &c, std::vector<Register> *registers)
{
    const uint16_t n = c.u16();
    // The count comes from the file, so it is checked before anything is reserved: 17 registers
    // need 68 more bytes. On false the list is untouched and the register bytes are not consumed,
    // so whatever the caller reads next from the cursor is meaningless.
    if (!c.has(size_t(n) * 4)) return false;
    registers->clear();
    registers->reserve(n);
    for (uint16_t i = 0; i < n; ++i) {
        Register r;
        r.target = c.u8();
        r.value = c.u8();
        r.address = c.u16();
        registers->push_back(r);
    }
    return true;
}

std::string number(uint64_t v)
{
    return std::to_string(v);
}

} // namespace

// Returns null on failure, with the reason in error if the caller passed one. On success the
// returned source has taken over the FILE.
std::unique_ptr<Source> openFileSource(const std::string &path, std::string *error)
{
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        if (error) *error = path + ": cannot open: " + std::strerror(errno);
        return nullptr;
    }
    uint64_t size = 0;
#ifdef _WIN32
    const bool sized = _fseeki64(f, 0, SEEK_END) == 0 && (size = uint64_t(_ftelli64(f)), true);
#else
    const bool sized = fseeko(f, 0, SEEK_END) == 0 && (size = uint64_t(ftello(f)), true);
#endif
    // Going back to the start is required, not tidiness: FileSource begins with position_ 0 and
    // skips the seek for a first read at offset 0, which would otherwise read from the end of the
    // file.
    if (!sized || !seek64(f, 0)) {
        std::fclose(f);
        if (error) *error = path + ": cannot read: not a regular file";
        return nullptr;
    }
    return std::unique_ptr<Source>(new FileSource(f, size));
}

std::unique_ptr<Source> memorySource(const uint8_t *data, size_t size)
{
    return std::unique_ptr<Source>(new MemorySource(data, size));
}

// Makes the failure stick: with failed_ set, next() keeps answering Error until rewind() or a new
// open. It returns Item::Error so that the parse methods can return its result directly; open and
// readRecord ignore that value and return false themselves.
Reader::Item Reader::failAt(uint64_t offset, const std::string &what)
{
    failed_ = true;
    error_ = name_ + ": " + what + " (at byte " + number(offset) + ")";
    return Item::Error;
}

// The file is opened before any member changes, so a path that cannot be opened leaves the reader
// as it was, and the reason goes to the error argument alone, not to error().
bool Reader::open(const std::string &path, std::string *error)
{
    std::unique_ptr<Source> source = openFileSource(path, error);
    if (!source) return false;
    return open(std::move(source), path, error);
}

// Checks the file header, then reads the state record, and leaves the reader placed on the record
// after it. The checks run from the general to the particular, so that the first message fits:
// signature, length, checksum, version, state.
bool Reader::open(std::unique_ptr<Source> source, const std::string &name, std::string *error)
{
    source_ = std::move(source);
    name_ = name;
    failed_ = false;
    auto fail = [&](uint64_t offset, const std::string &what) {
        failAt(offset, what);
        if (error) *error = error_;
        return false;
    };

    uint8_t header[kFileHeaderBytes] = {};
    const size_t got = source_->readAt(0, header, sizeof header);
    if (got == 0) return fail(0, "the file is empty, not a recording");
    // Compares only the signature bytes that are there. A file of 5 bytes that match the start of
    // the signature is then reported as cut short, not as some other kind of file.
    const size_t magicBytes = got < sizeof kMagic ? got : sizeof kMagic;
    if (std::memcmp(header, kMagic, magicBytes) != 0)
        return fail(0, "not a Quorvan recording: the file does not start with the QVREC signature");
    if (got < sizeof header)
        return fail(got, "the file is cut short inside its header (" + number(got) + " of " + number(sizeof header) +
                             " bytes)");
    // The checksum goes before the version, so that a flipped bit in the version bytes is reported
    // as damage and not as an unsupported version.
    if (get32(header + 12) != crc(header, 12)) return fail(8, "the file header is damaged (checksum mismatch)");
    major_ = get16(header + 8);
    minor_ = get16(header + 10);
    const std::string version = number(major_) + "." + number(minor_);
    if (major_ > kVersionMajor)
        return fail(8, "format version " + version + " is newer than this reader, which reads version " +
                           number(kVersionMajor) + ".x: update quorvan");
    if (major_ < kVersionMajor) return fail(8, "format version " + version + " is not one this reader knows");

    offset_ = sizeof header;
    recordStart_ = offset_;
    uint32_t type = 0;
    // False has two meanings, told apart by failed_: damage, for which the message is already set,
    // or a file that simply ends here. Elsewhere a cut-short file is a normal end, but without a
    // state there is nothing to read, so here it becomes an error.
    if (!readRecord(&type, &payload_)) {
        if (failed_) {
            if (error) *error = error_;
            return false;
        }
        return fail(recordStart_, "the file is cut short inside its state record, before the first frame");
    }
    if (type != kTypeState) return fail(recordStart_, "the first record is not the state record");
    Cursor c(payload_.data(), payload_.size());
    state_ = State{};
    state_.startUnixMs = c.u64();
    state_.sleepMode = int32_t(c.u32());
    state_.speedMode = int32_t(c.u32());
    state_.frequencyMode = int32_t(c.u32());
    // The result is kept and judged after the last field, together with overrun(). Until that
    // check passes, the fields in state_ may hold nonsense. Bytes left over after recorder are not
    // an error.
    const bool registersOk = readRegisters(c, &state_.registers);
    state_.serial = c.text();
    state_.libraryVersion = c.text();
    state_.recorder = c.text();
    if (!registersOk || c.overrun()) return fail(recordStart_, "the state record is damaged: its fields overrun it");
    // Must be set before rewind(), which takes its starting offset from it.
    firstRecord_ = offset_;
    rewind();
    return true;
}

// Resets the frame count and the last time as well as the offset, because the parse methods check
// each record against them. It also clears an earlier error. The source, the state and the unpack
// setting stay.
void Reader::rewind()
{
    offset_ = firstRecord_;
    recordStart_ = offset_;
    previousTimeUs_ = 0;
    truncated_ = false;
    ended_ = false;
    failed_ = false;
    frames_ = 0;
    error_.clear();
}

// Reads the record at offset_ into payload. False at the end of the file,
// inside a cut-short record or on damage (failed_).
bool Reader::readRecord(uint32_t *type, std::vector<uint8_t> *payload)
{
    // Set before anything can fail, so that after a cut-short file truncatedAt() gives the start
    // of the incomplete record, which is where the whole ones end.
    recordStart_ = offset_;
    const uint64_t size = source_->size();
    if (offset_ >= size) return false;
    uint8_t header[kRecordHeaderBytes];
    if (size - offset_ < sizeof header) return false;
    if (source_->readAt(offset_, header, sizeof header) != sizeof header) {
        failAt(offset_, "the file could not be read");
        return false;
    }
    // Checked before the length is used. A damaged length could otherwise point past the end of
    // the file and pass for a recording cut short.
    if (get32(header + 12) != crc(header, 12)) {
        failAt(offset_, "a record header is damaged (checksum mismatch)");
        return false;
    }
    *type = get32(header);
    const uint32_t length = get32(header + 4);
    // Bounds the resize below: no record can make the reader allocate more than 4 MiB for its
    // payload.
    if (length > kMaxPayloadBytes) {
        failAt(offset_, "a record claims " + number(length) + " bytes, more than any record holds (" +
                            number(kMaxPayloadBytes) + ")");
        return false;
    }
    // The payload runs past the end, so the record was cut short and failed_ stays clear. With 40
    // bytes left and a length of 30, 24 bytes remain after the header and the record is
    // incomplete. The check above that a header fits keeps the subtraction from wrapping.
    if (size - offset_ - sizeof header < length) return false;
    payload->resize(length);
    if (length > 0 && source_->readAt(offset_ + sizeof header, payload->data(), length) != length) {
        failAt(offset_, "the file could not be read");
        return false;
    }
    if (get32(header + 8) != crc(payload->data(), length)) {
        // frames_ counts the frames accepted so far, which is also the zero-based number of the
        // one being read.
        const std::string which =
            *type == kTypeFrame ? "the record of frame " + number(frames_) : std::string("a record");
        failAt(offset_, which + " is damaged (checksum mismatch of its data)");
        return false;
    }
    // Moves on only after a whole, verified record. A call repeated at a cut-short end therefore
    // starts at the same offset and gives the same answer.
    offset_ += sizeof header + length;
    return true;
}

// Reads until a record of a known type turns up and hands it to its parse method, which checks the
// contents and fills the matching member. Records of unknown types pass the checksum tests in
// readRecord and are then skipped.
Reader::Item Reader::next()
{
    if (failed_) return Item::Error;
    if (!source_) return failAt(0, "no recording is open");
    // After the end record there must be nothing more. This is found only on the call after End,
    // so a caller that stops at End does not learn of trailing bytes.
    if (ended_) {
        if (offset_ < source_->size())
            return failAt(offset_, number(source_->size() - offset_) + " bytes follow the end record");
        return Item::Eof;
    }
    for (;;) {
        uint32_t type = 0;
        if (!readRecord(&type, &payload_)) {
            if (failed_) return Item::Error;
            truncated_ = true; // the file ends without its end record
            return Item::Eof;
        }
        const uint64_t at = recordStart_;
        switch (type) {
        case kTypeFrame: return parseFrame(payload_, at);
        case kTypeSetting: return parseSetting(payload_, at);
        case kTypeEnd: return parseEnd(payload_, at);
        case kTypeState: return failAt(at, "a second state record");
        default: break; // a record type of a newer minor version
        }
    }
}

// Checks every field before accepting the frame: frames_ and previousTimeUs_ move only once all of
// it has passed. The fields read here take 8 + 4 + 1 + 1 + 2 + 4 + 4 = 24 bytes, which is
// kFrameFixedBytes, so the size check in front means the cursor cannot overrun.
Reader::Item Reader::parseFrame(const std::vector<uint8_t> &payload, uint64_t at)
{
    const std::string which = "frame " + number(frames_);
    if (payload.size() < kFrameFixedBytes)
        return failAt(at, which + ": its record is too short (" + number(payload.size()) + " bytes)");
    Cursor c(payload.data(), payload.size());
    const uint64_t timeUs = c.u64();
    const uint32_t count = c.u32();
    const uint8_t kindCode = c.u8();
    const uint8_t encoding = c.u8();
    const uint16_t fixed = c.u16();
    const uint32_t returned = c.u32();
    const uint32_t rawBytes = c.u32();
    FrameKind kind;
    if (count != frames_) return failAt(at, which + " is numbered " + number(count));
    if (!frameKindFromCode(kindCode, &kind)) return failAt(at, which + " has an unknown kind " + number(kindCode));
    if (encoding != kEncodingZlib) return failAt(at, which + " has an unknown encoding " + number(encoding));
    // The record itself says where its packed words begin, so a longer fixed part can be stepped
    // over: with fixed at 32, the 8 bytes after the known 24 are ignored.
    if (fixed < kFrameFixedBytes || fixed > payload.size())
        return failAt(at, which + ": its record is damaged (fixed part of " + number(fixed) + " bytes)");
    // 153600 bytes for an H frame, 76800 for a K/N frame.
    const size_t expected = frameWords(kind) * 2;
    if (rawBytes != expected)
        return failAt(at, which + " holds " + number(rawBytes) + " bytes of words; " +
                              (kind == FrameKind::H ? "an H" : "a K/N") + " frame has " + number(expected));
    if (returned > rawBytes)
        return failAt(at,
                      which + " reports " + number(returned) + " bytes delivered, more than its " + number(rawBytes));
    // Equal times pass; only a step backwards is refused. Setting changes share previousTimeUs_,
    // so the order holds across both kinds of record.
    if (timeUs < previousTimeUs_) return failAt(at, which + " arrived before the record before it");

    // Set even when unpacking is off, because packedWords() needs it to find the words afterwards.
    packedAt_ = fixed;
    if (!unpack_) {
        frame_.words.clear();
    } else {
        std::string why;
        if (!unpackWords(payload.data() + fixed, payload.size() - fixed, kind, &frame_.words, &why))
            return failAt(at, which + ": " + why);
    }
    frame_.timeUs = timeUs;
    frame_.number = count;
    frame_.kind = kind;
    frame_.returnedBytes = returned;
    previousTimeUs_ = timeUs;
    ++frames_;
    return Item::Frame;
}

// Points into payload_, which the next readRecord resizes and overwrites. The size is 0 when
// payload_ ends at or before packedAt_.
const uint8_t *Reader::packedWords(size_t *size) const
{
    *size = payload_.size() > packedAt_ ? payload_.size() - packedAt_ : 0;
    return payload_.data() + packedAt_;
}

// Unpacks into the frame's buffer and one byte more, never further: a stream
// that would unpack to more than a frame is refused after that byte, whatever
// it claims to hold. Python's reader makes the same checks in the same order,
// with the same words.
bool Reader::unpackWords(const uint8_t *packed, size_t size, FrameKind kind, std::vector<uint16_t> *words,
                         std::string *why)
{
    const size_t expected = frameWords(kind) * 2;
    const std::string frameName = std::string(kind == FrameKind::H ? "an H" : "a K/N") + " frame";
    words->resize(frameWords(kind));
    // Zeroed, so that zlib uses its own allocation functions and inflateInit sees no input yet.
    z_stream z{};
    if (inflateInit(&z) != Z_OK) {
        if (why) *why = "its words could not be unpacked (zlib: out of memory)";
        return false;
    }
    z.next_in = const_cast<Bytef *>(packed);
    z.avail_in = uInt(size); // at most kMaxPayloadBytes
    z.next_out = reinterpret_cast<Bytef *>(words->data());
    z.avail_out = uInt(expected);
    int result = inflate(&z, Z_NO_FLUSH);
    uint8_t beyond = 0;
    // The buffer is full but zlib has not reported the end, either because the stream's closing
    // checksum is still unread or because more data follows. One spare byte settles it: an exact H
    // frame reaches Z_STREAM_END with 153600 bytes produced, a longer one produces 153601.
    if ((result == Z_OK || result == Z_BUF_ERROR) && z.avail_out == 0) {
        z.next_out = &beyond;
        z.avail_out = 1;
        result = inflate(&z, Z_NO_FLUSH);
    }
    const uint64_t produced = z.total_out;
    const size_t left = z.avail_in;
    inflateEnd(&z);

    // The order of these cases matters. A stream that is too long also stops short of
    // Z_STREAM_END, so the size is compared before the missing end is reported. Bytes left in the
    // input count only once the stream has ended at the right size.
    std::string what;
    if (result != Z_OK && result != Z_BUF_ERROR && result != Z_STREAM_END)
        what = "its words do not unpack: their zlib stream is damaged";
    else if (produced > expected)
        what = "its words unpack to more than the " + number(expected) + " bytes of " + frameName;
    else if (result != Z_STREAM_END)
        what =
            "its words end inside their zlib stream, after " + number(produced) + " of " + number(expected) + " bytes";
    else if (produced < expected)
        what = "its words unpack to " + number(produced) + " bytes; " + frameName + " has " + number(expected);
    else if (left > 0) what = number(left) + " bytes follow the end of its words' zlib stream";
    if (!what.empty()) {
        if (why) *why = what;
        return false;
    }
    // The first byte of a 16-bit 1 is 1 on a little-endian machine. On others each word is
    // swapped, for example 0x3412 to 0x1234, since the file holds the low byte first.
    const uint16_t probe = 1;
    if (*reinterpret_cast<const uint8_t *>(&probe) != 1) {
        std::transform(words->begin(), words->end(), words->begin(),
                       [](uint16_t w) { return uint16_t((w >> 8) | (w << 8)); });
    }
    return true;
}

// Fills a local change and moves it into setting_ only after all checks, so a refused record
// leaves the previous one in place. frames_ does not move.
Reader::Item Reader::parseSetting(const std::vector<uint8_t> &payload, uint64_t at)
{
    Cursor c(payload.data(), payload.size());
    SettingChange s;
    s.timeUs = c.u64();
    s.framesBefore = c.u32();
    const uint8_t call = c.u8();
    s.target = c.u8();
    s.address = c.u16();
    s.argument = int32_t(c.u32());
    s.result = int32_t(c.u32());
    const bool registersOk = readRegisters(c, &s.registers);
    if (!registersOk || c.overrun()) return failAt(at, "a setting change is damaged: its fields overrun it");
    // The code is held as a plain byte until it is known to lie in 1 to 5; only then is it cast to
    // the enum.
    if (call < uint8_t(SettingCall::ChangeSleep) || call > uint8_t(SettingCall::RegisterWrite))
        return failAt(at, "a setting change names an unknown call " + number(call));
    s.call = SettingCall(call);
    // Ties the change to its place in the file: after three frames it must say 3.
    if (s.framesBefore != frames_)
        return failAt(at, "a setting change says " + number(s.framesBefore) + " frames came before it, but " +
                              number(frames_) + " did");
    if (s.timeUs < previousTimeUs_) return failAt(at, "a setting change is dated before the record before it");
    previousTimeUs_ = s.timeUs;
    setting_ = std::move(s);
    return Item::Setting;
}

// Accepts the record only if its frame count agrees with the frames read. Setting ended_ is what
// makes the following next() look for trailing bytes in place of another record.
Reader::Item Reader::parseEnd(const std::vector<uint8_t> &payload, uint64_t at)
{
    Cursor c(payload.data(), payload.size());
    End e;
    e.timeUs = c.u64();
    e.frames = c.u32();
    const uint8_t reason = c.u8();
    if (c.overrun()) return failAt(at, "the end record is damaged: its fields overrun it");
    // Only an upper bound is needed, since the reasons start at 0 and the byte is unsigned.
    if (reason > uint8_t(EndReason::StreamLost)) return failAt(at, "the end record names an unknown reason");
    if (e.frames != frames_)
        return failAt(at,
                      "the end record counts " + number(e.frames) + " frames, but the file holds " + number(frames_));
    e.reason = EndReason(reason);
    end_ = e;
    ended_ = true;
    return Item::End;
}

// A failed open leaves contents as it was. A failure further on returns false with the records
// read up to that point still in it. A recording cut short counts as success, with truncated set.
bool readAll(const std::string &path, Contents *contents, std::string *error)
{
    Reader reader;
    if (!reader.open(path, error)) return false;
    *contents = Contents{};
    contents->state = reader.state();
    for (;;) {
        switch (reader.next()) {
        case Reader::Item::Frame: contents->frames.push_back(reader.frame()); break;
        case Reader::Item::Setting: contents->settings.push_back(reader.setting()); break;
        // Goes on after the end record, because one more next() is needed to find bytes behind it
        // and to leave the loop through Eof.
        case Reader::Item::End:
            contents->ended = true;
            contents->end = reader.end();
            break;
        case Reader::Item::Eof: contents->truncated = reader.truncated(); return true;
        case Reader::Item::Error:
            if (error) *error = reader.error();
            return false;
        }
    }
}

} // namespace qrec
