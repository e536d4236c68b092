// The frame record's sequence on one handle of libquorvan.so, whose simulator ctest's dotnet.sequence sets up
// by the environment alone:
//   QUORVAN_SIM_SENSORS=1A2B3C:ramp QUORVAN_SIM_FAULTS=untag=40000 QUORVAN_SIM_CLOCK=virtual
// Word 40,000 lies past the end of a K+N frame (38,400 words), so K+N frames are complete and every H frame is
// damaged: one handle meets complete frames, damaged frames and timeouts in any order, and the waits cost no time.
using System;

namespace Quorvan.Tests
{
    static class SequenceTests
    {
        // One grab; what it must give. Throwing grabs count like the others: the record is lost, the number not.
        sealed class Step
        {
            internal string What;
            internal Action<Sensor> Before;
            internal bool H;
            internal bool Throwing;
            internal Result Expected;
        }

        static readonly Action<Sensor> Stop = s => s.Stop(), Start = s => s.Start(),
                                       Asleep = s => s.SleepMode = SleepMode.Asleep,
                                       Awake = s => s.SleepMode = SleepMode.Awake;

        static readonly Step[] Steps = {
            new Step { What = "K+N, complete", Expected = Result.Ok },
            new Step { What = "H, damaged", H = true, Expected = Result.BadFrame },
            new Step { What = "K+N after a damaged frame", Expected = Result.Ok },
            new Step { What = "K+N, stream stopped", Before = Stop, Expected = Result.Timeout },
            new Step { What = "H, stream stopped", H = true, Expected = Result.Timeout },
            new Step { What = "GrabKN throwing a timeout", Throwing = true, Expected = Result.Timeout },
            new Step { What = "H after a throw, stream started", Before = Start, H = true, Expected = Result.BadFrame },
            new Step { What = "GrabH throwing a damaged frame", H = true, Throwing = true, Expected = Result.BadFrame },
            new Step { What = "K+N after a throw", Expected = Result.Ok },
            new Step { What = "K+N, asleep", Before = Asleep, Expected = Result.Timeout },
            new Step { What = "K+N, awake again", Before = Awake, Expected = Result.Ok },
            new Step { What = "H, damaged again", H = true, Expected = Result.BadFrame },
        };

        [Test("sequence")]
        static void RisesByOnePerGrabWhateverTheResult()
        {
            var k = new ushort[Sensor.HSamples];
            var n = new ushort[Sensor.KNSamples];
            using (Sensor s = Sensor.Open(0)) {
                ulong expected = 0; // from 0 on a fresh handle
                foreach (Step step in Steps) {
                    if (step.Before != null)
                        step.Before(s);
                    if (step.Throwing) {
                        QuorvanException e = Assert.Throws<QuorvanException>(() => {
                            if (step.H)
                                s.GrabH(k);
                            else
                                s.GrabKN(k, n);
                        }, step.What);
                        Assert.Equal(step.Expected, e.Result, step.What + ": result");
                    } else {
                        FrameRecord r;
                        Result result = step.H ? s.TryGrabH(k, out r) : s.TryGrabKN(k, n, out r);
                        Assert.Equal(step.Expected, result, step.What + ": result");
                        Assert.Equal(step.Expected, r.Result, step.What + ": the record's result");
                        Assert.Equal(expected, r.Sequence, step.What + ": sequence");
                    }
                    expected++;
                }
            }
        }
    }
}
