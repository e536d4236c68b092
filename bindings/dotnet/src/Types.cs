using System;
using System.Collections.Generic;

namespace Quorvan
{
    /// <summary>The result of a call of the handle API; every failure is negative.</summary>
    public enum Result
    {
        /// <summary>Done.</summary>
        Ok = 0,
        /// <summary>A null pointer, a buffer too small, or a value outside the modes.</summary>
        Argument = -1,
        /// <summary>No sensor at that index, with that serial number or path.</summary>
        NotFound = -2,
        /// <summary>The sensor is open already, in this process or another.</summary>
        InUse = -3,
        /// <summary>The sensor was found, but it could not be opened or its stream started.</summary>
        Open = -4,
        /// <summary>No frame within 200 ms (asleep, stream stopped, unplugged).</summary>
        Timeout = -5,
        /// <summary>A frame word lacked its tag: the frame is damaged.</summary>
        BadFrame = -6,
        /// <summary>The driver failed a request.</summary>
        Request = -7,
        /// <summary>A setting was not read back equal in any attempt.</summary>
        Setting = -8,
        /// <summary>A query got no complete answer from the sensor in any attempt.</summary>
        NoAnswer = -9,
        /// <summary>The sensor answered, but its registers name no known mode.</summary>
        UnknownMode = -10,
        /// <summary>The handle is closed, or was closed while the call waited.</summary>
        Closed = -11,
        /// <summary>The device could not be closed.</summary>
        Close = -12,
        /// <summary>The system refused memory, a lock or its file (descriptors, the lock folder).</summary>
        System = -13,
        /// <summary>The sensor was unplugged; the handle takes it up again when it is plugged back in.</summary>
        Unplugged = -14,
        /// <summary>A setting on a sensor on the network, which reads only.</summary>
        Remote = -15,
        /// <summary>The network library (quorvan_net) or DDS could not be loaded or started.</summary>
        Network = -16,
    }

    /// <summary>The frames a sensor on the network is published with.</summary>
    public enum RemoteKind
    {
        /// <summary>K and N frames: <see cref="Sensor.GrabKN()"/>.</summary>
        KN = 1,
        /// <summary>H frames: <see cref="Sensor.GrabH()"/>.</summary>
        H = 2,
    }

    /// <summary>A sensor on the network, as <see cref="Sensor.ListRemote"/> reports it.</summary>
    public sealed class RemoteSensor
    {
        /// <summary>Six upper-case hexadecimal digits: what <see cref="Sensor.OpenRemote"/> takes.</summary>
        public string Serial { get; private set; }
        /// <summary>The name of the machine that publishes it.</summary>
        public string Host { get; private set; }
        /// <summary>The frames published. A value this assembly does not name is passed on as it came.</summary>
        public RemoteKind Kind { get; private set; }
        /// <summary>True when camera_info and points come from a calibration.</summary>
        public bool Calibrated { get; private set; }
        /// <summary>True when the frames are published reliably.</summary>
        public bool Reliable { get; private set; }
        /// <summary>Its ROS 2 topics, "/quorvan/&lt;serial&gt;/depth/image_raw"...</summary>
        public IList<string> Topics { get; private set; }

        internal RemoteSensor(string serial, string host, RemoteKind kind, bool calibrated, bool reliable,
                              IList<string> topics)
        {
            Serial = serial;
            Host = host;
            Kind = kind;
            Calibrated = calibrated;
            Reliable = reliable;
            Topics = topics;
        }

        /// <summary>"1A2B3C on rig-a (KN, reliable, calibrated)".</summary>
        public override string ToString()
        {
            return string.Format("{0} on {1} ({2}{3}{4})", Serial, Host, Kind, Reliable ? ", reliable" : "",
                                 Calibrated ? ", calibrated" : "");
        }
    }

    /// <summary>What a handle of a sensor on the network received, as <see cref="Sensor.RemoteCounts"/> reads
    /// it.</summary>
    public struct RemoteCounts
    {
        /// <summary>Frames that passed the checks.</summary>
        public ulong Received { get; private set; }
        /// <summary>Samples dropped as malformed.</summary>
        public ulong Malformed { get; private set; }
        /// <summary>Frames the publisher sent that never arrived or were overtaken.</summary>
        public ulong Lost { get; private set; }

        internal RemoteCounts(ulong received, ulong malformed, ulong lost) : this()
        {
            Received = received;
            Malformed = malformed;
            Lost = lost;
        }

        /// <summary>"120 received, 0 malformed, 2 lost".</summary>
        public override string ToString()
        {
            return string.Format("{0} received, {1} malformed, {2} lost", Received, Malformed, Lost);
        }
    }

    /// <summary>What happened to a sensor, as <see cref="Sensor.WaitEvent"/> reports it.</summary>
    public enum SensorEventKind
    {
        /// <summary>A sensor was plugged in.</summary>
        Arrived = 1,
        /// <summary>A sensor was unplugged.</summary>
        Left = 2,
    }

    /// <summary>A sensor that arrived or left.</summary>
    public sealed class SensorEvent
    {
        /// <summary>Arrived or left.</summary>
        public SensorEventKind Kind { get; private set; }
        /// <summary>An arrival's place in the list when it was seen; -1 for a removal.</summary>
        public int Index { get; private set; }
        /// <summary>When the change was seen, in nanoseconds of <see cref="Sensor.ClockNanoseconds"/>'s clock.</summary>
        public long TimeNanoseconds { get; private set; }
        /// <summary>Its serial number, or "------" when it could not be read.</summary>
        public string Serial { get; private set; }
        /// <summary>Its device path.</summary>
        public string Path { get; private set; }

        internal SensorEvent(SensorEventKind kind, int index, long timeNs, string serial, string path)
        {
            Kind = kind;
            Index = index;
            TimeNanoseconds = timeNs;
            Serial = serial;
            Path = path;
        }

        /// <summary>"Left 12AB34 path".</summary>
        public override string ToString() { return Kind + " " + Serial + " " + Path; }
    }

    /// <summary>The sleep mode. Asleep, the sensor sends no frames.</summary>
    public enum SleepMode
    {
        /// <summary>Sleep mode off.</summary>
        Awake = 0,
        /// <summary>Sleep mode on.</summary>
        Asleep = 1,
    }

    /// <summary>The speed mode: frames per second.</summary>
    public enum SpeedMode
    {
        /// <summary>15 frames per second.</summary>
        Fps15 = 15,
        /// <summary>20 frames per second (the default).</summary>
        Fps20 = 20,
        /// <summary>25 frames per second.</summary>
        Fps25 = 25,
        /// <summary>30 frames per second.</summary>
        Fps30 = 30,
    }

    /// <summary>The frequency mode.</summary>
    public enum FrequencyMode
    {
        /// <summary>Frequency mode 0 (the default).</summary>
        Mode0 = 0,
        /// <summary>Frequency mode 1.</summary>
        Mode1 = 1,
        /// <summary>Frequency mode 2.</summary>
        Mode2 = 2,
    }

    /// <summary>A call of the handle API failed; <see cref="Exception.Message"/> says why, in the library's
    /// words, and which call it was.</summary>
    [Serializable]
    public class QuorvanException : Exception
    {
        /// <summary>The library's result.</summary>
        public Result Result { get; private set; }

        /// <summary>The library's result as the number it returned.</summary>
        public int Code { get { return (int)Result; } }

        /// <summary>A failure of <paramref name="call"/> with <paramref name="result"/>.</summary>
        public QuorvanException(string call, int result)
            : base(string.Format("{0}: {1} ({2})", call, Sensor.ResultText(result), ResultName(result)))
        {
            Result = (Result)result;
        }

        /// <summary>For serialization.</summary>
        protected QuorvanException(System.Runtime.Serialization.SerializationInfo info,
                                   System.Runtime.Serialization.StreamingContext context)
            : base(info, context)
        {
            Result = (Result)info.GetInt32("Result");
        }

        /// <inheritdoc/>
        public override void GetObjectData(System.Runtime.Serialization.SerializationInfo info,
                                           System.Runtime.Serialization.StreamingContext context)
        {
            base.GetObjectData(info, context);
            info.AddValue("Result", (int)Result);
        }

        static string ResultName(int result)
        {
            return Enum.IsDefined(typeof(Result), result) ? ((Result)result).ToString() : result.ToString();
        }
    }

    /// <summary>A sensor present, as <see cref="Sensor.List"/> reports it.</summary>
    public sealed class SensorInfo
    {
        /// <summary>Its place in the system's list, from 0: what <see cref="Sensor.Open(int)"/> takes.</summary>
        public int Index { get; private set; }
        /// <summary>True when another handle or process holds it; its serial may then be unknown.</summary>
        public bool InUse { get; private set; }
        /// <summary>True for a simulated sensor.</summary>
        public bool Simulated { get; private set; }
        /// <summary>Six upper-case hexadecimal digits, or "------" when it could not be read.</summary>
        public string Serial { get; private set; }
        /// <summary>The device path the system gives it: what <see cref="Sensor.OpenPath"/> takes.</summary>
        public string Path { get; private set; }

        internal SensorInfo(int index, bool inUse, bool simulated, string serial, string path)
        {
            Index = index;
            InUse = inUse;
            Simulated = simulated;
            Serial = serial;
            Path = path;
        }

        /// <summary>"#0 12AB34 (simulated, in use) path".</summary>
        public override string ToString()
        {
            string flags = (Simulated ? "simulated" : "") + (Simulated && InUse ? ", " : "") + (InUse ? "in use" : "");
            return string.Format("#{0} {1}{2} {3}", Index, Serial, flags.Length > 0 ? " (" + flags + ")" : "", Path);
        }
    }

    /// <summary>What a grab gives besides the images.</summary>
    public struct FrameRecord
    {
        /// <summary>The number of this grab on its sensor, from 0, counting every grab whatever its result.</summary>
        public ulong Sequence { get; private set; }
        /// <summary>When the frame was read, in nanoseconds of <see cref="Sensor.ClockNanoseconds"/>'s clock; the
        /// call's end on a failure.</summary>
        public long ArrivalNanoseconds { get; private set; }
        /// <summary><see cref="ArrivalNanoseconds"/> as a time on the same clock (100 ns resolution).</summary>
        public TimeSpan Arrival { get { return TimeSpan.FromTicks(ArrivalNanoseconds / 100); } }
        /// <summary>How long the grab waited for its frame.</summary>
        public TimeSpan Wait { get { return TimeSpan.FromTicks(WaitNanoseconds / 100); } }
        /// <summary><see cref="Wait"/> in nanoseconds.</summary>
        public long WaitNanoseconds { get; private set; }
        /// <summary>The grab's result.</summary>
        public Result Result { get; private set; }

        internal FrameRecord(Native.Frame frame) : this()
        {
            Sequence = frame.sequence;
            ArrivalNanoseconds = frame.arrivalNs;
            WaitNanoseconds = frame.waitNs;
            Result = (Result)frame.result;
        }

        /// <summary>"#12 at 1.234567 s, waited 33.1 ms: Ok".</summary>
        public override string ToString()
        {
            return string.Format(System.Globalization.CultureInfo.InvariantCulture,
                                 "#{0} at {1:F6} s, waited {2:F1} ms: {3}", Sequence, ArrivalNanoseconds / 1e9,
                                 WaitNanoseconds / 1e6, Result);
        }
    }

    /// <summary>A K (depth) and N (intensity) frame, 160 × 120 samples each, in row order.</summary>
    public sealed class KNFrame
    {
        /// <summary>Depth in the sensor's depth units, 0..1500 (0: no return or too near; 1500: at or beyond the range); metres = K × the calibration's depth scale, 0.01 by default.</summary>
        public ushort[] K { get; private set; }
        /// <summary>Intensity, 0..255.</summary>
        public ushort[] N { get; private set; }
        /// <summary>The frame's record.</summary>
        public FrameRecord Record { get; private set; }
        /// <summary>The grab's number on its sensor.</summary>
        public ulong Sequence { get { return Record.Sequence; } }
        /// <summary>When the frame was read.</summary>
        public TimeSpan Arrival { get { return Record.Arrival; } }
        /// <summary>How long the grab waited.</summary>
        public TimeSpan Wait { get { return Record.Wait; } }

        internal KNFrame(ushort[] k, ushort[] n, FrameRecord record)
        {
            K = k;
            N = n;
            Record = record;
        }

        /// <summary>The depth at <paramref name="row"/>, <paramref name="column"/>.</summary>
        public ushort DepthAt(int row, int column) { return K[Sensor.KNIndex(row, column)]; }
        /// <summary>The intensity at <paramref name="row"/>, <paramref name="column"/>.</summary>
        public ushort IntensityAt(int row, int column) { return N[Sensor.KNIndex(row, column)]; }
    }

    /// <summary>An H frame, 320 × 240 samples of 0..1023 in row order.</summary>
    public sealed class HFrame
    {
        /// <summary>The samples.</summary>
        public ushort[] H { get; private set; }
        /// <summary>The frame's record.</summary>
        public FrameRecord Record { get; private set; }
        /// <summary>The grab's number on its sensor.</summary>
        public ulong Sequence { get { return Record.Sequence; } }
        /// <summary>When the frame was read.</summary>
        public TimeSpan Arrival { get { return Record.Arrival; } }
        /// <summary>How long the grab waited.</summary>
        public TimeSpan Wait { get { return Record.Wait; } }

        internal HFrame(ushort[] h, FrameRecord record)
        {
            H = h;
            Record = record;
        }

        /// <summary>The sample at <paramref name="row"/>, <paramref name="column"/>.</summary>
        public ushort At(int row, int column)
        {
            if (row < 0 || row >= Sensor.HHeight || column < 0 || column >= Sensor.HWidth)
                throw new ArgumentOutOfRangeException(row < 0 || row >= Sensor.HHeight ? "row" : "column");
            return H[row * Sensor.HWidth + column];
        }
    }
}
