// Depth in metres and points in space (the last section of quorvan.h): pure
// functions of an image and a calibration, apart from the handles, so that
// they run on any thread, sensor or none, and allocate nothing.
#include <cmath>
#include <cstdint>
#include <limits>

#include "quorvan.h"

namespace {

// The default camera: the field of view the simulated sensor renders through
// (72 x 56 degrees, the tangents of the half angles), a pinhole whose sample
// rays pass through the sample centres. A real sensor's calibration replaces
// it; the sensor itself reports no optics.
constexpr double kDefaultTanHalfWidth = 0.7265;
constexpr double kDefaultTanHalfHeight = 0.5317;
// Metres per K unit until a calibration says otherwise: the simulator's
// centimetres.
constexpr double kDefaultDepthScale = 0.01;
constexpr int32_t kLargestSide = 4096;
// Enough for the plumb_bob model of any lens a calibration accepts to settle
// well below a hundredth of a pixel.
constexpr int kUndistortSteps = 20;

bool Finite(double v)
{
    return std::isfinite(v);
}

bool IntrinsicsMakeACamera(const quorvan_intrinsics &in)
{
    if (!(Finite(in.fx) && in.fx > 0.0 && Finite(in.fy) && in.fy > 0.0))
        return false;
    if (!(Finite(in.cx) && Finite(in.cy)))
        return false;
    if (!(Finite(in.k1) && Finite(in.k2) && Finite(in.p1) && Finite(in.p2) && Finite(in.k3)))
        return false;
    if (!(Finite(in.depth_scale) && in.depth_scale > 0.0))
        return false;
    if (in.width < 1 || in.width > kLargestSide || in.height < 1 || in.height > kLargestSide)
        return false;
    return in.depth_model == QUORVAN_DEPTH_RAY || in.depth_model == QUORVAN_DEPTH_Z;
}

// The undistorted normalised coordinates of a distorted normalised point,
// by the fixed-point iteration that inverts the plumb_bob model.
void Undistort(const quorvan_intrinsics &in, double xd, double yd, double *x, double *y)
{
    double ux = xd;
    double uy = yd;
    for (int i = 0; i < kUndistortSteps; ++i) {
        const double r2 = ux * ux + uy * uy;
        const double radial = 1.0 + ((in.k3 * r2 + in.k2) * r2 + in.k1) * r2;
        const double dx = 2.0 * in.p1 * ux * uy + in.p2 * (r2 + 2.0 * ux * ux);
        const double dy = in.p1 * (r2 + 2.0 * uy * uy) + 2.0 * in.p2 * ux * uy;
        // A lens model that folds over (radial at or below 0) has no inverse
        // there: the last estimate stands.
        if (!(radial > 1e-6))
            break;
        ux = (xd - dx) / radial;
        uy = (yd - dy) / radial;
    }
    *x = ux;
    *y = uy;
}

} // namespace

extern "C" {

QUORVAN_API int QUORVAN_CALL quorvan_default_intrinsics(int32_t kind, quorvan_intrinsics *intrinsics)
{
    if (intrinsics == nullptr)
        return QUORVAN_ERROR_ARGUMENT;
    if (kind != QUORVAN_IMAGE_KN && kind != QUORVAN_IMAGE_H)
        return QUORVAN_ERROR_ARGUMENT;
    const int32_t width = kind == QUORVAN_IMAGE_KN ? QUORVAN_KN_WIDTH : QUORVAN_H_WIDTH;
    const int32_t height = kind == QUORVAN_IMAGE_KN ? QUORVAN_KN_HEIGHT : QUORVAN_H_HEIGHT;
    quorvan_intrinsics in{};
    in.fx = width / (2.0 * kDefaultTanHalfWidth);
    in.fy = height / (2.0 * kDefaultTanHalfHeight);
    in.cx = width / 2.0 - 0.5;
    in.cy = height / 2.0 - 0.5;
    in.depth_scale = kDefaultDepthScale;
    in.width = width;
    in.height = height;
    in.depth_model = QUORVAN_DEPTH_RAY;
    *intrinsics = in;
    return QUORVAN_OK;
}

QUORVAN_API int QUORVAN_CALL quorvan_deproject_k(const uint16_t *k, uint32_t samples,
                                                 const quorvan_intrinsics *intrinsics, float *xyz,
                                                 uint32_t *valid_count)
{
    if (k == nullptr || intrinsics == nullptr || xyz == nullptr)
        return QUORVAN_ERROR_ARGUMENT;
    const quorvan_intrinsics in = *intrinsics;
    if (!IntrinsicsMakeACamera(in))
        return QUORVAN_ERROR_ARGUMENT;
    if (static_cast<uint64_t>(samples) != static_cast<uint64_t>(in.width) * static_cast<uint64_t>(in.height))
        return QUORVAN_ERROR_ARGUMENT;

    const bool bDistorted = in.k1 != 0.0 || in.k2 != 0.0 || in.p1 != 0.0 || in.p2 != 0.0 || in.k3 != 0.0;
    const float fNaN = std::numeric_limits<float>::quiet_NaN();
    uint32_t nValid = 0;
    size_t i = 0;
    for (int32_t row = 0; row < in.height; ++row) {
        const double yd = (row - in.cy) / in.fy;
        for (int32_t col = 0; col < in.width; ++col, ++i) {
            float *point = xyz + 3 * i;
            const uint16_t sample = k[i];
            if (sample == 0 || sample >= QUORVAN_K_MAX) {
                point[0] = point[1] = point[2] = fNaN;
                continue;
            }
            double x = (col - in.cx) / in.fx;
            double y = yd;
            if (bDistorted)
                Undistort(in, x, y, &x, &y);
            const double distance = sample * in.depth_scale;
            // Along the ray, K is the length of (x, y, 1) z; along the axis, z.
            const double z = in.depth_model == QUORVAN_DEPTH_RAY ? distance / std::sqrt(x * x + y * y + 1.0) : distance;
            point[0] = static_cast<float>(x * z);
            point[1] = static_cast<float>(y * z);
            point[2] = static_cast<float>(z);
            ++nValid;
        }
    }
    if (valid_count != nullptr)
        *valid_count = nValid;
    return QUORVAN_OK;
}

} // extern "C"
