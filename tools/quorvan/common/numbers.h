// Numbers typed on the command line, and numbers in the tool's messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace quorvan {

// Decimal, or hexadecimal with 0x; never octal (a leading 0 is decimal).
// Empty when the text is no number, is negative or exceeds max.
std::optional<uint32_t> ParseNumber(const std::string &text, uint32_t max);

// "0x%02X" / "0x%04X".
std::string Hex8(unsigned value);
std::string Hex16(unsigned value);

// A size in bytes in whole MiB: "256 MiB".
std::string MiB(size_t bytes);

} // namespace quorvan
