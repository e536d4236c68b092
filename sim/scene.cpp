// Synthetic scenes. The sensor encodes K as 1500 - distance(cm) - its column
// bias, so the library's decoded K image is the scene's distance in cm: the
// length of the ray from the camera to the surface, rounded to the nearest
// centimetre, not its depth along the optical axis. N and
// H are the intensity of the sensor's own illuminator, falling off with
// distance. The room's static part is rendered once; a frame copies it and
// draws the ball over its small bounding box.
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/sensor_facts.h"
#include "sim/sim.h"

namespace qsim {

namespace {

constexpr int kKW = static_cast<int>(kKImageWidth);                  // 160
constexpr int kKH = static_cast<int>(kKImageSamples / kKImageWidth); // 120
constexpr int kHW = kHFrameWidth;
constexpr int kHH = kHFrameHeight;

// The column bias is taken off here so that a decoder which adds it back gets the plain distance:
// with kKMax at 1500, 250 cm in column 0 gives 1500 - 250 - 10 = 1240. The clamp keeps an
// out-of-range distance from going negative or spilling into the tag bits.
uint16_t kWord(int col, int distanceCm)
{
    int raw = kKMax - distanceCm - columnOffset(col);
    raw = std::clamp(raw, 0, static_cast<int>(kKValueMask));
    return static_cast<uint16_t>(kKTag | raw);
}

// intensity 0..1 -> N word whose decoded sample is about intensity * 255
uint16_t nWord(float intensity)
{
    const int n = static_cast<int>(std::lround(std::clamp(intensity, 0.0f, 1.0f) * kNMax));
    // Halving drops the lowest bit of n, so full intensity is a separate case that sets the whole
    // value mask instead of n / 2.
    const int raw = n >= kNMax ? static_cast<int>(kNValueMask) : n / 2;
    return static_cast<uint16_t>(kNTag | raw);
}

uint16_t hWord(float intensity)
{
    const int h = static_cast<int>(std::lround(std::clamp(intensity, 0.0f, 1.0f) * kHValueMask));
    return static_cast<uint16_t>(kHTag | h);
}

struct Vec {
    float x, y, z;
};

float dot(Vec a, Vec b)
{
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

// Camera at the origin looking along +z, 72 x 56 degrees field of view, a
// pinhole without distortion. The ray of sample (col, row) passes through the
// sample's centre, so in pixels fx = width / (2 tan(36 deg)), fy = height /
// (2 tan(28 deg)), cx = width / 2 - 0.5, cy = height / 2 - 0.5 (sim/README.md).
constexpr float kTanHalfH = 0.7265f;
constexpr float kTanHalfV = 0.5317f;

// Returns a unit vector through the centre of the pixel, hence the 0.5. Rows count downwards while
// y points up, so y is negated. Unit length matters: it makes t a distance in metres, and
// drawBall's quadratic leaves out the squared length of d. z is positive for every pixel, so
// dividing by it is fine.
Vec ray(int col, int row, int width, int height)
{
    const float x = ((static_cast<float>(col) + 0.5f) / static_cast<float>(width) * 2.0f - 1.0f) * kTanHalfH;
    const float y = -((static_cast<float>(row) + 0.5f) / static_cast<float>(height) * 2.0f - 1.0f) * kTanHalfV;
    const float len = std::sqrt(x * x + y * y + 1.0f);
    return {x / len, y / len, 1.0f / len};
}

// Room, in metres.
constexpr float kFloorY = -1.1f, kCeilingY = 1.5f, kWallX = 2.2f, kBackZ = 5.0f;
constexpr Vec kBoxMin = {0.5f, kFloorY, 2.6f}, kBoxMax = {1.3f, -0.4f, 3.4f};
constexpr float kBallRadius = 0.35f;
constexpr int kBallLapFrames = 120;

// Reaches 1 at 2 m (2.2 / 2.2) and about 0.26 at 5 m. Nearer surfaces come out above 1, and nWord
// and hWord clamp the result.
float falloff(float t)
{
    return 2.2f / (1.0f + 0.3f * t * t);
}

struct Hit {
    float t;
    float intensity;
};

// Static room: the nearest of the walls, floor, ceiling and the box.
Hit traceRoom(Vec d)
{
    float best = 1e9f;
    Vec normal = {0, 0, -1};
    float albedo = 0.6f;
    // Keeps the nearest hit so far; distance, normal and albedo change together so that the
    // shading below matches the surface that won.
    auto plane = [&](float t, Vec n, float a) {
        if (t > 0.0f && t < best) {
            best = t;
            normal = n;
            albedo = a;
        }
    };
    // The sign tests avoid a division by zero and pick the one plane of each pair that the ray can
    // reach from inside the room. The back wall needs no test and gives every ray a hit, so best
    // is finite afterwards.
    if (d.y < 0) plane(kFloorY / d.y, {0, 1, 0}, 0.7f);
    if (d.y > 0) plane(kCeilingY / d.y, {0, -1, 0}, 0.5f);
    if (d.x < 0) plane(-kWallX / d.x, {1, 0, 0}, 0.55f);
    if (d.x > 0) plane(kWallX / d.x, {-1, 0, 0}, 0.55f);
    plane(kBackZ / d.z, {0, 0, -1}, 0.8f);

    // Box: slab test.
    float tmin = 0.0f, tmax = 1e9f;
    int axisHit = -1;
    const float o[3] = {d.x, d.y, d.z};
    const float lo[3] = {kBoxMin.x, kBoxMin.y, kBoxMin.z};
    const float hi[3] = {kBoxMax.x, kBoxMax.y, kBoxMax.z};
    bool inside = true;
    for (int a = 0; a < 3 && inside; ++a) {
        // A ray parallel to this pair of faces never crosses them, so it can only hit the box if
        // the camera's own coordinate, 0, lies between them.
        if (std::fabs(o[a]) < 1e-6f) {
            inside = 0.0f >= lo[a] && 0.0f <= hi[a];
            continue;
        }
        float t1 = lo[a] / o[a], t2 = hi[a] / o[a];
        if (t1 > t2) std::swap(t1, t2);
        // The ray is inside the box from the last entry to the first exit. The axis of the last
        // entry names the face that was hit.
        if (t1 > tmin) {
            tmin = t1;
            axisHit = a;
        }
        tmax = std::min(tmax, t2);
        if (tmin > tmax) inside = false;
    }
    if (inside && axisHit >= 0 && tmin < best) {
        best = tmin;
        // The signs hold because the box lies to the right of, below and in front of the camera:
        // rays enter by its left, top or front face. A box moved across an axis needs the opposite
        // sign there.
        normal = {axisHit == 0 ? -1.0f : 0.0f, axisHit == 1 ? 1.0f : 0.0f, axisHit == 2 ? -1.0f : 0.0f};
        albedo = 0.9f;
    }

    const Vec p = {d.x * best, d.y * best, d.z * best};
    // The height check keeps the tiles off the top of the box, whose normal also points up.
    if (normal.y > 0.5f && p.y < kFloorY + 0.01f) {
        // Floor tiles of half a metre.
        const int tx = static_cast<int>(std::floor(p.x * 2.0f)), tz = static_cast<int>(std::floor(p.z * 2.0f));
        albedo = ((tx + tz) & 1) ? 0.75f : 0.5f;
    } else if (normal.z < -0.5f && p.z > kBackZ - 0.01f && p.y > 0.1f && p.y < 0.9f && p.x > -1.2f && p.x < 0.4f) {
        albedo = 0.3f; // a picture on the back wall
    }
    // The light sits at the camera, so the ray itself is the light direction. The 0.2 keeps
    // surfaces seen edge-on from going black.
    const float cosine = std::max(0.0f, -dot(d, normal));
    return {best, albedo * (0.2f + 0.8f * cosine) * falloff(best)};
}

// One lap takes 120 frames with six bounces, since the absolute sine of 3a touches zero every 20
// frames; there the ball just rests on the floor. Depth runs from 1.8 to 4.2 m, so the ball stays
// in front of the camera, as the projection in drawBall requires.
Vec ballCentre(uint64_t index)
{
    const double a = 2.0 * 3.14159265358979 * static_cast<double>(index % kBallLapFrames) / kBallLapFrames;
    const double bounce = std::fabs(std::sin(a * 3.0)) * 0.5;
    // The loop keeps the ball clear of the box (x from 0.5) and the walls.
    return {static_cast<float>(-0.6 + 0.7 * std::cos(a)), static_cast<float>(kFloorY + kBallRadius + bounce),
            static_cast<float>(3.0 + 1.2 * std::sin(a))};
}

// Rays and the static room, per resolution.
struct Layer {
    int width = 0, height = 0;
    std::vector<Vec> rays;
    std::vector<float> t;         // distance in metres
    std::vector<float> intensity; // 0..1
};

struct RoomCache {
    Layer k, h;                    // 160 x 120 and 320 x 240
    std::vector<uint16_t> knWords; // static room, K/N frame
    std::vector<uint16_t> hWords;  // static room, H frame
};

void buildLayer(Layer &layer, int width, int height)
{
    layer.width = width;
    layer.height = height;
    const size_t n = static_cast<size_t>(width) * height;
    layer.rays.resize(n);
    layer.t.resize(n);
    layer.intensity.resize(n);
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c) {
            const size_t i = static_cast<size_t>(r) * width + c;
            layer.rays[i] = ray(c, r, width, height);
            const Hit hit = traceRoom(layer.rays[i]);
            layer.t[i] = hit.t;
            layer.intensity[i] = hit.intensity;
        }
}

// The first call traces both resolutions and later calls only return the result. call_once makes
// concurrent first callers wait until the cache is filled; nothing changes it after that.
const RoomCache &room()
{
    static RoomCache cache;
    static std::once_flag once;
    std::call_once(once, [] {
        buildLayer(cache.k, kKW, kKH);
        buildLayer(cache.h, kHW, kHH);
        cache.knWords.resize(kKNFrameWords);
        for (size_t i = 0; i < kKImageSamples; ++i) {
            const int col = static_cast<int>(i % kKW);
            cache.knWords[i] = kWord(col, static_cast<int>(std::lround(cache.k.t[i] * 100.0f)));
            // A K/N frame holds the whole K image first and then the N image, so the two samples
            // of a pixel lie kKImageSamples words apart.
            cache.knWords[kKImageSamples + i] = nWord(cache.k.intensity[i]);
        }
        cache.hWords.resize(kHFrameWords);
        for (size_t i = 0; i < kHFrameWords; ++i) cache.hWords[i] = hWord(cache.h.intensity[i]);
    });
    return cache;
}

// Visits the pixels of layer whose rays hit the ball nearer than the room.
template <typename Visit>
void drawBall(const Layer &layer, uint64_t index, Visit visit)
{
    // At index 0 the centre is (0.1, -0.75, 3.0). On the 160-pixel layer fx is about 110, cx about
    // 83.7 and rx about 16.5, so columns 67 to 100 are tested.
    const Vec c = ballCentre(index);
    // Bounding box of the ball's projection, with a pixel of margin.
    const float fx = static_cast<float>(layer.width) / (2.0f * kTanHalfH);
    const float fy = static_cast<float>(layer.height) / (2.0f * kTanHalfV);
    const float cx = (c.x / c.z) * fx + static_cast<float>(layer.width) / 2.0f;
    const float cy = -(c.y / c.z) * fy + static_cast<float>(layer.height) / 2.0f;
    // Dividing by the depth of the ball's nearest point rather than its centre overestimates the
    // radius, so the box does not cut off the silhouette.
    const float rx = kBallRadius / (c.z - kBallRadius) * fx + 2.0f;
    const float ry = kBallRadius / (c.z - kBallRadius) * fy + 2.0f;
    const int c0 = std::max(0, static_cast<int>(cx - rx)), c1 = std::min(layer.width - 1, static_cast<int>(cx + rx));
    const int r0 = std::max(0, static_cast<int>(cy - ry)), r1 = std::min(layer.height - 1, static_cast<int>(cy + ry));
    const float cc = dot(c, c) - kBallRadius * kBallRadius;
    for (int r = r0; r <= r1; ++r)
        for (int col = c0; col <= c1; ++col) {
            const size_t i = static_cast<size_t>(r) * layer.width + col;
            const Vec d = layer.rays[i];
            const float b = dot(d, c);
            // With d of unit length, the hits solve t * t - 2 * b * t + cc = 0. A negative disc
            // means the ray misses, and the smaller root is the side facing the camera.
            const float disc = b * b - cc;
            if (disc < 0.0f) continue;
            const float t = b - std::sqrt(disc);
            if (t <= 0.0f || t >= layer.t[i]) continue;
            const Vec n = {(d.x * t - c.x) / kBallRadius, (d.y * t - c.y) / kBallRadius, (d.z * t - c.z) / kBallRadius};
            const float cosine = std::max(0.0f, -dot(d, n));
            // A glossy ball: saturates near its centre.
            const float intensity = (0.35f + 0.9f * cosine * cosine * cosine) * falloff(t);
            visit(i, col, t, intensity);
        }
}

void renderRoom(FrameKind kind, uint64_t index, uint16_t *words)
{
    const RoomCache &cache = room();
    if (kind == FrameKind::KN) {
        std::memcpy(words, cache.knWords.data(), kKNFrameWords * sizeof(uint16_t));
        drawBall(cache.k, index, [&](size_t i, int col, float t, float intensity) {
            words[i] = kWord(col, static_cast<int>(std::lround(t * 100.0f)));
            words[kKImageSamples + i] = nWord(intensity);
        });
    } else {
        std::memcpy(words, cache.hWords.data(), kHFrameWords * sizeof(uint16_t));
        drawBall(cache.h, index, [&](size_t i, int, float, float intensity) { words[i] = hWord(intensity); });
    }
}

std::atomic<float> g_planeDistanceCm{200.0f};
std::atomic<float> g_planeTiltDeg{0.0f};

// The target's albedo: squares of 20 cm on it, so that N shows the tilt.
float planeAlbedo(Vec p)
{
    const int u = static_cast<int>(std::floor(p.x * 5.0f)), v = static_cast<int>(std::floor(p.y * 5.0f));
    return ((u + v) & 1) ? 0.8f : 0.6f;
}

void renderPlane(FrameKind kind, uint16_t *words)
{
    const RoomCache &cache = room();
    const Layer &layer = kind == FrameKind::KN ? cache.k : cache.h;
    const float distance = g_planeDistanceCm.load() / 100.0f;
    const float tilt = g_planeTiltDeg.load() * 3.14159265f / 180.0f;
    // The plane n . p = distance cos(tilt) holds (0, 0, distance); a positive
    // tilt takes its right side (+x) away from the camera.
    const Vec normal = {-std::sin(tilt), 0.0f, std::cos(tilt)};
    const float offset = distance * std::cos(tilt);
    const size_t samples = static_cast<size_t>(layer.width) * layer.height;
    for (size_t i = 0; i < samples; ++i) {
        const Vec d = layer.rays[i];
        const float along = dot(normal, d);
        // A ray that never meets the target sees nothing: no return.
        const float t = along > 1e-4f ? offset / along : 0.0f;
        const Vec p = {d.x * t, d.y * t, d.z * t};
        const float intensity = t > 0.0f ? planeAlbedo(p) * (0.2f + 0.8f * along) * falloff(t) : 0.0f;
        if (kind == FrameKind::KN) {
            const int col = static_cast<int>(i % static_cast<size_t>(layer.width));
            // Beyond the K range the word saturates at the far end; no return
            // reads as K = 0.
            words[i] =
                t > 0.0f ? kWord(col, static_cast<int>(std::lround(std::min(t, 20.0f) * 100.0f))) : kWord(col, 0);
            words[kKImageSamples + i] = nWord(intensity);
        } else {
            words[i] = hWord(intensity);
        }
    }
}

// The checkerboard: 8 x 6 squares of kBoardSquare (7 x 5 inner corners) on a
// white sheet with a margin of 0.75 square, in front of a grey wall 3 m away,
// in one of kCheckerboardPoses.size() poses per frame (sim/README.md). Made
// for calibrating: the N and H images are supersampled 4 x 4 per sample, so
// that the square edges are anti-aliased and a corner finder lands within a
// small fraction of a sample. Poses are in the pixel convention (x right,
// y down, z forward), unlike the rest of this file's y-up rays.
constexpr float kBoardSquare = 0.07f;
constexpr float kBoardMargin = 0.75f; // in squares
constexpr float kBoardWallZ = 3.0f;
constexpr int kBoardSuper = 4;

const CheckerboardPose kCheckerboardPoses[] = {
    {60, 0, 0, 0, 0},        {75, 20, 0, 0, -3},   {75, -20, 0, 0, 3},     {80, 0, 35, -4, 0},
    {80, 0, -35, 4, 0},      {90, 25, 25, 3, 2},   {90, -25, -25, -3, -2}, {100, -20, 30, 15, -10},
    {110, 35, -20, -20, 12}, {120, 0, 15, 25, 15}, {135, 15, 0, -30, -15}, {150, -10, -10, 30, -15},
};

struct BoardFrame {
    Vec centre, u, v, normal; // centre in metres; u, v along the squares' rows and columns; all y down
};

BoardFrame boardFrame(const CheckerboardPose &pose)
{
    const float a = pose.tiltXDeg * 3.14159265f / 180.0f, b = pose.tiltYDeg * 3.14159265f / 180.0f;
    // R = Ry(b) Rx(a): a positive a takes the top edge away, a positive b the right edge.
    const Vec u = {std::cos(b), 0.0f, std::sin(b)};
    const Vec v = {std::sin(a) * std::sin(b), std::cos(a), -std::sin(a) * std::cos(b)};
    const Vec n = {-std::cos(a) * std::sin(b), std::sin(a), std::cos(a) * std::cos(b)};
    return {{pose.shiftXCm / 100.0f, pose.shiftYCm / 100.0f, pose.distanceCm / 100.0f}, u, v, n};
}

struct BoardHit {
    float t;
    float intensity;
};

// d: a unit ray, y down.
BoardHit traceBoard(const BoardFrame &board, Vec d)
{
    const float wall = kBoardWallZ / d.z;
    const float along = dot(board.normal, d);
    if (along > 1e-4f) {
        const float t = dot(board.normal, board.centre) / along;
        const Vec rel = {d.x * t - board.centre.x, d.y * t - board.centre.y, d.z * t - board.centre.z};
        const float u = dot(rel, board.u) / kBoardSquare, v = dot(rel, board.v) / kBoardSquare;
        if (t > 0.0f && t < wall && std::fabs(u) <= 4.0f + kBoardMargin && std::fabs(v) <= 3.0f + kBoardMargin) {
            const bool square = std::fabs(u) < 4.0f && std::fabs(v) < 3.0f;
            const bool black = square && ((static_cast<int>(std::floor(u)) + static_cast<int>(std::floor(v))) & 1) != 0;
            // Lit evenly, as a board for calibrating should be: the corners
            // then stay where the squares meet, not where the light is.
            return {t, black ? 0.08f : 0.9f};
        }
    }
    return {wall, 0.3f};
}

// The unit ray through (x, y) of an image width x height, in samples from its
// top-left corner (a sample's centre at +0.5), y down.
Vec rayThrough(float x, float y, int width, int height)
{
    const float nx = (x / static_cast<float>(width) * 2.0f - 1.0f) * kTanHalfH;
    const float ny = (y / static_cast<float>(height) * 2.0f - 1.0f) * kTanHalfV;
    const float len = std::sqrt(nx * nx + ny * ny + 1.0f);
    return {nx / len, ny / len, 1.0f / len};
}

void renderBoardPose(const CheckerboardPose &pose, FrameKind kind, uint16_t *words)
{
    const BoardFrame board = boardFrame(pose);
    const int width = kind == FrameKind::KN ? kKW : kHW;
    const int height = kind == FrameKind::KN ? kKH : kHH;
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c) {
            float light = 0.0f;
            for (int sy = 0; sy < kBoardSuper; ++sy)
                for (int sx = 0; sx < kBoardSuper; ++sx) {
                    // A rotated grid: the 16 rays have 16 different columns
                    // and rows, so that an edge along either axis still
                    // shows in sixteenths of a sample, not quarters.
                    const float x = static_cast<float>(c) + (static_cast<float>(sx * kBoardSuper + sy) + 0.5f) /
                                                                static_cast<float>(kBoardSuper * kBoardSuper);
                    const float y = static_cast<float>(r) + (static_cast<float>(sy * kBoardSuper + sx) + 0.5f) /
                                                                static_cast<float>(kBoardSuper * kBoardSuper);
                    light += traceBoard(board, rayThrough(x, y, width, height)).intensity;
                }
            light /= static_cast<float>(kBoardSuper * kBoardSuper);
            const size_t i = static_cast<size_t>(r) * width + c;
            if (kind == FrameKind::KN) {
                const float t = traceBoard(board, rayThrough(static_cast<float>(c) + 0.5f, static_cast<float>(r) + 0.5f,
                                                             width, height))
                                    .t;
                words[i] = kWord(c, static_cast<int>(std::lround(t * 100.0f)));
                words[kKImageSamples + i] = nWord(light);
            } else {
                words[i] = hWord(light);
            }
        }
}

constexpr size_t kBoardPoseCount = sizeof kCheckerboardPoses / sizeof kCheckerboardPoses[0];

// Every pose rendered once, on first use: 4 x 4 rays a sample is too much for
// every frame.
struct BoardCache {
    std::vector<uint16_t> kn, h; // kBoardPoseCount frames each
};

const BoardCache &boardCache()
{
    static BoardCache cache;
    static std::once_flag once;
    std::call_once(once, [] {
        cache.kn.resize(kBoardPoseCount * kKNFrameWords);
        cache.h.resize(kBoardPoseCount * kHFrameWords);
        for (size_t p = 0; p < kBoardPoseCount; ++p) {
            renderBoardPose(kCheckerboardPoses[p], FrameKind::KN, cache.kn.data() + p * kKNFrameWords);
            renderBoardPose(kCheckerboardPoses[p], FrameKind::H, cache.h.data() + p * kHFrameWords);
        }
    });
    return cache;
}

void renderCheckerboard(FrameKind kind, uint64_t index, uint16_t *words)
{
    const BoardCache &cache = boardCache();
    const size_t pose = static_cast<size_t>(index % kBoardPoseCount);
    const size_t count = frameWords(kind);
    const std::vector<uint16_t> &frames = kind == FrameKind::KN ? cache.kn : cache.h;
    std::memcpy(words, frames.data() + pose * count, count * sizeof(uint16_t));
}

// Takes no frame index, so every ramp frame is the same. The N values are even and survive the
// halving exactly, which lets a reader compare decoded samples with rampK, rampN and rampH.
void renderRamp(FrameKind kind, uint16_t *words)
{
    if (kind == FrameKind::KN) {
        for (int r = 0; r < kKH; ++r)
            for (int c = 0; c < kKW; ++c) {
                const size_t i = static_cast<size_t>(r) * kKW + c;
                words[i] = kWord(c, rampK(r, c));
                words[kKImageSamples + i] = static_cast<uint16_t>(kNTag | (rampN(r, c) / 2));
            }
    } else {
        for (int r = 0; r < kHH; ++r)
            for (int c = 0; c < kHW; ++c)
                words[static_cast<size_t>(r) * kHW + c] = static_cast<uint16_t>(kHTag | rampH(r, c));
    }
}

// Bars 16 pixels wide at the K/N resolution, alternately near and bright,
// far and dark, moving 2 pixels per frame.
void renderBars(FrameKind kind, uint64_t index, uint16_t *words)
{
    const int scale = kind == FrameKind::KN ? 1 : 2;
    const int width = kind == FrameKind::KN ? kKW : kHW;
    const int height = kind == FrameKind::KN ? kKH : kHH;
    // One near and one far bar make a period of 32 pixels, so the picture repeats after 16 frames.
    // H doubles both bar width and step, keeping the bars at the same place in the view: at index
    // 3, K column 10 gives (10 + 6) / 16 = 1 and H column 20 gives (20 + 12) / 32 = 1, both far.
    const int shift = static_cast<int>((index * 2 * scale) % static_cast<uint64_t>(32 * scale));
    for (int c = 0; c < width; ++c) {
        const bool nearBar = (((c + shift) / (16 * scale)) & 1) == 0;
        const uint16_t k = kWord(c, nearBar ? 150 : 400);
        const uint16_t n = nWord(nearBar ? 0.9f : 0.25f);
        const uint16_t h = hWord(nearBar ? 0.9f : 0.25f);
        for (int r = 0; r < height; ++r) {
            const size_t i = static_cast<size_t>(r) * width + c;
            if (kind == FrameKind::KN) {
                words[i] = k;
                words[kKImageSamples + i] = n;
            } else {
                words[i] = h;
            }
        }
    }
}

std::atomic<float> g_noiseSigmaK{0.0f};
std::atomic<bool> g_flying{false};

uint64_t mix64(uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// One hash per frame, sample and purpose, so that a frame's noise is the
// same every time it is rendered (on any platform: integer arithmetic and
// exact float steps only) and frames differ from each other.
uint64_t drawFor(uint64_t index, size_t sample, uint64_t purpose)
{
    return mix64(mix64(index * 4 + purpose) ^ static_cast<uint64_t>(sample));
}

// Zero mean, unit standard deviation: the sum of four uniform draws (of
// variance 1/12 each), scaled; bounded at +-3.46, which keeps a wild draw
// from turning one sample into another surface.
float unitNoise(uint64_t bits)
{
    float sum = 0.0f;
    for (int i = 0; i < 4; ++i) sum += static_cast<float>((bits >> (16 * i)) & 0xFFFFu) / 65536.0f;
    return (sum - 2.0f) * 1.7320508f;
}

// The distance a K word of column col carries, or 0 for no return and for a
// sample at or beyond the range (its raw value clamped to 0).
int wordDistance(uint16_t word, int col)
{
    const int raw = word & kKValueMask;
    if (raw == 0) return 0;
    return std::max(0, kKMax - raw - columnOffset(col));
}

void applyDepthEffects(uint64_t index, uint16_t *words)
{
    const float sigma = g_noiseSigmaK.load();
    const bool flying = g_flying.load();
    if (sigma <= 0.0f && !flying) return;
    std::array<int16_t, kKImageSamples> depth; // the scene's distances, before any effect
    for (size_t i = 0; i < kKImageSamples; ++i)
        depth[i] = static_cast<int16_t>(wordDistance(words[i], static_cast<int>(i % kKW)));
    for (int r = 0; r < kKH; ++r)
        for (int c = 0; c < kKW; ++c) {
            const size_t i = static_cast<size_t>(r) * kKW + c;
            const int d = depth[i];
            if (d == 0) continue;
            float value = static_cast<float>(d);
            if (flying) {
                // A sample beside a nearer surface sees part of it: of its
                // four neighbours the nearest one across an edge mixes in,
                // with a weight of 1/3 to 2/3 that varies along the edge, so
                // the mixed sample keeps clear of both surfaces.
                int nearest = d;
                constexpr int kRowStep[4] = {0, 0, -1, 1}, kColStep[4] = {-1, 1, 0, 0};
                for (int j = 0; j < 4; ++j) {
                    const int rr = r + kRowStep[j], cc = c + kColStep[j];
                    if (rr < 0 || rr >= kKH || cc < 0 || cc >= kKW) continue;
                    const int e = depth[static_cast<size_t>(rr) * kKW + cc];
                    if (e > 0 && static_cast<float>(d - e) > kFlyingEdgeRatio * static_cast<float>(e) && e < nearest)
                        nearest = e;
                }
                if (nearest < d) {
                    const float w = (1.0f + static_cast<float>(drawFor(index, i, 1) & 0xFFFFu) / 65536.0f) / 3.0f;
                    value = static_cast<float>(d) + w * static_cast<float>(nearest - d);
                }
            }
            if (sigma > 0.0f) value += sigma * unitNoise(drawFor(index, i, 0));
            // Noise moves a sample, it never makes or loses a return.
            const int k = std::clamp(static_cast<int>(std::lround(value)), 1, kKMax - columnOffset(c) - 1);
            words[i] = kWord(c, k);
        }
}

} // namespace

// Column 0 stands apart with 10; the rest fall by one every 8 columns, from 9 in columns 1 to 7
// down to -10 at column 159.
int columnOffset(int col)
{
    return col == 0 ? 10 : 9 - col / 8;
}

// Runs from 100 to 1491 cm over the 160 x 120 image, which stays within kWord's range even with
// the column bias, so no sample is clamped.
int rampK(int row, int col)
{
    return 100 + 8 * col + row;
}

int rampN(int row, int col)
{
    return 2 * ((col + 2 * row) % 128);
}

// Wraps near the lower right corner: row 239, column 319 gives 1196 % 1024 = 172.
int rampH(int row, int col)
{
    return (3 * col + row) % 1024;
}

// Counts 16-bit words, not bytes; callers multiply by the word size for byte lengths.
size_t frameWords(FrameKind kind)
{
    return kind == FrameKind::H ? kHFrameWords : kKNFrameWords;
}

bool sceneFromName(const char *name, Scene *scene)
{
    if (name == nullptr) return false;
    const std::string n(name);
    if (n == "room") *scene = Scene::Room;
    else if (n == "ramp") *scene = Scene::Ramp;
    else if (n == "bars") *scene = Scene::Bars;
    else if (n == "plane") *scene = Scene::Plane;
    else if (n == "checkerboard") *scene = Scene::Checkerboard;
    else return false;
    return true;
}

const char *sceneName(Scene scene)
{
    switch (scene) {
    case Scene::Ramp: return "ramp";
    case Scene::Bars: return "bars";
    case Scene::Plane: return "plane";
    case Scene::Checkerboard: return "checkerboard";
    default: return "room";
    }
}

void renderFrame(Scene scene, FrameKind kind, uint64_t index, uint16_t *words)
{
    switch (scene) {
    case Scene::Ramp: renderRamp(kind, words); break;
    case Scene::Bars: renderBars(kind, index, words); break;
    case Scene::Plane: renderPlane(kind, words); break;
    case Scene::Checkerboard: renderCheckerboard(kind, index, words); break;
    default: renderRoom(kind, index, words); break;
    }
    if (kind == FrameKind::KN) applyDepthEffects(index, words);
}

bool setDepthEffects(DepthEffects effects)
{
    if (!(effects.noiseSigmaK >= 0.0f && effects.noiseSigmaK <= 100.0f)) return false;
    g_noiseSigmaK.store(effects.noiseSigmaK);
    g_flying.store(effects.flying);
    return true;
}

DepthEffects depthEffects()
{
    return {g_noiseSigmaK.load(), g_flying.load()};
}

bool parseDepthEffects(const std::string &text, DepthEffects *effects)
{
    DepthEffects e;
    if (text == "off") {
        *effects = e;
        return true;
    }
    bool any = false;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t comma = std::min(text.find(',', start), text.size());
        std::string item = text.substr(start, comma - start);
        item.erase(0, item.find_first_not_of(' '));
        item.erase(item.find_last_not_of(' ') + 1);
        const size_t eq = item.find('=');
        if (eq == std::string::npos) return false;
        const std::string key = item.substr(0, eq), value = item.substr(eq + 1);
        if (key == "noise") {
            char *end = nullptr;
            const float v = std::strtof(value.c_str(), &end);
            if (value.empty() || end != value.c_str() + value.size() || !(v >= 0.0f && v <= 100.0f)) return false;
            e.noiseSigmaK = v;
        } else if (key == "flying") {
            if (value != "0" && value != "1") return false;
            e.flying = value == "1";
        } else {
            return false;
        }
        any = true;
        start = comma + 1;
    }
    if (!any) return false;
    *effects = e;
    return true;
}

bool setPlane(PlaneSetting plane)
{
    if (!(plane.distanceCm >= 10.0f && plane.distanceCm <= 1400.0f)) return false;
    if (!(plane.tiltDeg >= -80.0f && plane.tiltDeg <= 80.0f)) return false;
    g_planeDistanceCm.store(plane.distanceCm);
    g_planeTiltDeg.store(plane.tiltDeg);
    return true;
}

size_t checkerboardPoseCount()
{
    return kBoardPoseCount;
}

CheckerboardPose checkerboardPose(uint64_t frameIndex)
{
    return kCheckerboardPoses[frameIndex % kBoardPoseCount];
}

PlaneSetting planeSetting()
{
    return {g_planeDistanceCm.load(), g_planeTiltDeg.load()};
}

bool parsePlane(const std::string &text, PlaneSetting *plane)
{
    auto number = [](const std::string &s, float *out) {
        if (s.empty()) return false;
        char *end = nullptr;
        const float v = std::strtof(s.c_str(), &end);
        if (end != s.c_str() + s.size() || !std::isfinite(v)) return false;
        *out = v;
        return true;
    };
    const size_t colon = text.find(':');
    PlaneSetting p;
    if (!number(text.substr(0, colon), &p.distanceCm)) return false;
    if (colon != std::string::npos && !number(text.substr(colon + 1), &p.tiltDeg)) return false;
    if (!(p.distanceCm >= 10.0f && p.distanceCm <= 1400.0f && p.tiltDeg >= -80.0f && p.tiltDeg <= 80.0f)) return false;
    *plane = p;
    return true;
}

FrameSource stillFrameSource(Scene scene)
{
    // Shared by the copies of the source; rendered on first use of each kind.
    struct Still {
        Scene scene;
        std::vector<uint16_t> h, kn;
    };
    auto still = std::make_shared<Still>();
    still->scene = scene;
    // The frame number is ignored, so the room's ball stays where frame 0 puts it. At most count
    // words are copied; a larger count leaves the rest of the caller's buffer untouched.
    return [still](FrameKind kind, uint64_t, uint16_t *words, size_t count) {
        std::vector<uint16_t> &frame = kind == FrameKind::H ? still->h : still->kn;
        if (frame.empty()) {
            frame.resize(frameWords(kind));
            renderFrame(still->scene, kind, 0, frame.data());
        }
        std::memcpy(words, frame.data(), std::min(count, frame.size()) * sizeof(uint16_t));
    };
}

} // namespace qsim
