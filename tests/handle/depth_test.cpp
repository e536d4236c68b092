// The deprojection of K images: points on each sample's ray through the
// camera, at K times the depth scale along the ray (or in Z), plumb_bob lenses
// undone, the samples that are no distance left out, bad intrinsics refused.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "handle_fixture.h"

namespace {

// The simulated sensor's camera as sim/README.md states it.
const double kSimFx = 160 / (2 * 0.7265), kSimFy = 120 / (2 * 0.5317);

// Where the plumb_bob model puts normalised point (x, y) on the image.
void Distort(const quorvan_intrinsics &in, double x, double y, double *u, double *v)
{
    // r2 is the squared distance from the optical axis in normalised units, before the focal
    // length is applied, so the same coefficients serve an image of any size.
    const double r2 = x * x + y * y;
    // Horner form of 1 + k1*r2 + k2*r2^2 + k3*r2^3. With the barrel case below at x = 0.7, y = 0,
    // r2 is 0.49 and radial comes to about 0.883, so the point is pulled in towards the centre.
    const double radial = 1 + ((in.k3 * r2 + in.k2) * r2 + in.k1) * r2;
    // The p1 and p2 terms are the tangential part, which shifts x and y differently. Both lines
    // must read the undistorted x and y, so the results go to separate variables.
    const double xd = x * radial + 2 * in.p1 * x * y + in.p2 * (r2 + 2 * x * x);
    const double yd = y * radial + in.p1 * (r2 + 2 * y * y) + 2 * in.p2 * x * y;
    *u = in.fx * xd + in.cx;
    *v = in.fy * yd + in.cy;
}

TEST(Depth, DefaultsAreTheSimulatorsCamera)
{
    quorvan_intrinsics kn{}, h{};
    ASSERT_EQ(quorvan_default_intrinsics(QUORVAN_IMAGE_KN, &kn), QUORVAN_OK);
    ASSERT_EQ(quorvan_default_intrinsics(QUORVAN_IMAGE_H, &h), QUORVAN_OK);
    EXPECT_NEAR(kn.fx, kSimFx, 1e-9);
    EXPECT_NEAR(kn.fy, kSimFy, 1e-9);
    // Pixel centres lie at whole numbers, so the middle of columns 0 to 159 is 79.5 and the middle
    // of rows 0 to 119 is 59.5.
    EXPECT_EQ(kn.cx, 79.5);
    EXPECT_EQ(kn.cy, 59.5);
    EXPECT_EQ(kn.width, 160);
    EXPECT_EQ(kn.height, 120);
    EXPECT_EQ(kn.depth_scale, 0.01);
    EXPECT_EQ(kn.depth_model, QUORVAN_DEPTH_RAY);
    EXPECT_EQ(kn.k1 + kn.k2 + kn.p1 + kn.p2 + kn.k3, 0.0);
    EXPECT_NEAR(h.fx, 2 * kSimFx, 1e-9);
    // The H image covers the same view with twice the columns. Its focal length simply doubles,
    // but its centre is the middle of 0 to 319, which is 2 * 79.5 + 0.5 = 159.5.
    EXPECT_EQ(h.cx, 2 * kn.cx + 0.5);
    EXPECT_EQ(h.width, 320);
    EXPECT_EQ(quorvan_default_intrinsics(2, &kn), QUORVAN_ERROR_ARGUMENT);
    EXPECT_EQ(quorvan_default_intrinsics(QUORVAN_IMAGE_KN, nullptr), QUORVAN_ERROR_ARGUMENT);
}

// With and without a lens, in either depth model.
TEST(Depth, PointsComeBackFromTheirPixels)
{
    struct Case {
        const char *name;
        double k1, k2, p1, p2, k3;
        int32_t model;
    };
    const Case cases[] = {
        {"pinhole, ray", 0, 0, 0, 0, 0, QUORVAN_DEPTH_RAY},
        {"pinhole, z", 0, 0, 0, 0, 0, QUORVAN_DEPTH_Z},
        {"barrel lens, ray", -0.28, 0.09, 0.001, -0.0008, -0.012, QUORVAN_DEPTH_RAY},
        {"pincushion lens, z", 0.12, 0.01, -0.002, 0.0015, 0, QUORVAN_DEPTH_Z},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        quorvan_intrinsics in{};
        ASSERT_EQ(quorvan_default_intrinsics(QUORVAN_IMAGE_KN, &in), QUORVAN_OK);
        in.k1 = c.k1, in.k2 = c.k2, in.p1 = c.p1, in.p2 = c.p2, in.k3 = c.k3;
        in.depth_model = c.model;
        // Each sample's point, projected through the lens again, lands on
        // that sample's centre, at the sample's distance.
        std::vector<uint16_t> k(QUORVAN_KN_SAMPLES);
        // The values run from 100 to 1399 and then repeat. None is 0, so the valid count must
        // equal the number of samples.
        for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint16_t>(100 + i % 1300);
        std::vector<float> xyz(3 * k.size());
        uint32_t valid = 0;
        ASSERT_EQ(quorvan_deproject_k(k.data(), QUORVAN_KN_SAMPLES, &in, xyz.data(), &valid), QUORVAN_OK);
        EXPECT_EQ(valid, QUORVAN_KN_SAMPLES);
        // 37 shares no factor with 160, so the samples checked move through the columns instead of
        // staying in a few of them.
        for (size_t i = 0; i < k.size(); i += 37) {
            const double x = xyz[3 * i], y = xyz[3 * i + 1], z = xyz[3 * i + 2];
            ASSERT_GT(z, 0) << i;
            double u = 0, v = 0;
            // Dividing by z gives the undistorted normalised point whatever the depth model,
            // because scaling a point along its ray leaves x / z and y / z unchanged. Distort is
            // thus an independent check on the lens inversion.
            Distort(in, x / z, y / z, &u, &v);
            EXPECT_NEAR(u, static_cast<double>(i % 160), 1e-3) << "sample " << i;
            EXPECT_NEAR(v, static_cast<double>(i / 160), 1e-3) << "sample " << i;
            // In the ray model K measures the length of the whole vector, in the Z model only its
            // z component. K = 100 means 1.0 either way, but off the axis the two points differ.
            const double measured = c.model == QUORVAN_DEPTH_RAY ? std::sqrt(x * x + y * y + z * z) : z;
            // The tolerance is relative, since the points are stored as floats and their rounding
            // error grows with the distance.
            EXPECT_NEAR(measured, 0.01 * k[i], 2e-6 * measured) << "sample " << i;
        }
    }
}

TEST(Depth, NoDistanceGivesNoPoint)
{
    quorvan_intrinsics in{};
    ASSERT_EQ(quorvan_default_intrinsics(QUORVAN_IMAGE_KN, &in), QUORVAN_OK);
    std::vector<uint16_t> k(QUORVAN_KN_SAMPLES, 250);
    k[0] = 0;
    k[1] = QUORVAN_K_MAX;
    k[2] = 0xFFFF; // never decoded, still no distance
    // One below QUORVAN_K_MAX is the largest value that still counts as a distance, so this sample
    // pins the boundary from the valid side.
    k[3] = QUORVAN_K_MAX - 1;
    std::vector<float> xyz(3 * k.size());
    uint32_t valid = 0;
    ASSERT_EQ(quorvan_deproject_k(k.data(), QUORVAN_KN_SAMPLES, &in, xyz.data(), &valid), QUORVAN_OK);
    EXPECT_EQ(valid, QUORVAN_KN_SAMPLES - 3);
    // Three floats per point, so indices 0 to 8 are the three rejected samples and index 9 is the
    // x of sample 3.
    for (size_t i = 0; i < 9; ++i) EXPECT_TRUE(std::isnan(xyz[i])) << i;
    EXPECT_FALSE(std::isnan(xyz[9]));
    // The count is optional: a null pointer for it must not make the call fail.
    ASSERT_EQ(quorvan_deproject_k(k.data(), QUORVAN_KN_SAMPLES, &in, xyz.data(), nullptr), QUORVAN_OK);
}

TEST(Depth, BadIntrinsicsAreRefusedAndNothingIsWritten)
{
    quorvan_intrinsics good{};
    ASSERT_EQ(quorvan_default_intrinsics(QUORVAN_IMAGE_KN, &good), QUORVAN_OK);
    struct Case {
        const char *name;
        void (*spoil)(quorvan_intrinsics &);
    };
    const Case cases[] = {
        {"fx 0", [](quorvan_intrinsics &i) { i.fx = 0; }},
        {"fy negative", [](quorvan_intrinsics &i) { i.fy = -100; }},
        {"cx NaN", [](quorvan_intrinsics &i) { i.cx = std::nan(""); }},
        {"k1 infinite", [](quorvan_intrinsics &i) { i.k1 = INFINITY; }},
        {"depth scale 0", [](quorvan_intrinsics &i) { i.depth_scale = 0; }},
        {"width 0", [](quorvan_intrinsics &i) { i.width = 0; }},
        {"height huge", [](quorvan_intrinsics &i) { i.height = 1 << 20; }},
        {"another size", [](quorvan_intrinsics &i) { i.width = 320; }},
        {"depth model 2", [](quorvan_intrinsics &i) { i.depth_model = 2; }},
    };
    std::vector<uint16_t> k(QUORVAN_KN_SAMPLES, 300);
    // The 7s and the 99 are markers that are not reset between cases, so the checks at the end
    // cover all the refused calls together.
    std::vector<float> xyz(3 * k.size(), 7.0f);
    uint32_t valid = 99;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh copy, so exactly one field is wrong and the refusal can be
        // put down to it.
        quorvan_intrinsics in = good;
        c.spoil(in);
        EXPECT_EQ(quorvan_deproject_k(k.data(), QUORVAN_KN_SAMPLES, &in, xyz.data(), &valid), QUORVAN_ERROR_ARGUMENT);
    }
    EXPECT_EQ(quorvan_deproject_k(nullptr, QUORVAN_KN_SAMPLES, &good, xyz.data(), &valid), QUORVAN_ERROR_ARGUMENT);
    EXPECT_EQ(quorvan_deproject_k(k.data(), QUORVAN_KN_SAMPLES, nullptr, xyz.data(), &valid), QUORVAN_ERROR_ARGUMENT);
    EXPECT_EQ(quorvan_deproject_k(k.data(), QUORVAN_KN_SAMPLES, &good, nullptr, &valid), QUORVAN_ERROR_ARGUMENT);
    // The sample count has to match width times height of the intrinsics; one short is already
    // refused.
    EXPECT_EQ(quorvan_deproject_k(k.data(), QUORVAN_KN_SAMPLES - 1, &good, xyz.data(), &valid), QUORVAN_ERROR_ARGUMENT);
    EXPECT_EQ(valid, 99u);
    for (float f : xyz) ASSERT_EQ(f, 7.0f);
}

} // namespace
