// Test images of the picture writers' tests: a ramp over 0..top with one
// sample in 16 random, so that a picture has both runs that compress and
// noise that does not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

inline std::vector<uint16_t> NoisyRamp(int w, int h, uint32_t seed, int top)
{
    std::vector<uint16_t> s(size_t(w) * size_t(h));
    uint32_t x = seed;
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
            x = x * 1664525u + 1013904223u;
            int v = (c * 7 + r * 3) % (top + 1);
            if ((x >> 28) == 0) v = int((x >> 8) % uint32_t(top + 1));
            s[size_t(r) * size_t(w) + size_t(c)] = uint16_t(v);
        }
    return s;
}
