using System;
using System.Collections.Generic;
using System.Runtime.InteropServices;

namespace Quorvan
{
    /// <summary>
    /// One open sensor of the handle API (quorvan.dll, libquorvan.so): any number of sensors, from any number of
    /// threads.
    /// </summary>
    /// <remarks>
    /// <para>Every member may be called from any thread. Calls on one sensor are serialised by the library (a
    /// grab in one thread and a register read in another take turns); calls on different sensors run in
    /// parallel. A sensor is open at most once, in this process and across processes: open it once and share
    /// the object, or give each thread a sensor of its own.</para>
    /// <para>Failures throw <see cref="QuorvanException"/> with the library's own text; bad arguments throw
    /// <see cref="ArgumentException"/> before anything is sent; a disposed sensor throws
    /// <see cref="ObjectDisposedException"/>. Only the Try grabs return a timeout, a damaged frame or an unplugged sensor as a
    /// result.</para>
    /// <para>Dispose (or <see cref="Close"/>) stops the stream and releases the sensor, for this process and
    /// others. A call in flight on another thread keeps the sensor until it returns; an object never disposed
    /// is released by the finalizer.</para>
    /// </remarks>
    public sealed class Sensor : IDisposable
    {
        /// <summary>H image width, in samples.</summary>
        public const int HWidth = 320;
        /// <summary>H image height, in rows.</summary>
        public const int HHeight = 240;
        /// <summary>Samples of an H image: 76,800.</summary>
        public const int HSamples = HWidth * HHeight;
        /// <summary>K and N image width, in samples.</summary>
        public const int KNWidth = 160;
        /// <summary>K and N image height, in rows.</summary>
        public const int KNHeight = 120;
        /// <summary>Samples of a K or an N image: 19,200.</summary>
        public const int KNSamples = KNWidth * KNHeight;
        /// <summary>Largest H sample (10 bits).</summary>
        public const int HMax = 1023;
        /// <summary>Largest K (depth) sample, in the sensor's depth units: at or beyond the range.</summary>
        public const int KMax = 1500;
        /// <summary>Largest N (intensity) sample.</summary>
        public const int NMax = 255;
        /// <summary>Hexadecimal digits of a serial number.</summary>
        public const int SerialChars = 6;
        /// <summary>The version of the C header this assembly was made with; <see cref="Version"/> is the
        /// loaded library's.</summary>
        public const int VersionMajor = 1;
        /// <summary>Minor version of the C header this assembly was made with.</summary>
        public const int VersionMinor = 0;
        /// <summary>Patch version of the C header this assembly was made with.</summary>
        public const int VersionPatch = 14;
        /// <summary>A grab waits this long for a frame.</summary>
        public static readonly TimeSpan FrameWait = TimeSpan.FromMilliseconds(200);

        readonly SensorHandle handle;
        readonly string serial;
        readonly string path;

        Sensor(SensorHandle handle)
        {
            this.handle = handle;
            serial = Marshal.PtrToStringAnsi(Native.quorvan_serial(handle));
            path = Marshal.PtrToStringAnsi(Native.quorvan_path(handle));
        }

        /// <summary>The handle API's version, "major.minor.patch".</summary>
        public static string Version
        {
            get
            {
                Native.EnsureLoaded();
                return Marshal.PtrToStringAnsi(Native.quorvan_version());
            }
        }

        /// <summary>What a result of the library means, in its own words.</summary>
        public static string ResultText(int result)
        {
            Native.EnsureLoaded();
            return Marshal.PtrToStringAnsi(Native.quorvan_result_text(result));
        }

        /// <summary>Now, in nanoseconds of the monotonic clock that frame records use.</summary>
        public static long ClockNanoseconds
        {
            get
            {
                Native.EnsureLoaded();
                return Native.quorvan_clock_ns();
            }
        }

        /// <summary>
        /// The native library this process loaded: the file preloaded on Windows, the mapped file on Linux;
        /// null when it is not known (the system's own search on Windows) or not loaded yet.
        /// </summary>
        public static string NativeLibraryPath
        {
            get
            {
                Native.EnsureLoaded();
                return NativeLoader.IsWindows ? NativeLoader.PreloadedPath(Native.LibraryName)
                                              : NativeLoader.MappedPath("lib" + Native.LibraryName + ".so");
            }
        }

        /// <summary>The sensors present, in the system's order; each record says whether someone holds it.</summary>
        public static IList<SensorInfo> List()
        {
            Native.EnsureLoaded();
            int stride = Marshal.SizeOf(typeof(Native.SensorInfo));
            // Sensors may come between the two calls: ask again with room for the new count.
            int capacity = 8;
            while (true) {
                IntPtr buffer = Marshal.AllocHGlobal(stride * capacity);
                try {
                    int count;
                    Check("quorvan_list", Native.quorvan_list(buffer, capacity, out count));
                    if (count > capacity && capacity < Native.MaxSensors) {
                        capacity = Math.Min(Math.Max(count, capacity * 2), Native.MaxSensors);
                        continue;
                    }
                    int n = Math.Min(count, capacity);
                    var result = new List<SensorInfo>(n);
                    for (int i = 0; i < n; i++) {
                        var info = (Native.SensorInfo)Marshal.PtrToStructure(new IntPtr(buffer.ToInt64() + (long)i * stride),
                                                                             typeof(Native.SensorInfo));
                        result.Add(new SensorInfo(info.index, info.inUse != 0, info.simulated != 0, info.serial,
                                                  info.path));
                    }
                    return result.AsReadOnly();
                } finally {
                    Marshal.FreeHGlobal(buffer);
                }
            }
        }

        /// <summary>Opens the sensor at <paramref name="index"/> of <see cref="List"/> and starts its stream.</summary>
        /// <exception cref="QuorvanException">NotFound, InUse or Open</exception>
        public static Sensor Open(int index)
        {
            if (index < 0)
                throw new ArgumentOutOfRangeException("index", index, "a sensor's index is 0 or more");
            Native.EnsureLoaded();
            SensorHandle h;
            int r = Native.quorvan_open_index(index, out h);
            return Opened("quorvan_open_index(" + index + ")", r, h);
        }

        /// <summary>Opens the sensor with serial number <paramref name="serial"/> (1 to 6 hexadecimal digits, any
        /// case, leading zeros optional: "beef" opens 00BEEF) and starts its stream.</summary>
        /// <exception cref="QuorvanException">NotFound, InUse or Open</exception>
        public static Sensor Open(string serial)
        {
            CheckSerial(serial);
            Native.EnsureLoaded();
            SensorHandle h;
            int r = Native.quorvan_open_serial(serial, out h);
            return Opened("quorvan_open_serial(\"" + serial + "\")", r, h);
        }

        /// <summary>Opens the sensor that <paramref name="info"/> describes, by its path, and starts its stream.</summary>
        public static Sensor Open(SensorInfo info)
        {
            if (info == null)
                throw new ArgumentNullException("info");
            return OpenPath(info.Path);
        }

        /// <summary>Opens the sensor at the device path <paramref name="path"/> (as <see cref="SensorInfo.Path"/>
        /// gives it) and starts its stream.</summary>
        /// <exception cref="QuorvanException">NotFound, InUse or Open</exception>
        public static Sensor OpenPath(string path)
        {
            if (path == null)
                throw new ArgumentNullException("path");
            if (path.Length == 0 || path.Length >= Native.PathChars || path.IndexOf('\0') >= 0)
                throw new ArgumentException("a device path is 1 to " + (Native.PathChars - 1) +
                                            " characters without a NUL", "path");
            Native.EnsureLoaded();
            SensorHandle h;
            int r = Native.quorvan_open_path(path, out h);
            return Opened("quorvan_open_path(\"" + path + "\")", r, h);
        }

        /// <summary>
        /// The sensors that <c>quorvan publish</c> publishes on the network, listening <paramref name="waitMs"/>
        /// milliseconds for them (0: 3,000 ms, long enough for discovery on loopback and a LAN). The first call
        /// of the network functions loads the network library (quorvan_net, beside the native library) and DDS.
        /// </summary>
        /// <param name="network">null or "" for loopback alone, "*" for every interface, or one interface's name
        /// or address</param>
        /// <param name="waitMs">how long to listen, in milliseconds; 0 for the library's default</param>
        /// <exception cref="QuorvanException">Network (no network library or DDS), Argument (a network that
        /// names no interface)</exception>
        public static IList<RemoteSensor> ListRemote(string network = null, int waitMs = 0)
        {
            if (waitMs < 0)
                throw new ArgumentOutOfRangeException("waitMs", waitMs, "a wait is 0 ms or more");
            CheckNetwork(network);
            Native.EnsureLoaded();
            int stride = Marshal.SizeOf(typeof(Native.RemoteInfo));
            // The library says how many it wrote, not how many it saw: a full buffer may have left some out, so
            // a full one is asked again with twice the room (and listens again).
            int capacity = 16;
            while (true) {
                IntPtr buffer = Marshal.AllocHGlobal(stride * capacity);
                try {
                    int count;
                    Check("quorvan_list_remote",
                          Native.quorvan_list_remote(network, (uint)waitMs, buffer, capacity, out count));
                    if (count >= capacity && capacity < 1024) {
                        capacity *= 2;
                        continue;
                    }
                    int n = Math.Max(0, Math.Min(count, capacity));
                    var result = new List<RemoteSensor>(n);
                    for (int i = 0; i < n; i++) {
                        var info = (Native.RemoteInfo)Marshal.PtrToStructure(
                            new IntPtr(buffer.ToInt64() + (long)i * stride), typeof(Native.RemoteInfo));
                        result.Add(new RemoteSensor(info.serial, info.host, (RemoteKind)info.kind, info.calibrated != 0,
                                                    info.reliable != 0, TopicNames(info)));
                    }
                    return result.AsReadOnly();
                } finally {
                    Marshal.FreeHGlobal(buffer);
                }
            }
        }

        static IList<string> TopicNames(Native.RemoteInfo info)
        {
            int count = Math.Max(0, Math.Min(info.topicCount, Native.RemoteTopics));
            var names = new List<string>(count);
            for (int t = 0; t < count; t++) {
                int start = t * Native.TopicChars, end = start;
                while (end < start + Native.TopicChars && info.topics[end] != 0)
                    end++;
                names.Add(System.Text.Encoding.ASCII.GetString(info.topics, start, end - start));
            }
            return names.AsReadOnly();
        }

        /// <summary>
        /// Opens the sensor with serial number <paramref name="serial"/> on the network (as
        /// <see cref="Open(string)"/> takes it), waiting up to 3 s to find it, as a sensor that reads only: the
        /// grabs and <see cref="ReadRaw"/> give its publisher's frames, the mode queries what its publisher read
        /// when it began, and every setting, register write, <see cref="Start"/> and <see cref="Stop"/> throw
        /// <see cref="Result.Remote"/>. A grab answers <see cref="Result.Unplugged"/> while its publisher is
        /// away. One sensor per remote sensor in a process.
        /// </summary>
        /// <param name="serial">1 to 6 hexadecimal digits</param>
        /// <param name="network">as for <see cref="ListRemote"/></param>
        /// <exception cref="QuorvanException">NotFound (not on the network in time), InUse (open already in
        /// this process), Network (no network library or DDS)</exception>
        public static Sensor OpenRemote(string serial, string network = null)
        {
            CheckSerial(serial);
            CheckNetwork(network);
            Native.EnsureLoaded();
            SensorHandle h;
            int r = Native.quorvan_open_remote(serial, network, out h);
            return Opened("quorvan_open_remote(\"" + serial + "\")", r, h);
        }

        /// <summary>What this sensor on the network received: frames that passed the checks, samples dropped as
        /// malformed, and frames its publisher sent that never arrived.</summary>
        /// <exception cref="QuorvanException">Argument: a local sensor</exception>
        public RemoteCounts RemoteCounts
        {
            get
            {
                ulong received, malformed, lost;
                Check("quorvan_remote_counts",
                      Native.quorvan_remote_counts(Live(), out received, out malformed, out lost));
                return new RemoteCounts(received, malformed, lost);
            }
        }

        static void CheckSerial(string serial)
        {
            if (serial == null)
                throw new ArgumentNullException("serial");
            if (serial.Length == 0 || serial.Length > SerialChars || !IsHex(serial))
                throw new ArgumentException("a serial number is 1 to " + SerialChars +
                                            " hexadecimal digits, not \"" + serial + "\"", "serial");
        }

        static void CheckNetwork(string network)
        {
            if (network != null && network.IndexOf('\0') >= 0)
                throw new ArgumentException("a network is an interface's name or address, or \"*\", without a NUL",
                                            "network");
        }

        static Sensor Opened(string call, int result, SensorHandle h)
        {
            if (result != 0) {
                if (h != null && !h.IsInvalid)
                    h.Dispose();
                throw new QuorvanException(call, result);
            }
            if (h == null || h.IsInvalid)
                throw new QuorvanException(call, (int)Result.System);
            try {
                return new Sensor(h);
            } catch {
                h.Dispose();
                throw;
            }
        }

        /// <summary>The serial number read when the sensor was opened: six hex digits, or "------".</summary>
        public string Serial { get { return serial; } }

        /// <summary>The sensor's device path: where it was opened, or where the handle took it up again after an
        /// unplug.</summary>
        public string Path
        {
            get
            {
                try {
                    string now = handle.IsClosed ? null : Marshal.PtrToStringAnsi(Native.quorvan_path(handle));
                    return string.IsNullOrEmpty(now) ? path : now;
                } catch (ObjectDisposedException) {
                    return path; // disposed by another thread meanwhile
                }
            }
        }

        /// <summary>True once disposed.</summary>
        public bool IsClosed { get { return handle.IsClosed; } }

        /// <summary>Sends the stream start and pauses 200 ms so that the first frames arrive.</summary>
        public void Start() { Check("quorvan_start", Native.quorvan_start(Live())); }

        /// <summary>Sends the stream stop; grabs then time out until <see cref="Start"/>.</summary>
        public void Stop() { Check("quorvan_stop", Native.quorvan_stop(Live())); }

        /// <summary>Grabs one K+N frame into new arrays.</summary>
        /// <exception cref="QuorvanException">Timeout (no frame within 200 ms), BadFrame, Closed</exception>
        public KNFrame GrabKN()
        {
            var k = new ushort[KNSamples];
            var n = new ushort[KNSamples];
            FrameRecord record = GrabKN(k, n);
            return new KNFrame(k, n, record);
        }

        /// <summary>Grabs one K+N frame into the caller's arrays, which the next grab may reuse: no allocation.</summary>
        /// <param name="k">at least <see cref="KNSamples"/> samples</param>
        /// <param name="n">at least <see cref="KNSamples"/> samples, or null for the depth alone</param>
        /// <exception cref="QuorvanException">Timeout, BadFrame, Closed</exception>
        public FrameRecord GrabKN(ushort[] k, ushort[] n)
        {
            FrameRecord record;
            Result r = TryGrabKN(k, n, out record);
            if (r != Result.Ok)
                throw new QuorvanException("quorvan_grab_kn", (int)r);
            return record;
        }

        /// <summary>
        /// As <see cref="GrabKN(ushort[], ushort[])"/>, but returns a timeout (the images all zero) or a damaged
        /// frame (the samples decoded before the damage) as its result; other failures still throw.
        /// </summary>
        public Result TryGrabKN(ushort[] k, ushort[] n, out FrameRecord record)
        {
            CheckImage(k, KNSamples, "k");
            if (n != null) {
                CheckImage(n, KNSamples, "n");
                if (ReferenceEquals(k, n))
                    throw new ArgumentException("k and n must be two arrays", "n");
            }
            uint samples = (uint)(n == null ? k.Length : Math.Min(k.Length, n.Length));
            SensorHandle live = Live();
            Native.Frame frame;
            int r;
            unsafe {
                // A null n pins to a null pointer: the depth alone.
                fixed (ushort* pk = k, pn = n)
                    r = Native.quorvan_grab_kn(live, pk, pn, samples, &frame);
            }
            return Grabbed("quorvan_grab_kn", r, frame, out record);
        }

        /// <summary>Grabs one H frame into a new array.</summary>
        /// <exception cref="QuorvanException">Timeout, BadFrame, Closed</exception>
        public HFrame GrabH()
        {
            var h = new ushort[HSamples];
            FrameRecord record = GrabH(h);
            return new HFrame(h, record);
        }

        /// <summary>Grabs one H frame into the caller's array (at least <see cref="HSamples"/> samples).</summary>
        /// <exception cref="QuorvanException">Timeout, BadFrame, Closed</exception>
        public FrameRecord GrabH(ushort[] h)
        {
            FrameRecord record;
            Result r = TryGrabH(h, out record);
            if (r != Result.Ok)
                throw new QuorvanException("quorvan_grab_h", (int)r);
            return record;
        }

        /// <summary>As <see cref="GrabH(ushort[])"/>, but returns a timeout or a damaged frame as its result.</summary>
        public Result TryGrabH(ushort[] h, out FrameRecord record)
        {
            CheckImage(h, HSamples, "h");
            SensorHandle live = Live();
            Native.Frame frame;
            int r;
            unsafe {
                fixed (ushort* ph = h)
                    r = Native.quorvan_grab_h(live, ph, (uint)h.Length, &frame);
            }
            return Grabbed("quorvan_grab_h", r, frame, out record);
        }

        /// <summary>One frame of <paramref name="width"/> × <paramref name="height"/> words as the driver delivers
        /// it, undecoded (for recorders).</summary>
        /// <param name="width">words per row</param>
        /// <param name="height">rows</param>
        /// <param name="buffer">at least width × height × 2 bytes</param>
        /// <returns>the byte count the driver reported</returns>
        /// <exception cref="QuorvanException">Request: no frame ready, or the driver failed the read</exception>
        public int ReadRaw(int width, int height, byte[] buffer)
        {
            if (buffer == null)
                throw new ArgumentNullException("buffer");
            if (width <= 0 || height <= 0 || (long)width * height * 2 > buffer.Length)
                throw new ArgumentException(string.Format("a {0} x {1} frame does not fit {2} bytes", width, height,
                                                          buffer.Length),
                                            "buffer");
            SensorHandle live = Live();
            uint count;
            int r;
            unsafe {
                fixed (byte* p = buffer)
                    r = Native.quorvan_read_raw(live, width, height, p, (uint)buffer.Length, &count);
            }
            Check("quorvan_read_raw", r);
            return (int)count;
        }

        /// <summary>Reads one register through <paramref name="target"/> (0x51 the setting registers, 0x50 the
        /// sensor's parameters).</summary>
        public byte ReadRegister(byte target, ushort register)
        {
            byte value;
            Check("quorvan_read_register", Native.quorvan_read_register(Live(), target, register, out value));
            return value;
        }

        /// <summary>Writes one register through <paramref name="target"/>; only a read-back proves the sensor holds
        /// it (the mode setters do that).</summary>
        public void WriteRegister(byte target, ushort register, byte value)
        {
            Check("quorvan_write_register", Native.quorvan_write_register(Live(), target, register, value));
        }

        /// <summary>The sleep mode, read from the sensor; setting it writes it and proves it by a read-back.</summary>
        /// <exception cref="QuorvanException">NoAnswer or UnknownMode (get), Setting (set)</exception>
        public SleepMode SleepMode
        {
            get { return (SleepMode)Query("quorvan_sleep_mode", Native.quorvan_sleep_mode); }
            set { Change("quorvan_set_sleep_mode", typeof(SleepMode), (int)value, Native.quorvan_set_sleep_mode); }
        }

        /// <summary>The speed mode (frames per second), read from the sensor; setting it is proved by a read-back.</summary>
        public SpeedMode SpeedMode
        {
            get { return (SpeedMode)Query("quorvan_speed_mode", Native.quorvan_speed_mode); }
            set { Change("quorvan_set_speed_mode", typeof(SpeedMode), (int)value, Native.quorvan_set_speed_mode); }
        }

        /// <summary>The frequency mode, read from the sensor; setting it is proved by a read-back.</summary>
        public FrequencyMode FrequencyMode
        {
            get { return (FrequencyMode)Query("quorvan_frequency_mode", Native.quorvan_frequency_mode); }
            set
            {
                Change("quorvan_set_frequency_mode", typeof(FrequencyMode), (int)value,
                       Native.quorvan_set_frequency_mode);
            }
        }

        /// <summary>Loads the defaults: frequency mode 0, speed mode 20 and the sensor's own sleep default.</summary>
        public void LoadDefaults() { Check("quorvan_load_defaults", Native.quorvan_load_defaults(Live())); }

        /// <summary>
        /// Waits up to <paramref name="timeout"/> for the next sensor to arrive or leave; null when none did. The
        /// first call takes the sensors present as known. Any thread may wait; each change goes to one waiter.
        /// </summary>
        public static SensorEvent WaitEvent(TimeSpan timeout)
        {
            Native.EnsureLoaded();
            double ms = Math.Max(0, Math.Min(timeout.TotalMilliseconds, uint.MaxValue));
            Native.Event e;
            int r = Native.quorvan_wait_event(out e, (uint)ms);
            if (r == (int)Result.Timeout)
                return null;
            Check("quorvan_wait_event", r);
            return new SensorEvent((SensorEventKind)e.kind, e.index, e.timeNs, e.serial, e.path);
        }

        /// <summary>Whether the handle takes its sensor up again after an unplug (true, the default); calls answer
        /// <see cref="Result.Unplugged"/> while it is away.</summary>
        public bool Follow
        {
            get { return follow; }
            set
            {
                Check("quorvan_set_follow", Native.quorvan_set_follow(Live(), value ? 1 : 0));
                follow = value;
            }
        }

        /// <summary>True while the sensor is known to be unplugged.</summary>
        public bool Unplugged { get { return UnplugState().Item1; } }
        /// <summary>How often the handle took its sensor up again after an unplug.</summary>
        public uint Replugs { get { return UnplugState().Item2; } }
        /// <summary>The frames the sensor would have sent while it was unplugged, over all replugs.</summary>
        public ulong MissedUnplugged { get { return UnplugState().Item3; } }

        Tuple<bool, uint, ulong> UnplugState()
        {
            int unplugged;
            uint replugs;
            ulong missed;
            Check("quorvan_unplug_state", Native.quorvan_unplug_state(Live(), out unplugged, out replugs, out missed));
            return Tuple.Create(unplugged != 0, replugs, missed);
        }

        bool follow = true;

        /// <summary>Stops the stream and releases the sensor; a second call does nothing.</summary>
        public void Dispose() { handle.Dispose(); }

        /// <summary>
        /// As <see cref="Dispose"/>, but says when the system could not close the device: the sensor then stays
        /// held until the process ends. A call in flight on another thread defers the close to its end, and then
        /// this reports nothing.
        /// </summary>
        /// <exception cref="QuorvanException">Close</exception>
        public void Close()
        {
            bool wasOpen = !handle.IsClosed;
            handle.Dispose();
            if (wasOpen && handle.CloseResult != 0)
                throw new QuorvanException("quorvan_close", handle.CloseResult);
        }

        /// <summary>"12AB34 at path".</summary>
        public override string ToString()
        {
            return serial + " at " + path + (IsClosed ? " (closed)" : "");
        }

        internal static int KNIndex(int row, int column)
        {
            if (row < 0 || row >= KNHeight)
                throw new ArgumentOutOfRangeException("row", row, "a K or N row is 0 to 119");
            if (column < 0 || column >= KNWidth)
                throw new ArgumentOutOfRangeException("column", column, "a K or N column is 0 to 159");
            return row * KNWidth + column;
        }

        delegate int QueryCall(SensorHandle sensor, out int mode);
        delegate int ChangeCall(SensorHandle sensor, int mode);

        int Query(string call, QueryCall query)
        {
            int mode;
            Check(call, query(Live(), out mode));
            return mode;
        }

        void Change(string call, Type modes, int mode, ChangeCall change)
        {
            if (!Enum.IsDefined(modes, mode))
                throw new ArgumentOutOfRangeException("value", mode, "not a " + modes.Name);
            Check(call, change(Live(), mode));
        }

        SensorHandle Live()
        {
            if (handle.IsClosed)
                throw new ObjectDisposedException("Sensor", "the sensor " + serial + " was closed");
            return handle;
        }

        static Result Grabbed(string call, int r, Native.Frame frame, out FrameRecord record)
        {
            record = new FrameRecord(frame);
            if (r == (int)Result.Ok || r == (int)Result.Timeout || r == (int)Result.BadFrame ||
                r == (int)Result.Unplugged)
                return (Result)r;
            throw new QuorvanException(call, r);
        }

        static void Check(string call, int result)
        {
            if (result != 0)
                throw new QuorvanException(call, result);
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

        static bool IsHex(string text)
        {
            foreach (char c in text) {
                if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
                    return false;
            }
            return true;
        }
    }
}
