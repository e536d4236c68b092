using System;
using System.Runtime.InteropServices;

namespace Quorvan
{
    // The handle API (quorvan.h): cdecl with plain names in every bitness.
    // Handles go in and out as SensorHandle, so that a call in flight keeps
    // its sensor alive while another thread disposes of it.
    internal static partial class Native
    {
        internal const string LibraryName = "quorvan";
        const CallingConvention Call = CallingConvention.Cdecl;

        internal const int SerialChars = Sensor.SerialChars;
        internal const int PathChars = 1016;
        internal const int MaxSensors = 64;
        internal const int RemoteTopics = 8;
        internal const int TopicChars = 96;

        // Not thrown from the type initializer, which would leave the type unusable for the rest of the
        // process behind a TypeInitializationException.
        static readonly Exception preloadFailure = TryPreload();

        static Exception TryPreload()
        {
            try {
                NativeLoader.Preload(LibraryName);
                return null;
            } catch (DllNotFoundException e) {
                return e;
            }
        }

        // Before the first call: the preload has run, and a DLL found but not loadable is named.
        internal static void EnsureLoaded()
        {
            if (preloadFailure != null)
                throw new DllNotFoundException(preloadFailure.Message, preloadFailure);
        }

        [StructLayout(LayoutKind.Sequential, CharSet = CharSet.Ansi)]
        internal struct SensorInfo
        {
            internal int index;
            internal int inUse;
            internal int simulated;
            internal int reserved;
            [MarshalAs(UnmanagedType.ByValTStr, SizeConst = SerialChars + 2)]
            internal string serial;
            [MarshalAs(UnmanagedType.ByValTStr, SizeConst = PathChars)]
            internal string path;
        }

        [StructLayout(LayoutKind.Sequential)]
        internal struct Frame
        {
            internal ulong sequence;
            internal long arrivalNs;
            internal long waitNs;
            internal int result;
            internal int reserved;
        }

        [StructLayout(LayoutKind.Sequential, CharSet = CharSet.Ansi)]
        internal struct Event
        {
            internal int kind;
            internal int index;
            internal long timeNs;
            [MarshalAs(UnmanagedType.ByValTStr, SizeConst = SerialChars + 2)]
            internal string serial;
            [MarshalAs(UnmanagedType.ByValTStr, SizeConst = PathChars)]
            internal string path;
        }

        // The topics stay bytes here: the marshaller has no array of fixed-size strings, and a name is cut at its
        // first zero when the record becomes a RemoteSensor.
        [StructLayout(LayoutKind.Sequential, CharSet = CharSet.Ansi)]
        internal struct RemoteInfo
        {
            internal const int HostChars = 64;

            [MarshalAs(UnmanagedType.ByValTStr, SizeConst = SerialChars + 2)]
            internal string serial;
            [MarshalAs(UnmanagedType.ByValTStr, SizeConst = HostChars)]
            internal string host;
            internal int kind;
            internal int calibrated;
            internal int reliable;
            internal int topicCount;
            [MarshalAs(UnmanagedType.ByValArray, SizeConst = RemoteTopics * TopicChars)]
            internal byte[] topics;
        }

        [DllImport(LibraryName, CallingConvention = Call, ExactSpelling = true)]
        internal static extern IntPtr quorvan_version();
        [DllImport(LibraryName, CallingConvention = Call, ExactSpelling = true)]
        internal static extern IntPtr quorvan_result_text(int result);
        [DllImport(LibraryName, CallingConvention = Call, ExactSpelling = true)]
        internal static extern long quorvan_clock_ns();

        [DllImport(LibraryName, CallingConvention = Call, ExactSpelling = true)]
        internal static extern int quorvan_list(IntPtr infos, int capacity, out int count);
        [DllImport(LibraryName, CallingConvention = Call, ExactSpelling = true)]
        internal static extern int quorvan_open_index(int index, out SensorHandle sensor);
        [DllImport(LibraryName, CallingConvention = Call, ExactSpelling = true, CharSet = CharSet.Ansi,
                   BestFitMapping = false, ThrowOnUnmappableChar = true)]
        internal static extern int quorvan_open_serial(string serial, out SensorHandle sensor);
        [DllImport(LibraryName, CallingConvention = Call, ExactSpelling = true, CharSet = CharSet.Ansi,
                   BestFitMapping = false, ThrowOnUnmappableChar = true)]
        internal static extern int quorvan_open_path(string path, out SensorHandle sensor);
        [DllImport(LibraryName, CallingConvention = Call, ExactSpelling = true)]
        internal static extern int quorvan_close(IntPtr sensor);
        [DllImport(LibraryName, CallingConvention = Call, ExactSpelling = true)]
        internal static extern IntPtr quorvan_serial(SensorHandle sensor);
        [DllImport(LibraryName, CallingConvention = Call, ExactSpelling = true)]
        internal static extern IntPtr quorvan_path(SensorHandle sensor);

        [DllImport(LibraryName, CallingConvention = Call, ExactSpelling = true)]
        internal static extern int quorvan_start(SensorHandle sensor);
        [DllImport(LibraryName, CallingConvention = Call, ExactSpelling = true)]
        internal static extern int quorvan_stop(SensorHandle sensor);
        // The images go as pointers into the caller's arrays, pinned by the caller (fixed) for the call: the
        // marshaller's copy of an array in and out again cost two thirds of a grab's time under Mono.
        [DllImport(LibraryName, CallingConvention = Call, ExactSpelling = true)]
        internal static extern unsafe int quorvan_grab_kn(SensorHandle sensor, ushort* k, ushort* n, uint samples,
                                                          Frame* frame);
        [DllImport(LibraryName, CallingConvention = Call, ExactSpelling = true)]
        internal static extern unsafe int quorvan_grab_h(SensorHandle sensor, ushort* h, uint samples, Frame* frame);
        [DllImport(LibraryName, CallingConvention = Call, ExactSpelling = true)]
        internal static extern unsafe int quorvan_read_raw(SensorHandle sensor, int width, int height, byte* buffer,
                                                           uint bytes, uint* count);
        // The grabs' decode of a frame read with quorvan_read_raw (its words as the byte array it filled).
        [DllImport(LibraryName, CallingConvention = Call, ExactSpelling = true)]
        internal static extern unsafe int quorvan_decode_kn(byte* raw, uint rawBytes, ushort* k, ushort* n,
                                                            uint samples);
        [DllImport(LibraryName, CallingConvention = Call, ExactSpelling = true)]
        internal static extern unsafe int quorvan_decode_h(byte* raw, uint rawBytes, ushort* h, uint samples);

        [DllImport(LibraryName, CallingConvention = Call, ExactSpelling = true)]
        internal static extern int quorvan_read_register(SensorHandle sensor, byte target, ushort reg, out byte value);
        [DllImport(LibraryName, CallingConvention = Call, ExactSpelling = true)]
        internal static extern int quorvan_write_register(SensorHandle sensor, byte target, ushort reg, byte value);

        [DllImport(LibraryName, CallingConvention = Call, ExactSpelling = true)]
        internal static extern int quorvan_sleep_mode(SensorHandle sensor, out int mode);
        [DllImport(LibraryName, CallingConvention = Call, ExactSpelling = true)]
        internal static extern int quorvan_speed_mode(SensorHandle sensor, out int mode);
        [DllImport(LibraryName, CallingConvention = Call, ExactSpelling = true)]
        internal static extern int quorvan_frequency_mode(SensorHandle sensor, out int mode);
        [DllImport(LibraryName, CallingConvention = Call, ExactSpelling = true)]
        internal static extern int quorvan_set_sleep_mode(SensorHandle sensor, int mode);
        [DllImport(LibraryName, CallingConvention = Call, ExactSpelling = true)]
        internal static extern int quorvan_set_speed_mode(SensorHandle sensor, int mode);
        [DllImport(LibraryName, CallingConvention = Call, ExactSpelling = true)]
        internal static extern int quorvan_set_frequency_mode(SensorHandle sensor, int mode);
        [DllImport(LibraryName, CallingConvention = Call, ExactSpelling = true)]
        internal static extern int quorvan_load_defaults(SensorHandle sensor);

        [DllImport(LibraryName, CallingConvention = Call, ExactSpelling = true)]
        internal static extern int quorvan_wait_event(out Event e, uint timeoutMs);
        [DllImport(LibraryName, CallingConvention = Call, ExactSpelling = true)]
        internal static extern int quorvan_set_follow(SensorHandle sensor, int follow);
        [DllImport(LibraryName, CallingConvention = Call, ExactSpelling = true)]
        internal static extern int quorvan_unplug_state(SensorHandle sensor, out int unplugged, out uint replugs,
                                                        out ulong missedFrames);

        // The network library is loaded by the first of these, beside this library; a null network is loopback.
        [DllImport(LibraryName, CallingConvention = Call, ExactSpelling = true, CharSet = CharSet.Ansi,
                   BestFitMapping = false, ThrowOnUnmappableChar = true)]
        internal static extern int quorvan_list_remote(string network, uint waitMs, IntPtr infos, int capacity,
                                                       out int count);
        [DllImport(LibraryName, CallingConvention = Call, ExactSpelling = true, CharSet = CharSet.Ansi,
                   BestFitMapping = false, ThrowOnUnmappableChar = true)]
        internal static extern int quorvan_open_remote(string serial, string network, out SensorHandle sensor);
        [DllImport(LibraryName, CallingConvention = Call, ExactSpelling = true)]
        internal static extern int quorvan_remote_counts(SensorHandle sensor, out ulong received, out ulong malformed,
                                                         out ulong lost);
    }

    /// <summary>An open sensor of the handle API; closing it stops its stream and releases the sensor.</summary>
    internal sealed class SensorHandle : SafeHandle
    {
        // Made by the marshaller for the open functions' out arguments.
        internal SensorHandle() : base(IntPtr.Zero, true) {}

        public override bool IsInvalid { get { return handle == IntPtr.Zero; } }

        // The result of the close, for Sensor.Close(): 0 while none ran.
        internal int CloseResult;

        protected override bool ReleaseHandle()
        {
            // On failure the library keeps the device open and the handle
            // valid; there is no second release, so it stays so.
            CloseResult = Native.quorvan_close(handle);
            return CloseResult == 0;
        }
    }
}
