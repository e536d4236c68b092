// Depth.Deproject over libquorvan.so (ctest's dotnet.sensor: the ramp scene): each point lies on its
// sample's ray through the simulator's documented pinhole, at K x 0.01 m from the camera.
using System;

namespace Quorvan.Tests
{
    static class DepthTests
    {
        [Test("sensor")]
        static void DeprojectsTheRampAlongEachRay()
        {
            Intrinsics kn = Intrinsics.Default();
            Assert.Equal(160, kn.Width, "width");
            Assert.True(Math.Abs(kn.Fx - 160 / (2 * 0.7265)) < 1e-9 && kn.Cx == 79.5 && kn.Cy == 59.5,
                        "the simulator's K camera: " + kn.Fx + " " + kn.Cx + " " + kn.Cy);
            Assert.True(Math.Abs(Intrinsics.Default(true).Fx - 2 * kn.Fx) < 1e-9, "H: twice the focal length");

            ushort[] k;
            using (Sensor s = Sensor.Open("1A2B3C"))
                k = s.GrabKN().K;
            k[0] = 0;    // no return
            k[1] = 1500; // at or beyond the range
            var xyz = new float[3 * k.Length];
            int valid = Depth.Deproject(k, kn, xyz);
            Assert.Equal(k.Length - 2, valid, "valid points");
            Assert.True(float.IsNaN(xyz[0]) && float.IsNaN(xyz[3 + 2]), "K = 0 and K = 1500 are NaN");
            for (int i = 2; i < k.Length; i++) {
                int row = i / 160, col = i % 160;
                double x = xyz[3 * i], y = xyz[3 * i + 1], z = xyz[3 * i + 2];
                double range = Math.Sqrt(x * x + y * y + z * z);
                Assert.True(Math.Abs(range - 0.01 * k[i]) < 1e-5, "sample " + i + ": range " + range + ", K " + k[i]);
                Assert.True(Math.Abs(x / z - (col - kn.Cx) / kn.Fx) < 1e-6 &&
                                Math.Abs(y / z - (row - kn.Cy) / kn.Fy) < 1e-6,
                            "sample " + i + " off its ray");
            }

            Assert.Throws<ArgumentException>(() => Depth.Deproject(new ushort[10], kn), "a short image");
            Intrinsics bad = kn;
            bad.DepthScale = 0;
            QuorvanException e = Assert.Throws<QuorvanException>(() => Depth.Deproject(k, bad), "depth scale 0");
            Assert.Equal(Result.Argument, e.Result, "depth scale 0: result");
        }
    }
}
