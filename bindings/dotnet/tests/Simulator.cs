// The simulated sensor's controls (sim/qsim_c.h), which libQuorvandll.so exports beside the 21 functions.
using System;
using System.Runtime.InteropServices;
using System.Text;

namespace Quorvan.Tests
{
    static class Sim
    {
        const string Lib = "Quorvandll";
        const CallingConvention Call = CallingConvention.Cdecl;

        [DllImport(Lib, CallingConvention = Call)] internal static extern void qsim_reset(int virtualClock);
        [DllImport(Lib, CallingConvention = Call)] internal static extern int qsim_set_scene(string name);
        [DllImport(Lib, CallingConvention = Call)] internal static extern void qsim_attach(int present);
        [DllImport(Lib, CallingConvention = Call)] internal static extern void qsim_set_register(byte target, ushort reg, byte value);
        [DllImport(Lib, CallingConvention = Call)] internal static extern int qsim_get_register(byte target, ushort reg);
        [DllImport(Lib, CallingConvention = Call)] internal static extern void qsim_set_serial(uint serial);
        [DllImport(Lib, CallingConvention = Call)] internal static extern int qsim_streaming();
        [DllImport(Lib, CallingConvention = Call)] internal static extern int qsim_add_faults(string spec);
        [DllImport(Lib, CallingConvention = Call)] internal static extern void qsim_clear_faults();
        [DllImport(Lib, CallingConvention = Call)] internal static extern ulong qsim_request_count();
        [DllImport(Lib, CallingConvention = Call)] internal static extern int qsim_open_handles();
        [DllImport(Lib, CallingConvention = Call)] internal static extern ulong qsim_bad_releases();
        [DllImport(Lib, CallingConvention = Call)] internal static extern UIntPtr qsim_trace(StringBuilder buffer, UIntPtr size);

        // A powered-on sensor on the virtual clock (a 200 ms wait costs nothing), showing the ramp, with
        // nothing open.
        internal static void Fresh()
        {
            Quorvandll.FreeImageDriver();
            qsim_reset(1);
            Assert.Equal(0, qsim_set_scene("ramp"), "qsim_set_scene(ramp)");
        }

        // What every test leaves behind: nothing open, nothing released twice.
        internal static void Done()
        {
            qsim_clear_faults();
            Quorvandll.FreeImageDriver();
            Assert.Equal(0, qsim_open_handles(), "handles left open");
            Assert.Equal(0UL, qsim_bad_releases(), "handles, blocks or sets released twice or never obtained");
        }

        internal static void Faults(string spec)
        {
            Assert.Equal(0, qsim_add_faults(spec), "qsim_add_faults(" + spec + ")");
        }

        // The ramp scene, decoded (sim/sim.h).
        internal static int RampK(int row, int col) { return 100 + 8 * col + row; }
        internal static int RampN(int row, int col) { return 2 * ((col + 2 * row) % 128); }
        internal static int RampH(int row, int col) { return (3 * col + row) % 1024; }

        // The first sample that differs from the ramp, or null.
        internal static string RampMismatch(ushort[] image, int width, int height, Func<int, int, int> ramp)
        {
            for (int row = 0; row < height; row++) {
                for (int col = 0; col < width; col++) {
                    int expected = ramp(row, col);
                    if (image[row * width + col] != expected)
                        return string.Format("sample ({0}, {1}) is {2}, the ramp has {3}", row, col,
                                             image[row * width + col], expected);
                }
            }
            return null;
        }
    }
}
