// The depth filters of quorvan.h: pure functions of K images, like the
// deprojection. They run on any thread and allocate nothing: what a filter
// needs beyond the caller's buffers is a row or a column, on the stack, which
// is also what lets every filter run in place.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "quorvan.h"

namespace {

constexpr int kWidth = QUORVAN_KN_WIDTH;
constexpr int kHeight = QUORVAN_KN_HEIGHT;
constexpr int32_t kLargestK = 65535;
constexpr int32_t kMostSpatialIterations = 5;
constexpr int kNeighbours = 8;

// Defaults: a change of 20 K units is well beyond the noise of a still
// surface (a few units) and well below a step between two objects; a
// temporal weight of 0.1 cuts that noise about fourfold once settled.
constexpr int32_t kDefaultClipMin = 1;
constexpr int32_t kDefaultClipMax = QUORVAN_K_MAX - 1;
constexpr float kDefaultFlyingThreshold = 0.05F;
constexpr int32_t kDefaultMinAgreeing = 3;
constexpr float kDefaultSpatialAlpha = 0.5F;
constexpr int32_t kDefaultSpatialDelta = 20;
constexpr int32_t kDefaultSpatialIterations = 1;
constexpr float kDefaultTemporalAlpha = 0.1F;
constexpr int32_t kDefaultTemporalDelta = 20;
constexpr int32_t kDefaultPersistence = 3;

bool WeightInRange(float alpha)
{
    return std::isfinite(alpha) && alpha > 0.0F && alpha <= 1.0F;
}

uint16_t RoundK(float v)
{
    if (!(v > 0.0F))
        return 0;
    if (v >= static_cast<float>(kLargestK))
        return static_cast<uint16_t>(kLargestK);
    return static_cast<uint16_t>(std::lround(v));
}

// A caller who passes in and out of different sizes is not checked for, but
// in == out is a documented use and must not be taken for an overlap.
void CopyImage(const uint16_t *in, uint16_t *out, uint32_t samples)
{
    if (in != out)
        std::memmove(out, in, static_cast<size_t>(samples) * sizeof(uint16_t));
}

// One recursive pass over a line, there and back: a sample joins its
// smoothed neighbour only across a difference of at most delta, so a depth
// edge or a hole ends the run instead of being blurred into it.
void SmoothLine(float *line, int n, float alpha, float delta)
{
    for (int i = 1; i < n; ++i) {
        if (line[i] > 0.0F && line[i - 1] > 0.0F && std::fabs(line[i] - line[i - 1]) <= delta)
            line[i] = alpha * line[i] + (1.0F - alpha) * line[i - 1];
    }
    for (int i = n - 2; i >= 0; --i) {
        if (line[i] > 0.0F && line[i + 1] > 0.0F && std::fabs(line[i] - line[i + 1]) <= delta)
            line[i] = alpha * line[i] + (1.0F - alpha) * line[i + 1];
    }
}

// One step of the vertical pass: each sample of row against the smoothed
// sample above (or below) it in before, which then takes the row's result.
void SmoothRowAgainst(uint16_t *row, float *before, float alpha, float delta)
{
    for (int c = 0; c < kWidth; ++c) {
        float v = row[c];
        if (v > 0.0F && before[c] > 0.0F && std::fabs(v - before[c]) <= delta)
            v = alpha * v + (1.0F - alpha) * before[c];
        before[c] = v;
        row[c] = RoundK(v);
    }
}

// A row of the input with a sample of 0 on either side: 0 never agrees, so
// the padding and a missing row stand for the outside of the image.
constexpr int kPadded = kWidth + 2;

void LoadPadded(uint16_t *padded, const uint16_t *row)
{
    padded[0] = 0;
    padded[kPadded - 1] = 0;
    if (row == nullptr)
        std::memset(padded + 1, 0, kWidth * sizeof(uint16_t));
    else
        std::memcpy(padded + 1, row, kWidth * sizeof(uint16_t));
}

void FillRowNearest(uint16_t *row)
{
    uint16_t original[kWidth];
    std::memcpy(original, row, sizeof original);
    // The nearest valid sample to the left of each column, by index; -1: none.
    int16_t left[kWidth];
    int16_t last = -1;
    for (int c = 0; c < kWidth; ++c) {
        if (original[c] != 0)
            last = static_cast<int16_t>(c);
        left[c] = last;
    }
    int16_t right = -1;
    for (int c = kWidth - 1; c >= 0; --c) {
        if (original[c] != 0) {
            right = static_cast<int16_t>(c);
            continue;
        }
        const int l = left[c];
        if (l < 0 && right < 0)
            continue;
        if (l < 0)
            row[c] = original[right];
        else if (right < 0)
            row[c] = original[l];
        else if (c - l != right - c)
            row[c] = c - l < right - c ? original[l] : original[right];
        else
            row[c] = original[l] > original[right] ? original[l] : original[right];
    }
}

} // namespace

extern "C" {

QUORVAN_API int QUORVAN_CALL quorvan_filter_defaults(quorvan_filter_params *params)
{
    if (params == nullptr)
        return QUORVAN_ERROR_ARGUMENT;
    quorvan_filter_params p{};
    p.clip.min = kDefaultClipMin;
    p.clip.max = kDefaultClipMax;
    p.flying.threshold = kDefaultFlyingThreshold;
    p.flying.min_agreeing = kDefaultMinAgreeing;
    p.spatial.alpha = kDefaultSpatialAlpha;
    p.spatial.delta = kDefaultSpatialDelta;
    p.spatial.iterations = kDefaultSpatialIterations;
    p.temporal.alpha = kDefaultTemporalAlpha;
    p.temporal.delta = kDefaultTemporalDelta;
    p.temporal.persistence = kDefaultPersistence;
    p.hole_fill.mode = QUORVAN_FILL_NEAREST_IN_ROW;
    *params = p;
    return QUORVAN_OK;
}

QUORVAN_API int QUORVAN_CALL quorvan_filter_clip(const uint16_t *in, uint16_t *out, uint32_t samples,
                                                 const quorvan_clip_params *params)
{
    if (in == nullptr || out == nullptr || params == nullptr || samples == 0)
        return QUORVAN_ERROR_ARGUMENT;
    const int32_t lo = params->min;
    const int32_t hi = params->max;
    if (lo < 0 || hi > kLargestK || lo > hi)
        return QUORVAN_ERROR_ARGUMENT;
    for (uint32_t i = 0; i < samples; ++i) {
        const int32_t k = in[i];
        out[i] = k < lo || k > hi ? 0 : static_cast<uint16_t>(k);
    }
    return QUORVAN_OK;
}

QUORVAN_API int QUORVAN_CALL quorvan_filter_flying_pixels(const uint16_t *in, uint16_t *out, uint32_t samples,
                                                          const quorvan_flying_params *params)
{
    if (in == nullptr || out == nullptr || params == nullptr || samples != QUORVAN_KN_SAMPLES)
        return QUORVAN_ERROR_ARGUMENT;
    const float threshold = params->threshold;
    if (!WeightInRange(threshold) || params->min_agreeing < 1 || params->min_agreeing > kNeighbours)
        return QUORVAN_ERROR_ARGUMENT;
    // The input's rows above, at and below the row being written: in place,
    // the row above is already the output's, so its input is kept here.
    uint16_t rows[3][kPadded];
    uint16_t *above = rows[0];
    uint16_t *cur = rows[1];
    uint16_t *below = rows[2];
    const int32_t needed = params->min_agreeing;
    LoadPadded(above, nullptr);
    LoadPadded(cur, in);
    for (int r = 0; r < kHeight; ++r) {
        LoadPadded(below, r + 1 < kHeight ? in + static_cast<size_t>(r + 1) * kWidth : nullptr);
        uint16_t *dst = out + static_cast<size_t>(r) * kWidth;
        for (int c = 1; c <= kWidth; ++c) {
            const int32_t k = cur[c];
            const int32_t limit = static_cast<int32_t>(threshold * static_cast<float>(k));
            const auto agrees = [k, limit](int32_t n) { return n != 0 && (n > k ? n - k : k - n) <= limit ? 1 : 0; };
            const int agreeing = agrees(above[c - 1]) + agrees(above[c]) + agrees(above[c + 1]) + agrees(cur[c - 1]) +
                                 agrees(cur[c + 1]) + agrees(below[c - 1]) + agrees(below[c]) + agrees(below[c + 1]);
            dst[c - 1] = k == 0 || agreeing < needed ? 0 : static_cast<uint16_t>(k);
        }
        uint16_t *spare = above;
        above = cur;
        cur = below;
        below = spare;
    }
    return QUORVAN_OK;
}

QUORVAN_API int QUORVAN_CALL quorvan_filter_spatial(const uint16_t *in, uint16_t *out, uint32_t samples,
                                                    const quorvan_spatial_params *params)
{
    if (in == nullptr || out == nullptr || params == nullptr || samples != QUORVAN_KN_SAMPLES)
        return QUORVAN_ERROR_ARGUMENT;
    const float alpha = params->alpha;
    if (!WeightInRange(alpha) || params->delta < 1 || params->delta > kLargestK || params->iterations < 1 ||
        params->iterations > kMostSpatialIterations)
        return QUORVAN_ERROR_ARGUMENT;
    const float delta = static_cast<float>(params->delta);
    CopyImage(in, out, samples);
    float line[kWidth];
    for (int32_t pass = 0; pass < params->iterations; ++pass) {
        for (int r = 0; r < kHeight; ++r) {
            uint16_t *row = out + static_cast<size_t>(r) * kWidth;
            for (int c = 0; c < kWidth; ++c)
                line[c] = row[c];
            SmoothLine(line, kWidth, alpha, delta);
            for (int c = 0; c < kWidth; ++c)
                row[c] = RoundK(line[c]);
        }
        // Down the columns a row at a time, there and back, so that the
        // image is read in its own order: the smoothed row before is kept
        // unrounded in line.
        for (int c = 0; c < kWidth; ++c)
            line[c] = out[c];
        for (int r = 1; r < kHeight; ++r)
            SmoothRowAgainst(out + static_cast<size_t>(r) * kWidth, line, alpha, delta);
        for (int c = 0; c < kWidth; ++c)
            line[c] = out[static_cast<size_t>(kHeight - 1) * kWidth + c];
        for (int r = kHeight - 2; r >= 0; --r)
            SmoothRowAgainst(out + static_cast<size_t>(r) * kWidth, line, alpha, delta);
    }
    return QUORVAN_OK;
}

QUORVAN_API int QUORVAN_CALL quorvan_filter_temporal(const uint16_t *in, uint16_t *out, uint32_t samples,
                                                     const quorvan_temporal_params *params,
                                                     quorvan_temporal_state *state)
{
    if (in == nullptr || out == nullptr || params == nullptr || state == nullptr || samples == 0)
        return QUORVAN_ERROR_ARGUMENT;
    const float alpha = params->alpha;
    if (!WeightInRange(alpha) || params->delta < 1 || params->delta > kLargestK || params->persistence < 0 ||
        params->persistence > kLargestK)
        return QUORVAN_ERROR_ARGUMENT;
    const float delta = static_cast<float>(params->delta);
    for (uint32_t i = 0; i < samples; ++i) {
        quorvan_temporal_state &s = state[i];
        const uint16_t k = in[i];
        // A state from elsewhere (not all zero, not ours) must still give a
        // sample: anything that is no average counts as none.
        if (!(std::isfinite(s.average) && s.average > 0.0F && s.average <= static_cast<float>(kLargestK)))
            s.average = 0.0F;
        if (k != 0) {
            const float x = k;
            if (s.average == 0.0F || std::fabs(x - s.average) > delta)
                s.average = x;
            else
                s.average += alpha * (x - s.average);
            s.missing = 0;
        } else if (s.average != 0.0F && s.missing >= 0 && s.missing < params->persistence) {
            ++s.missing;
        } else {
            s.average = 0.0F;
            s.missing = 0;
        }
        out[i] = RoundK(s.average);
    }
    return QUORVAN_OK;
}

QUORVAN_API int QUORVAN_CALL quorvan_filter_fill_holes(const uint16_t *in, uint16_t *out, uint32_t samples,
                                                       const quorvan_hole_fill_params *params)
{
    if (in == nullptr || out == nullptr || params == nullptr || samples != QUORVAN_KN_SAMPLES)
        return QUORVAN_ERROR_ARGUMENT;
    const int32_t mode = params->mode;
    if (mode != QUORVAN_FILL_NEAREST_IN_ROW && mode != QUORVAN_FILL_FARTHER_LEFT_UP &&
        mode != QUORVAN_FILL_NEARER_LEFT_UP)
        return QUORVAN_ERROR_ARGUMENT;
    CopyImage(in, out, samples);
    if (mode == QUORVAN_FILL_NEAREST_IN_ROW) {
        for (int r = 0; r < kHeight; ++r)
            FillRowNearest(out + static_cast<size_t>(r) * kWidth);
        return QUORVAN_OK;
    }
    // In scan order the left and upper neighbours are filled already, so a
    // hole spreads right and down from the valid samples.
    const bool farther = mode == QUORVAN_FILL_FARTHER_LEFT_UP;
    for (int r = 0; r < kHeight; ++r) {
        uint16_t *row = out + static_cast<size_t>(r) * kWidth;
        for (int c = 0; c < kWidth; ++c) {
            if (row[c] != 0)
                continue;
            const uint16_t left = c > 0 ? row[c - 1] : 0;
            const uint16_t up = r > 0 ? out[static_cast<size_t>(r - 1) * kWidth + c] : 0;
            if (left == 0 || up == 0)
                row[c] = left != 0 ? left : up;
            else if (farther)
                row[c] = left > up ? left : up;
            else
                row[c] = left < up ? left : up;
        }
    }
    return QUORVAN_OK;
}

} // extern "C"
