// Sensors on the network (ctest's dotnet.remote): the network library beside libquorvan.so, DDS on loopback, on
// a domain of this process's own (ROS_DOMAIN_ID, set before the first network call) so that no other test's
// publisher is seen. One local simulated sensor (QUORVAN_SIM_SENSORS=1A2B3C:ramp) stands for a handle that is
// not remote.
using System;
using System.Diagnostics;
using System.Linq;

namespace Quorvan.Tests
{
    static class RemoteTests
    {
        const string Local = "1A2B3C";

        static RemoteTests()
        {
            // The library reads ROS_DOMAIN_ID at each network open; 180..199 is this test's alone (docs/HACKING.md).
            Environment.SetEnvironmentVariable("ROS_DOMAIN_ID", (180 + Process.GetCurrentProcess().Id % 20).ToString());
        }

        static QuorvanException Fails(Result expected, Action action, string what)
        {
            QuorvanException e = Assert.Throws<QuorvanException>(action, what);
            Assert.Equal(expected, e.Result, what + ": result");
            return e;
        }

        [Test("remote")]
        static void NobodyPublishesSoNothingIsListedOrFound()
        {
            Assert.Equal(0, Sensor.ListRemote(null, 500).Count, "sensors listed with nobody publishing");
            Assert.Equal(0, Sensor.ListRemote("", 500).Count, "sensors listed on \"\" (loopback)");
            QuorvanException e = Fails(Result.NotFound, () => Sensor.OpenRemote("ABCDEF"), "OpenRemote(ABCDEF)");
            Assert.True(e.Message.Contains("quorvan_open_remote"), "the message names the call: " + e.Message);
            // A local sensor of that serial is no remote one.
            Fails(Result.NotFound, () => Sensor.OpenRemote(Local), "OpenRemote of a local sensor's serial");
        }

        [Test("remote")]
        static void BadArgumentsAreRefusedBeforeTheCall()
        {
            Assert.Throws<ArgumentNullException>(() => Sensor.OpenRemote(null), "OpenRemote(null)");
            foreach (string serial in new[] { "", "12 34", "XYZ", "0x1A2B3C", "01A2B3C" })
                Assert.Throws<ArgumentException>(() => Sensor.OpenRemote(serial), "OpenRemote(\"" + serial + "\")");
            Assert.Throws<ArgumentException>(() => Sensor.OpenRemote("1A2B3C", "lo\0"), "a network with a NUL");
            Assert.Throws<ArgumentException>(() => Sensor.ListRemote("lo\0"), "ListRemote of a network with a NUL");
            Assert.Throws<ArgumentOutOfRangeException>(() => Sensor.ListRemote(null, -1), "a negative wait");
        }

        [Test("remote")]
        static void ALocalSensorHasNoRemoteCounts()
        {
            using (Sensor s = Sensor.Open(Local)) {
                Fails(Result.Argument, () => { var c = s.RemoteCounts; }, "RemoteCounts of a local sensor");
                s.Dispose();
                Assert.Throws<ObjectDisposedException>(() => { var c = s.RemoteCounts; }, "RemoteCounts after Dispose");
            }
        }

        // `quorvan publish` (tool=... on the command line) of one simulated sensor showing the ramp, reliably, on
        // this process's domain, until it is disposed; its RemoteSensor once it is listed.
        sealed class Publisher : IDisposable
        {
            internal readonly Process Process;
            internal readonly RemoteSensor Listed;

            internal Publisher(string serial)
            {
                var start = new ProcessStartInfo(Options.Require("tool"),
                                                 "publish --sensor " + serial + " --reliable -t 60") {
                    UseShellExecute = false, RedirectStandardOutput = true, RedirectStandardError = true,
                };
                start.EnvironmentVariables["ROS_DOMAIN_ID"] = Environment.GetEnvironmentVariable("ROS_DOMAIN_ID");
                start.EnvironmentVariables["QUORVAN_SIM_STATE"] = "off";
                start.EnvironmentVariables["QUORVAN_SIM_SENSORS"] = serial + ":ramp";
                Process = Process.Start(start);
                try {
                    while (Listed == null) {
                        if (Process.HasExited)
                            throw new AssertionException("the publisher ended: " + Process.StandardOutput.ReadToEnd() +
                                                         Process.StandardError.ReadToEnd());
                        Listed = Sensor.ListRemote(null, 500).FirstOrDefault(r => r.Serial == serial);
                    }
                } catch {
                    Dispose();
                    throw;
                }
            }

            // A stop signal, so that it leaves the network as a publisher does (a kill leaves it to DDS's lease).
            internal void Stop()
            {
                if (Process.HasExited)
                    return;
                using (Process kill = Process.Start("kill", "-TERM " + Process.Id))
                    kill.WaitForExit();
                if (!Process.WaitForExit(10000))
                    Process.Kill();
                Process.WaitForExit();
            }

            public void Dispose()
            {
                Stop();
                Process.Dispose();
            }
        }

        const string Published = "2B3C4D";

        [Test("remote")]
        static void APublishedSensorIsListedAndGrabbedAsALocalOne()
        {
            using (var publisher = new Publisher(Published)) {
                RemoteSensor r = publisher.Listed;
                Assert.Equal(RemoteKind.KN, r.Kind, "the kind listed");
                Assert.True(r.Reliable && !r.Calibrated, "reliable, not calibrated: " + r);
                Assert.True(r.Host.Length > 0, "a host");
                Assert.True(r.Topics.Contains("/quorvan/" + Published + "/depth/image_raw"),
                            "the depth topic among " + string.Join(", ", r.Topics));

                using (Sensor s = Sensor.OpenRemote(Published.ToLowerInvariant())) {
                    Assert.Equal(Published, s.Serial, "the remote sensor's serial");
                    Assert.True(s.Path.StartsWith("dds://") && s.Path.EndsWith("/quorvan/" + Published), s.Path);
                    ulong last = 0;
                    for (int i = 0; i < 5; i++) {
                        KNFrame f = s.GrabKN();
                        Assert.True(i == 0 || f.Sequence > last, "sequence " + f.Sequence + " after " + last);
                        last = f.Sequence;
                        Assert.Equal(Result.Ok, f.Record.Result, "the frame's result");
                        // The ramp that the publisher's sensor shows, decoded here from its raw words.
                        for (int row = 0; row < Sensor.KNHeight; row++)
                            for (int col = 0; col < Sensor.KNWidth; col++) {
                                if (f.DepthAt(row, col) != 100 + 8 * col + row ||
                                    f.IntensityAt(row, col) != 2 * ((col + 2 * row) % 128))
                                    throw new AssertionException(string.Format(
                                        "frame {0} at {1},{2}: K {3}, N {4}: not the ramp", i, row, col,
                                        f.DepthAt(row, col), f.IntensityAt(row, col)));
                            }
                    }
                    // A raw read takes the frame that has come, or answers Request: none yet.
                    var raw = new byte[160 * 240 * 2];
                    int bytes = -1;
                    for (int i = 0; i < 2000 && bytes < 0; i++) {
                        try {
                            bytes = s.ReadRaw(160, 240, raw);
                        } catch (QuorvanException e) when (e.Result == Result.Request) {
                            System.Threading.Thread.Sleep(1);
                        }
                    }
                    Assert.Equal(raw.Length, bytes, "the bytes of a raw K+N frame");
                    Assert.Equal(SpeedMode.Fps20, s.SpeedMode, "the speed its publisher read");
                    RemoteCounts c = s.RemoteCounts;
                    Assert.True(c.Received >= 6 && c.Malformed == 0, "counts: " + c);

                    var settings = new[] {
                        new { Name = "SpeedMode", Call = (Action)(() => s.SpeedMode = SpeedMode.Fps30) },
                        new { Name = "SleepMode", Call = (Action)(() => s.SleepMode = SleepMode.Asleep) },
                        new { Name = "FrequencyMode", Call = (Action)(() => s.FrequencyMode = FrequencyMode.Mode1) },
                        new { Name = "LoadDefaults", Call = (Action)(() => s.LoadDefaults()) },
                        new { Name = "WriteRegister", Call = (Action)(() => s.WriteRegister(0x50, 0x2002, 1)) },
                        new { Name = "Start", Call = (Action)(() => s.Start()) },
                        new { Name = "Stop", Call = (Action)(() => s.Stop()) },
                    };
                    foreach (var setting in settings)
                        Fails(Result.Remote, setting.Call, setting.Name + " on a remote sensor");
                    s.GrabKN(); // still streaming
                    Fails(Result.InUse, () => Sensor.OpenRemote(Published), "a second OpenRemote");

                    // Its publisher gone, the sensor is unplugged.
                    publisher.Stop();
                    FrameRecord record;
                    var k = new ushort[Sensor.KNSamples];
                    Result grabbed;
                    while ((grabbed = s.TryGrabKN(k, null, out record)) != Result.Unplugged)
                        Assert.True(grabbed == Result.Ok || grabbed == Result.Timeout, "a grab after the publisher left: " + grabbed);
                }
            }
        }
    }
}
