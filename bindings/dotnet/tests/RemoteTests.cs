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
            // The library reads ROS_DOMAIN_ID at each network open; 200..215 is apart from the C++ tests' 100..199 and Python's 216..231.
            Environment.SetEnvironmentVariable("ROS_DOMAIN_ID", (200 + Process.GetCurrentProcess().Id % 16).ToString());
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
    }
}
