// A sensor unplugged and plugged back under its Sensor, on libquorvan.so, whose simulator ctest's dotnet.replug
// sets up by the environment alone:
//   QUORVAN_SIM_SENSORS=1A2B3C:ramp,00BEEF:ramp QUORVAN_SIM_FAULTS=sensor1:absent@1-2 QUORVAN_SIM_CLOCK=virtual
// The second sensor leaves one second after its first open and comes back a second later. The waits for
// events move the virtual clock on while the Sensor answers Unplugged at once.
using System;
using System.Collections.Generic;

namespace Quorvan.Tests
{
    static class ReplugTests
    {
        [Test("replug")]
        static void ASensorLeavesAndComesBackUnderItsSensor()
        {
            Sensor.WaitEvent(TimeSpan.Zero); // the sensors present now are known
            var k = new ushort[Sensor.KNSamples];
            var n = new ushort[Sensor.KNSamples];
            var seen = new List<Result>();
            var events = new List<string>();
            Action<SensorEvent> note = e => events.Add(e.Kind + " " + e.Serial);
            using (Sensor s = Sensor.Open("00BEEF")) {
                s.SpeedMode = SpeedMode.Fps25;
                for (int i = 0; i < 5000 && !(seen.Contains(Result.Unplugged) && seen[seen.Count - 1] == Result.Ok); i++) {
                    FrameRecord r;
                    Result got = s.TryGrabKN(k, n, out r);
                    if (seen.Count == 0 || seen[seen.Count - 1] != got)
                        seen.Add(got);
                    if (got == Result.Unplugged) {
                        Assert.True(s.Unplugged, "Unplugged while it answers so");
                        QuorvanException e = Assert.Throws<QuorvanException>(() => s.SleepMode = SleepMode.Asleep,
                                                                            "a setting while unplugged");
                        Assert.Equal(Result.Unplugged, e.Result, "the setting's result");
                        SensorEvent ev = Sensor.WaitEvent(TimeSpan.FromMilliseconds(50));
                        if (ev != null)
                            note(ev);
                    }
                }
                Assert.Equal("Ok,Unplugged,Ok", string.Join(",", seen), "results over the gap");
                Assert.Equal(null, Sim.RampMismatch(k, Sensor.KNWidth, Sensor.KNHeight, Sim.RampK), "K after the gap");
                Assert.Equal(SpeedMode.Fps25, s.SpeedMode, "the speed set before the unplug");
                Assert.Equal(SleepMode.Awake, s.SleepMode, "no setting of the gap reached the sensor");
                Assert.Equal(1u, s.Replugs, "replugs");
                Assert.True(s.MissedUnplugged > 0, "frames missed while unplugged: " + s.MissedUnplugged);
                Assert.True(!s.Unplugged, "back");
            }
            for (SensorEvent e; (e = Sensor.WaitEvent(TimeSpan.FromMilliseconds(200))) != null;)
                note(e);
            Assert.Equal("Left 00BEEF,Arrived 00BEEF", string.Join(",", events), "events");
        }
    }
}
