// The grab loop of quorvan_grab_bench (grab_bench.c) through the .NET binding, with the caller's arrays reused
// as an application does; the same arguments and the same output line (Linux: the CPU time is clock_gettime's).
//   mono GrabBench.exe kn|h|dll-kn|dll-h SECONDS
using System;
using System.Runtime.InteropServices;
using Quorvan;

static class GrabBench
{
    static readonly ushort[] k = new ushort[Sensor.HSamples], n = new ushort[Sensor.KNSamples];

    static bool Grab(string kind, Sensor s)
    {
        FrameRecord r;
        switch (kind) {
        case "kn": return s.TryGrabKN(k, n, out r) == Result.Ok;
        case "h": return s.TryGrabH(k, out r) == Result.Ok;
        case "dll-kn": return Quorvandll.GetImageKN(k, n) == Quorvandll.QV_IMAGE_OK;
        default: return Quorvandll.GetImageH(k) == Quorvandll.QV_IMAGE_OK;
        }
    }

    // The process's CPU time as the C program reads it (Process.TotalProcessorTime reads /proc, which costs
    // more than the grabs it would measure).
    [StructLayout(LayoutKind.Sequential)]
    struct Timespec
    {
        internal long seconds, nanoseconds;
    }
    [DllImport("libc", CallingConvention = CallingConvention.Cdecl)]
    static extern int clock_gettime(int clock, out Timespec t);
    const int ClockProcessCpuTime = 2;

    static double CpuSeconds()
    {
        Timespec t;
        clock_gettime(ClockProcessCpuTime, out t);
        return t.seconds + t.nanoseconds / 1e9;
    }

    static long Run(string kind, Sensor s, double seconds, out double used, out long failures)
    {
        double start = CpuSeconds();
        long frames = 0;
        failures = 0;
        for (;;) {
            for (int i = 0; i < 64; i++, frames++) {
                if (!Grab(kind, s))
                    failures++;
            }
            used = CpuSeconds() - start;
            if (used >= seconds)
                return frames;
        }
    }

    static int Main(string[] args)
    {
        double seconds;
        if (args.Length != 2 || Array.IndexOf(new[] { "kn", "h", "dll-kn", "dll-h" }, args[0]) < 0 ||
            !double.TryParse(args[1], System.Globalization.NumberStyles.Float,
                             System.Globalization.CultureInfo.InvariantCulture, out seconds) || !(seconds > 0)) {
            Console.Error.WriteLine("usage: GrabBench.exe kn|h|dll-kn|dll-h SECONDS");
            return 2;
        }
        string kind = args[0];
        Sensor s = null;
        if (kind.StartsWith("dll-")) {
            if (Quorvandll.InitImageDriver() != Quorvandll.QV_DRIVER_READY) {
                Console.Error.WriteLine("InitImageDriver failed");
                return 1;
            }
        } else {
            s = Sensor.Open(0);
        }
        double used;
        long failures;
        Run(kind, s, seconds / 10, out used, out failures); // the JIT and the first calls
        long frames = Run(kind, s, seconds, out used, out failures);
        Console.WriteLine(string.Format(System.Globalization.CultureInfo.InvariantCulture, "{0} {1} {2:F3} {3:F1} {4}",
                                        kind, frames, used, frames / used, failures));
        if (s != null)
            s.Dispose();
        else
            Quorvandll.FreeImageDriver();
        return 0;
    }
}
