// Which native library a process loads: the Windows search order over a tree of files made here (its DLLs
// are PE headers alone: only their machine type is read), and the library a Linux process maps.
using System;
using System.IO;
using System.Linq;

namespace Quorvan.Tests
{
    static class LoaderTests
    {
        static string TempTree()
        {
            string root = Path.Combine(Path.GetTempPath(), "quorvan-loader-" + Guid.NewGuid().ToString("N"));
            Directory.CreateDirectory(root);
            return root;
        }

        // A file the loader takes for a DLL of that machine type.
        static void FakeDll(string path, ushort machine)
        {
            Directory.CreateDirectory(Path.GetDirectoryName(path));
            var bytes = new byte[0x100];
            bytes[0] = (byte)'M';
            bytes[1] = (byte)'Z';
            bytes[0x3C] = 0x80;
            bytes[0x80] = (byte)'P';
            bytes[0x81] = (byte)'E';
            bytes[0x84] = (byte)(machine & 0xFF);
            bytes[0x85] = (byte)(machine >> 8);
            File.WriteAllBytes(path, bytes);
        }

        [Test("loader")]
        static void CandidatesInTheirOrder()
        {
            string app = Path.GetFullPath(Path.Combine(Path.GetTempPath(), "app"));
            string sdk = Path.GetFullPath(Path.Combine(Path.GetTempPath(), "sdk", "dotnet"));
            string sdkTop = Path.GetDirectoryName(sdk);
            var cases = new[] {
                new { Arch = "x64", Bases = new[] { app }, Expected = new[] {
                    Path.Combine(app, "quorvan.dll"),
                    Path.Combine(app, "x64", "quorvan.dll"),
                    Path.Combine(app, "x64", "bin", "quorvan.dll"),
                    Path.Combine(app, "runtimes", "win-x64", "native", "quorvan.dll"),
                    Path.Combine(Path.GetTempPath().TrimEnd(Path.DirectorySeparatorChar), "x64", "bin", "quorvan.dll") } },
                // The assembly's folder first, then the application's; one folder named twice is searched once.
                new { Arch = "x86", Bases = new[] { sdk, app, sdk + Path.DirectorySeparatorChar, "" }, Expected = new[] {
                    Path.Combine(sdk, "quorvan.dll"),
                    Path.Combine(sdk, "x86", "quorvan.dll"),
                    Path.Combine(sdk, "x86", "bin", "quorvan.dll"),
                    Path.Combine(sdk, "runtimes", "win-x86", "native", "quorvan.dll"),
                    Path.Combine(sdkTop, "x86", "bin", "quorvan.dll"),
                    Path.Combine(app, "quorvan.dll"),
                    Path.Combine(app, "x86", "quorvan.dll"),
                    Path.Combine(app, "x86", "bin", "quorvan.dll"),
                    Path.Combine(app, "runtimes", "win-x86", "native", "quorvan.dll"),
                    Path.Combine(Path.GetTempPath().TrimEnd(Path.DirectorySeparatorChar), "x86", "bin", "quorvan.dll") } },
            };
            foreach (var c in cases) {
                var got = NativeLoader.Candidates(c.Bases, "quorvan.dll", c.Arch).Select(Path.GetFullPath).ToArray();
                var want = c.Expected.Select(Path.GetFullPath).ToArray();
                Assert.Equal(string.Join("\n", want), string.Join("\n", got), "candidates of " + c.Arch);
            }
            Assert.Throws<ArgumentException>(() => NativeLoader.Candidates(new[] { app }, "quorvan.dll", "arm64"),
                                             "an architecture that has no folders");
            Assert.Throws<ArgumentNullException>(() => NativeLoader.Candidates(null, "quorvan.dll", "x86"),
                                                 "no folders");
        }

        [Test("loader")]
        static void FindsTheDllOfItsOwnBitness()
        {
            string root = TempTree();
            try {
                string beside = Path.Combine(root, "quorvan.dll");
                string x86 = Path.Combine(root, "x86", "quorvan.dll");
                string x64Nuget = Path.Combine(root, "runtimes", "win-x64", "native", "quorvan.dll");
                Assert.Equal(null, NativeLoader.Find(new[] { root }, "quorvan.dll", "x64"), "an empty folder");

                FakeDll(x86, NativeLoader.MachineX86);
                FakeDll(x64Nuget, NativeLoader.MachineX64);
                Assert.Equal(x86, NativeLoader.Find(new[] { root }, "quorvan.dll", "x86"), "x86 process");
                Assert.Equal(x64Nuget, NativeLoader.Find(new[] { root }, "quorvan.dll", "x64"), "x64 process");

                // A DLL beside the application wins when it is of the process's bitness, and is passed over
                // when it is not.
                FakeDll(beside, NativeLoader.MachineX86);
                Assert.Equal(beside, NativeLoader.Find(new[] { root }, "quorvan.dll", "x86"), "x86 beside, x86 process");
                Assert.Equal(x64Nuget, NativeLoader.Find(new[] { root }, "quorvan.dll", "x64"), "x86 beside, x64 process");

                // A file of the right name that is no DLL at all is passed over too.
                File.WriteAllText(beside, "not a DLL");
                Assert.Equal(x86, NativeLoader.Find(new[] { root }, "quorvan.dll", "x86"), "a text file beside");
                File.WriteAllBytes(beside, new byte[] { (byte)'M', (byte)'Z' });
                Assert.Equal(0, (int)NativeLoader.PeMachine(beside), "a truncated image");
                Assert.Equal(0, (int)NativeLoader.PeMachine(Path.Combine(root, "missing.dll")), "a missing file");
            } finally {
                Directory.Delete(root, true);
            }
        }

        [Test("loader")]
        static void TheSdkZipLayoutIsFound()
        {
            // The assembly in dotnet/, the DLLs in x86/bin and x64/bin of the SDK beside it.
            string root = TempTree();
            try {
                string dotnet = Path.Combine(root, "dotnet");
                Directory.CreateDirectory(dotnet);
                string x64 = Path.Combine(root, "x64", "bin", "Quorvandll.dll");
                FakeDll(x64, NativeLoader.MachineX64);
                FakeDll(Path.Combine(root, "x86", "bin", "Quorvandll.dll"), NativeLoader.MachineX86);
                Assert.Equal(x64, NativeLoader.Find(new[] { dotnet }, "Quorvandll.dll", "x64"), "SDK layout, x64");
            } finally {
                Directory.Delete(root, true);
            }
        }

        [Test("loader")]
        static void LinuxNeedsNoPreload()
        {
            if (NativeLoader.IsWindows)
                throw new SkipException("a Windows process");
            NativeLoader.Preload("quorvan");
            Assert.Equal(null, NativeLoader.PreloadedPath("quorvan"), "preloaded on Linux");
            Assert.Equal(IntPtr.Size == 8 ? "x64" : "x86", NativeLoader.Architecture, "architecture");
            Assert.Equal(null, NativeLoader.MappedPath("libquorvan-never-loaded.so"), "a library not mapped");
        }
    }
}
