// Sensor against libquorvan.so and its simulated sensors. The simulator inside libquorvan.so is set up by the
// environment alone (ctest's dotnet.sensor):
//   QUORVAN_SIM_SENSORS=1A2B3C:ramp,00BEEF:ramp,3C4D5E:ramp,4D5E6F:ramp
//   QUORVAN_SIM_FAULTS=sensor2:untag=100,sensor3:fixed=0x1464:0x06
// sensors 0 and 1 are clean, every frame of sensor 2 is damaged at word 100, and the last speed register of
// sensor 3 always reads back wrong.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Linq;
using System.Threading;

namespace Quorvan.Tests
{
    static class SensorTests
    {
        const string Clean0 = "1A2B3C", Clean1 = "00BEEF", Damaged = "3C4D5E", StuckSpeed = "4D5E6F";

        static QuorvanException Fails(Result expected, Action action, string what)
        {
            QuorvanException e = Assert.Throws<QuorvanException>(action, what);
            Assert.Equal(expected, e.Result, what + ": result");
            Assert.True(e.Message.Contains(Sensor.ResultText((int)expected)), what + ": the message lacks the library's text: " + e.Message);
            return e;
        }

        [Test("sensor")]
        static void ListsTheSimulatedSensors()
        {
            Assert.True(Sensor.Version.Split('.').Length == 3, "version: " + Sensor.Version);
            IList<SensorInfo> sensors = Sensor.List();
            Assert.Equal(string.Join(",", new[] { Clean0, Clean1, Damaged, StuckSpeed }),
                         string.Join(",", sensors.Select(s => s.Serial)), "serials in the system's order");
            for (int i = 0; i < sensors.Count; i++) {
                Assert.Equal(i, sensors[i].Index, "index of sensor " + i);
                Assert.True(sensors[i].Simulated && !sensors[i].InUse, "sensor " + i + ": " + sensors[i]);
                Assert.True(sensors[i].Path.Length > 0, "sensor " + i + " has no path");
            }
            Assert.Equal(sensors.Count, sensors.Select(s => s.Path).Distinct().Count(), "distinct paths");

            string library = Sensor.NativeLibraryPath;
            Assert.True(library != null && Path.GetFileName(library).StartsWith("libquorvan.so"),
                        "the mapped library: " + library);
        }

        [Test("sensor")]
        static void OpensBySerialIndexPathAndInfo()
        {
            IList<SensorInfo> sensors = Sensor.List();
            var opens = new[] {
                new { How = "serial", Open = (Func<Sensor>)(() => Sensor.Open(Clean1)) },
                new { How = "serial, lower case", Open = (Func<Sensor>)(() => Sensor.Open(Clean1.ToLowerInvariant())) },
                new { How = "serial without its leading zeros", Open = (Func<Sensor>)(() => Sensor.Open("beef")) },
                new { How = "index", Open = (Func<Sensor>)(() => Sensor.Open(1)) },
                new { How = "path", Open = (Func<Sensor>)(() => Sensor.OpenPath(sensors[1].Path)) },
                new { How = "info", Open = (Func<Sensor>)(() => Sensor.Open(sensors[1])) },
            };
            foreach (var o in opens) {
                using (Sensor s = o.Open()) {
                    Assert.Equal(Clean1, s.Serial, "serial, opened by " + o.How);
                    Assert.Equal(sensors[1].Path, s.Path, "path, opened by " + o.How);
                    Assert.True(Sensor.List()[1].InUse, "listed as in use while open, by " + o.How);
                }
                // Disposal released it: the next open of the table works.
                Assert.True(!Sensor.List()[1].InUse, "listed as in use after Dispose, by " + o.How);
            }
        }

        // Serials compare whole: the tail of a present serial names no sensor, though 00BEEF is BEEF.
        [Test("sensor")]
        static void ATailOfASerialIsNotFound()
        {
            var cases = new[] {
                new { Asked = "4D5E6F", Opens = StuckSpeed }, new { Asked = "BEEF", Opens = Clean1 },
                new { Asked = "0beef", Opens = Clean1 }, new { Asked = "2B3C", Opens = (string)null },
                new { Asked = "A2B3C", Opens = (string)null }, new { Asked = "EEF", Opens = (string)null },
                new { Asked = "D5E6F", Opens = (string)null },
            };
            foreach (var c in cases) {
                if (c.Opens == null) {
                    Fails(Result.NotFound, () => Sensor.Open(c.Asked).Dispose(), "serial " + c.Asked);
                    continue;
                }
                using (Sensor s = Sensor.Open(c.Asked))
                    Assert.Equal(c.Opens, s.Serial, "the sensor serial " + c.Asked + " opened");
            }
        }

        [Test("sensor")]
        static void GrabsTheRampIntoNewAndReusedArrays()
        {
            using (Sensor s = Sensor.Open(Clean0)) {
                KNFrame f = s.GrabKN();
                Assert.Equal(null, Sim.RampMismatch(f.K, Sensor.KNWidth, Sensor.KNHeight, Sim.RampK), "K");
                Assert.Equal(null, Sim.RampMismatch(f.N, Sensor.KNWidth, Sensor.KNHeight, Sim.RampN), "N");
                Assert.Equal((ushort)Sim.RampK(60, 80), f.DepthAt(60, 80), "DepthAt");
                Assert.Equal((ushort)Sim.RampN(60, 80), f.IntensityAt(60, 80), "IntensityAt");
                Assert.Throws<ArgumentOutOfRangeException>(() => f.DepthAt(120, 0), "DepthAt row 120");

                HFrame h = s.GrabH();
                Assert.Equal(null, Sim.RampMismatch(h.H, Sensor.HWidth, Sensor.HHeight, Sim.RampH), "H");
                Assert.Equal(f.Sequence + 1, h.Sequence, "sequence of the next grab");

                // Reused arrays; the depth alone; larger arrays keep what lies past the image.
                var k = Enumerable.Repeat((ushort)0xBEEF, Sensor.KNSamples + 5).ToArray();
                var n = new ushort[Sensor.KNSamples];
                FrameRecord previous = h.Record;
                for (int i = 0; i < 3; i++) {
                    FrameRecord r = s.GrabKN(k, i == 1 ? null : n);
                    Assert.Equal(previous.Sequence + 1, r.Sequence, "sequence of grab " + i);
                    Assert.Equal(Result.Ok, r.Result, "record's result");
                    Assert.True(r.ArrivalNanoseconds > previous.ArrivalNanoseconds, "arrival after the previous one");
                    Assert.True(r.ArrivalNanoseconds <= Sensor.ClockNanoseconds, "arrival in the future");
                    Assert.True(r.Wait >= TimeSpan.Zero && r.Wait <= TimeSpan.FromSeconds(1), "wait " + r.Wait);
                    Assert.Equal(null, Sim.RampMismatch(k, Sensor.KNWidth, Sensor.KNHeight, Sim.RampK), "reused K");
                    previous = r;
                }
                Assert.True(k.Skip(Sensor.KNSamples).All(v => v == 0xBEEF), "samples past the K image were written");

                var hh = new ushort[Sensor.HSamples];
                s.GrabH(hh);
                Assert.Equal(null, Sim.RampMismatch(hh, Sensor.HWidth, Sensor.HHeight, Sim.RampH), "reused H");

                var raw = new byte[Sensor.KNWidth * 2 * Sensor.KNHeight * 2];
                int count = -1;
                for (int i = 0; i < 300 && count < 0; i++) {
                    try {
                        count = s.ReadRaw(Sensor.KNWidth, 2 * Sensor.KNHeight, raw);
                    } catch (QuorvanException e) {
                        // No frame ready yet.
                        Assert.Equal(Result.Request, e.Result, "ReadRaw before a frame");
                        Thread.Sleep(5);
                    }
                }
                Assert.Equal(raw.Length, count, "bytes of a raw K/N frame");
                Assert.True((BitConverter.ToUInt16(raw, 0) & 0x8000) != 0, "first raw K word's tag");
            }
        }

        [Test("sensor")]
        static void ModesRegistersAndDefaults()
        {
            using (Sensor s = Sensor.Open(Clean0)) {
                Assert.Equal(SpeedMode.Fps20, s.SpeedMode, "speed at power-on");
                foreach (SpeedMode mode in new[] { SpeedMode.Fps30, SpeedMode.Fps15, SpeedMode.Fps25 }) {
                    s.SpeedMode = mode;
                    Assert.Equal(mode, s.SpeedMode, "speed read back");
                }
                foreach (FrequencyMode mode in new[] { FrequencyMode.Mode2, FrequencyMode.Mode1 }) {
                    s.FrequencyMode = mode;
                    Assert.Equal(mode, s.FrequencyMode, "frequency read back");
                }
                s.SleepMode = SleepMode.Asleep;
                Assert.Equal(SleepMode.Asleep, s.SleepMode, "asleep");
                FrameRecord r;
                Assert.Equal(Result.Timeout, s.TryGrabKN(new ushort[Sensor.KNSamples], null, out r), "grab while asleep");
                s.SleepMode = SleepMode.Awake;

                s.LoadDefaults();
                Assert.Equal(SpeedMode.Fps20, s.SpeedMode, "speed after LoadDefaults");
                Assert.Equal(FrequencyMode.Mode0, s.FrequencyMode, "frequency after LoadDefaults");

                s.WriteRegister(0x50, 0x1235, 0xC3);
                Assert.Equal((byte)0xC3, s.ReadRegister(0x51, 0x1235), "register written through 0x50, read through 0x51");
                Fails(Result.Request, () => s.ReadRegister(0x52, 0), "a register target that does not answer");

                Assert.Throws<ArgumentOutOfRangeException>(() => s.SpeedMode = (SpeedMode)17, "speed 17");
                Assert.Throws<ArgumentOutOfRangeException>(() => s.FrequencyMode = (FrequencyMode)3, "frequency 3");
                Assert.Throws<ArgumentOutOfRangeException>(() => s.SleepMode = (SleepMode)2, "sleep 2");
            }
            using (Sensor s = Sensor.Open(StuckSpeed)) {
                Fails(Result.UnknownMode, () => { var m = s.SpeedMode; }, "speed query with a stuck register");
                Fails(Result.Setting, () => s.SpeedMode = SpeedMode.Fps30, "speed change with a stuck register");
                Assert.Equal(FrequencyMode.Mode0, s.FrequencyMode, "the other modes still answer");
            }
        }

        [Test("sensor")]
        static void StreamTimeoutsAndDamagedFrames()
        {
            using (Sensor s = Sensor.Open(Clean0)) {
                s.Stop();
                var k = Enumerable.Repeat((ushort)7, Sensor.KNSamples).ToArray();
                FrameRecord r;
                Assert.Equal(Result.Timeout, s.TryGrabKN(k, null, out r), "TryGrabKN on a stopped stream");
                Assert.Equal(Result.Timeout, r.Result, "the record's result");
                Assert.True(k.All(v => v == 0), "K after a timeout is not all zero");
                Assert.True(r.Wait >= TimeSpan.FromMilliseconds(200), "a timeout waited " + r.Wait);
                Fails(Result.Timeout, () => s.GrabKN(), "GrabKN on a stopped stream");
                Fails(Result.Timeout, () => s.GrabH(), "GrabH on a stopped stream");
                s.Start();
                s.GrabKN();
            }
            using (Sensor s = Sensor.Open(Damaged)) {
                var k = new ushort[Sensor.KNSamples];
                FrameRecord r;
                Assert.Equal(Result.BadFrame, s.TryGrabKN(k, new ushort[Sensor.KNSamples], out r), "damaged K/N frame");
                Assert.Equal(null, Sim.RampMismatch(k.Take(100).ToArray(), 100, 1, Sim.RampK), "K before the damage");
                Fails(Result.BadFrame, () => s.GrabKN(), "GrabKN of a damaged frame");
                Fails(Result.BadFrame, () => s.GrabH(), "GrabH of a damaged frame");
            }
        }

        [Test("sensor")]
        static void EveryErrorPath()
        {
            Fails(Result.NotFound, () => Sensor.Open(99), "Open(99)");
            Fails(Result.NotFound, () => Sensor.Open("ABCDEF"), "Open(ABCDEF)");
            Fails(Result.NotFound, () => Sensor.OpenPath("/no/such/sensor"), "OpenPath of no sensor");
            Assert.Throws<ArgumentOutOfRangeException>(() => Sensor.Open(-1), "Open(-1)");
            Assert.Throws<ArgumentNullException>(() => Sensor.Open((string)null), "Open(null serial)");
            Assert.Throws<ArgumentNullException>(() => Sensor.Open((SensorInfo)null), "Open(null info)");
            Assert.Throws<ArgumentNullException>(() => Sensor.OpenPath(null), "OpenPath(null)");
            foreach (string serial in new[] { "", "12 34", "XYZ", "0x1A2B3C", "01A2B3C", "+1A2B3C" })
                Assert.Throws<ArgumentException>(() => Sensor.Open(serial), "Open(\"" + serial + "\")");
            foreach (string path in new[] { "", "a\0b", new string('p', 1016) })
                Assert.Throws<ArgumentException>(() => Sensor.OpenPath(path), "OpenPath of " + path.Length + " characters");

            Sensor s = Sensor.Open(Clean0);
            try {
                Fails(Result.InUse, () => Sensor.Open(Clean0), "a second open by serial");
                Fails(Result.InUse, () => Sensor.Open(0), "a second open by index");

                var kn = new ushort[Sensor.KNSamples];
                var cases = new[] {
                    new { Name = "GrabKN(null, n)", Call = (Action)(() => s.GrabKN(null, kn)), Null = true },
                    new { Name = "GrabKN(short, n)", Call = (Action)(() => s.GrabKN(new ushort[10], kn)), Null = false },
                    new { Name = "GrabKN(k, short)", Call = (Action)(() => s.GrabKN(kn, new ushort[10])), Null = false },
                    new { Name = "GrabKN(k, k)", Call = (Action)(() => s.GrabKN(kn, kn)), Null = false },
                    new { Name = "GrabH(null)", Call = (Action)(() => s.GrabH(null)), Null = true },
                    new { Name = "GrabH(K-sized)", Call = (Action)(() => s.GrabH(kn)), Null = false },
                    new { Name = "ReadRaw(null)", Call = (Action)(() => s.ReadRaw(160, 240, null)), Null = true },
                    new { Name = "ReadRaw(short)", Call = (Action)(() => s.ReadRaw(160, 240, new byte[76799])), Null = false },
                    new { Name = "ReadRaw(0 x 240)", Call = (Action)(() => s.ReadRaw(0, 240, new byte[10])), Null = false },
                };
                foreach (var c in cases) {
                    if (c.Null)
                        Assert.Throws<ArgumentNullException>(c.Call, c.Name);
                    else
                        Assert.Throws<ArgumentException>(c.Call, c.Name);
                }
            } finally {
                s.Dispose();
            }

            // Disposed: every call says so; a second Dispose does nothing; the sensor opens again.
            Assert.True(s.IsClosed, "IsClosed after Dispose");
            s.Dispose();
            s.Close();
            var disposed = new Action[] {
                () => s.GrabKN(), () => s.GrabH(), () => s.Start(), () => s.Stop(), () => s.ReadRegister(0x51, 0),
                () => s.WriteRegister(0x50, 0, 0), () => { var m = s.SpeedMode; }, () => s.LoadDefaults(),
                () => s.FrequencyMode = FrequencyMode.Mode0,
            };
            for (int i = 0; i < disposed.Length; i++)
                Assert.Throws<ObjectDisposedException>(disposed[i], "call " + i + " on a disposed sensor");
            Assert.Equal(Clean0, s.Serial, "the serial stays known after Dispose");
            using (Sensor again = Sensor.Open(Clean0))
                Assert.Equal(Clean0, again.Serial, "reopened after Dispose");
        }

        [Test("sensor")]
        static void SensorsOnThreadsOfTheirOwnAndOneSensorSharedByThreads()
        {
            const int frames = 8;
            var errors = new List<string>();
            var threads = new List<Thread>();
            // Opened by index: an open by serial reads the serials of the other sensors, under their locks, and
            // so may find none while another thread opens its own.
            for (int index = 0; index < 2; index++) {
                int mine = index;
                threads.Add(new Thread(() => {
                    try {
                        using (Sensor s = Sensor.Open(mine)) {
                            s.SpeedMode = SpeedMode.Fps30;
                            var k = new ushort[Sensor.KNSamples];
                            var n = new ushort[Sensor.KNSamples];
                            ulong last = 0;
                            for (int i = 0; i < frames; i++) {
                                FrameRecord r = s.GrabKN(k, n);
                                if (i > 0 && r.Sequence != last + 1)
                                    throw new Exception("sequence " + r.Sequence + " after " + last);
                                last = r.Sequence;
                                string bad = Sim.RampMismatch(k, Sensor.KNWidth, Sensor.KNHeight, Sim.RampK) ??
                                             Sim.RampMismatch(n, Sensor.KNWidth, Sensor.KNHeight, Sim.RampN);
                                if (bad != null)
                                    throw new Exception(bad);
                            }
                        }
                    } catch (Exception e) {
                        lock (errors)
                            errors.Add(mine + ": " + e.Message);
                    }
                }));
            }

            // One sensor, three threads: grabs, register reads and mode queries take turns.
            Sensor shared = Sensor.Open(StuckSpeed);
            try {
                var records = new List<ulong>();
                for (int t = 0; t < 3; t++) {
                    int which = t;
                    threads.Add(new Thread(() => {
                        try {
                            var k = new ushort[Sensor.KNSamples];
                            for (int i = 0; i < frames; i++) {
                                if (which == 0) {
                                    FrameRecord r = shared.GrabKN(k, null);
                                    lock (records)
                                        records.Add(r.Sequence);
                                } else if (which == 1) {
                                    shared.WriteRegister(0x50, (ushort)(0x1300 + i), (byte)i);
                                    byte v = shared.ReadRegister(0x51, (ushort)(0x1300 + i));
                                    if (v != (byte)i)
                                        throw new Exception("register 0x" + (0x1300 + i).ToString("X") + " read " + v);
                                } else {
                                    if (shared.FrequencyMode != FrequencyMode.Mode0)
                                        throw new Exception("frequency mode changed");
                                }
                            }
                        } catch (Exception e) {
                            lock (errors)
                                errors.Add("shared, thread " + which + ": " + e.Message);
                        }
                    }));
                }
                foreach (Thread t in threads)
                    t.Start();
                foreach (Thread t in threads)
                    Assert.True(t.Join(TimeSpan.FromSeconds(60)), "a thread still runs after 60 s");
                Assert.Equal("", string.Join("; ", errors), "errors on the threads");
                Assert.Equal(frames, records.Distinct().Count(), "distinct sequence numbers of the shared sensor");
            } finally {
                shared.Dispose();
            }
            Assert.True(Sensor.List().All(i => !i.InUse), "a sensor still in use after the threads");
        }

        // The other processes of the test below, which share a state file and so their simulated sensors
        // (a simulated sensor of a process of its own is locked by no one else).
        // "hold": holds the sensor serial=... until its standard input closes.
        [Test("hold")]
        static void HoldASensorUntilStandardInputCloses()
        {
            using (Sensor s = Sensor.Open(Options.Require("serial"))) {
                Console.WriteLine("holding " + s.Serial);
                Console.Out.Flush();
                Console.In.ReadToEnd();
            }
        }

        // "elsewhere": the sensor serial=... at index=... is held by another process (held=1) or free (held=0).
        [Test("elsewhere")]
        static void TheSensorAnotherProcessHolds()
        {
            string serial = Options.Require("serial");
            bool held = Options.Require("held") == "1";
            // Its serial may be unknown while another process holds it: found by its index.
            SensorInfo info = Sensor.List()[int.Parse(Options.Require("index"))];
            Assert.Equal(held, info.InUse, "listed as in use");
            if (!held)
                Assert.Equal(serial, info.Serial, "the serial of the sensor listed");
            if (held) {
                // By index and by path; its serial cannot be read while it is held, so an open by serial does
                // not find it.
                Fails(Result.InUse, () => Sensor.Open(info.Index), "open by index of a sensor another process holds");
                Fails(Result.InUse, () => Sensor.Open(info), "open by path of a sensor another process holds");
                QuorvanException e = Assert.Throws<QuorvanException>(() => Sensor.Open(serial),
                                                                      "open by serial of a sensor another process holds");
                Assert.True(e.Result == Result.NotFound || e.Result == Result.InUse, "open by serial: " + e.Result);
            } else {
                using (Sensor s = Sensor.Open(serial))
                    Assert.Equal(serial, s.Serial, "opened once the other process let it go");
            }
        }

        static Process Child(string arguments, string state, bool input)
        {
            var start = new ProcessStartInfo(Process.GetCurrentProcess().MainModule.FileName,
                                             "--debug \"" + typeof(SensorTests).Assembly.Location + "\" " + arguments) {
                UseShellExecute = false, RedirectStandardInput = input, RedirectStandardOutput = true,
            };
            start.EnvironmentVariables["QUORVAN_SIM_STATE"] = state;
            return Process.Start(start);
        }

        static void RunChild(string arguments, string state)
        {
            using (Process p = Child(arguments, state, false)) {
                string output = p.StandardOutput.ReadToEnd();
                Assert.True(p.WaitForExit(60000), arguments + ": still running");
                Assert.Equal(0, p.ExitCode, arguments + " failed:\n" + output);
            }
        }

        [Test("sensor")]
        static void ASensorHeldByAnotherProcessIsInUseUntilItEnds()
        {
            string folder = Path.Combine(Path.GetTempPath(), "quorvan-dotnet-" + Guid.NewGuid().ToString("N"));
            Directory.CreateDirectory(folder);
            string state = Path.Combine(folder, "sim-state");
            try {
                using (Process holder = Child("hold serial=" + Clean1, state, true)) {
                    try {
                        string line;
                        while ((line = holder.StandardOutput.ReadLine()) != null && !line.StartsWith("holding "))
                            continue;
                        Assert.Equal("holding " + Clean1, line, "the holding process's sensor");
                        RunChild("elsewhere serial=" + Clean1 + " index=1 held=1", state);
                    } finally {
                        holder.StandardInput.Close();
                        Assert.True(holder.WaitForExit(60000), "the holding process did not end");
                    }
                    Assert.Equal(0, holder.ExitCode, "the holding process's exit status");
                }
                RunChild("elsewhere serial=" + Clean1 + " index=1 held=0", state);
            } finally {
                Directory.Delete(folder, true);
            }
        }

        [Test("sensor")]
        static void ASensorNeverDisposedIsReleasedByTheFinalizer()
        {
            OpenAndForget(Clean1);
            GC.Collect();
            GC.WaitForPendingFinalizers();
            using (Sensor s = Sensor.Open(Clean1))
                Assert.Equal(Clean1, s.Serial, "opened again after the finalizer");
        }

        // Apart, so that no reference to the sensor stays on this method's stack.
        [System.Runtime.CompilerServices.MethodImpl(System.Runtime.CompilerServices.MethodImplOptions.NoInlining)]
        static void OpenAndForget(string serial)
        {
            Sensor.Open(serial).GrabKN();
        }

        [Test("sensor")]
        static void ResultTextsAndExceptions()
        {
            foreach (Result r in Enum.GetValues(typeof(Result))) {
                string text = Sensor.ResultText((int)r);
                Assert.True(!string.IsNullOrEmpty(text) && text != "unknown result", "no text for " + r);
            }
            Assert.Equal("unknown result", Sensor.ResultText(-99), "text of a result not listed");
            var e = new QuorvanException("quorvan_open_index(3)", -99);
            Assert.True(e.Message.StartsWith("quorvan_open_index(3): unknown result"), e.Message);
            Assert.Equal(-99, e.Code, "code of a result not listed");
        }
    }
}
