// The declarations against the binaries: from the export tables of the Windows DLLs, every exported function
// has a declaration of the same name and, in the 32-bit stdcall DLL, the same argument bytes (its decoration's
// @N is what the callee pops: a wrong N there unbalances the caller's stack); no declaration names a function
// that is not exported.
//   Quorvan.Tests.exe declarations quorvandll-x86=DLL quorvandll-x64=DLL [quorvan-x86=DLL quorvan-x64=DLL]
using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Reflection;
using System.Runtime.InteropServices;
using System.Text;

namespace Quorvan.Tests
{
    // The names an image exports, from its export directory.
    sealed class PeExports
    {
        internal ushort Machine;
        internal List<string> Names = new List<string>();
        internal int FunctionCount;

        internal static PeExports Read(string path)
        {
            byte[] b = File.ReadAllBytes(path);
            Func<long, ushort> u16 = o => BitConverter.ToUInt16(b, checked((int)o));
            Func<long, uint> u32 = o => BitConverter.ToUInt32(b, checked((int)o));
            if (b.Length < 0x40 || u16(0) != 0x5A4D)
                throw new InvalidDataException(path + " is no PE image (no MZ)");
            long pe = u32(0x3C);
            if (u32(pe) != 0x4550)
                throw new InvalidDataException(path + " is no PE image (no PE signature)");
            var result = new PeExports { Machine = u16(pe + 4) };
            int sections = u16(pe + 6);
            int optionalSize = u16(pe + 20);
            long optional = pe + 24;
            ushort magic = u16(optional);
            long directories = optional + (magic == 0x20B ? 112 : magic == 0x10B ? 96 : -1);
            if (directories < optional)
                throw new InvalidDataException(path + ": unknown optional header 0x" + magic.ToString("X"));
            uint exportRva = u32(directories);
            if (exportRva == 0)
                return result;
            long sectionTable = optional + optionalSize;
            Func<uint, long> offset = rva => {
                for (int i = 0; i < sections; i++) {
                    long s = sectionTable + 40L * i;
                    uint va = u32(s + 12), size = Math.Max(u32(s + 8), u32(s + 16)), raw = u32(s + 20);
                    if (rva >= va && rva < va + size)
                        return raw + (rva - va);
                }
                throw new InvalidDataException(string.Format("{0}: RVA 0x{1:X} is in no section", path, rva));
            };
            long dir = offset(exportRva);
            result.FunctionCount = (int)u32(dir + 20);
            int names = (int)u32(dir + 24);
            long namePointers = offset(u32(dir + 32));
            for (int i = 0; i < names; i++) {
                long start = offset(u32(namePointers + 4L * i));
                long end = start;
                while (b[end] != 0)
                    end++;
                result.Names.Add(Encoding.ASCII.GetString(b, (int)start, (int)(end - start)));
            }
            return result;
        }
    }

    static class DeclarationTests
    {
        sealed class Declaration
        {
            internal MethodInfo Method;
            internal DllImportAttribute Import;
            internal string Entry { get { return Import.EntryPoint ?? Method.Name; } }
        }

        static List<Declaration> Declarations(Type type)
        {
            return type.GetMethods(BindingFlags.Static | BindingFlags.Public | BindingFlags.NonPublic)
                .Select(m => new Declaration { Method = m, Import = m.GetCustomAttribute<DllImportAttribute>() })
                .Where(d => d.Import != null)
                .ToList();
        }

        static Type Nested(Type outer, string name)
        {
            Type t = outer.GetNestedType(name, BindingFlags.NonPublic | BindingFlags.Public);
            Assert.True(t != null, outer.Name + " has no nested class " + name);
            return t;
        }

        // Bytes a parameter takes on the 32-bit stack: every argument a multiple of 4.
        internal static int StackBytes(Type t)
        {
            if (t.IsByRef || t.IsArray || t.IsPointer || t == typeof(IntPtr) || t == typeof(UIntPtr) ||
                t == typeof(string) || typeof(SafeHandle).IsAssignableFrom(t) || t.IsClass || t.IsInterface)
                return 4;
            if (t.IsEnum)
                return StackBytes(Enum.GetUnderlyingType(t));
            int size = Marshal.SizeOf(t);
            return (size + 3) / 4 * 4;
        }

        static PeExports Exports(string option, ushort machine)
        {
            string path = Options.Require(option);
            Assert.True(File.Exists(path), option + ": no file " + path);
            PeExports e = PeExports.Read(path);
            Assert.Equal(machine, e.Machine, path + ": machine type");
            Assert.True(e.Names.Count > 0, path + " exports nothing");
            Assert.Equal(e.Names.Count, e.FunctionCount, path + ": exports without a name");
            return e;
        }

        [Test("declarations")]
        static void Quorvandll32BitNamesAndArgumentBytes()
        {
            PeExports dll = Exports("quorvandll-x86", NativeLoader.MachineX86);
            List<Declaration> declared = Declarations(Nested(typeof(Quorvandll), "X86"));
            var exported = new Dictionary<string, int>();
            foreach (string name in dll.Names) {
                int at = name.LastIndexOf('@');
                Assert.True(name.StartsWith("_") && at > 1, "not a decorated stdcall name: " + name);
                exported[name.Substring(1, at - 1)] = int.Parse(name.Substring(at + 1));
            }
            foreach (Declaration d in declared) {
                string where = "Quorvandll.X86." + d.Method.Name;
                Assert.Equal(Quorvandll.LibraryName, d.Import.Value, where + ": library");
                Assert.Equal(CallingConvention.StdCall, d.Import.CallingConvention, where + ": calling convention");
                Assert.True(d.Import.ExactSpelling, where + ": ExactSpelling");
                int bytes = d.Method.GetParameters().Sum(p => StackBytes(p.ParameterType));
                Assert.Equal("_" + d.Method.Name + "@" + bytes, d.Entry, where + ": entry point of its parameters");
                Assert.True(exported.ContainsKey(d.Method.Name), where + ": " + d.Entry + " is not exported");
                Assert.Equal(exported[d.Method.Name], bytes, where + ": argument bytes against the export");
            }
            Assert.SetEqual(dll.Names, declared.Select(d => d.Entry).Distinct(), "32-bit exports and declarations");
        }

        [Test("declarations")]
        static void Quorvandll64BitNames()
        {
            PeExports dll = Exports("quorvandll-x64", NativeLoader.MachineX64);
            List<Declaration> declared = Declarations(Nested(typeof(Quorvandll), "Plain"));
            foreach (Declaration d in declared) {
                string where = "Quorvandll.Plain." + d.Method.Name;
                Assert.Equal(Quorvandll.LibraryName, d.Import.Value, where + ": library");
                Assert.Equal(d.Method.Name, d.Entry, where + ": entry point");
                Assert.True(d.Import.ExactSpelling, where + ": ExactSpelling");
            }
            Assert.SetEqual(dll.Names, declared.Select(d => d.Entry).Distinct(), "64-bit exports and declarations");
        }

        // The public methods dispatch to one set or the other: both must have the same overloads, and each
        // overload a public method.
        [Test("declarations")]
        static void BothBitnessesDeclareTheSameFunctions()
        {
            Func<MethodInfo, string> signature = m =>
                m.ReturnType.Name + " " + m.Name + "(" + string.Join(", ", m.GetParameters().Select(p => p.ParameterType.Name)) + ")";
            var x86 = Declarations(Nested(typeof(Quorvandll), "X86")).Select(d => signature(d.Method)).ToList();
            var plain = Declarations(Nested(typeof(Quorvandll), "Plain")).Select(d => signature(d.Method)).ToList();
            Assert.SetEqual(x86, plain, "X86 and Plain declarations");
            Assert.Equal(21, x86.Select(s => s.Split(' ', '(')[1]).Distinct().Count(), "functions declared");
            var publicNames = new HashSet<string>(typeof(Quorvandll).GetMethods(BindingFlags.Static | BindingFlags.Public)
                                                      .Select(m => m.Name));
            foreach (string s in x86)
                Assert.True(publicNames.Contains(s.Split(' ', '(')[1]), "no public Quorvandll method for " + s);
        }

        [Test("declarations")]
        static void HandleApiNamesInBothBitnesses()
        {
            List<Declaration> declared = Declarations(typeof(Sensor).Assembly.GetType("Quorvan.Native", true));
            foreach (Declaration d in declared) {
                Assert.Equal("quorvan", d.Import.Value, d.Method.Name + ": library");
                Assert.Equal(CallingConvention.Cdecl, d.Import.CallingConvention, d.Method.Name + ": calling convention");
                Assert.Equal(d.Method.Name, d.Entry, d.Method.Name + ": entry point");
            }
            var options = new[] { new { Option = "quorvan-x86", Machine = NativeLoader.MachineX86 },
                                  new { Option = "quorvan-x64", Machine = NativeLoader.MachineX64 } };
            var missing = options.Where(o => string.IsNullOrEmpty(Options.Get(o.Option))).Select(o => o.Option).ToList();
            if (missing.Count > 0)
                throw new SkipException("no quorvan.dll given (" + string.Join(", ", missing) + ")");
            foreach (var o in options) {
                PeExports dll = Exports(o.Option, o.Machine);
                Assert.SetEqual(dll.Names, declared.Select(d => d.Entry).Distinct(),
                                o.Option + ": exports and declarations");
            }
        }

        // The check itself: argument bytes of the parameter types the declarations use.
        [Test("declarations")]
        static void StackBytesOfParameterTypes()
        {
            var cases = new[] {
                new { Type = typeof(byte), Bytes = 4 }, new { Type = typeof(ushort), Bytes = 4 },
                new { Type = typeof(int), Bytes = 4 }, new { Type = typeof(uint), Bytes = 4 },
                new { Type = typeof(long), Bytes = 8 }, new { Type = typeof(double), Bytes = 8 },
                new { Type = typeof(IntPtr), Bytes = 4 }, new { Type = typeof(ushort[]), Bytes = 4 },
                new { Type = typeof(byte).MakeByRefType(), Bytes = 4 }, new { Type = typeof(string), Bytes = 4 },
                new { Type = typeof(SpeedMode), Bytes = 4 },
            };
            foreach (var c in cases)
                Assert.Equal(c.Bytes, StackBytes(c.Type), "stack bytes of " + c.Type.Name);
        }
    }
}
