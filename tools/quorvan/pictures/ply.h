// Point clouds as PLY files (docs/depth.md): binary little-endian, a vertex
// of x, y, z as float (metres) and intensity as uchar, the points that are
// numbers alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quorvan {

using Bytes = std::vector<uint8_t>;

// xyz holds three floats per sample, NaN where the sample gave no point;
// intensity one sample each (0..255, larger values written as 255), or null
// for none (then 0). Each comment line goes into the header as it is.
Bytes EncodePly(const float *xyz, const uint16_t *intensity, size_t samples, const std::vector<std::string> &comments);

} // namespace quorvan
