using System;
using System.Runtime.InteropServices;

namespace Quorvan
{
    // The depth section of quorvan.h: intrinsics and the deprojection of a K image.
    internal static partial class Native
    {
        internal const int ImageKN = 0;
        internal const int ImageH = 1;
        internal const int DepthRay = 0;
        internal const int DepthZ = 1;

        [DllImport(LibraryName, CallingConvention = Call, ExactSpelling = true)]
        internal static extern int quorvan_default_intrinsics(int kind, out Intrinsics intrinsics);
        [DllImport(LibraryName, CallingConvention = Call, ExactSpelling = true)]
        internal static extern unsafe int quorvan_deproject_k(ushort* k, uint samples, ref Intrinsics intrinsics,
                                                              float* xyz, out uint validCount);
    }

    /// <summary>What a K sample measures: the distance along its ray (this sensor), or the depth Z.</summary>
    public enum DepthModel
    {
        /// <summary>K is the distance along each sample's ray from the optical centre.</summary>
        Ray = 0,
        /// <summary>K is the depth Z along the optical axis.</summary>
        Z = 1,
    }

    /// <summary>A camera's intrinsics and depth scale (quorvan_intrinsics): pinhole with the plumb_bob
    /// distortion, pixel centres at whole numbers, x right, y down, z forward (docs/depth.md).</summary>
    [StructLayout(LayoutKind.Sequential)]
    public struct Intrinsics
    {
        /// <summary>Focal length across, in pixels.</summary>
        public double Fx;
        /// <summary>Focal length down, in pixels.</summary>
        public double Fy;
        /// <summary>Principal point across, in pixels.</summary>
        public double Cx;
        /// <summary>Principal point down, in pixels.</summary>
        public double Cy;
        /// <summary>Radial distortion, first coefficient.</summary>
        public double K1;
        /// <summary>Radial distortion, second coefficient.</summary>
        public double K2;
        /// <summary>Tangential distortion, first coefficient.</summary>
        public double P1;
        /// <summary>Tangential distortion, second coefficient.</summary>
        public double P2;
        /// <summary>Radial distortion, third coefficient.</summary>
        public double K3;
        /// <summary>Metres per K unit.</summary>
        public double DepthScale;
        /// <summary>Image width, in samples.</summary>
        public int Width;
        /// <summary>Image height, in rows.</summary>
        public int Height;
        /// <summary>What K measures.</summary>
        public DepthModel DepthModel;
        int reserved;

        /// <summary>The simulated sensor's camera for the K and N images (or with <paramref name="h"/> the
        /// H image), K along the ray, 0.01 m per K unit: what holds until a calibration says otherwise.</summary>
        public static Intrinsics Default(bool h = false)
        {
            Native.EnsureLoaded();
            Intrinsics i;
            int r = Native.quorvan_default_intrinsics(h ? Native.ImageH : Native.ImageKN, out i);
            if (r != 0)
                throw new QuorvanException("quorvan_default_intrinsics", r);
            return i;
        }
    }

    /// <summary>Points in space from K images.</summary>
    public static class Depth
    {
        /// <summary>The points of a K image, in metres, three floats (x, y, z) per sample in the image's order;
        /// a sample of K = 0 (no return, too near) or K = 1500 (at or beyond the range) gives three NaN.</summary>
        public static float[] Deproject(ushort[] k, Intrinsics intrinsics)
        {
            int samples = intrinsics.Width * intrinsics.Height;
            var xyz = new float[3 * Math.Max(samples, 0)];
            Deproject(k, intrinsics, xyz);
            return xyz;
        }

        /// <summary>Deprojects into <paramref name="xyz"/> (three floats per sample); returns how many samples
        /// gave a point.</summary>
        public static unsafe int Deproject(ushort[] k, Intrinsics intrinsics, float[] xyz)
        {
            if (k == null)
                throw new ArgumentNullException("k");
            if (xyz == null)
                throw new ArgumentNullException("xyz");
            long samples = (long)intrinsics.Width * intrinsics.Height;
            if (intrinsics.Width <= 0 || intrinsics.Height <= 0 || k.Length != samples)
                throw new ArgumentException(string.Format("k holds {0} samples; the intrinsics' image has {1}",
                                                          k.Length, samples), "k");
            if (xyz.Length < 3 * samples)
                throw new ArgumentException(string.Format("xyz holds {0} floats; the points need {1}", xyz.Length,
                                                          3 * samples), "xyz");
            Native.EnsureLoaded();
            uint valid;
            int r;
            fixed (ushort* kp = k)
            fixed (float* xp = xyz)
                r = Native.quorvan_deproject_k(kp, (uint)samples, ref intrinsics, xp, out valid);
            if (r != 0)
                throw new QuorvanException("quorvan_deproject_k", r);
            return (int)valid;
        }
    }
}
