/*
 * Encodes in two passes, because the header must state the vertex count before the data: the first
 * counts the samples whose three coordinates are all finite, the second writes those same samples.
 * Both passes must apply the same test, or the count would disagree with the vertices that follow.
 */
#include "tools/quorvan/pictures/ply.h"

#include <cmath>
#include <cstring>

namespace quorvan {

namespace {

void PutFloat(Bytes &out, float v)
{
    uint32_t bits = 0;
    // Copying the bytes gives the float's bit pattern without breaking C++'s aliasing rules, as a
    // pointer cast would.
    std::memcpy(&bits, &v, sizeof bits);
    // Little-endian whatever the machine's own order.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
}

} // namespace

Bytes EncodePly(const float *xyz, const uint16_t *intensity, size_t samples, const std::vector<std::string> &comments)
{
    size_t points = 0;
    for (size_t i = 0; i < samples; ++i)
        points += std::isfinite(xyz[3 * i]) && std::isfinite(xyz[3 * i + 1]) && std::isfinite(xyz[3 * i + 2]);
    std::string header = "ply\nformat binary_little_endian 1.0\n";
    for (const std::string &c : comments) {
        // A line break would end the comment and start a header line of its own.
        std::string line = c;
        for (char &ch : line)
            if (ch == '\n' || ch == '\r') ch = ' ';
        header += "comment " + line + "\n";
    }
    header += "element vertex " + std::to_string(points) +
              "\nproperty float x\nproperty float y\nproperty float z\nproperty uchar intensity\nend_header\n";
    Bytes out(header.begin(), header.end());
    // 13 bytes a vertex: three 4-byte floats and one intensity byte.
    out.reserve(out.size() + points * 13);
    for (size_t i = 0; i < samples; ++i) {
        const float *p = xyz + 3 * i;
        if (!(std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]))) continue;
        PutFloat(out, p[0]);
        PutFloat(out, p[1]);
        PutFloat(out, p[2]);
        const uint16_t n = intensity != nullptr ? intensity[i] : 0;
        // Clamped because the bare cast would wrap: 300 would become 44.
        out.push_back(static_cast<uint8_t>(n > 255 ? 255 : n));
    }
    return out;
}

} // namespace quorvan
