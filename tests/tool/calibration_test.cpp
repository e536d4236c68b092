// The tool's reader of camera-info calibration files and its PLY writer.
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "tools/quorvan/common/calibration.h"
#include "tools/quorvan/pictures/ply.h"

namespace quorvan {
namespace {

const char kRosFile[] = R"(%YAML:1.0
# written by a calibration tool
image_width: 320
image_height: 240
camera_name: "quorvan_1A2B3C"
camera_matrix: !!opencv-matrix
  rows: 3
  cols: 3
  data: [225.0, 0, 161.0,
         0, 226.0, 117.5,
         0, 0, 1]
distortion_model: plumb_bob
distortion_coefficients:
  rows: 1
  cols: 5
  data: [-0.21, 0.05, 0.001, -0.0005, 0.002]
rectification_matrix:
  rows: 3
  cols: 3
  data: [1, 0, 0, 0, 1, 0, 0, 0, 1]
projection_matrix:
  rows: 3
  cols: 4
  data: [225.0, 0, 161.0, 0, 0, 226.0, 117.5, 0, 0, 0, 1, 0]
depth_scale: 0.001
depth_model: z
)";

// The file name is passed only as a label: the parser takes the text itself, and the label comes
// back as the source and at the head of error messages.
TEST(Calibration, ReadsACameraInfoFileAndScalesItToTheKImage)
{
    Calibration c;
    std::string why;
    ASSERT_TRUE(ParseCalibration(kRosFile, "cal.yaml", &c, &why)) << why;
    const quorvan_intrinsics &in = c.intrinsics;
    // Made for H (320 x 240): half the focal lengths, (c + 0.5) / 2 - 0.5.
    EXPECT_EQ(in.width, 160);
    EXPECT_EQ(in.height, 120);
    // Worked through: 225 / 2 = 112.5, and for the centre (161 + 0.5) / 2 - 0.5 = 80.25. The
    // half-pixel shift is there because pixel centres, not edges, lie at whole coordinates.
    EXPECT_DOUBLE_EQ(in.fx, 112.5);
    EXPECT_DOUBLE_EQ(in.fy, 113.0);
    EXPECT_DOUBLE_EQ(in.cx, 80.25);
    EXPECT_DOUBLE_EQ(in.cy, 58.5);
    // Distortion acts on normalized coordinates, so halving the image leaves it unscaled. In
    // plumb_bob order k3 comes last, after the two tangential terms, hence 0.002.
    EXPECT_DOUBLE_EQ(in.k1, -0.21);
    EXPECT_DOUBLE_EQ(in.k3, 0.002);
    EXPECT_DOUBLE_EQ(in.depth_scale, 0.001);
    EXPECT_EQ(in.depth_model, QUORVAN_DEPTH_Z);
    EXPECT_EQ(c.cameraName, "quorvan_1A2B3C");
    EXPECT_EQ(c.source, "cal.yaml");
}

TEST(Calibration, BadFilesAreRefusedWithTheirFault)
{
    struct Case {
        const char *name;
        const char *from, *to; // kRosFile with the first `from` made `to`
        const char *why;
    };
    const Case cases[] = {
        {"no camera matrix", "camera_matrix:", "camera_matrx:", "cal.yaml: no camera_matrix"},
        {"a short matrix", "         0, 0, 1]", "         0]", "camera_matrix is not 3 x 3 (7 values)"},
        {"a word for a number", "226.0", "fy", "cal.yaml, line 9: a list of other than numbers"},
        {"another lens", "plumb_bob", "equidistant", "this library reads plumb_bob"},
        {"focal length 0", "[225.0, 0, 161.0,", "[0, 0, 161.0,", "the focal lengths must be above 0"},
        {"depth scale negative", "depth_scale: 0.001", "depth_scale: -1", "depth_scale must be above 0"},
        {"depth scale a word", "depth_scale: 0.001", "depth_scale: mm", "depth_scale is a number"},
        {"another depth model", "depth_model: z", "depth_model: disparity", "depth_model is ray or z"},
        {"an unclosed list", "0, 0, 1]\ndistortion_model", "0, 0, 1\ndistortion_model",
         "cal.yaml, line 9: a list without its closing ]"},
        {"no size", "image_width: 320\n", "", "image_width and image_height are required"},
        {"another aspect", "image_width: 320", "image_width: 300", "has another aspect than 160 x 120"},
        {"two distortion values", "[-0.21, 0.05, 0.001, -0.0005, 0.002]", "[-0.21, 0.05]",
         "distortion_coefficients hold 5 values"},
        {"an indented line on its own", "image_width: 320", "  image_width: 320", "an indented line outside a mapping"},
        {"not a key", "depth_model: z", "depth model z", "expected 'key: value'"},
        {"a number not finite", "depth_scale: 0.001", "depth_scale: inf", "a number is not finite"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = kRosFile;
        const size_t at = text.find(c.from);
        // A fragment that no longer occurs in the text stops the whole test here, since replacing
        // at npos would throw.
        ASSERT_NE(at, std::string::npos);
        text.replace(at, std::strlen(c.from), c.to);
        // A fresh object for each case, so the check on its source can't see what an earlier case
        // left.
        Calibration calibration;
        std::string why;
        EXPECT_FALSE(ParseCalibration(text, "cal.yaml", &calibration, &why));
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
        EXPECT_EQ(calibration.source, "defaults") << "nothing taken from a bad file";
    }
}

// The middle point is dropped together with its intensity 99, so 7 and 300 must stay with their
// own points.
TEST(Ply, HoldsThePointsThatAreNumbersLittleEndian)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float xyz[] = {1.0f, -2.0f, 3.5f, nan, nan, nan, 0.25f, 0.5f, 1.0f};
    const uint16_t n[] = {7, 99, 300};
    // The PLY header is read line by line, so the line break in the comment has to become a space.
    const Bytes ply = EncodePly(xyz, n, 3, {"two\nlines"});
    const std::string text(ply.begin(), ply.end());
    const std::string header = "ply\nformat binary_little_endian 1.0\ncomment two lines\nelement vertex 2\n"
                               "property float x\nproperty float y\nproperty float z\nproperty uchar intensity\n"
                               "end_header\n";
    ASSERT_EQ(text.substr(0, header.size()), header);
    // Each vertex takes 13 bytes: three 4-byte floats and one intensity byte.
    ASSERT_EQ(ply.size(), header.size() + 2 * 13);
    const uint8_t *v = ply.data() + header.size();
    // 1.0f is 0x3F800000, written low byte first; the NaN sample is left out.
    EXPECT_EQ(v[0], 0x00);
    EXPECT_EQ(v[3], 0x3F);
    EXPECT_EQ(v[12], 7);
    float z = 0;
    // The second vertex starts at 13 and its z 8 bytes later; memcpy because offset 21 isn't
    // aligned for a float.
    std::memcpy(&z, v + 13 + 8, 4);
    EXPECT_EQ(z, 1.0f);
    // Keeping only the low byte of 300 would give 44 instead.
    EXPECT_EQ(v[25], 255) << "an intensity above 255 is written as 255";
}

} // namespace
} // namespace quorvan
