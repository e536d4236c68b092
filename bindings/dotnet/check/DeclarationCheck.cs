// The assembly's native declarations against the C headers, at build time.
//   mono DeclarationCheck.exe INCLUDE_DIR OUT.cpp
// Compares the function lists and the constants of quorvan.h and Quorvandll.h with the assembly's copies (every
// header function declared, every declaration a header function, every header constant copied), then writes
// OUT.cpp: for every DllImport method of Quorvan.Native (the handle API) and of Quorvandll.X86 and
// Quorvandll.Plain (the 21 functions in each bitness) a static_assert for each parameter's and the result's
// kind, width and sign and what a pointer points at, the calling convention, the stdcall @N of the 32-bit
// names, the records' layouts and the constants' values, as the C compiler sees the headers
// (declaration_check.h). The build compiles OUT.cpp for every target it has a compiler for; a mismatch is a
// compile error that names the declaration. Exit status 1 when a list or a constant is missing, 2 on bad use.
using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Reflection;
using System.Runtime.InteropServices;
using System.Text;
using System.Text.RegularExpressions;
using Quorvan;

static class DeclarationCheck
{
    const BindingFlags All = BindingFlags.Static | BindingFlags.Public | BindingFlags.NonPublic | BindingFlags.DeclaredOnly;

    static readonly List<string> problems = new List<string>();
    static readonly StringBuilder code = new StringBuilder();

    // What .NET passes in one place: a C kind, and for a value its bytes and sign, for a pointer what it points
    // at (null: anything, as IntPtr and SafeHandle point at what the library says).
    sealed class Passed
    {
        internal string Kind;
        internal int Bytes;
        internal bool? Signed;
        internal Passed Pointee;
        internal Type Record;
        internal string Shown;
    }

    static Passed Describe(Type t)
    {
        string shown = t.Name;
        if (t.IsByRef || t.IsPointer || t.IsArray) {
            Type e = t.GetElementType();
            return new Passed { Kind = "kPointer", Pointee = e == typeof(void) ? null : Describe(e), Shown = shown };
        }
        if (t == typeof(IntPtr) || t == typeof(UIntPtr) || typeof(SafeHandle).IsAssignableFrom(t))
            return new Passed { Kind = "kPointer", Shown = shown };
        if (t == typeof(string))
            return new Passed { Kind = "kPointer", Pointee = new Passed { Kind = "kInteger", Bytes = 1 }, Shown = shown };
        if (t == typeof(void))
            return new Passed { Kind = "kVoid", Shown = shown };
        if (t.IsEnum)
            t = Enum.GetUnderlyingType(t);
        if (t == typeof(float) || t == typeof(double))
            return new Passed { Kind = "kFloat", Bytes = Marshal.SizeOf(t), Shown = shown };
        if (t.IsPrimitive) {
            bool signed = t == typeof(sbyte) || t == typeof(short) || t == typeof(int) || t == typeof(long);
            return new Passed { Kind = "kInteger", Bytes = Marshal.SizeOf(t), Signed = signed, Shown = shown };
        }
        if (t.IsValueType)
            return new Passed { Kind = "kRecord", Bytes = Marshal.SizeOf(t), Record = t, Shown = shown };
        problems.Add("no C counterpart known for the .NET type " + t.FullName);
        return new Passed { Kind = "kVoid", Shown = shown };
    }

    static void Assert(string condition, string message)
    {
        code.AppendFormat("static_assert({0},\n              \"{1}\");\n", condition, message.Replace("\"", "'"));
    }

    // One place: the result or a parameter, as C type expression c.
    static void Place(string c, Passed p, string where)
    {
        Assert(string.Format("dcheck::KindOf<{0}>() == dcheck::{1}", c, p.Kind),
               where + " is " + p.Shown + ": the header has no " + p.Kind.Substring(1).ToLowerInvariant() + " there");
        if (p.Kind == "kInteger" || p.Kind == "kFloat" || p.Kind == "kRecord")
            Assert(string.Format("dcheck::BytesOf<{0}>() == {1}", c, p.Bytes),
                   where + " is " + p.Shown + ", " + p.Bytes + " bytes: the header's type has another width");
        if (p.Signed.HasValue)
            Assert(string.Format("dcheck::SignedOf<{0}>() == {1}", c, p.Signed.Value ? "true" : "false"),
                   where + " is " + p.Shown + ": the header's type is " + (p.Signed.Value ? "unsigned" : "signed"));
        if (p.Kind != "kPointer" || p.Pointee == null)
            return;
        // A pointer at data: not at an opaque handle, and where the header says what it points at, at the same.
        Assert(string.Format("!dcheck::IsOpaque<{0}>()", c),
               where + " is " + p.Shown + ": the header passes an opaque handle there (IntPtr or a SafeHandle)");
        Passed e = p.Pointee;
        string target = "dcheck::Pointee<" + c + ">";
        string unlessVoid = "!std::is_pointer_v<" + c + "> || std::is_void_v<" + target + "> || ";
        Assert(unlessVoid + string.Format("dcheck::KindOf<{0}>() == dcheck::{1}", target, e.Kind),
               where + " is " + p.Shown + ": the header's pointer points at something else");
        if (e.Kind == "kInteger" || e.Kind == "kFloat" || e.Kind == "kRecord")
            Assert(unlessVoid + string.Format("dcheck::BytesOf<{0}>() == {1}", target, e.Bytes),
                   where + " is " + p.Shown + ": the header's pointer points at " + (e.Bytes == 1 ? "" : "other than ") +
                       e.Bytes + "-byte values");
        if (e.Signed.HasValue)
            Assert(unlessVoid + string.Format("dcheck::SignedOf<{0}>() == {1}", target, e.Signed.Value ? "true" : "false"),
                   where + " is " + p.Shown + ": the header's pointer points at " + (e.Signed.Value ? "unsigned" : "signed") +
                       " values");
    }

    sealed class Import
    {
        internal string Where;
        internal MethodInfo Method;
        internal DllImportAttribute Attribute;
        internal string Function; // the header's name
        internal int StackBytes = -1; // the @N of a decorated name
    }

    static List<Import> Imports(Type type, bool decorated)
    {
        var list = new List<Import>();
        foreach (MethodInfo m in type.GetMethods(All)) {
            DllImportAttribute a = m.GetCustomAttribute<DllImportAttribute>();
            if (a == null)
                continue;
            var i = new Import { Where = type.Name + "." + m.Name, Method = m, Attribute = a,
                                 Function = a.EntryPoint ?? m.Name };
            if (decorated) {
                Match d = Regex.Match(i.Function, @"^_(\w+)@(\d+)$");
                if (!d.Success) {
                    problems.Add(i.Where + ": " + i.Function + " is no decorated stdcall name");
                    continue;
                }
                i.Function = d.Groups[1].Value;
                i.StackBytes = int.Parse(d.Groups[2].Value);
            }
            list.Add(i);
        }
        return list;
    }

    static void Functions(IEnumerable<Import> imports)
    {
        foreach (Import i in imports) {
            string f = "decltype(&::" + i.Function + ")";
            ParameterInfo[] ps = i.Method.GetParameters();
            code.AppendFormat("// {0}: {1}\n", i.Where, i.Method);
            Assert(string.Format("dcheck::Arity<{0}>() == {1}", f, ps.Length),
                   i.Where + " takes " + ps.Length + " parameters: the header's " + i.Function + " takes another number");
            string call = i.Attribute.CallingConvention == CallingConvention.StdCall ? "kStdcall" :
                          i.Attribute.CallingConvention == CallingConvention.Cdecl ? "kCdecl" : null;
            if (call == null)
                problems.Add(i.Where + ": calling convention " + i.Attribute.CallingConvention + ", neither Cdecl nor StdCall");
            else
                Assert(string.Format("dcheck::Fn<{0}>::kCall == dcheck::{1}", f, call),
                       i.Where + " is " + i.Attribute.CallingConvention + ": the header's " + i.Function +
                           " has the other calling convention");
            if (i.StackBytes >= 0)
                Assert(string.Format("dcheck::StackBytes<{0}>() == {1}", f, i.StackBytes),
                       i.Where + " calls _" + i.Function + "@" + i.StackBytes + ": the header's arguments take other bytes");
            Place("dcheck::Result<" + f + ">", Describe(i.Method.ReturnType), i.Where + "'s result");
            for (int p = 0; p < ps.Length; p++)
                Place(string.Format("dcheck::ArgOrVoid<{0}, {1}>", f, p), Describe(ps[p].ParameterType),
                      i.Where + " parameter " + (p + 1) + " (" + ps[p].Name + ")");
            code.Append("\n");
        }
    }

    // camelCase field names are the header's snake_case ones.
    static string Snake(string name)
    {
        return Regex.Replace(name, "([a-z0-9])([A-Z])", "$1_$2").ToLowerInvariant();
    }

    static void Record(Type t, string c)
    {
        code.AppendFormat("// {0}: {1}\n", t.FullName, c);
        Assert(string.Format("sizeof({0}) == {1}", c, Marshal.SizeOf(t)), t.Name + " takes " + Marshal.SizeOf(t) +
                                                                         " bytes: the header's " + c + " another size");
        foreach (FieldInfo f in t.GetFields(BindingFlags.Instance | BindingFlags.Public | BindingFlags.NonPublic))
            Assert(string.Format("offsetof({0}, {1}) == {2}", c, Snake(f.Name), Marshal.OffsetOf(t, f.Name).ToInt64()),
                   t.Name + "." + f.Name + " at " + Marshal.OffsetOf(t, f.Name) + ": the header's " + c + "." +
                       Snake(f.Name) + " lies elsewhere");
        code.Append("\n");
    }

    static void Constant(string name, object value, string where)
    {
        string v = value is string ? "dcheck::SameText(" + name + ", \"" + value + "\")"
                 : value is uint ? name + " == " + value + "u"
                 : name + " == (" + Convert.ToInt64(value) + ")";
        Assert(v, where + " = " + value + ": the header's " + name + " differs");
    }

    static HashSet<string> HeaderFunctions(string text, string api, string call)
    {
        string flat = Regex.Replace(text, @"\s+", " ");
        return new HashSet<string>(Regex.Matches(flat, api + @" [\w ]+?\*? ?" + call + @" (\w+)\(")
                                        .Cast<Match>().Select(m => m.Groups[1].Value));
    }

    static HashSet<string> HeaderConstants(string text, string prefix, params string[] not)
    {
        return new HashSet<string>(Regex.Matches(text, @"^#define[ \t]+(" + prefix + @"[A-Z0-9_]+)[ \t]+\S", RegexOptions.Multiline)
                                        .Cast<Match>().Select(m => m.Groups[1].Value).Where(n => !not.Contains(n)));
    }

    static void SameSet(IEnumerable<string> header, IEnumerable<string> dotnet, string what)
    {
        foreach (string missing in header.Except(dotnet).OrderBy(s => s, StringComparer.Ordinal))
            problems.Add(what + ": the header's " + missing + " has no .NET copy");
        foreach (string extra in dotnet.Except(header).OrderBy(s => s, StringComparer.Ordinal))
            problems.Add(what + ": .NET's " + extra + " is not in the header");
    }

    // PascalCase names of the handle API's copies as the header's: KNSamples is KN_SAMPLES.
    static string Upper(string name)
    {
        return string.Join("_", Regex.Matches(name, @"[A-Z]+(?![a-z])|[A-Z][a-z]*|\d+").Cast<Match>()
                                     .Select(m => m.Value.ToUpperInvariant()));
    }

    static int Main(string[] args)
    {
        if (args.Length != 2) {
            Console.Error.WriteLine("usage: DeclarationCheck.exe INCLUDE_DIR OUT.cpp");
            return 2;
        }
        string handleHeader = File.ReadAllText(Path.Combine(args[0], "quorvan.h"));
        string dllHeader = File.ReadAllText(Path.Combine(args[0], "Quorvandll.h"));
        Assembly assembly = typeof(Sensor).Assembly;
        Type native = assembly.GetType("Quorvan.Native", true);
        Type x86 = typeof(Quorvandll).GetNestedType("X86", BindingFlags.NonPublic);
        Type plain = typeof(Quorvandll).GetNestedType("Plain", BindingFlags.NonPublic);

        code.Append("// Written by DeclarationCheck.exe from " + Path.GetFileName(assembly.Location) +
                    "; compiled, never run.\n#include \"declaration_check.h\"\n\n");

        // The functions: the lists, then each declaration where its bitness calls it.
        List<Import> handle = Imports(native, false), decorated = Imports(x86, true), plainNames = Imports(plain, false);
        HashSet<string> handleFunctions = HeaderFunctions(handleHeader, "QUORVAN_API", "QUORVAN_CALL");
        HashSet<string> dllFunctions = HeaderFunctions(dllHeader, "QV_API", "QV_CALL");
        SameSet(handleFunctions, handle.Select(i => i.Function).Distinct(), "quorvan.h's functions, Quorvan.Native");
        SameSet(dllFunctions, decorated.Select(i => i.Function).Distinct(), "Quorvandll.h's functions, Quorvandll.X86");
        SameSet(dllFunctions, plainNames.Select(i => i.Function).Distinct(), "Quorvandll.h's functions, Quorvandll.Plain");
        code.Append("// The handle API, cdecl in every bitness.\n");
        Functions(handle);
        code.Append("#if DCHECK_X86\n// The 21 functions of the 32-bit DLL: stdcall, decorated names.\n");
        Functions(decorated);
        code.Append("#else\n// The 21 functions of the 64-bit DLL and libQuorvandll.so.\n");
        Functions(plainNames);
        code.Append("#endif\n\n");

        Record(native.GetNestedType("Frame", BindingFlags.NonPublic), "quorvan_frame");
        Record(native.GetNestedType("SensorInfo", BindingFlags.NonPublic), "quorvan_sensor_info");
        Record(typeof(Intrinsics), "quorvan_intrinsics");
        Record(native.GetNestedType("Event", BindingFlags.NonPublic), "quorvan_event");
        Record(native.GetNestedType("RemoteInfo", BindingFlags.NonPublic), "quorvan_remote_info");
        Record(typeof(ClipParams), "quorvan_clip_params");
        Record(typeof(FlyingParams), "quorvan_flying_params");
        Record(typeof(SpatialParams), "quorvan_spatial_params");
        Record(typeof(TemporalParams), "quorvan_temporal_params");
        Record(native.GetNestedType("TemporalState", BindingFlags.NonPublic), "quorvan_temporal_state");
        Record(typeof(HoleFillParams), "quorvan_hole_fill_params");
        Record(typeof(FilterParams), "quorvan_filter_params");

        // Quorvandll's constants carry the header's names.
        var dllConstants = typeof(Quorvandll).GetFields(All).Where(f => f.IsLiteral && f.Name.StartsWith("QV_")).ToList();
        SameSet(HeaderConstants(dllHeader, "QV_", "QV_CALL", "QV_API"), dllConstants.Select(f => f.Name),
                "Quorvandll.h's constants, Quorvandll");
        foreach (FieldInfo f in dllConstants)
            Constant(f.Name, f.GetRawConstantValue(), "Quorvandll." + f.Name);

        // The handle API's: Sensor's and Native's numbers and the enums, by their names.
        var handleConstants = new List<KeyValuePair<string, Tuple<object, string>>>();
        Action<string, object, string> add = (name, value, where) =>
            handleConstants.Add(new KeyValuePair<string, Tuple<object, string>>(name, Tuple.Create(value, where)));
        foreach (Type t in new[] { typeof(Sensor), native })
            foreach (FieldInfo f in t.GetFields(All).Where(f => f.IsLiteral && f.FieldType == typeof(int)))
                add("QUORVAN_" + Upper(f.Name), f.GetRawConstantValue(), t.Name + "." + f.Name);
        add("QUORVAN_FRAME_WAIT_MS", (int)Sensor.FrameWait.TotalMilliseconds, "Sensor.FrameWait");
        foreach (SensorEventKind k in Enum.GetValues(typeof(SensorEventKind)))
            add("QUORVAN_EVENT_" + Upper(k.ToString()), (int)k, "SensorEventKind." + k);
        foreach (Result r in Enum.GetValues(typeof(Result)))
            add(r == Result.Ok ? "QUORVAN_OK" : "QUORVAN_ERROR_" + Upper(r.ToString()), (int)r, "Result." + r);
        foreach (SleepMode m in Enum.GetValues(typeof(SleepMode)))
            add("QUORVAN_SLEEP_" + Upper(m.ToString()), (int)m, "SleepMode." + m);
        foreach (SpeedMode m in Enum.GetValues(typeof(SpeedMode)))
            add("QUORVAN_SPEED_" + Regex.Replace(m.ToString(), "^Fps", ""), (int)m, "SpeedMode." + m);
        foreach (FrequencyMode m in Enum.GetValues(typeof(FrequencyMode)))
            add("QUORVAN_FREQ_" + Regex.Replace(m.ToString(), "^Mode", ""), (int)m, "FrequencyMode." + m);
        SameSet(HeaderConstants(handleHeader, "QUORVAN_", "QUORVAN_CALL", "QUORVAN_API"),
                handleConstants.Select(c => c.Key).Distinct(), "quorvan.h's constants, Sensor, Native and the enums");
        foreach (var c in handleConstants)
            Constant(c.Key, c.Value.Item1, c.Value.Item2);

        File.WriteAllText(args[1], code.ToString());
        foreach (string p in problems)
            Console.Error.WriteLine("DeclarationCheck: " + p);
        return problems.Count == 0 ? 0 : 1;
    }
}
