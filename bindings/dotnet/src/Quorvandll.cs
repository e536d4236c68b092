using System;
using System.Runtime.InteropServices;

namespace Quorvan
{
    /// <summary>
    /// The 21 functions of Quorvandll (Quorvandll.h) for C#: one process-wide device, called from one thread at a
    /// time. Names, arguments, results and constants are the header's, so that code written against the C
    /// header moves here line by line, and from here to <see cref="Sensor"/> step by step.
    /// </summary>
    /// <remarks>
    /// <para>The 32-bit DLL exports stdcall functions under decorated names (<c>_RegisterRead@12</c>), the 64-bit
    /// DLL and libQuorvandll.so plain names; each method calls the one its process's bitness needs, so one AnyCPU
    /// application runs in both. The native library is <c>Quorvandll.dll</c> (Windows) or
    /// <c>libQuorvandll.so</c> (Linux), found as <see cref="NativeLoader"/> describes.</para>
    /// <para>Unlike the C functions, the image and frame calls take arrays and check their sizes first: a
    /// null or short array is an <see cref="ArgumentException"/> and nothing is sent, never a write past its
    /// end.</para>
    /// </remarks>
    public static class Quorvandll
    {
        /// <summary>The native library's name as the system loads it (Quorvandll.dll, libQuorvandll.so).</summary>
        public const string LibraryName = "Quorvandll";

        // Image sizes and sample ranges.
        /// <summary>H image width, in samples.</summary>
        public const int QV_H_WIDTH = 320;
        /// <summary>H image height, in rows.</summary>
        public const int QV_H_HEIGHT = 240;
        /// <summary>Samples of an H image: 76,800.</summary>
        public const int QV_H_SAMPLES = QV_H_WIDTH * QV_H_HEIGHT;
        /// <summary>K and N image width, in samples.</summary>
        public const int QV_KN_WIDTH = 160;
        /// <summary>K and N image height, in rows.</summary>
        public const int QV_KN_HEIGHT = 120;
        /// <summary>Samples of a K or an N image: 19,200.</summary>
        public const int QV_KN_SAMPLES = QV_KN_WIDTH * QV_KN_HEIGHT;
        /// <summary>Largest H sample (10 bits).</summary>
        public const int QV_H_MAX = 1023;
        /// <summary>Largest K (depth) sample.</summary>
        public const int QV_K_MAX = 1500;
        /// <summary>Largest N (intensity) sample.</summary>
        public const int QV_N_MAX = 255;
        /// <summary>Largest raw frame that ReadIsoPic() accepts, in bytes (25 H frames).</summary>
        public const uint QV_MAX_FRAME_BYTES = 3840000u;

        /// <summary>Init(): a device was open already; nothing was done.</summary>
        public const int QV_INIT_ALREADY_OPEN = 0;
        /// <summary>Init(): the sensor was found and opened.</summary>
        public const int QV_INIT_OPENED = 1;
        /// <summary>Init(): the sensor was found, but it could not be opened.</summary>
        public const int QV_INIT_OPEN_FAILED = 2;
        /// <summary>Init(): no sensor interface was obtained.</summary>
        public const int QV_INIT_NOT_FOUND = 3;

        /// <summary>InitImageDriver(): open with its stream started, or open already.</summary>
        public const int QV_DRIVER_READY = 0;
        /// <summary>InitImageDriver(): found, but the open or the stream start failed; nothing is open.</summary>
        public const int QV_DRIVER_UNUSABLE = 1;
        /// <summary>InitImageDriver(): no sensor interface was obtained.</summary>
        public const int QV_DRIVER_NOT_FOUND = 2;

        /// <summary>FreeImageDriver(): closed, or nothing was open.</summary>
        public const int QV_FREE_CLOSED = 0;
        /// <summary>FreeImageDriver(): the handle could not be closed; the device stays open.</summary>
        public const int QV_FREE_CLOSE_FAILED = 1;

        /// <summary>A driver request: no device open, argument refused, or the driver failed it.</summary>
        public const int QV_REQUEST_FAILED = 0;
        /// <summary>A driver request: the driver completed it.</summary>
        public const int QV_REQUEST_OK = 1;

        /// <summary>The result of WaitSleep(), whatever happens.</summary>
        public const int QV_WAIT_SLEEP_RESULT = 0;

        /// <summary>Image calls: complete image(s).</summary>
        public const int QV_IMAGE_OK = 0;
        /// <summary>Image calls: no frame within QV_FRAME_WAIT_MS; the images are all zero.</summary>
        public const int QV_IMAGE_TIMEOUT = 1;
        /// <summary>Image calls: no device open; the images are untouched.</summary>
        public const int QV_IMAGE_NO_DEVICE = 2;
        /// <summary>Image calls: a frame word lacked its tag; decoding stopped there.</summary>
        public const int QV_IMAGE_BAD_WORD = 3;

        /// <summary>Setting changes: written and read back equal.</summary>
        public const int QV_SETTING_OK = 0;
        /// <summary>Setting changes: no device, argument refused, or every attempt failed.</summary>
        public const int QV_SETTING_FAILED = 1;

        /// <summary>Sleep mode off.</summary>
        public const int QV_SLEEP_AWAKE = 0;
        /// <summary>Sleep mode on: the sensor sends no frames.</summary>
        public const int QV_SLEEP_ASLEEP = 1;
        /// <summary>Sleepmode()'s failure value.</summary>
        public const int QV_SLEEP_UNKNOWN = 4;
        /// <summary>15 frames per second.</summary>
        public const int QV_SPEED_15 = 15;
        /// <summary>20 frames per second.</summary>
        public const int QV_SPEED_20 = 20;
        /// <summary>25 frames per second.</summary>
        public const int QV_SPEED_25 = 25;
        /// <summary>30 frames per second.</summary>
        public const int QV_SPEED_30 = 30;
        /// <summary>Speedmode()'s failure value.</summary>
        public const int QV_SPEED_UNKNOWN = 99;
        /// <summary>The speed mode InitPara() loads.</summary>
        public const int QV_SPEED_DEFAULT = QV_SPEED_20;
        /// <summary>Frequency mode 0.</summary>
        public const int QV_FREQ_0 = 0;
        /// <summary>Frequency mode 1.</summary>
        public const int QV_FREQ_1 = 1;
        /// <summary>Frequency mode 2.</summary>
        public const int QV_FREQ_2 = 2;
        /// <summary>Freqmode()'s failure value.</summary>
        public const int QV_FREQ_UNKNOWN = 4;
        /// <summary>The frequency mode InitPara() loads.</summary>
        public const int QV_FREQ_DEFAULT = QV_FREQ_0;

        /// <summary>An image call waits this long (ms) for a frame.</summary>
        public const int QV_FRAME_WAIT_MS = 200;
        /// <summary>Pause (ms) of InitImageDriver() after it started the stream.</summary>
        public const int QV_STREAM_SETTLE_MS = 200;
        /// <summary>Each handshake wait (ms) of a setting change on a sleeping sensor.</summary>
        public const int QV_HANDSHAKE_WAIT_MS = 60;
        /// <summary>Attempts of a setting change, a mode query or Serialnum().</summary>
        public const int QV_SETTING_ATTEMPTS = 3;
        /// <summary>Hexadecimal digits of a serial number.</summary>
        public const int QV_SERIAL_CHARS = 6;
        /// <summary>Serialnum()'s failure text.</summary>
        public const string QV_SERIAL_UNKNOWN = "------";
        /// <summary>GetDLLversion()'s text for these declarations.</summary>
        public const string QV_DLL_VERSION = "01.00.0E";

        // 32-bit Windows decorates each stdcall name with its argument bytes;
        // everywhere else the names are plain.
        static readonly bool decorated = IntPtr.Size == 4 && NativeLoader.IsWindows;

        // A DLL found beside the assembly but not loadable is left to the system's search, whose
        // DllNotFoundException the first call then raises; the type stays usable, and
        // NativeLoader.PreloadFailure says what went wrong with the DLL found.
        static Quorvandll()
        {
            try {
                NativeLoader.Preload(LibraryName);
            } catch (DllNotFoundException) {
            }
        }

        /// <summary>Finds the sensor and opens it, without starting its image stream.</summary>
        /// <returns>QV_INIT_ALREADY_OPEN, QV_INIT_OPENED, QV_INIT_OPEN_FAILED or QV_INIT_NOT_FOUND.</returns>
        public static int Init() { return decorated ? X86.Init() : Plain.Init(); }

        /// <summary>Opens the sensor and starts its image stream: the call with which an application begins.</summary>
        /// <returns>QV_DRIVER_READY, QV_DRIVER_UNUSABLE or QV_DRIVER_NOT_FOUND.</returns>
        public static int InitImageDriver() { return decorated ? X86.InitImageDriver() : Plain.InitImageDriver(); }

        /// <summary>Stops the image stream and closes the sensor: the call with which an application ends.</summary>
        /// <returns>QV_FREE_CLOSED or QV_FREE_CLOSE_FAILED.</returns>
        public static int FreeImageDriver() { return decorated ? X86.FreeImageDriver() : Plain.FreeImageDriver(); }

        /// <summary>Reads one byte from a register of the sensor (about 5 ms).</summary>
        /// <param name="target">the register target: 0x51 the setting registers, 0x50 the sensor's parameters</param>
        /// <param name="reg">the register address</param>
        /// <param name="value">its byte on entry goes out as the request's unused data byte; receives the
        /// register's byte on success, what the driver left when the result request failed, and is untouched
        /// when the transfer request failed</param>
        /// <returns>QV_REQUEST_OK or QV_REQUEST_FAILED.</returns>
        public static int RegisterRead(byte target, ushort reg, ref byte value)
        {
            return decorated ? X86.RegisterRead(target, reg, ref value) : Plain.RegisterRead(target, reg, ref value);
        }

        /// <summary>Writes one byte to a register of the sensor; only a read-back proves the sensor holds it.</summary>
        /// <returns>QV_REQUEST_OK or QV_REQUEST_FAILED.</returns>
        public static int RegisterWrite(byte target, ushort reg, byte value)
        {
            return decorated ? X86.RegisterWrite(target, reg, value) : Plain.RegisterWrite(target, reg, value);
        }

        /// <summary>Pauses 1 ms: the pause that paces the register transfers.</summary>
        /// <returns>QV_WAIT_SLEEP_RESULT, always.</returns>
        public static int WaitSleep() { return decorated ? X86.WaitSleep() : Plain.WaitSleep(); }

        /// <summary>Starts the sensor's image stream, with no pause.</summary>
        /// <returns>QV_REQUEST_OK or QV_REQUEST_FAILED.</returns>
        public static int IsoStreamStart() { return decorated ? X86.IsoStreamStart() : Plain.IsoStreamStart(); }

        /// <summary>Stops the sensor's image stream; the image calls then time out until it is started again.</summary>
        /// <returns>QV_REQUEST_OK or QV_REQUEST_FAILED.</returns>
        public static int IsoStreamStop() { return decorated ? X86.IsoStreamStop() : Plain.IsoStreamStop(); }

        /// <summary>Reads one raw frame of width × height 16-bit words into <paramref name="buffer"/>.</summary>
        /// <param name="width">words per row</param>
        /// <param name="height">rows</param>
        /// <param name="buffer">room for the frame: at least width × height words whenever the library would
        /// accept the size (an <see cref="ArgumentException"/> otherwise, with nothing sent)</param>
        /// <param name="count">receives the number of bytes the driver returned</param>
        /// <returns>QV_REQUEST_OK or QV_REQUEST_FAILED.</returns>
        public static int ReadIsoPic(int width, int height, ushort[] buffer, out uint count)
        {
            CheckFrameRoom(width, height, buffer, buffer == null ? 0 : 2L * buffer.Length);
            unsafe {
                // An empty array pins to a null pointer; CheckFrameRoom lets one through only with a size
                // that the library refuses before it touches the buffer.
                fixed (ushort* p = buffer)
                    return ReadIsoPic(width, height, (IntPtr)p, out count);
            }
        }

        /// <summary>As <see cref="ReadIsoPic(int, int, ushort[], out uint)"/>, into memory of the caller's that
        /// must hold width × height × 2 bytes: the C function exactly, for buffers the caller manages.</summary>
        public static int ReadIsoPic(int width, int height, IntPtr buffer, out uint count)
        {
            return decorated ? X86.ReadIsoPic(width, height, buffer, out count)
                             : Plain.ReadIsoPic(width, height, buffer, out count);
        }

        /// <summary>One H image: 320 × 240 samples of 0..QV_H_MAX.</summary>
        /// <param name="h">at least QV_H_SAMPLES samples</param>
        /// <returns>QV_IMAGE_OK, QV_IMAGE_TIMEOUT, QV_IMAGE_NO_DEVICE or QV_IMAGE_BAD_WORD.</returns>
        public static int GetImageH(ushort[] h)
        {
            CheckImage(h, QV_H_SAMPLES, "h");
            unsafe {
                fixed (ushort* ph = h)
                    return decorated ? X86.GetImageH(ph) : Plain.GetImageH(ph);
            }
        }

        /// <summary>One K (depth) image: 160 × 120 samples of 0..QV_K_MAX.</summary>
        /// <param name="k">at least QV_KN_SAMPLES samples</param>
        /// <returns>QV_IMAGE_OK, QV_IMAGE_TIMEOUT, QV_IMAGE_NO_DEVICE or QV_IMAGE_BAD_WORD.</returns>
        public static int GetImageK(ushort[] k)
        {
            CheckImage(k, QV_KN_SAMPLES, "k");
            unsafe {
                fixed (ushort* pk = k)
                    return decorated ? X86.GetImageK(pk) : Plain.GetImageK(pk);
            }
        }

        /// <summary>The K (depth) and N (intensity) images of one frame.</summary>
        /// <param name="k">at least QV_KN_SAMPLES samples</param>
        /// <param name="n">at least QV_KN_SAMPLES samples, another array than <paramref name="k"/></param>
        /// <returns>QV_IMAGE_OK, QV_IMAGE_TIMEOUT, QV_IMAGE_NO_DEVICE or QV_IMAGE_BAD_WORD.</returns>
        public static int GetImageKN(ushort[] k, ushort[] n)
        {
            CheckImage(k, QV_KN_SAMPLES, "k");
            CheckImage(n, QV_KN_SAMPLES, "n");
            if (ReferenceEquals(k, n))
                throw new ArgumentException("k and n must be two arrays: the images must not overlap", "n");
            unsafe {
                fixed (ushort* pk = k, pn = n)
                    return decorated ? X86.GetImageKN(pk, pn) : Plain.GetImageKN(pk, pn);
            }
        }

        /// <summary>The sleep mode: QV_SLEEP_AWAKE, QV_SLEEP_ASLEEP, or QV_SLEEP_UNKNOWN on failure.</summary>
        public static int Sleepmode() { return decorated ? X86.Sleepmode() : Plain.Sleepmode(); }

        /// <summary>Changes the sleep mode, proved by a read-back.</summary>
        /// <returns>QV_SETTING_OK or QV_SETTING_FAILED.</returns>
        public static int ChangeSleep(int mode) { return decorated ? X86.ChangeSleep(mode) : Plain.ChangeSleep(mode); }

        /// <summary>The speed mode in frames per second, or QV_SPEED_UNKNOWN on failure.</summary>
        public static int Speedmode() { return decorated ? X86.Speedmode() : Plain.Speedmode(); }

        /// <summary>Changes the speed mode (15, 20, 25 or 30), proved by a read-back.</summary>
        /// <returns>QV_SETTING_OK or QV_SETTING_FAILED.</returns>
        public static int ChangeSpeed(int mode) { return decorated ? X86.ChangeSpeed(mode) : Plain.ChangeSpeed(mode); }

        /// <summary>The frequency mode (0, 1 or 2), or QV_FREQ_UNKNOWN on failure.</summary>
        public static int Freqmode() { return decorated ? X86.Freqmode() : Plain.Freqmode(); }

        /// <summary>Changes the frequency mode (0, 1 or 2), proved by a read-back.</summary>
        /// <returns>QV_SETTING_OK or QV_SETTING_FAILED.</returns>
        public static int ChangeFreq(int mode) { return decorated ? X86.ChangeFreq(mode) : Plain.ChangeFreq(mode); }

        /// <summary>Loads the defaults: frequency mode 0, speed mode 20, the sensor's own sleep default.</summary>
        /// <returns>QV_SETTING_OK or QV_SETTING_FAILED.</returns>
        public static int InitPara() { return decorated ? X86.InitPara() : Plain.InitPara(); }

        /// <summary>The sensor's serial number, six hexadecimal digits, or QV_SERIAL_UNKNOWN.</summary>
        /// <remarks>A copy: the library's own buffer is overwritten by the next call.</remarks>
        public static string Serialnum()
        {
            return Marshal.PtrToStringAnsi(decorated ? X86.Serialnum() : Plain.Serialnum());
        }

        /// <summary>The library's version text, QV_DLL_VERSION for these declarations.</summary>
        public static string GetDLLversion()
        {
            return Marshal.PtrToStringAnsi(decorated ? X86.GetDLLversion() : Plain.GetDLLversion());
        }

        static void CheckImage(ushort[] image, int samples, string name)
        {
            if (image == null)
                throw new ArgumentNullException(name);
            if (image.Length < samples)
                throw new ArgumentException(string.Format("{0} holds {1} samples; the image needs {2}", name,
                                                          image.Length, samples),
                                            name);
        }

        // The library computes the size modulo 2^32 and refuses 0 and anything
        // above its limit without touching the buffer; any other size must fit.
        static void CheckFrameRoom(int width, int height, object buffer, long bytes)
        {
            if (buffer == null)
                throw new ArgumentNullException("buffer");
            uint size = unchecked((uint)width * (uint)height * 2u);
            if (size != 0 && size <= QV_MAX_FRAME_BYTES && bytes < size)
                throw new ArgumentException(string.Format("the buffer holds {0} bytes; a {1} x {2} frame needs {3}",
                                                          bytes, width, height, size),
                                            "buffer");
        }

        // The exports of the 32-bit DLL: stdcall, decorated with the bytes of
        // their arguments on the stack. Images go as pointers into arrays the
        // public methods pin for the call, never through the marshaller's copy.
        internal static class X86
        {
            const CallingConvention Call = CallingConvention.StdCall;

            [DllImport(LibraryName, EntryPoint = "_Init@0", CallingConvention = Call, ExactSpelling = true)]
            internal static extern int Init();
            [DllImport(LibraryName, EntryPoint = "_InitImageDriver@0", CallingConvention = Call, ExactSpelling = true)]
            internal static extern int InitImageDriver();
            [DllImport(LibraryName, EntryPoint = "_FreeImageDriver@0", CallingConvention = Call, ExactSpelling = true)]
            internal static extern int FreeImageDriver();
            [DllImport(LibraryName, EntryPoint = "_RegisterRead@12", CallingConvention = Call, ExactSpelling = true)]
            internal static extern int RegisterRead(byte target, ushort reg, ref byte value);
            [DllImport(LibraryName, EntryPoint = "_RegisterWrite@12", CallingConvention = Call, ExactSpelling = true)]
            internal static extern int RegisterWrite(byte target, ushort reg, byte value);
            [DllImport(LibraryName, EntryPoint = "_WaitSleep@0", CallingConvention = Call, ExactSpelling = true)]
            internal static extern int WaitSleep();
            [DllImport(LibraryName, EntryPoint = "_IsoStreamStart@0", CallingConvention = Call, ExactSpelling = true)]
            internal static extern int IsoStreamStart();
            [DllImport(LibraryName, EntryPoint = "_IsoStreamStop@0", CallingConvention = Call, ExactSpelling = true)]
            internal static extern int IsoStreamStop();
            [DllImport(LibraryName, EntryPoint = "_ReadIsoPic@16", CallingConvention = Call, ExactSpelling = true)]
            internal static extern int ReadIsoPic(int width, int height, IntPtr buffer, out uint count);
            [DllImport(LibraryName, EntryPoint = "_GetImageH@4", CallingConvention = Call, ExactSpelling = true)]
            internal static extern unsafe int GetImageH(ushort* h);
            [DllImport(LibraryName, EntryPoint = "_GetImageK@4", CallingConvention = Call, ExactSpelling = true)]
            internal static extern unsafe int GetImageK(ushort* k);
            [DllImport(LibraryName, EntryPoint = "_GetImageKN@8", CallingConvention = Call, ExactSpelling = true)]
            internal static extern unsafe int GetImageKN(ushort* k, ushort* n);
            [DllImport(LibraryName, EntryPoint = "_Sleepmode@0", CallingConvention = Call, ExactSpelling = true)]
            internal static extern int Sleepmode();
            [DllImport(LibraryName, EntryPoint = "_ChangeSleep@4", CallingConvention = Call, ExactSpelling = true)]
            internal static extern int ChangeSleep(int mode);
            [DllImport(LibraryName, EntryPoint = "_Speedmode@0", CallingConvention = Call, ExactSpelling = true)]
            internal static extern int Speedmode();
            [DllImport(LibraryName, EntryPoint = "_ChangeSpeed@4", CallingConvention = Call, ExactSpelling = true)]
            internal static extern int ChangeSpeed(int mode);
            [DllImport(LibraryName, EntryPoint = "_Freqmode@0", CallingConvention = Call, ExactSpelling = true)]
            internal static extern int Freqmode();
            [DllImport(LibraryName, EntryPoint = "_ChangeFreq@4", CallingConvention = Call, ExactSpelling = true)]
            internal static extern int ChangeFreq(int mode);
            [DllImport(LibraryName, EntryPoint = "_InitPara@0", CallingConvention = Call, ExactSpelling = true)]
            internal static extern int InitPara();
            [DllImport(LibraryName, EntryPoint = "_Serialnum@0", CallingConvention = Call, ExactSpelling = true)]
            internal static extern IntPtr Serialnum();
            [DllImport(LibraryName, EntryPoint = "_GetDLLversion@0", CallingConvention = Call, ExactSpelling = true)]
            internal static extern IntPtr GetDLLversion();
        }

        // The exports of the 64-bit DLL and of libQuorvandll.so: plain names,
        // the platform's one calling convention.
        internal static class Plain
        {
            const CallingConvention Call = CallingConvention.Cdecl;

            [DllImport(LibraryName, EntryPoint = "Init", CallingConvention = Call, ExactSpelling = true)]
            internal static extern int Init();
            [DllImport(LibraryName, EntryPoint = "InitImageDriver", CallingConvention = Call, ExactSpelling = true)]
            internal static extern int InitImageDriver();
            [DllImport(LibraryName, EntryPoint = "FreeImageDriver", CallingConvention = Call, ExactSpelling = true)]
            internal static extern int FreeImageDriver();
            [DllImport(LibraryName, EntryPoint = "RegisterRead", CallingConvention = Call, ExactSpelling = true)]
            internal static extern int RegisterRead(byte target, ushort reg, ref byte value);
            [DllImport(LibraryName, EntryPoint = "RegisterWrite", CallingConvention = Call, ExactSpelling = true)]
            internal static extern int RegisterWrite(byte target, ushort reg, byte value);
            [DllImport(LibraryName, EntryPoint = "WaitSleep", CallingConvention = Call, ExactSpelling = true)]
            internal static extern int WaitSleep();
            [DllImport(LibraryName, EntryPoint = "IsoStreamStart", CallingConvention = Call, ExactSpelling = true)]
            internal static extern int IsoStreamStart();
            [DllImport(LibraryName, EntryPoint = "IsoStreamStop", CallingConvention = Call, ExactSpelling = true)]
            internal static extern int IsoStreamStop();
            [DllImport(LibraryName, EntryPoint = "ReadIsoPic", CallingConvention = Call, ExactSpelling = true)]
            internal static extern int ReadIsoPic(int width, int height, IntPtr buffer, out uint count);
            [DllImport(LibraryName, EntryPoint = "GetImageH", CallingConvention = Call, ExactSpelling = true)]
            internal static extern unsafe int GetImageH(ushort* h);
            [DllImport(LibraryName, EntryPoint = "GetImageK", CallingConvention = Call, ExactSpelling = true)]
            internal static extern unsafe int GetImageK(ushort* k);
            [DllImport(LibraryName, EntryPoint = "GetImageKN", CallingConvention = Call, ExactSpelling = true)]
            internal static extern unsafe int GetImageKN(ushort* k, ushort* n);
            [DllImport(LibraryName, EntryPoint = "Sleepmode", CallingConvention = Call, ExactSpelling = true)]
            internal static extern int Sleepmode();
            [DllImport(LibraryName, EntryPoint = "ChangeSleep", CallingConvention = Call, ExactSpelling = true)]
            internal static extern int ChangeSleep(int mode);
            [DllImport(LibraryName, EntryPoint = "Speedmode", CallingConvention = Call, ExactSpelling = true)]
            internal static extern int Speedmode();
            [DllImport(LibraryName, EntryPoint = "ChangeSpeed", CallingConvention = Call, ExactSpelling = true)]
            internal static extern int ChangeSpeed(int mode);
            [DllImport(LibraryName, EntryPoint = "Freqmode", CallingConvention = Call, ExactSpelling = true)]
            internal static extern int Freqmode();
            [DllImport(LibraryName, EntryPoint = "ChangeFreq", CallingConvention = Call, ExactSpelling = true)]
            internal static extern int ChangeFreq(int mode);
            [DllImport(LibraryName, EntryPoint = "InitPara", CallingConvention = Call, ExactSpelling = true)]
            internal static extern int InitPara();
            [DllImport(LibraryName, EntryPoint = "Serialnum", CallingConvention = Call, ExactSpelling = true)]
            internal static extern IntPtr Serialnum();
            [DllImport(LibraryName, EntryPoint = "GetDLLversion", CallingConvention = Call, ExactSpelling = true)]
            internal static extern IntPtr GetDLLversion();
        }
    }
}
