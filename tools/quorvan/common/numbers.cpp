/*
 * Parses typed numbers digit by digit against a caller's limit, and formats values and sizes for
 * messages in small stack buffers.
 */
#include "tools/quorvan/common/numbers.h"

#include <cstdio>

namespace quorvan {

std::optional<uint32_t> ParseNumber(const std::string &text, uint32_t max)
{
    size_t i = 0;
    unsigned base = 10;
    // A bare "0x" is too short for this branch, so it is read as decimal and refused at the x.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        i = 2;
    }
    if (i >= text.size()) return std::nullopt;
    uint64_t value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        unsigned digit;
        if (c >= '0' && c <= '9') digit = unsigned(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f') digit = unsigned(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F') digit = unsigned(c - 'A' + 10);
        else return std::nullopt;
        value = value * base + digit;
        // Checking after each digit keeps value within 32 bits before the next multiplication, so
        // long text cannot wrap the 64-bit sum. With max 255, "256" passes at 25 and fails at 256.
        if (value > max) return std::nullopt;
    }
    return uint32_t(value);
}

std::string Hex8(unsigned value)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", value & 0xFFu);
    return text;
}

std::string Hex16(unsigned value)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", value & 0xFFFFu);
    return text;
}

std::string MiB(size_t bytes)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.0f MiB", double(bytes) / double(1u << 20));
    return text;
}

} // namespace quorvan
