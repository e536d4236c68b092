// The depth filters on K images made here: a still plane with noise, step
// edges with mixed samples between the two surfaces, holes. Each filter's
// effect, its refusals, and the same result in place as beside. Then the
// same on frames grabbed from the simulated sensor with its depth noise and
// flying pixels on (sim/README.md, Depth noise and flying pixels).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "handle_fixture.h"
#include "quorvan.h"

namespace {

constexpr int kW = QUORVAN_KN_WIDTH;
constexpr int kH = QUORVAN_KN_HEIGHT;
constexpr uint32_t kN = QUORVAN_KN_SAMPLES;

using Image = std::vector<uint16_t>;

// Deterministic noise of -6 to +6 K units.
class Noise {
public:
    // The seed fixes the whole sequence, so a failing test sees the same image on the next run.
    explicit Noise(uint32_t seed) : state_(seed) {}
    int next()
    {
        // Unsigned arithmetic wraps modulo 2^32, which this generator relies on; a signed state
        // would overflow with undefined behaviour.
        state_ = state_ * 1664525u + 1013904223u;
        // The upper 16 bits are used because the low bits of such a generator repeat after short
        // periods. The remainder is 0 to 12, and subtracting 6 centres it on zero.
        return static_cast<int>((state_ >> 16) % 13) - 6;
    }

private:
    uint32_t state_;
};

// The generator is taken by reference and advances, so successive calls with one Noise give
// different frames of the same plane. At the default k the samples lie in 194 to 206, with a
// deviation of about 3.7.
Image NoisyPlane(Noise &noise, int k = 200)
{
    Image img(kN);
    for (auto &v : img) v = static_cast<uint16_t>(k + noise.next());
    return img;
}

// Root mean square distance from a given value, not from the image's own mean, so a filter that
// shifts the surface is charged for that as well as for the noise it leaves. The image must not be
// empty.
double Deviation(const Image &img, double around)
{
    double sum = 0;
    for (uint16_t v : img) sum += (v - around) * (v - around);
    return std::sqrt(sum / static_cast<double>(img.size()));
}

quorvan_filter_params Defaults()
{
    quorvan_filter_params p{};
    // EXPECT rather than ASSERT, because ASSERT returns without a value and so does not compile in
    // a function that returns one.
    EXPECT_EQ(quorvan_filter_defaults(&p), QUORVAN_OK);
    return p;
}

// Each filter as one call of (in, out, samples), with the defaults unless a
// case changes them.
using Filter = std::function<int(const uint16_t *, uint16_t *, uint32_t, quorvan_filter_params &)>;

// These wrappers give the filters one signature so that tables can hold them. Each picks its own
// record out of p, and changes to the other records have no effect on it.
const Filter kClip = [](const uint16_t *in, uint16_t *out, uint32_t n, quorvan_filter_params &p) {
    return quorvan_filter_clip(in, out, n, &p.clip);
};
const Filter kFlying = [](const uint16_t *in, uint16_t *out, uint32_t n, quorvan_filter_params &p) {
    return quorvan_filter_flying_pixels(in, out, n, &p.flying);
};
const Filter kSpatial = [](const uint16_t *in, uint16_t *out, uint32_t n, quorvan_filter_params &p) {
    return quorvan_filter_spatial(in, out, n, &p.spatial);
};
const Filter kFill = [](const uint16_t *in, uint16_t *out, uint32_t n, quorvan_filter_params &p) {
    return quorvan_filter_fill_holes(in, out, n, &p.hole_fill);
};
// The temporal filter's second frame, after a frame of 205 everywhere: its
// first frame shows what it is given.
const Filter kTemporal = [](const uint16_t *in, uint16_t *out, uint32_t n, quorvan_filter_params &p) {
    // The state holds at least kN records even when n is 0, so a refusal of zero samples comes
    // from the count and not from a null state pointer.
    std::vector<quorvan_temporal_state> state(n > kN ? n : kN);
    // The first frame runs with untouched defaults, so a bad value in p reaches only the second
    // call, whose result is the one returned.
    const quorvan_filter_params d = Defaults();
    Image first(state.size(), 205), scratch(state.size());
    EXPECT_EQ(quorvan_filter_temporal(first.data(), scratch.data(), static_cast<uint32_t>(state.size()), &d.temporal,
                                      state.data()),
              QUORVAN_OK);
    // The state is local and built anew on each use, so two calls with the same input start from
    // the same history. The in-place comparison below depends on that.
    return quorvan_filter_temporal(in, out, n, &p.temporal, state.data());
};

TEST(Filters, Defaults)
{
    const quorvan_filter_params p = Defaults();
    EXPECT_EQ(p.clip.min, 1);
    // QUORVAN_K_MAX itself stands for no distance, so the default range ends one below it, just as
    // it starts one above 0.
    EXPECT_EQ(p.clip.max, QUORVAN_K_MAX - 1);
    EXPECT_FLOAT_EQ(p.flying.threshold, 0.05F);
    EXPECT_EQ(p.flying.min_agreeing, 3);
    EXPECT_FLOAT_EQ(p.spatial.alpha, 0.5F);
    EXPECT_EQ(p.spatial.delta, 20);
    EXPECT_EQ(p.spatial.iterations, 1);
    EXPECT_FLOAT_EQ(p.temporal.alpha, 0.1F);
    EXPECT_EQ(p.temporal.delta, 20);
    EXPECT_EQ(p.temporal.persistence, 3);
    EXPECT_EQ(p.hole_fill.mode, QUORVAN_FILL_NEAREST_IN_ROW);
    EXPECT_EQ(quorvan_filter_defaults(nullptr), QUORVAN_ERROR_ARGUMENT);
}

// Every refusal leaves the output as it was.
TEST(Filters, BadArgumentsAreRefusedAndWriteNothing)
{
    // One refused call: the filter, a change to the default parameters, which pointers to replace
    // by null, and the sample count. Each row should break one rule only, or it would no longer
    // show which one was enforced.
    struct Case {
        const char *name;
        const Filter *filter;
        std::function<void(quorvan_filter_params &)> change;
        bool nullIn, nullOut;
        uint32_t samples;
    };
    const auto none = [](quorvan_filter_params &) {};
    const Case cases[] = {
        {"clip: null in", &kClip, none, true, false, kN},
        {"clip: null out", &kClip, none, false, true, kN},
        {"clip: no samples", &kClip, none, false, false, 0},
        {"clip: min above max", &kClip, [](quorvan_filter_params &p) { p.clip.min = 10, p.clip.max = 9; }, false, false,
         kN},
        {"clip: negative min", &kClip, [](quorvan_filter_params &p) { p.clip.min = -1; }, false, false, kN},
        {"clip: max beyond 16 bits", &kClip, [](quorvan_filter_params &p) { p.clip.max = 65536; }, false, false, kN},
        {"flying: null in", &kFlying, none, true, false, kN},
        {"flying: null out", &kFlying, none, false, true, kN},
        {"flying: not a K image", &kFlying, none, false, false, kN - 1},
        {"flying: threshold 0", &kFlying, [](quorvan_filter_params &p) { p.flying.threshold = 0; }, false, false, kN},
        {"flying: threshold NaN", &kFlying, [](quorvan_filter_params &p) { p.flying.threshold = NAN; }, false, false,
         kN},
        {"flying: threshold above 1", &kFlying, [](quorvan_filter_params &p) { p.flying.threshold = 1.5F; }, false,
         false, kN},
        {"flying: no neighbours needed", &kFlying, [](quorvan_filter_params &p) { p.flying.min_agreeing = 0; }, false,
         false, kN},
        {"flying: 9 neighbours", &kFlying, [](quorvan_filter_params &p) { p.flying.min_agreeing = 9; }, false, false,
         kN},
        {"spatial: null out", &kSpatial, none, false, true, kN},
        {"spatial: an H image", &kSpatial, none, false, false, QUORVAN_H_SAMPLES},
        {"spatial: alpha 0", &kSpatial, [](quorvan_filter_params &p) { p.spatial.alpha = 0; }, false, false, kN},
        {"spatial: delta 0", &kSpatial, [](quorvan_filter_params &p) { p.spatial.delta = 0; }, false, false, kN},
        {"spatial: 6 iterations", &kSpatial, [](quorvan_filter_params &p) { p.spatial.iterations = 6; }, false, false,
         kN},
        {"spatial: no iterations", &kSpatial, [](quorvan_filter_params &p) { p.spatial.iterations = 0; }, false, false,
         kN},
        {"temporal: null in", &kTemporal, none, true, false, kN},
        {"temporal: no samples", &kTemporal, none, false, false, 0},
        {"temporal: alpha above 1", &kTemporal, [](quorvan_filter_params &p) { p.temporal.alpha = 1.01F; }, false,
         false, kN},
        {"temporal: alpha infinite", &kTemporal, [](quorvan_filter_params &p) { p.temporal.alpha = INFINITY; }, false,
         false, kN},
        {"temporal: delta 0", &kTemporal, [](quorvan_filter_params &p) { p.temporal.delta = 0; }, false, false, kN},
        {"temporal: negative persistence", &kTemporal, [](quorvan_filter_params &p) { p.temporal.persistence = -1; },
         false, false, kN},
        {"fill: null in", &kFill, none, true, false, kN},
        {"fill: not a K image", &kFill, none, false, false, kN + 1},
        {"fill: another mode", &kFill, [](quorvan_filter_params &p) { p.hole_fill.mode = 3; }, false, false, kN},
    };
    // Sized for the largest count in the table, so that a filter which wrongly accepted an H image
    // or kN + 1 samples would fail the comparison instead of reading past the end.
    Image in(QUORVAN_H_SAMPLES, 300);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        quorvan_filter_params p = Defaults();
        c.change(p);
        // One sample longer than the largest count and filled with 7, so a write to the output or
        // just past it shows in the comparison of the whole buffer.
        Image out(QUORVAN_H_SAMPLES + 1, 7);
        EXPECT_EQ((*c.filter)(c.nullIn ? nullptr : in.data(), c.nullOut ? nullptr : out.data(), c.samples, p),
                  QUORVAN_ERROR_ARGUMENT);
        EXPECT_EQ(out, Image(QUORVAN_H_SAMPLES + 1, 7));
    }
    // The records themselves.
    std::vector<quorvan_temporal_state> state(kN);
    const quorvan_filter_params p = Defaults();
    Image out(kN);
    // The wrappers pass the address of a record inside p and so cannot pass null; the filters are
    // called directly for that.
    EXPECT_EQ(quorvan_filter_clip(in.data(), out.data(), kN, nullptr), QUORVAN_ERROR_ARGUMENT);
    EXPECT_EQ(quorvan_filter_flying_pixels(in.data(), out.data(), kN, nullptr), QUORVAN_ERROR_ARGUMENT);
    EXPECT_EQ(quorvan_filter_spatial(in.data(), out.data(), kN, nullptr), QUORVAN_ERROR_ARGUMENT);
    EXPECT_EQ(quorvan_filter_fill_holes(in.data(), out.data(), kN, nullptr), QUORVAN_ERROR_ARGUMENT);
    EXPECT_EQ(quorvan_filter_temporal(in.data(), out.data(), kN, nullptr, state.data()), QUORVAN_ERROR_ARGUMENT);
    EXPECT_EQ(quorvan_filter_temporal(in.data(), out.data(), kN, &p.temporal, nullptr), QUORVAN_ERROR_ARGUMENT);
}

// An image with everything the filters act on: noise, an edge, mixed
// samples, holes, samples out of range.
Image Busy()
{
    Noise noise(7);
    Image img(kN);
    for (int r = 0; r < kH; ++r)
        for (int c = 0; c < kW; ++c) {
            // Columns 0 to 69 are the near surface, column 70 is a single mixed column halfway
            // between, and the rest is the far surface.
            int k = (c < 70 ? 200 : c == 70 ? 300 : 400) + noise.next();
            // Knocks out one column in eleven, moving with the row so that the holes are
            // scattered. In row 0 they fall on columns 0, 11, 22 and so on.
            if ((r * 31 + c * 17) % 11 == 0) k = 0;
            // Comes after the holes and overrides them: row 5, column 9 is first made a hole and
            // then set to QUORVAN_K_MAX.
            if (r == 5 && c % 3 == 0) k = QUORVAN_K_MAX;
            img[static_cast<size_t>(r) * kW + c] = static_cast<uint16_t>(k);
        }
    return img;
}

// A filter that looks at neighbouring samples could read ones it has already overwritten when
// input and output are the same buffer. Comparing with a run into a separate buffer brings that
// out.
TEST(Filters, InPlaceGivesWhatBesideGives)
{
    const struct {
        const char *name;
        const Filter *filter;
        int32_t fillMode;
    } cases[] = {
        {"clip", &kClip, 0},
        {"flying pixels", &kFlying, 0},
        {"spatial", &kSpatial, 0},
        {"temporal", &kTemporal, 0},
        {"fill, nearest in row", &kFill, QUORVAN_FILL_NEAREST_IN_ROW},
        {"fill, farther left or up", &kFill, QUORVAN_FILL_FARTHER_LEFT_UP},
        {"fill, nearer left or up", &kFill, QUORVAN_FILL_NEARER_LEFT_UP},
    };
    const Image in = Busy();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        quorvan_filter_params p = Defaults();
        // Only kFill reads this field, so the 0 in the rows of the other filters has no influence
        // on them.
        p.hole_fill.mode = c.fillMode;
        Image beside(kN), inPlace = in;
        ASSERT_EQ((*c.filter)(in.data(), beside.data(), kN, p), QUORVAN_OK);
        ASSERT_EQ((*c.filter)(inPlace.data(), inPlace.data(), kN, p), QUORVAN_OK);
        EXPECT_EQ(inPlace, beside);
        // Without this, a filter that merely copied its input would pass the comparison above.
        EXPECT_NE(beside, in) << "the filter did nothing to this image";
    }
}

TEST(Filters, ClipZeroesWhatIsOutOfRange)
{
    // Nine samples on both sides of each limit used below. Clipping treats samples one by one, so
    // it accepts a count that is no image size. Both limits are inclusive: 100 and 500 survive the
    // range 100 to 500, while 99 and 501 become 0.
    const Image in = {0, 1, 99, 100, 250, 500, 501, QUORVAN_K_MAX, 65535};
    const struct {
        int32_t min, max;
        Image want;
    } cases[] = {
        {1, QUORVAN_K_MAX - 1, {0, 1, 99, 100, 250, 500, 501, 0, 0}},
        {100, 500, {0, 0, 0, 100, 250, 500, 0, 0, 0}},
        {0, 65535, in},
        {250, 250, {0, 0, 0, 0, 250, 0, 0, 0, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.min) + " to " + std::to_string(c.max));
        const quorvan_clip_params p{c.min, c.max};
        Image out(in.size());
        ASSERT_EQ(quorvan_filter_clip(in.data(), out.data(), static_cast<uint32_t>(in.size()), &p), QUORVAN_OK);
        EXPECT_EQ(out, c.want);
    }
}

// A surface at 200 beside one at 400 with 1 or 2 samples of mixed returns
// interpolated between them, across or down the image, on a noisy plane.
TEST(Filters, FlyingPixelRemovalLeavesNothingBetweenTwoSurfaces)
{
    const struct {
        const char *name;
        bool across;
        int mixed;
    } cases[] = {
        {"edge down the image, 1 mixed column", true, 1},
        {"edge down the image, 2 mixed columns", true, 2},
        {"edge across the image, 1 mixed row", false, 1},
        {"edge across the image, 2 mixed rows", false, 2},
    };
    const quorvan_filter_params p = Defaults();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Noise noise(3);
        Image in(kN);
        const int edge = c.across ? kW / 2 : kH / 2;
        for (int r = 0; r < kH; ++r)
            for (int col = 0; col < kW; ++col) {
                // Position relative to the first mixed row or column: negative on the near
                // surface, 0 up to mixed - 1 in the transition, and beyond that on the far
                // surface.
                const int at = (c.across ? col : r) - edge;
                // Evenly spaced steps that touch neither surface: one mixed sample gives 300, two
                // give about 267 and 333.
                const double k = at < 0 ? 200 : at >= c.mixed ? 400 : 200 + 200.0 * (at + 1) / (c.mixed + 1);
                // Halving the noise with integer division leaves -3 to +3, so the surfaces stay in
                // 197 to 203 and 397 to 403, clear of the limits 210 and 390 used for counting.
                in[static_cast<size_t>(r) * kW + col] = static_cast<uint16_t>(std::lround(k) + noise.next() / 2);
            }
        Image out(kN);
        ASSERT_EQ(quorvan_filter_flying_pixels(in.data(), out.data(), kN, &p.flying), QUORVAN_OK);
        int between = 0, surfaceLost = 0;
        for (uint32_t i = 0; i < kN; ++i) {
            const bool onSurface = in[i] < 210 || in[i] > 390;
            if (out[i] > 210 && out[i] < 390) ++between;
            // Surface samples must come through exactly, also those right beside the edge, so a
            // filter cannot pass by cutting away a wide strip.
            if (onSurface && out[i] != in[i]) ++surfaceLost;
        }
        EXPECT_EQ(between, 0);
        EXPECT_EQ(surfaceLost, 0);
    }
}

TEST(Filters, SpatialSmoothsASurfaceButNotItsEdgesOrHoles)
{
    Noise noise(11);
    Image in = NoisyPlane(noise);
    // Raises the right half by 200, ten times the default delta of 20, so the step must be taken
    // for an edge while the noise within each half, at most 12 between two samples, is smoothed.
    for (int r = 0; r < kH; ++r)
        for (int c = kW / 2; c < kW; ++c)
            in[static_cast<size_t>(r) * kW + c] = static_cast<uint16_t>(in[static_cast<size_t>(r) * kW + c] + 200);
    // 37 is no divisor of the row length, so the holes spread over the columns, and some lie close
    // to the edge.
    for (uint32_t i = 0; i < kN; i += 37) in[i] = 0;
    quorvan_filter_params p = Defaults();
    Image out(kN);
    ASSERT_EQ(quorvan_filter_spatial(in.data(), out.data(), kN, &p.spatial), QUORVAN_OK);
    Image leftIn, leftOut;
    for (uint32_t i = 0; i < kN; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(out[i] == 0, in[i] == 0) << "a hole filled or made";
        if (in[i] == 0) continue;
        // 300 lies midway between the halves, 194 to 206 and 394 to 406, so a sample that crosses
        // it has been drawn over to the other surface.
        ASSERT_EQ(in[i] >= 300, out[i] >= 300) << "smoothed across the edge: " << in[i] << " to " << out[i];
        // Both lists grow together and leave out the holes, whose zeros would swamp the deviation.
        // Only the left half is measured, since its true value is 200.
        if (static_cast<int>(i % kW) < kW / 2) leftIn.push_back(in[i]), leftOut.push_back(out[i]);
    }
    EXPECT_LT(Deviation(leftOut, 200), Deviation(leftIn, 200) / 2);
    // alpha 1 smooths nothing.
    p.spatial.alpha = 1;
    ASSERT_EQ(quorvan_filter_spatial(in.data(), out.data(), kN, &p.spatial), QUORVAN_OK);
    // The holes are compared too: with alpha 1 the output has to equal the input sample for
    // sample.
    EXPECT_EQ(out, in);
}

TEST(Filters, TemporalCutsTheNoiseOfAStillPlaneThreefold)
{
    Noise noise(5);
    const quorvan_filter_params p = Defaults();
    // Value-initialised records mean no history yet. The same vector is passed for all 30 frames,
    // which is what lets the average build up.
    std::vector<quorvan_temporal_state> state(kN);
    Image in, out(kN);
    for (int frame = 0; frame < 30; ++frame) {
        in = NoisyPlane(noise);
        ASSERT_EQ(quorvan_filter_temporal(in.data(), out.data(), kN, &p.temporal, state.data()), QUORVAN_OK);
    }
    // Only the last frame is judged, when the average has settled: at alpha 0.1 the first frame's
    // weight has dropped to 0.9^29, about 0.05.
    const double before = Deviation(in, 200), after = Deviation(out, 200);
    EXPECT_GT(before, 3.0);
    // A running average with alpha 0.1 leaves about sqrt(0.1 / 1.9) = 0.23 of independent noise, a
    // cut of more than four. Asking for three leaves room for rounding to whole K units.
    EXPECT_LE(after * 3, before) << "noise " << before << " to " << after;
}

// One sample over frames: its input and what the filter shows.
TEST(Filters, TemporalTakesStepsAtOnceAndKeepsValuesThroughDropouts)
{
    struct Case {
        const char *name;
        int32_t persistence;
        std::vector<uint16_t> in, want;
    };
    // With the default alpha of 0.1 and delta of 20, 100 then 110 gives 0.9 * 100 + 0.1 * 110 =
    // 101, and another 110 gives 101.9, shown as 102. A jump from 100 to 300 exceeds delta and
    // replaces the average. With persistence 2 the last value is shown for two zero frames and the
    // third shows 0.
    const Case cases[] = {
        {"small changes are averaged", 3, {100, 110, 110}, {100, 101, 102}},
        {"a step beyond delta is taken as is", 3, {100, 101, 300, 300}, {100, 100, 300, 300}},
        {"a dropout keeps the last value for persistence frames", 2, {100, 0, 0, 0, 0}, {100, 100, 100, 0, 0}},
        {"no persistence: a dropout shows at once", 0, {100, 0, 100}, {100, 0, 100}},
        {"after a dropout the average restarts", 1, {100, 0, 0, 150, 152}, {100, 100, 0, 150, 150}},
        {"a valid sample ends the dropout's count", 1, {100, 0, 100, 0, 100}, {100, 100, 100, 100, 100}},
        {"nothing to keep", 3, {0, 0, 50}, {0, 0, 50}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        quorvan_filter_params p = Defaults();
        p.temporal.persistence = c.persistence;
        // One zeroed record per case, carried through all of its frames; sharing it between cases
        // would let one history leak into the next.
        quorvan_temporal_state state{};
        std::vector<uint16_t> shown;
        for (uint16_t k : c.in) {
            // A value that occurs in no expected list, so a sample the filter failed to write
            // would stand out.
            uint16_t out = 9999;
            ASSERT_EQ(quorvan_filter_temporal(&k, &out, 1, &p.temporal, &state), QUORVAN_OK);
            shown.push_back(out);
        }
        EXPECT_EQ(shown, c.want);
    }
}

// Rows of holes in every pattern that matters: at either end, inside, alone,
// a row with one valid sample, a row of nothing.
TEST(Filters, HoleFillingFillsEveryHoleOfARowWithAValidSample)
{
    Noise noise(9);
    Image in = NoisyPlane(noise, 500);
    for (int r = 0; r < kH; ++r) {
        uint16_t *row = &in[static_cast<size_t>(r) * kW];
        switch (r % 5) {
        case 0:
            // The stride runs from 2 to 8 with the row, so the holes are single ones and column 0
            // is among them: row 0 has stride 2, row 10 has stride 5.
            for (int c = 0; c < kW; c += 2 + r % 7) row[c] = 0;
            break;
        case 1:
            // Leaves one valid sample, in the column equal to the row number, so fills must travel
            // far in both directions.
            for (int c = 0; c < kW; ++c) row[c] = c == r % kW ? row[c] : 0;
            break;
        case 2:
            // Clears 40 columns at each end; columns 40 to 119 stay valid.
            for (int c = 0; c < 40; ++c) row[c] = row[kW - 1 - c] = 0;
            break;
        case 3:
            // Row 3 alone is emptied. Rows 8, 13 and so on of this case keep all their samples and
            // must come back unchanged.
            if (r == 3)
                for (int c = 0; c < kW; ++c) row[c] = 0;
            break;
        default: break;
        }
    }
    const quorvan_filter_params p = Defaults();
    Image out(kN);
    ASSERT_EQ(quorvan_filter_fill_holes(in.data(), out.data(), kN, &p.hole_fill), QUORVAN_OK);
    for (int r = 0; r < kH; ++r) {
        SCOPED_TRACE("row " + std::to_string(r));
        bool anyValid = false;
        // Taken from the input, because the output of a filled row no longer tells whether it had
        // a valid sample to begin with.
        for (int c = 0; c < kW; ++c) anyValid = anyValid || in[static_cast<size_t>(r) * kW + c] != 0;
        for (int c = 0; c < kW; ++c) {
            const size_t i = static_cast<size_t>(r) * kW + c;
            // Valid samples may not change, and a hole is filled exactly when its row has
            // something to fill it with. Row 3 therefore has to stay zero, although the rows above
            // and below it are valid.
            if (in[i] != 0) ASSERT_EQ(out[i], in[i]);
            else ASSERT_EQ(out[i] != 0, anyValid) << "column " << c;
        }
    }
}

// The rules on one small row pair (row 0 and row 1 at the image's left).
TEST(Filters, HoleFillingRules)
{
    struct Case {
        const char *name;
        int32_t mode;
        std::vector<uint16_t> row0, row1, want0, want1;
    };
    // In the first case column 3 lies two samples from both 100 and 300, and the tie goes to 300.
    // In the other two, filled samples feed later ones: in row 1, column 4 sees 200 to its left
    // and the 300 already filled in above, giving 300 in farther mode and 200 in nearer mode. Row
    // 0, column 0 has no neighbour to the left or above and stays 0.
    const Case cases[] = {
        {"nearest in the row, the farther on a tie",
         QUORVAN_FILL_NEAREST_IN_ROW,
         {0, 100, 0, 0, 0, 300, 0, 0, 200, 0},
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         {100, 100, 100, 300, 300, 300, 300, 200, 200, 200},
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"farther of left and up",
         QUORVAN_FILL_FARTHER_LEFT_UP,
         {0, 100, 0, 300, 0, 0, 0, 0, 0, 0},
         {50, 0, 0, 200, 0, 0, 0, 0, 0, 0},
         {0, 100, 100, 300, 300, 300, 300, 300, 300, 300},
         {50, 100, 100, 200, 300, 300, 300, 300, 300, 300}},
        {"nearer of left and up",
         QUORVAN_FILL_NEARER_LEFT_UP,
         {0, 100, 0, 300, 0, 0, 0, 0, 0, 0},
         {50, 0, 0, 200, 0, 0, 0, 0, 0, 0},
         {0, 100, 100, 300, 300, 300, 300, 300, 300, 300},
         {50, 50, 50, 200, 200, 200, 200, 200, 200, 200}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The rest of each row copies its last given sample, so that the rows
        // read as if the image ended there.
        Image in(kN, 0);
        for (int col = 0; col < kW; ++col) {
            // Columns past the tenth repeat index 9. Both rows end in a hole there, so no valid
            // sample to the right can influence the ten that are checked.
            const size_t at = static_cast<size_t>(col) < c.row0.size() ? col : c.row0.size() - 1;
            in[col] = c.row0[at];
            in[kW + col] = c.row1[at];
        }
        quorvan_filter_params p = Defaults();
        p.hole_fill.mode = c.mode;
        Image out(kN);
        ASSERT_EQ(quorvan_filter_fill_holes(in.data(), out.data(), kN, &p.hole_fill), QUORVAN_OK);
        EXPECT_EQ(Image(out.begin(), out.begin() + static_cast<long>(c.want0.size())), c.want0);
        // Row 1 begins kW samples into the image. The rows below are all holes and are not
        // compared.
        EXPECT_EQ(Image(out.begin() + kW, out.begin() + kW + static_cast<long>(c.want1.size())), c.want1);
    }
}

// Grabbed frames: the sensor's effects on, the filters at their defaults.
class FiltersOnTheSensor : public HandleTest {
protected:
    void TearDown() override
    {
        // Both settings belong to the simulator and not to one sensor handle, so they are reset
        // here, which also happens when an ASSERT has ended the test early.
        qsim::setDepthEffects({});
        sim().setFrameSource({});
        HandleTest::TearDown();
    }

    static Image Grab(quorvan_sensor *s)
    {
        Image k(kN);
        // A failed grab is reported but does not stop the test; the returned image then holds
        // whatever the buffer contained.
        EXPECT_EQ(quorvan_grab_kn(s, k.data(), nullptr, kN, nullptr), QUORVAN_OK);
        return k;
    }

    // Root mean square of a - b over the image less a border of 10 samples.
    static double InteriorDeviation(const Image &a, const Image &b)
    {
        double sum = 0;
        int count = 0;
        for (int r = 10; r < kH - 10; ++r)
            for (int c = 10; c < kW - 10; ++c) {
                const size_t i = static_cast<size_t>(r) * kW + c;
                // The samples are promoted to int before subtracting, so a negative difference
                // does not wrap. The cast makes the product a double.
                sum += (a[i] - b[i]) * static_cast<double>(a[i] - b[i]);
                ++count;
            }
        return std::sqrt(sum / count);
    }
};

TEST_F(FiltersOnTheSensor, TemporalCutsTheSensorsNoiseOnAStillPlaneThreefold)
{
    sim().setScene(qsim::Scene::Plane);
    quorvan_sensor *s = Open();
    ASSERT_NE(s, nullptr);
    // The reference must be grabbed before the effects are switched on, as both deviations below
    // are measured against it.
    const Image clean = Grab(s);
    // 4 K units: the noise of a still surface, well inside the filter's delta
    // of 20 (the simulator's draws stay within 3.5 deviations).
    ASSERT_TRUE(qsim::setDepthEffects({4.0f, false}));
    const quorvan_filter_params p = Defaults();
    std::vector<quorvan_temporal_state> state(kN);
    Image raw, out(kN);
    for (int f = 0; f < 30; ++f) {
        raw = Grab(s);
        ASSERT_EQ(quorvan_filter_temporal(raw.data(), out.data(), kN, &p.temporal, state.data()), QUORVAN_OK);
    }
    const double before = InteriorDeviation(raw, clean), after = InteriorDeviation(out, clean);
    // Shows that the effect really reached the grabbed frames, with a deviation between 3.2 and
    // 4.8; otherwise the ratio below would say nothing about the filter.
    EXPECT_NEAR(before, 4.0, 0.8) << "the sensor's noise";
    EXPECT_LE(after * 3, before) << "before " << before << ", after " << after;
    EXPECT_EQ(quorvan_close(s), QUORVAN_OK);
}

// Frame 30 of the room, every frame: the ball alone in front of the back
// wall in rows 50..85, columns 45..85 (tests/sim/depth_effects_test.cpp).
// "Between" the two: more than kMargin above the ball's farthest sample and
// below the wall's nearest of the clean frame, so that neither surface's
// own samples count.
TEST_F(FiltersOnTheSensor, FlyingPixelRemovalLeavesNothingBetweenTheBallAndTheWall)
{
    constexpr int kMargin = 5, kSplit = 470;
    // Ignores the frame counter it is given and renders frame 30 each time, so the clean grab and
    // the one with effects show the ball in the same place and their samples can be compared.
    sim().setFrameSource([](qsim::FrameKind kind, uint64_t, uint16_t *words, size_t count) {
        std::vector<uint16_t> frame(qsim::frameWords(kind));
        qsim::renderFrame(qsim::Scene::Room, kind, 30, frame.data());
        // Copies no more than the smaller of the two sizes, so neither the rendered frame nor the
        // caller's buffer is overrun.
        std::copy(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(std::min(count, frame.size())), words);
    });
    quorvan_sensor *s = Open();
    ASSERT_NE(s, nullptr);
    const Image clean = Grab(s);
    // Starting values that the first sample of each kind replaces. kSplit decides which surface a
    // clean sample belongs to.
    int ballMax = 0, wallMin = 65535;
    for (int r = 50; r <= 85; ++r)
        for (int c = 45; c <= 85; ++c) {
            const int v = clean[static_cast<size_t>(r) * kW + c];
            if (v < kSplit) ballMax = std::max(ballMax, v);
            else wallMin = std::min(wallMin, v);
        }
    ASSERT_GT(ballMax, 0) << "the ball is in the window";
    auto between = [&](const Image &k) {
        int count = 0;
        for (int r = 50; r <= 85; ++r)
            for (int c = 45; c <= 85; ++c) {
                const int v = k[static_cast<size_t>(r) * kW + c];
                // Adds 1 when the condition holds. Samples removed by the filter are 0 and fall
                // below the lower limit, so they are not counted.
                count += v > ballMax + kMargin && v < wallMin - kMargin;
            }
        return count;
    };
    // Noise stays at 0, so whatever lies between the two surfaces in the next grab comes from the
    // mixed samples.
    ASSERT_TRUE(qsim::setDepthEffects({0.0f, true}));
    Image k = Grab(s);
    // Makes sure there is something to remove, without which the zero expected after filtering
    // would prove nothing.
    EXPECT_GT(between(k), 30) << "the sensor's mixed samples along the ball's outline";
    const quorvan_filter_params p = Defaults();
    ASSERT_EQ(quorvan_filter_flying_pixels(k.data(), k.data(), kN, &p.flying), QUORVAN_OK);
    EXPECT_EQ(between(k), 0);
    int ballKept = 0;
    for (int r = 50; r <= 85; ++r)
        for (int c = 45; c <= 85; ++c) {
            const int v = k[static_cast<size_t>(r) * kW + c];
            // Excludes zeros, which are removed samples, so this counts ball samples that survived
            // the filter.
            ballKept += v > 0 && v <= ballMax;
        }
    // The counterpart of the zero above: a filter that cleared the whole window would pass that
    // check but fail here.
    EXPECT_GT(ballKept, 100) << "the ball itself stays";
    EXPECT_EQ(quorvan_close(s), QUORVAN_OK);
}

} // namespace
