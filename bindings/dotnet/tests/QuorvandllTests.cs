// The 21 functions through Quorvandll, against libQuorvandll.so and its simulated sensor: the same results
// and samples a C application gets, which proves each declaration's arguments and result on this platform.
using System;
using System.Linq;
using System.Runtime.InteropServices;
using static Quorvan.Quorvandll;

namespace Quorvan.Tests
{
    static class QuorvandllTests
    {
        [Test("quorvandll")]
        static void SessionGivesTheRampSampleBySample()
        {
            Sim.Fresh();
            Sim.qsim_set_serial(0x00BEEF);
            Assert.Equal(QV_DLL_VERSION, GetDLLversion(), "GetDLLversion");
            Assert.Equal(QV_DRIVER_READY, InitImageDriver(), "InitImageDriver");
            Assert.Equal(1, Sim.qsim_streaming(), "streaming after InitImageDriver");
            Assert.Equal("00BEEF", Serialnum(), "Serialnum");

            var k = new ushort[QV_KN_SAMPLES];
            var n = new ushort[QV_KN_SAMPLES];
            Assert.Equal(QV_IMAGE_OK, GetImageKN(k, n), "GetImageKN");
            Assert.Equal(null, Sim.RampMismatch(k, QV_KN_WIDTH, QV_KN_HEIGHT, Sim.RampK), "K of GetImageKN");
            Assert.Equal(null, Sim.RampMismatch(n, QV_KN_WIDTH, QV_KN_HEIGHT, Sim.RampN), "N of GetImageKN");

            var k2 = new ushort[QV_KN_SAMPLES];
            Assert.Equal(QV_IMAGE_OK, GetImageK(k2), "GetImageK");
            Assert.Equal(null, Sim.RampMismatch(k2, QV_KN_WIDTH, QV_KN_HEIGHT, Sim.RampK), "K of GetImageK");

            // A larger array than needed is fine; the samples past the image are left alone.
            var h = Enumerable.Repeat((ushort)0xBEEF, QV_H_SAMPLES + 3).ToArray();
            Assert.Equal(QV_IMAGE_OK, GetImageH(h), "GetImageH");
            Assert.Equal(null, Sim.RampMismatch(h, QV_H_WIDTH, QV_H_HEIGHT, Sim.RampH), "GetImageH");
            Assert.True(h.Skip(QV_H_SAMPLES).All(s => s == 0xBEEF), "samples past the H image were written");

            Assert.Equal(QV_FREE_CLOSED, FreeImageDriver(), "FreeImageDriver");
            Assert.Equal(0, Sim.qsim_streaming(), "streaming after FreeImageDriver");
            Sim.Done();
        }

        [Test("quorvandll")]
        static void RawFramesAndTheStream()
        {
            Sim.Fresh();
            Assert.Equal(QV_INIT_OPENED, Init(), "Init");
            Assert.Equal(QV_INIT_ALREADY_OPEN, Init(), "Init again");
            Assert.Equal(QV_REQUEST_OK, IsoStreamStart(), "IsoStreamStart");
            Assert.Equal(QV_WAIT_SLEEP_RESULT, WaitSleep(), "WaitSleep");

            // A K/N frame, 160 x 240 words: each K word carries bit 15, each N word bit 13. The first read may
            // come before the first frame.
            var raw = new ushort[QV_KN_WIDTH * 2 * QV_KN_HEIGHT];
            uint count = 0;
            int r = QV_REQUEST_FAILED;
            for (int i = 0; i < 300 && r != QV_REQUEST_OK; i++) {
                r = ReadIsoPic(QV_KN_WIDTH, 2 * QV_KN_HEIGHT, raw, out count);
                if (r != QV_REQUEST_OK)
                    WaitSleep();
            }
            Assert.Equal(QV_REQUEST_OK, r, "ReadIsoPic of a K/N frame");
            Assert.Equal((uint)(raw.Length * 2), count, "bytes of the K/N frame");
            Assert.True(raw.Take(QV_KN_SAMPLES).All(w => (w & 0x8000) != 0), "a K word without its tag");
            Assert.True(raw.Skip(QV_KN_SAMPLES).All(w => (w & 0x2000) != 0), "an N word without its tag");

            // Into memory of the caller's.
            IntPtr memory = Marshal.AllocHGlobal(QV_H_SAMPLES * 2);
            try {
                r = QV_REQUEST_FAILED;
                for (int i = 0; i < 300 && r != QV_REQUEST_OK; i++) {
                    r = ReadIsoPic(QV_H_WIDTH, QV_H_HEIGHT, memory, out count);
                    if (r != QV_REQUEST_OK)
                        WaitSleep();
                }
                Assert.Equal(QV_REQUEST_OK, r, "ReadIsoPic of an H frame into unmanaged memory");
                Assert.Equal((uint)(QV_H_SAMPLES * 2), count, "bytes of the H frame");
                Assert.True((Marshal.ReadInt16(memory, 2 * (QV_H_SAMPLES - 1)) & 0x4000) != 0, "last H word's tag");
            } finally {
                Marshal.FreeHGlobal(memory);
            }

            // Stopped, the image calls time out with all-zero images.
            Assert.Equal(QV_REQUEST_OK, IsoStreamStop(), "IsoStreamStop");
            var k = Enumerable.Repeat((ushort)7, QV_KN_SAMPLES).ToArray();
            Assert.Equal(QV_IMAGE_TIMEOUT, GetImageK(k), "GetImageK on a stopped stream");
            Assert.True(k.All(s => s == 0), "the K image after a timeout is not all zero");
            Sim.Done();
        }

        [Test("quorvandll")]
        static void RegistersByReference()
        {
            Sim.Fresh();
            Sim.qsim_set_register(0x51, 0x1234, 0x5A);
            Assert.Equal(QV_DRIVER_READY, InitImageDriver(), "InitImageDriver");
            byte value = 0;
            Assert.Equal(QV_REQUEST_OK, RegisterRead(0x51, 0x1234, ref value), "RegisterRead");
            Assert.Equal((byte)0x5A, value, "the register's byte");

            Assert.Equal(QV_REQUEST_OK, RegisterWrite(0x50, 0x1235, 0xC3), "RegisterWrite");
            Assert.Equal(0xC3, Sim.qsim_get_register(0x51, 0x1235), "the byte written, live");
            Assert.Equal(QV_REQUEST_OK, RegisterRead(0x51, 0x1235, ref value), "RegisterRead of the byte written");
            Assert.Equal((byte)0xC3, value, "the byte written, read back");

            // A failed transfer leaves the caller's byte as it was.
            Sim.Faults("code=register-transfer*1");
            value = 0x77;
            Assert.Equal(QV_REQUEST_FAILED, RegisterRead(0x51, 0x1234, ref value), "RegisterRead, transfer failed");
            Assert.Equal((byte)0x77, value, "the byte after a failed transfer");
            Sim.Done();
        }

        [Test("quorvandll")]
        static void ModesAreReadBack()
        {
            Sim.Fresh();
            Assert.Equal(QV_DRIVER_READY, InitImageDriver(), "InitImageDriver");
            Assert.Equal(QV_SPEED_20, Speedmode(), "Speedmode at power-on");
            Assert.Equal(QV_FREQ_0, Freqmode(), "Freqmode at power-on");
            Assert.Equal(QV_SLEEP_AWAKE, Sleepmode(), "Sleepmode at power-on");

            var changes = new[] {
                new { Name = "speed", Change = (Func<int, int>)ChangeSpeed, Query = (Func<int>)Speedmode,
                      Modes = new[] { 30, 15, 25, 20 }, Refused = new[] { 0, 19, 99, -1 } },
                new { Name = "frequency", Change = (Func<int, int>)ChangeFreq, Query = (Func<int>)Freqmode,
                      Modes = new[] { 2, 1, 0 }, Refused = new[] { 3, 4, -1 } },
                new { Name = "sleep", Change = (Func<int, int>)ChangeSleep, Query = (Func<int>)Sleepmode,
                      Modes = new[] { 1, 0 }, Refused = new[] { 2, 4, -1 } },
            };
            foreach (var c in changes) {
                foreach (int mode in c.Modes) {
                    Assert.Equal(QV_SETTING_OK, c.Change(mode), c.Name + " change to " + mode);
                    Assert.Equal(mode, c.Query(), c.Name + " mode after the change to " + mode);
                }
                foreach (int mode in c.Refused) {
                    ulong before = Sim.qsim_request_count();
                    Assert.Equal(QV_SETTING_FAILED, c.Change(mode), c.Name + " change to " + mode);
                    Assert.Equal(before, Sim.qsim_request_count(), "requests sent for " + c.Name + " mode " + mode);
                }
            }

            Assert.Equal(QV_SETTING_OK, ChangeSpeed(QV_SPEED_30), "ChangeSpeed(30)");
            Assert.Equal(QV_SETTING_OK, ChangeFreq(QV_FREQ_2), "ChangeFreq(2)");
            Assert.Equal(QV_SETTING_OK, InitPara(), "InitPara");
            Assert.Equal(QV_SPEED_DEFAULT, Speedmode(), "Speedmode after InitPara");
            Assert.Equal(QV_FREQ_DEFAULT, Freqmode(), "Freqmode after InitPara");

            // A register that never reads back: the change fails, and the query names no mode.
            Sim.Faults("fixed=0x1464:0x06");
            Assert.Equal(QV_SETTING_FAILED, ChangeSpeed(QV_SPEED_30), "ChangeSpeed with a stuck register");
            Assert.Equal(QV_SPEED_UNKNOWN, Speedmode(), "Speedmode with a stuck register");
            Sim.Done();
        }

        [Test("quorvandll")]
        static void WithoutADeviceEveryCallHasItsFailureValue()
        {
            Sim.Fresh();
            var calls = new[] {
                new { Name = "InitImageDriver", Expected = QV_DRIVER_NOT_FOUND, Call = (Func<int>)InitImageDriver },
                new { Name = "Init", Expected = QV_INIT_NOT_FOUND, Call = (Func<int>)Init },
                new { Name = "FreeImageDriver", Expected = QV_FREE_CLOSED, Call = (Func<int>)FreeImageDriver },
                new { Name = "IsoStreamStart", Expected = QV_REQUEST_FAILED, Call = (Func<int>)IsoStreamStart },
                new { Name = "IsoStreamStop", Expected = QV_REQUEST_FAILED, Call = (Func<int>)IsoStreamStop },
                new { Name = "RegisterWrite", Expected = QV_REQUEST_FAILED,
                      Call = (Func<int>)(() => RegisterWrite(0x50, 0, 1)) },
                new { Name = "WaitSleep", Expected = QV_WAIT_SLEEP_RESULT, Call = (Func<int>)WaitSleep },
                new { Name = "Sleepmode", Expected = QV_SLEEP_UNKNOWN, Call = (Func<int>)Sleepmode },
                new { Name = "Speedmode", Expected = QV_SPEED_UNKNOWN, Call = (Func<int>)Speedmode },
                new { Name = "Freqmode", Expected = QV_FREQ_UNKNOWN, Call = (Func<int>)Freqmode },
                new { Name = "ChangeSleep", Expected = QV_SETTING_FAILED, Call = (Func<int>)(() => ChangeSleep(0)) },
                new { Name = "ChangeSpeed", Expected = QV_SETTING_FAILED, Call = (Func<int>)(() => ChangeSpeed(20)) },
                new { Name = "ChangeFreq", Expected = QV_SETTING_FAILED, Call = (Func<int>)(() => ChangeFreq(0)) },
                new { Name = "InitPara", Expected = QV_SETTING_FAILED, Call = (Func<int>)InitPara },
            };
            Sim.qsim_attach(0);
            foreach (var c in calls)
                Assert.Equal(c.Expected, c.Call(), c.Name + " with the sensor unplugged");
            Assert.Equal(QV_SERIAL_UNKNOWN, Serialnum(), "Serialnum with the sensor unplugged");

            byte value = 0x42;
            Assert.Equal(QV_REQUEST_FAILED, RegisterRead(0x51, 0, ref value), "RegisterRead with no device");
            Assert.Equal((byte)0x42, value, "RegisterRead's byte with no device");
            uint count = 0x1234;
            Assert.Equal(QV_REQUEST_FAILED, ReadIsoPic(QV_H_WIDTH, QV_H_HEIGHT, new ushort[QV_H_SAMPLES], out count),
                         "ReadIsoPic with no device");

            var images = new[] {
                new { Name = "GetImageH", Image = new ushort[QV_H_SAMPLES], Call = (Func<ushort[], int>)GetImageH },
                new { Name = "GetImageK", Image = new ushort[QV_KN_SAMPLES], Call = (Func<ushort[], int>)GetImageK },
                new { Name = "GetImageKN", Image = new ushort[QV_KN_SAMPLES],
                      Call = (Func<ushort[], int>)(k => GetImageKN(k, new ushort[QV_KN_SAMPLES])) },
            };
            foreach (var c in images) {
                for (int i = 0; i < c.Image.Length; i++)
                    c.Image[i] = 0xBEEF;
                Assert.Equal(QV_IMAGE_NO_DEVICE, c.Call(c.Image), c.Name + " with no device");
                Assert.True(c.Image.All(s => s == 0xBEEF), c.Name + " touched the image with no device");
            }

            // Plugged in, but its open fails.
            Sim.qsim_attach(1);
            Sim.Faults("open*1");
            Assert.Equal(QV_DRIVER_UNUSABLE, InitImageDriver(), "InitImageDriver, open failed");
            Sim.Faults("code=stream-start*1");
            Assert.Equal(QV_DRIVER_UNUSABLE, InitImageDriver(), "InitImageDriver, stream start failed");
            Assert.Equal(0, Sim.qsim_open_handles(), "handles open after a failed InitImageDriver");
            Sim.Done();
        }

        [Test("quorvandll")]
        static void ArraysAreCheckedBeforeAnythingIsSent()
        {
            Sim.Fresh();
            Assert.Equal(QV_DRIVER_READY, InitImageDriver(), "InitImageDriver");
            var kn = new ushort[QV_KN_SAMPLES];
            var cases = new[] {
                new { Name = "GetImageH(null)", Call = (Action)(() => GetImageH(null)), Null = true },
                new { Name = "GetImageH(short)", Call = (Action)(() => GetImageH(new ushort[QV_H_SAMPLES - 1])), Null = false },
                new { Name = "GetImageK(null)", Call = (Action)(() => GetImageK(null)), Null = true },
                new { Name = "GetImageK(short)", Call = (Action)(() => GetImageK(new ushort[QV_KN_SAMPLES - 1])), Null = false },
                new { Name = "GetImageKN(k, null)", Call = (Action)(() => GetImageKN(kn, null)), Null = true },
                new { Name = "GetImageKN(k, short)", Call = (Action)(() => GetImageKN(kn, new ushort[100])), Null = false },
                new { Name = "GetImageKN(k, k)", Call = (Action)(() => GetImageKN(kn, kn)), Null = false },
                new { Name = "ReadIsoPic(null)", Call = (Action)(() => { uint c; ReadIsoPic(320, 240, (ushort[])null, out c); }), Null = true },
                new { Name = "ReadIsoPic(short)", Call = (Action)(() => { uint c; ReadIsoPic(320, 240, new ushort[320 * 239], out c); }), Null = false },
                new { Name = "ReadIsoPic(largest, short)", Call = (Action)(() => { uint c; ReadIsoPic(1600, 1200, new ushort[QV_H_SAMPLES], out c); }), Null = false },
            };
            foreach (var c in cases) {
                ulong before = Sim.qsim_request_count();
                if (c.Null)
                    Assert.Throws<ArgumentNullException>(c.Call, c.Name);
                else
                    Assert.Throws<ArgumentException>(c.Call, c.Name);
                Assert.Equal(before, Sim.qsim_request_count(), "requests sent by " + c.Name);
            }

            // Sizes the library refuses itself (0, negative, above its limit) reach it and are refused there,
            // whatever the array.
            foreach (var size in new[] { new[] { 0, 240 }, new[] { -320, 240 }, new[] { 1601, 1200 } }) {
                uint count = 0xABCD;
                Assert.Equal(QV_REQUEST_FAILED, ReadIsoPic(size[0], size[1], new ushort[4], out count),
                             string.Format("ReadIsoPic({0}, {1})", size[0], size[1]));
                Assert.Equal(0xABCDu, count, "count of a refused ReadIsoPic");
            }
            Sim.Done();
        }
    }
}
