// Writing a recording: one record at a time, each whole in the file before
// the call returns.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <zlib.h>

#include "recording/bytes.h"
#include "recording/recording.h"

namespace qrec {

namespace {

using namespace bytes;

// Writes a 16-bit count, then four bytes per register: target, value and the 16-bit address. Three
// registers take 2 + 3 * 4 = 14 bytes. The count is cast without a check here, so open and
// writeSetting refuse more than 0xFFFF registers first.
void putRegisters(std::vector<uint8_t> &b, const std::vector<Register> &registers)
{
    put16(b, uint16_t(registers.size()));
    for (const Register &r : registers) {
        put8(b, r.target);
        put8(b, r.value);
        put16(b, r.address);
    }
}

void putText(std::vector<uint8_t> &b, const std::string &text)
{
    // Longer text is cut, not refused: 300 bytes go out as the length 255 and the first 255 bytes.
    // The length counts bytes, not characters, and no terminator follows.
    const size_t n = text.size() > 255 ? 255 : text.size();
    put16(b, uint16_t(n));
    b.insert(b.end(), text.begin(), text.begin() + std::ptrdiff_t(n));
}

uint32_t crc(const uint8_t *data, size_t size)
{
    // The inner call with Z_NULL yields zlib's starting value; the outer one runs the data through
    // it.
    return uint32_t(crc32(crc32(0L, Z_NULL, 0), data, uInt(size)));
}

} // namespace

Writer::Writer() = default;

Writer::~Writer()
{
    if (file_ != nullptr) std::fclose(file_);
}

// Returns false so that callers can report and leave in one statement. The message starts with
// path_, and a null error drops the text but not the result.
bool Writer::fail(const std::string &what, std::string *error)
{
    if (error) *error = path_ + ": " + what;
    return false;
}

bool Writer::open(const std::string &path, const State &state, std::string *error)
{
    // Checked before fopen, because "wb" empties an existing file, which could be the very one
    // being written.
    if (file_ != nullptr) {
        path_ = path;
        return fail("already open", error);
    }
    std::FILE *file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        path_ = path;
        return fail(std::string("cannot create the file: ") + std::strerror(errno), error);
    }
    return open(file, path, state, error);
}

// Takes over the stream in every case: it is closed here when the writer already has one,
// otherwise it is kept in file_.
bool Writer::open(std::FILE *file, const std::string &path, const State &state, std::string *error)
{
    if (file_ != nullptr) {
        std::fclose(file);
        path_ = path;
        return fail("already open", error);
    }
    path_ = path;
    // From here the writer owns the stream, so the error returns below leave closing it to finish
    // or the destructor.
    file_ = file;
    if (state.registers.size() > 0xFFFF) return fail("too many registers", error);
    // Each record is flushed as a whole; a buffer of our own would only copy.
    std::setvbuf(file_, nullptr, _IONBF, 0);

    uint8_t header[kFileHeaderBytes];
    std::memcpy(header, kMagic, sizeof kMagic);
    // Versions go low byte first, whatever the machine: 0x0102 would be stored as 02 01.
    header[8] = uint8_t(kVersionMajor);
    header[9] = uint8_t(kVersionMajor >> 8);
    header[10] = uint8_t(kVersionMinor);
    header[11] = uint8_t(kVersionMinor >> 8);
    // The checksum covers the 12 bytes before it, so it has to be computed after the magic and
    // both version numbers are in place.
    store32(header + 12, crc(header, 12));
    if (std::fwrite(header, 1, sizeof header, file_) != sizeof header)
        return fail(std::string("cannot write: ") + std::strerror(errno), error);
    bytes_ = sizeof header;

    // The state is the first record after the file header. The order of these calls is the layout
    // of its payload, as no field carries a tag.
    std::vector<uint8_t> p;
    put64(p, state.startUnixMs);
    put32(p, uint32_t(state.sleepMode));
    put32(p, uint32_t(state.speedMode));
    put32(p, uint32_t(state.frequencyMode));
    putRegisters(p, state.registers);
    putText(p, state.serial);
    putText(p, state.libraryVersion);
    putText(p, state.recorder);
    // The largest frame record, so that no frame allocates.
    record_.reserve(kRecordHeaderBytes + kFrameFixedBytes + compressBound(uLong(kHFrameWords * 2)));
    return writeRecord(kTypeState, p.data(), p.size(), error);
}

// Puts a 16-byte header before the payload: type, payload size, payload CRC, then a CRC of those
// 12 bytes. The second CRC lets a reader check the size before relying on it to find the payload's
// end.
bool Writer::writeRecord(uint32_t type, const uint8_t *payload, size_t size, std::string *error)
{
    if (file_ == nullptr) return fail("not open", error);
    uint8_t header[kRecordHeaderBytes];
    store32(header, type);
    store32(header + 4, uint32_t(size));
    store32(header + 8, crc(payload, size));
    store32(header + 12, crc(header, 12));
    if (std::fwrite(header, 1, sizeof header, file_) != sizeof header || std::fwrite(payload, 1, size, file_) != size ||
        std::fflush(file_) != 0)
        return fail(std::string("cannot write: ") + std::strerror(errno), error);
    // Counted only once header, payload and flush have all succeeded.
    bytes_ += sizeof header + size;
    return true;
}

bool Writer::writeFrame(uint64_t timeUs, FrameKind kind, const uint16_t *words, uint32_t returnedBytes,
                        std::string *error)
{
    if (file_ == nullptr) return fail("not open", error);
    const size_t rawBytes = frameWords(kind) * 2;
    // clear keeps the capacity reserved in open, so the buffer is used again from frame to frame.
    record_.clear();
    put64(record_, timeUs);
    put32(record_, frames_);
    put8(record_, uint8_t(kind));
    put8(record_, kEncodingZlib);
    // The fields put before the packed words have to add up to this size, because the compressed
    // data is placed at that offset below.
    put16(record_, uint16_t(kFrameFixedBytes));
    put32(record_, returnedBytes);
    put32(record_, uint32_t(rawBytes));

    // The words in file order: little-endian whatever the machine.
    static_assert(sizeof(uint16_t) == 2, "words are 16 bits");
    const uint8_t *raw = reinterpret_cast<const uint8_t *>(words);
    std::vector<uint8_t> swapped;
    const uint16_t probe = 1;
    if (*reinterpret_cast<const uint8_t *>(&probe) != 1) {
        swapped.resize(rawBytes);
        for (size_t i = 0; i < rawBytes / 2; ++i) {
            swapped[2 * i] = uint8_t(words[i]);
            swapped[2 * i + 1] = uint8_t(words[i] >> 8);
        }
        raw = swapped.data();
    }
    // packed goes in as the room available, the worst case for rawBytes, and comes back as the
    // size used. Hence the two resizes: first to make room, then to cut the record to its real
    // length.
    uLongf packed = compressBound(uLong(rawBytes));
    record_.resize(kFrameFixedBytes + packed);
    if (compress2(record_.data() + kFrameFixedBytes, &packed, raw, uLong(rawBytes), level_) != Z_OK)
        return fail("cannot compress frame " + std::to_string(frames_), error);
    record_.resize(kFrameFixedBytes + packed);
    if (!writeRecord(kTypeFrame, record_.data(), record_.size(), error)) return false;
    // The number stored in the record is the count before this step, and a frame that failed to
    // compress or write does not use one up.
    ++frames_;
    return true;
}

bool Writer::writeSetting(const SettingChange &change, std::string *error)
{
    // Refused before anything is written, as the count in the record has only 16 bits.
    if (change.registers.size() > 0xFFFF) return fail("too many registers", error);
    std::vector<uint8_t> p;
    put64(p, change.timeUs);
    put32(p, change.framesBefore);
    put8(p, uint8_t(change.call));
    put8(p, change.target);
    put16(p, change.address);
    put32(p, uint32_t(change.argument));
    put32(p, uint32_t(change.result));
    putRegisters(p, change.registers);
    return writeRecord(kTypeSetting, p.data(), p.size(), error);
}

bool Writer::finish(const End &end, std::string *error)
{
    std::vector<uint8_t> p;
    put64(p, end.timeUs);
    put32(p, end.frames);
    put8(p, uint8_t(end.reason));
    // The result is kept instead of returned at once, so that the file is closed even when the end
    // record could not be written. A close error is reported only if the write went well;
    // otherwise the first message stands.
    const bool ok = writeRecord(kTypeEnd, p.data(), p.size(), error);
    if (file_ != nullptr) {
        const bool closed = std::fclose(file_) == 0;
        // Cleared whatever fclose returned, since the stream is gone either way; the destructor
        // would otherwise close it a second time.
        file_ = nullptr;
        if (ok && !closed) return fail(std::string("cannot close: ") + std::strerror(errno), error);
    }
    return ok;
}

bool Writer::moveTo(const std::string &path, std::string *error)
{
    if (file_ == nullptr) return fail("not open", error);
    std::error_code ec;
#ifdef _WIN32
    // Closed for the rename: Windows renames no file that is open without
    // sharing its deletion, and fopen does not share it.
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    if (!closed) return fail(std::string("cannot close: ") + std::strerror(errno), error);
    std::filesystem::rename(path_, path, ec);
    // After a failed rename the file still stands at its old name, so that one is opened again and
    // recording can go on; the rename error is reported further down.
    const std::string reopen = ec ? path_ : path;
    // Append mode keeps the records already written and continues after them, where "wb" would
    // empty the file.
    file_ = std::fopen(reopen.c_str(), "ab");
    if (file_ == nullptr) return fail(std::string("cannot open the file again: ") + std::strerror(errno), error);
    // Buffering belongs to the stream, not to the file, so the setting made in open has to be
    // repeated for the new one.
    std::setvbuf(file_, nullptr, _IONBF, 0);
#else
    // Renamed while open: the file written on is the one created, whatever
    // comes to stand at either name meanwhile.
    std::filesystem::rename(path_, path, ec);
#endif
    if (ec) return fail("cannot rename it to " + path + ": " + ec.message(), error);
    // Changed only after a successful rename, as path_ is the source of the next move and the name
    // in error messages.
    path_ = path;
    return true;
}

} // namespace qrec
