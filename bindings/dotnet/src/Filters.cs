using System;
using System.Runtime.InteropServices;

namespace Quorvan
{
    // The depth filters of quorvan.h: pure functions of K images into the caller's arrays.
    internal static partial class Native
    {
        internal const int FillNearestInRow = 0;
        internal const int FillFartherLeftUp = 1;
        internal const int FillNearerLeftUp = 2;

        [StructLayout(LayoutKind.Sequential)]
        internal struct TemporalState
        {
            internal float average;
            internal int missing;
        }

        [DllImport(LibraryName, CallingConvention = Call, ExactSpelling = true)]
        internal static extern int quorvan_filter_defaults(out FilterParams parameters);
        [DllImport(LibraryName, CallingConvention = Call, ExactSpelling = true)]
        internal static extern unsafe int quorvan_filter_clip(ushort* input, ushort* output, uint samples,
                                                              ref ClipParams parameters);
        [DllImport(LibraryName, CallingConvention = Call, ExactSpelling = true)]
        internal static extern unsafe int quorvan_filter_flying_pixels(ushort* input, ushort* output, uint samples,
                                                                       ref FlyingParams parameters);
        [DllImport(LibraryName, CallingConvention = Call, ExactSpelling = true)]
        internal static extern unsafe int quorvan_filter_spatial(ushort* input, ushort* output, uint samples,
                                                                 ref SpatialParams parameters);
        [DllImport(LibraryName, CallingConvention = Call, ExactSpelling = true)]
        internal static extern unsafe int quorvan_filter_temporal(ushort* input, ushort* output, uint samples,
                                                                  ref TemporalParams parameters, TemporalState* state);
        [DllImport(LibraryName, CallingConvention = Call, ExactSpelling = true)]
        internal static extern unsafe int quorvan_filter_fill_holes(ushort* input, ushort* output, uint samples,
                                                                    ref HoleFillParams parameters);
    }

    /// <summary>How hole filling gives a sample of K = 0 a value.</summary>
    public enum HoleFillMode
    {
        /// <summary>The nearest valid sample of its row; of two at the same distance, the farther K.</summary>
        NearestInRow = 0,
        /// <summary>The farther (larger K) of its left and upper neighbours, as already filled.</summary>
        FartherLeftUp = 1,
        /// <summary>The nearer (smaller non-zero K) of its left and upper neighbours, as already filled.</summary>
        NearerLeftUp = 2,
    }

    /// <summary>The range clip's (quorvan_clip_params): K outside [Min, Max] becomes 0.</summary>
    [StructLayout(LayoutKind.Sequential)]
    public struct ClipParams
    {
        /// <summary>Smallest K kept, 0 to 65535; default 1.</summary>
        public int Min;
        /// <summary>Largest K kept, Min to 65535; default 1499.</summary>
        public int Max;
    }

    /// <summary>The flying-pixel removal's (quorvan_flying_params).</summary>
    [StructLayout(LayoutKind.Sequential)]
    public struct FlyingParams
    {
        /// <summary>The difference, as a fraction of the sample's K, beyond which a neighbour disagrees: above 0
        /// to 1; default 0.05.</summary>
        public float Threshold;
        /// <summary>Neighbours within the threshold a sample needs to stay, 1 to 8; default 3.</summary>
        public int MinAgreeing;
    }

    /// <summary>The edge-preserving spatial smoothing's (quorvan_spatial_params).</summary>
    [StructLayout(LayoutKind.Sequential)]
    public struct SpatialParams
    {
        /// <summary>A sample's weight against its smoothed neighbour, above 0 to 1; default 0.5.</summary>
        public float Alpha;
        /// <summary>The largest difference smoothed over, in K units, 1 to 65535; default 20.</summary>
        public int Delta;
        /// <summary>Passes of rows then columns, 1 to 5; default 1.</summary>
        public int Iterations;
    }

    /// <summary>The temporal smoothing's (quorvan_temporal_params).</summary>
    [StructLayout(LayoutKind.Sequential)]
    public struct TemporalParams
    {
        /// <summary>The weight of the new frame, above 0 to 1; default 0.1.</summary>
        public float Alpha;
        /// <summary>The change, in K units, beyond which a sample is taken as is, 1 to 65535; default 20.</summary>
        public int Delta;
        /// <summary>Frames a sample at 0 keeps its last average, 0 to 65535; default 3.</summary>
        public int Persistence;
    }

    /// <summary>The hole filling's (quorvan_hole_fill_params).</summary>
    [StructLayout(LayoutKind.Sequential)]
    public struct HoleFillParams
    {
        /// <summary>The rule; default NearestInRow.</summary>
        public HoleFillMode Mode;
    }

    /// <summary>Every filter's parameters (quorvan_filter_params), in their order of use.</summary>
    [StructLayout(LayoutKind.Sequential)]
    public struct FilterParams
    {
        /// <summary>The range clip's.</summary>
        public ClipParams Clip;
        /// <summary>The flying-pixel removal's.</summary>
        public FlyingParams Flying;
        /// <summary>The spatial smoothing's.</summary>
        public SpatialParams Spatial;
        /// <summary>The temporal smoothing's.</summary>
        public TemporalParams Temporal;
        /// <summary>The hole filling's.</summary>
        public HoleFillParams HoleFill;

        /// <summary>The library's defaults.</summary>
        public static FilterParams Default()
        {
            Native.EnsureLoaded();
            FilterParams p;
            int r = Native.quorvan_filter_defaults(out p);
            if (r != 0)
                throw new QuorvanException("quorvan_filter_defaults", r);
            return p;
        }
    }

    /// <summary>Depth filters of K images (docs/depth.md, Depth filters). Each writes <c>output</c>, which may be
    /// <c>input</c> itself, of as many samples; Clip and the temporal filter take any length, the others a K image
    /// of 160 x 120. Refused parameters throw a QuorvanException (Result.Argument).</summary>
    public static class Filters
    {
        internal static void CheckImages(ushort[] input, ushort[] output, bool image)
        {
            if (input == null)
                throw new ArgumentNullException("input");
            if (output == null)
                throw new ArgumentNullException("output");
            if (output.Length != input.Length)
                throw new ArgumentException(string.Format("output holds {0} samples, input {1}", output.Length,
                                                          input.Length), "output");
            if (image && input.Length != Sensor.KNSamples)
                throw new ArgumentException(string.Format("a K image holds {0} samples, not {1}", Sensor.KNSamples,
                                                          input.Length), "input");
            if (input.Length == 0)
                throw new ArgumentException("no samples", "input");
        }

        static void Check(string call, int r)
        {
            if (r != 0)
                throw new QuorvanException(call, r);
        }

        /// <summary>K outside [Min, Max] set to 0.</summary>
        public static unsafe void Clip(ushort[] input, ushort[] output, ClipParams parameters)
        {
            CheckImages(input, output, false);
            Native.EnsureLoaded();
            fixed (ushort* i = input)
            fixed (ushort* o = output)
                Check("quorvan_filter_clip", Native.quorvan_filter_clip(i, o, (uint)input.Length, ref parameters));
        }

        /// <summary>Mixed returns at depth edges (samples that agree with too few neighbours) set to 0.</summary>
        public static unsafe void RemoveFlyingPixels(ushort[] input, ushort[] output, FlyingParams parameters)
        {
            CheckImages(input, output, true);
            Native.EnsureLoaded();
            fixed (ushort* i = input)
            fixed (ushort* o = output)
                Check("quorvan_filter_flying_pixels",
                      Native.quorvan_filter_flying_pixels(i, o, (uint)input.Length, ref parameters));
        }

        /// <summary>Edge-preserving smoothing across rows then down columns.</summary>
        public static unsafe void Spatial(ushort[] input, ushort[] output, SpatialParams parameters)
        {
            CheckImages(input, output, true);
            Native.EnsureLoaded();
            fixed (ushort* i = input)
            fixed (ushort* o = output)
                Check("quorvan_filter_spatial", Native.quorvan_filter_spatial(i, o, (uint)input.Length, ref parameters));
        }

        /// <summary>Samples at 0 filled by the mode's rule.</summary>
        public static unsafe void FillHoles(ushort[] input, ushort[] output, HoleFillParams parameters)
        {
            CheckImages(input, output, true);
            Native.EnsureLoaded();
            fixed (ushort* i = input)
            fixed (ushort* o = output)
                Check("quorvan_filter_fill_holes",
                      Native.quorvan_filter_fill_holes(i, o, (uint)input.Length, ref parameters));
        }
    }

    /// <summary>Temporal smoothing with persistence over frames of one length: holds each sample's state between
    /// calls. One instance per stream, used from one thread at a time.</summary>
    public sealed class TemporalFilter
    {
        readonly TemporalParams parameters;
        Native.TemporalState[] state;

        /// <summary>A filter of these parameters and no history.</summary>
        public TemporalFilter(TemporalParams parameters)
        {
            this.parameters = parameters;
        }

        /// <summary>A filter of the library's default parameters.</summary>
        public TemporalFilter() : this(FilterParams.Default().Temporal)
        {
        }

        /// <summary>Forgets every sample's history.</summary>
        public void Reset()
        {
            state = null;
        }

        /// <summary>Takes one frame and writes each sample's average, rounded, into <paramref name="output"/>.</summary>
        public unsafe void Apply(ushort[] input, ushort[] output)
        {
            Filters.CheckImages(input, output, false);
            if (state == null || state.Length != input.Length)
                state = new Native.TemporalState[input.Length];
            Native.EnsureLoaded();
            TemporalParams p = parameters;
            int r;
            fixed (ushort* i = input)
            fixed (ushort* o = output)
            fixed (Native.TemporalState* s = state)
                r = Native.quorvan_filter_temporal(i, o, (uint)input.Length, ref p, s);
            if (r != 0)
                throw new QuorvanException("quorvan_filter_temporal", r);
        }
    }
}
