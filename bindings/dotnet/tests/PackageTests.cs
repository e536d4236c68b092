// The NuGet package as a package manager reads it: its entries, its manifest and content types, the AnyCPU
// assembly of the right version, and each native library of the machine its runtime folder names.
//   Quorvan.Tests.exe package nupkg=FILE version=X.Y.Z natives=A,B [windows_natives=C]
using System;
using System.Collections.Generic;
using System.IO;
using System.IO.Compression;
using System.Linq;
using System.Reflection;
using System.Xml.Linq;

namespace Quorvan.Tests
{
    static class PackageTests
    {
        // Quorvandll, and quorvan (the handle API) once the trees build it: natives=Quorvandll,quorvan.
        static IEnumerable<string> NativeNames() { return Options.Require("natives").Split(','); }

        // Libraries the Windows DLLs load, which the package carries for the Windows runtimes alone: the network
        // library beside quorvan.dll and the DDS library beside it, windows_natives=quorvan_net,ddsc.
        static IEnumerable<string> WindowsNativeNames()
        {
            string names = Options.Get("windows_natives");
            return string.IsNullOrEmpty(names) ? new string[0] : names.Split(',');
        }

        static string[] WindowsNatives(string name)
        {
            return new[] { "runtimes/win-x86/native/" + name + ".dll", "runtimes/win-x64/native/" + name + ".dll" };
        }

        static string[] Natives(string name)
        {
            return new[] { "runtimes/win-x86/native/" + name + ".dll", "runtimes/win-x64/native/" + name + ".dll",
                           "runtimes/linux-x64/native/lib" + name + ".so" };
        }

        static readonly string[] Assemblies = { "lib/netstandard2.0/Quorvan.dll", "lib/net45/Quorvan.dll" };

        // The package unpacked into a folder of the test's own.
        sealed class Unpacked : IDisposable
        {
            internal readonly string Root;
            internal readonly List<string> Entries;

            internal Unpacked()
            {
                string nupkg = Options.Require("nupkg");
                Assert.True(System.IO.File.Exists(nupkg), "no package " + nupkg);
                Root = Path.Combine(Path.GetTempPath(), "quorvan-nupkg-" + Guid.NewGuid().ToString("N"));
                using (ZipArchive zip = ZipFile.OpenRead(nupkg)) {
                    Entries = zip.Entries.Select(e => e.FullName).ToList();
                    foreach (string name in Entries)
                        Assert.True(!name.Contains("\\") && !name.StartsWith("/") && !name.EndsWith("/") &&
                                        !name.Split('/').Contains(".."),
                                    "an entry name a package manager would refuse: " + name);
                }
                ZipFile.ExtractToDirectory(nupkg, Root);
            }

            internal string File(string entry) { return Path.Combine(Root, entry.Replace('/', Path.DirectorySeparatorChar)); }

            public void Dispose() { Directory.Delete(Root, true); }
        }

        [Test("package")]
        static void HoldsTheAssemblyAndEveryNativeLibraryAndNothingElse()
        {
            using (var p = new Unpacked()) {
                var expected = new List<string> {
                    "[Content_Types].xml", "_rels/.rels", "Quorvan.nuspec", "build/net45/Quorvan.targets",
                    "lib/netstandard2.0/Quorvan.xml", "lib/net45/Quorvan.xml",
                };
                expected.AddRange(Assemblies);
                foreach (string name in NativeNames())
                    expected.AddRange(Natives(name));
                foreach (string name in WindowsNativeNames())
                    expected.AddRange(WindowsNatives(name));
                Assert.SetEqual(expected, p.Entries, "the package's files");
                Assert.Equal(p.Entries.Count, p.Entries.Distinct(StringComparer.OrdinalIgnoreCase).Count(),
                             "entries that differ in case alone");
            }
        }

        [Test("package")]
        static void ManifestAndContentTypes()
        {
            string version = Options.Require("version");
            using (var p = new Unpacked()) {
                XNamespace ns = "http://schemas.microsoft.com/packaging/2013/05/nuspec.xsd";
                XElement metadata = XDocument.Load(p.File("Quorvan.nuspec")).Root.Element(ns + "metadata");
                Assert.True(metadata != null, "the package manifest has no metadata in its namespace");
                Func<string, string> field = name => (string)metadata.Element(ns + name);
                Assert.Equal("Quorvan", field("id"), "id");
                Assert.Equal(version, field("version"), "version");
                foreach (string name in new[] { "authors", "description", "title", "tags" })
                    Assert.True(!string.IsNullOrWhiteSpace(field(name)), "the package manifest has no " + name);
                var groups = metadata.Element(ns + "dependencies").Elements(ns + "group")
                                 .Select(g => (string)g.Attribute("targetFramework"));
                Assert.SetEqual(new[] { ".NETStandard2.0", ".NETFramework4.5" }, groups,
                                "dependency groups, one per lib/ folder");

                // Every file's extension has its content type, or the package's reader refuses the file.
                XNamespace ct = "http://schemas.openxmlformats.org/package/2006/content-types";
                var types = XDocument.Load(p.File("[Content_Types].xml")).Root.Elements(ct + "Default")
                                .Select(d => ((string)d.Attribute("Extension")).ToLowerInvariant()).ToList();
                foreach (string entry in p.Entries.Where(e => e != "[Content_Types].xml")) {
                    string ext = Path.GetExtension(entry).TrimStart('.').ToLowerInvariant();
                    Assert.True(types.Contains(ext), "no content type for " + entry);
                }
                XNamespace rel = "http://schemas.openxmlformats.org/package/2006/relationships";
                XElement manifest = XDocument.Load(p.File("_rels/.rels")).Root.Elements(rel + "Relationship")
                                        .Single(r => ((string)r.Attribute("Type")).EndsWith("/manifest"));
                Assert.Equal("/Quorvan.nuspec", (string)manifest.Attribute("Target"), "the manifest relationship");

                string targets = System.IO.File.ReadAllText(p.File("build/net45/Quorvan.targets"));
                foreach (string folder in new[] { @"runtimes\win-x86\native", @"runtimes\win-x64\native" })
                    Assert.True(targets.Contains(folder), "Quorvan.targets copies nothing from " + folder);
            }
        }

        [Test("package")]
        static void TheAssemblyIsAnyCpuOfThePackagesVersion()
        {
            string version = Options.Require("version");
            using (var p = new Unpacked()) {
                byte[] first = System.IO.File.ReadAllBytes(p.File(Assemblies[0]));
                foreach (string entry in Assemblies) {
                    AssemblyName name = AssemblyName.GetAssemblyName(p.File(entry));
                    Assert.Equal("Quorvan", name.Name, entry + ": name");
                    Assert.Equal(new Version(version + ".0"), name.Version, entry + ": version");
                    Assert.True(first.SequenceEqual(System.IO.File.ReadAllBytes(p.File(entry))),
                                entry + " differs from " + Assemblies[0]);
                    PortableExecutableKinds kind;
                    ImageFileMachine machine;
                    Assembly.ReflectionOnlyLoadFrom(p.File(entry)).ManifestModule.GetPEKind(out kind, out machine);
                    Assert.Equal(PortableExecutableKinds.ILOnly, kind, entry + ": PE kind (AnyCPU is IL only)");
                    string docs = System.IO.File.ReadAllText(Path.ChangeExtension(p.File(entry), ".xml"));
                    Assert.True(docs.Contains("<name>Quorvan</name>") && docs.Contains("\"T:Quorvan.Sensor\""),
                                entry + ": its XML documentation is not the assembly's");
                }
            }
        }

        [Test("package")]
        static void EachNativeLibraryIsOfItsRuntime()
        {
            // Each named for its library, of its runtime's machine, exporting its library's functions.
            var exported = new Dictionary<string, string[]> { { "Quorvandll", new[] { "_Init@0", "Init" } },
                                                              { "quorvan", new[] { "quorvan_open_index",
                                                                                   "quorvan_open_index" } },
                                                              { "quorvan_net", new[] { "qnet_publisher_open",
                                                                                       "qnet_publisher_open" } },
                                                              { "ddsc", new[] { "dds_create_participant",
                                                                                "dds_create_participant" } } };
            using (var p = new Unpacked()) {
                foreach (string name in NativeNames()) {
                    string[] natives = Natives(name);
                    Assert.True(exported.ContainsKey(name), "no test of the native library " + name);
                    Assert.Equal(NativeLoader.MachineX86, NativeLoader.PeMachine(p.File(natives[0])), natives[0]);
                    Assert.Equal(NativeLoader.MachineX64, NativeLoader.PeMachine(p.File(natives[1])), natives[1]);
                    Assert.True(PeExports.Read(p.File(natives[0])).Names.Contains(exported[name][0]),
                                natives[0] + " is not " + name);
                    Assert.True(PeExports.Read(p.File(natives[1])).Names.Contains(exported[name][1]),
                                natives[1] + " is not " + name);
                    byte[] elf = System.IO.File.ReadAllBytes(p.File(natives[2]));
                    Assert.True(elf.Length > 20 && elf[0] == 0x7F && elf[1] == 'E' && elf[2] == 'L' && elf[3] == 'F',
                                natives[2] + " is no ELF file");
                    Assert.Equal(2, (int)elf[4], natives[2] + ": ELF class (2: 64-bit)");
                    Assert.Equal(3, (int)elf[16], natives[2] + ": ELF type (3: shared object)");
                    Assert.Equal(62, (int)BitConverter.ToUInt16(elf, 18), natives[2] + ": ELF machine (62: x86-64)");
                }
                foreach (string name in WindowsNativeNames()) {
                    string[] natives = WindowsNatives(name);
                    Assert.True(exported.ContainsKey(name), "no test of the native library " + name);
                    Assert.Equal(NativeLoader.MachineX86, NativeLoader.PeMachine(p.File(natives[0])), natives[0]);
                    Assert.Equal(NativeLoader.MachineX64, NativeLoader.PeMachine(p.File(natives[1])), natives[1]);
                    for (int i = 0; i < 2; i++)
                        Assert.True(PeExports.Read(p.File(natives[i])).Names.Contains(exported[name][i]),
                                    natives[i] + " is not " + name);
                }
            }
        }
    }
}
