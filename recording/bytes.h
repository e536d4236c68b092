// Little-endian fields of the recording format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qrec {
namespace bytes {

// Appends integers to a growing byte vector, lowest byte first, and reads them back from raw
// pointers or through a bounds-checked cursor. Shifts build and split the values, so the byte
// order does not depend on the host and pointers need no alignment. The plain get and store
// functions check no bounds; the cursor tests the remaining size before it calls them.
inline void put8(std::vector<uint8_t> &b, uint8_t v)
{
    b.push_back(v);
}
inline void put16(std::vector<uint8_t> &b, uint16_t v)
{
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
inline void put32(std::vector<uint8_t> &b, uint32_t v)
{
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
inline void put64(std::vector<uint8_t> &b, uint64_t v)
{
    for (int i = 0; i < 8; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
// Overwrites four bytes in place instead of appending, so the caller must already have room for
// them at p.
inline void store32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

inline uint16_t get16(const uint8_t *p)
{
    return uint16_t(p[0] | p[1] << 8);
}
inline uint32_t get32(const uint8_t *p)
{
    // Each byte is widened before its shift; a plain int would overflow at << 24 for bytes from
    // 0x80 up.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t get64(const uint8_t *p)
{
    return uint64_t(get32(p)) | uint64_t(get32(p + 4)) << 32;
}

// Reads fields in order from a payload and remembers the first overrun, so a
// parser checks once at the end instead of before every field.
class Cursor {
public:
    // Keeps the pointer without copying, so the data must outlive the cursor.
    Cursor(const uint8_t *data, size_t size) : p_(data), size_(size) {}

    // pos_ never passes size_, so the subtraction cannot wrap, whereas pos_ + n could for a huge
    // n.
    bool has(size_t n) const { return !overrun_ && size_ - pos_ >= n; }
    // take() has already moved pos_ past the field, hence the step back. An overrun reads as 0,
    // which only overrun() tells from a stored 0.
    uint8_t u8() { return take(1) ? p_[pos_ - 1] : 0; }
    uint16_t u16() { return take(2) ? get16(p_ + pos_ - 2) : 0; }
    uint32_t u32() { return take(4) ? get32(p_ + pos_ - 4) : 0; }
    uint64_t u64() { return take(8) ? get64(p_ + pos_ - 8) : 0; }
    std::string text()
    {
        const uint16_t n = u16();
        // With a length of 5 and 3 bytes left, this returns an empty string; the two length bytes
        // stay consumed.
        if (!take(n)) return std::string();
        return std::string(reinterpret_cast<const char *>(p_ + pos_ - n), n);
    }
    bool overrun() const { return overrun_; }
    size_t position() const { return pos_; }

private:
    bool take(size_t n)
    {
        if (!has(n)) {
            // Sticky: later reads fail too, even ones that would fit, so no field is read from a
            // wrong offset.
            overrun_ = true;
            return false;
        }
        pos_ += n;
        return true;
    }

    const uint8_t *p_;
    size_t size_;
    size_t pos_ = 0;
    bool overrun_ = false;
};

} // namespace bytes
} // namespace qrec
