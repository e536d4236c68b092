// Lists the sensors present, then grabs K+N frames from each one that is free, on a thread of its own, and
// prints its frame rate and the samples at the centre of the picture.
//   ListAndGrab.exe [frames per sensor]      (default 30)
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Threading;
using Quorvan;

static class Program
{
    static int Main(string[] args)
    {
        int frames = 30;
        if (args.Length > 0 && (!int.TryParse(args[0], out frames) || frames < 1)) {
            Console.Error.WriteLine("usage: ListAndGrab.exe [frames per sensor, 1 or more]");
            return 2;
        }
        try {
            Console.WriteLine("quorvan {0}, {1}-bit process, native library {2}", Sensor.Version, IntPtr.Size * 8,
                              Sensor.NativeLibraryPath ?? "(found by the system)");
            IList<SensorInfo> sensors = Sensor.List();
            Console.WriteLine("{0} sensor(s):", sensors.Count);
            foreach (SensorInfo info in sensors)
                Console.WriteLine("  " + info);

            // One thread per sensor: calls on different sensors run in parallel.
            var threads = new List<Thread>();
            int failures = 0;
            foreach (SensorInfo info in sensors) {
                if (info.InUse)
                    continue;
                SensorInfo mine = info;
                var thread = new Thread(() => {
                    if (!Grab(mine, frames))
                        Interlocked.Increment(ref failures);
                });
                thread.Start();
                threads.Add(thread);
            }
            foreach (Thread thread in threads)
                thread.Join();
            return failures == 0 ? 0 : 1;
        } catch (DllNotFoundException e) {
            Console.Error.WriteLine("the native library was not found: " + e.Message);
            return 1;
        } catch (QuorvanException e) {
            Console.Error.WriteLine(e.Message);
            return 1;
        }
    }

    static bool Grab(SensorInfo info, int frames)
    {
        try {
            using (Sensor sensor = Sensor.Open(info)) {
                // Reused for every frame: no allocation while grabbing.
                var k = new ushort[Sensor.KNSamples];
                var n = new ushort[Sensor.KNSamples];
                int complete = 0, timeouts = 0, damaged = 0;
                FrameRecord first = default(FrameRecord), last = default(FrameRecord);
                var watch = Stopwatch.StartNew();
                for (int i = 0; i < frames; i++) {
                    FrameRecord record;
                    Result r = sensor.TryGrabKN(k, n, out record);
                    if (r == Result.Timeout) {
                        timeouts++;
                        continue;
                    }
                    if (r == Result.BadFrame) {
                        damaged++;
                        continue;
                    }
                    if (complete == 0)
                        first = record;
                    last = record;
                    complete++;
                }
                double seconds = (last.ArrivalNanoseconds - first.ArrivalNanoseconds) / 1e9;
                int centre = (Sensor.KNHeight / 2) * Sensor.KNWidth + Sensor.KNWidth / 2;
                Console.WriteLine("{0}: {1} of {2} frames in {3:F2} s, {4:F1} frames per second (speed mode {5}); " +
                                      "{6} timeouts, {7} damaged; centre K {8}, N {9}",
                                  sensor.Serial, complete, frames, watch.Elapsed.TotalSeconds,
                                  complete > 1 && seconds > 0 ? (complete - 1) / seconds : 0.0, (int)sensor.SpeedMode,
                                  timeouts, damaged, k[centre], n[centre]);
                return complete > 0;
            }
        } catch (QuorvanException e) {
            Console.Error.WriteLine("{0}: {1}", info.Serial, e.Message);
            return false;
        }
    }
}
