// The depth filters through the .NET declarations (ctest's dotnet.sensor): the defaults as the header states
// them, each filter's effect on a small scene in place, the temporal filter's state kept between frames, and the
// library's refusal as a QuorvanException.
using System;

namespace Quorvan.Tests
{
    static class FiltersTests
    {
        [Test("sensor")]
        static void FiltersAFrameInPlace()
        {
            FilterParams p = FilterParams.Default();
            Assert.True(p.Clip.Min == 1 && p.Clip.Max == 1499 && p.Flying.MinAgreeing == 3 && p.Spatial.Delta == 20 &&
                            p.Temporal.Persistence == 3 && p.HoleFill.Mode == HoleFillMode.NearestInRow,
                        "the header's defaults");

            // A surface at 200 beside one at 400, a column of mixed returns between, a hole, a sample at the range.
            var k = new ushort[Sensor.KNSamples];
            for (int i = 0; i < k.Length; i++)
                k[i] = (ushort)(i % 160 < 80 ? 200 : i % 160 == 80 ? 300 : 400);
            k[160 * 10 + 5] = 0;
            k[160 * 20 + 5] = 1500;
            Filters.Clip(k, k, p.Clip);
            Assert.Equal(0, (int)k[160 * 20 + 5], "clipped");
            Filters.RemoveFlyingPixels(k, k, p.Flying);
            Assert.Equal(0, (int)k[160 * 30 + 80], "the mixed column removed");
            Filters.Spatial(k, k, p.Spatial);
            Filters.FillHoles(k, k, p.HoleFill);
            Assert.True(Array.TrueForAll(k, v => v == 200 || v == 400), "holes filled, nothing between the surfaces");

            var temporal = new TemporalFilter();
            var output = new ushort[3];
            temporal.Apply(new ushort[] { 100, 100, 100 }, output);
            temporal.Apply(new ushort[] { 110, 0, 400 }, output);
            Assert.True(output[0] == 101 && output[1] == 100 && output[2] == 400,
                        "averaged, kept through a dropout, a step taken: " + string.Join(",", output));

            FlyingParams bad = p.Flying;
            bad.MinAgreeing = 9;
            QuorvanException e = Assert.Throws<QuorvanException>(() => Filters.RemoveFlyingPixels(k, k, bad), "9 neighbours");
            Assert.Equal(Result.Argument, e.Result, "9 neighbours: result");
            Assert.Throws<ArgumentException>(() => Filters.Spatial(new ushort[10], new ushort[10], p.Spatial), "a short image");
        }
    }
}
