using System;
using System.Collections.Generic;
using System.ComponentModel;
using System.IO;
using System.Runtime.InteropServices;

namespace Quorvan
{
    /// <summary>
    /// Finds the native library of the process's bitness for this AnyCPU assembly.
    /// </summary>
    /// <remarks>
    /// <para>On Windows, before the first call into a native library, the assembly looks beside itself (and
    /// beside the application, when that is another folder) for the DLL of the process's bitness, in this
    /// order, and loads the first it finds whose machine type is the process's:</para>
    /// <list type="number">
    /// <item><c>quorvan.dll</c> itself (so that a simulated-sensor DLL put beside the application wins, as it does
    /// for a native application)</item>
    /// <item><c>x64\quorvan.dll</c> or <c>x86\quorvan.dll</c> (a folder per bitness, as an application ships
    /// them)</item>
    /// <item><c>x64\bin\quorvan.dll</c> or <c>x86\bin\quorvan.dll</c></item>
    /// <item><c>runtimes\win-x64\native\quorvan.dll</c> or <c>runtimes\win-x86\native\quorvan.dll</c> (the NuGet
    /// package's layout)</item>
    /// <item><c>..\x64\bin\quorvan.dll</c> or <c>..\x86\bin\quorvan.dll</c> (the SDK zip's layout: the assembly
    /// in <c>dotnet\</c>, the DLLs in <c>x86\bin</c> and <c>x64\bin</c> beside it)</item>
    /// </list>
    /// <para>A DLL of the other bitness is passed over. When none fits, the system's own search applies (the
    /// application's folder, then PATH), and a DLL of the wrong bitness found there fails with
    /// <see cref="BadImageFormatException"/>. The same rules hold for Quorvandll.dll.</para>
    /// <para>On Linux (Mono, .NET) the runtime loads <c>libquorvan.so</c> (<c>libQuorvandll.so</c>) beside the
    /// assembly, else from LD_LIBRARY_PATH and the system's library folders; .NET also takes it from the
    /// package's <c>runtimes/linux-x64/native</c>.</para>
    /// </remarks>
    public static class NativeLoader
    {
        /// <summary>True in a Windows process.</summary>
        public static bool IsWindows
        {
            get
            {
                switch (Environment.OSVersion.Platform) {
                case PlatformID.Win32NT:
                case PlatformID.Win32Windows:
                case PlatformID.Win32S:
                case PlatformID.WinCE:
                    return true;
                default:
                    return false;
                }
            }
        }

        /// <summary>The process's architecture as the folders name it: "x64" or "x86".</summary>
        public static string Architecture { get { return IntPtr.Size == 8 ? "x64" : "x86"; } }

        /// <summary>
        /// The places, in the order tried, where a Windows process of <paramref name="architecture"/> looks for
        /// <paramref name="fileName"/> under each of <paramref name="baseFolders"/> (duplicates and empty folders
        /// left out).
        /// </summary>
        /// <param name="baseFolders">the assembly's folder, then the application's</param>
        /// <param name="fileName">the DLL's file name, e.g. "quorvan.dll"</param>
        /// <param name="architecture">"x86" or "x64"</param>
        public static IList<string> Candidates(IEnumerable<string> baseFolders, string fileName, string architecture)
        {
            if (baseFolders == null)
                throw new ArgumentNullException("baseFolders");
            if (string.IsNullOrEmpty(fileName))
                throw new ArgumentException("a file name is needed", "fileName");
            if (architecture != "x86" && architecture != "x64")
                throw new ArgumentException("the architecture is x86 or x64, not " + architecture, "architecture");
            var seen = new HashSet<string>(StringComparer.OrdinalIgnoreCase);
            var bases = new List<string>();
            foreach (string folder in baseFolders) {
                if (string.IsNullOrEmpty(folder))
                    continue;
                // "C:\app\" and "C:\app" are one folder, and the parent of both is "C:\".
                string full = Path.GetFullPath(folder);
                string root = Path.GetPathRoot(full);
                if (full.Length > root.Length)
                    full = full.TrimEnd(Path.DirectorySeparatorChar, Path.AltDirectorySeparatorChar);
                if (seen.Add(full))
                    bases.Add(full);
            }
            var result = new List<string>();
            foreach (string root in bases) {
                string arch = Path.Combine(root, architecture);
                result.Add(Path.Combine(root, fileName));
                result.Add(Path.Combine(arch, fileName));
                result.Add(Path.Combine(Path.Combine(arch, "bin"), fileName));
                result.Add(Path.Combine(Path.Combine(Path.Combine(Path.Combine(root, "runtimes"), "win-" + architecture),
                                                     "native"),
                                        fileName));
                string parent = Path.GetDirectoryName(root);
                if (parent != null)
                    result.Add(Path.Combine(Path.Combine(Path.Combine(parent, architecture), "bin"), fileName));
            }
            return result;
        }

        /// <summary>The first of <see cref="Candidates"/> that is a DLL of <paramref name="architecture"/>, or null.</summary>
        public static string Find(IEnumerable<string> baseFolders, string fileName, string architecture)
        {
            ushort wanted = architecture == "x64" ? MachineX64 : MachineX86;
            foreach (string path in Candidates(baseFolders, fileName, architecture)) {
                if (File.Exists(path) && PeMachine(path) == wanted)
                    return path;
            }
            return null;
        }

        /// <summary>The PE machine type of an x86 image (IMAGE_FILE_MACHINE_I386).</summary>
        public const ushort MachineX86 = 0x014c;
        /// <summary>The PE machine type of an x86-64 image (IMAGE_FILE_MACHINE_AMD64).</summary>
        public const ushort MachineX64 = 0x8664;

        /// <summary>The machine type in the PE header of <paramref name="path"/>; 0 when it is no PE image or
        /// cannot be read.</summary>
        public static ushort PeMachine(string path)
        {
            try {
                using (var file = new FileStream(path, FileMode.Open, FileAccess.Read, FileShare.ReadWrite | FileShare.Delete))
                using (var reader = new BinaryReader(file)) {
                    if (file.Length < 0x40 || reader.ReadUInt16() != 0x5A4D) // "MZ"
                        return 0;
                    file.Position = 0x3C;
                    long pe = reader.ReadUInt32();
                    if (pe < 0x40 || pe > file.Length - 6)
                        return 0;
                    file.Position = pe;
                    if (reader.ReadUInt32() != 0x00004550) // "PE\0\0"
                        return 0;
                    return reader.ReadUInt16();
                }
            } catch (IOException) {
                return 0;
            } catch (UnauthorizedAccessException) {
                return 0;
            }
        }

        /// <summary>The folders searched: the assembly's, then the application's.</summary>
        public static IList<string> BaseFolders()
        {
            var folders = new List<string>();
            string location = typeof(NativeLoader).Assembly.Location;
            if (!string.IsNullOrEmpty(location))
                folders.Add(Path.GetDirectoryName(location));
            folders.Add(AppDomain.CurrentDomain.BaseDirectory);
            return folders;
        }

        static readonly object gate = new object();
        static readonly Dictionary<string, string> loaded = new Dictionary<string, string>();
        static readonly Dictionary<string, string> failures = new Dictionary<string, string>();

        /// <summary>Why the DLL that <see cref="Preload"/> found for <paramref name="libraryName"/> could not be
        /// loaded (the file and the system's reason), or null when nothing failed.</summary>
        public static string PreloadFailure(string libraryName)
        {
            lock (gate) {
                string why;
                return failures.TryGetValue(libraryName, out why) ? why : null;
            }
        }

        /// <summary>
        /// The file a Windows process loaded for <paramref name="libraryName"/> from the folders above, or null
        /// when the system's own search was left to find it (and on Linux).
        /// </summary>
        public static string PreloadedPath(string libraryName)
        {
            lock (gate) {
                string path;
                return loaded.TryGetValue(libraryName, out path) ? path : null;
            }
        }

        /// <summary>
        /// On Windows, loads <paramref name="libraryName"/>.dll of the process's bitness from the folders above,
        /// so that the declarations bound to that name use it. Called before the first call into a library;
        /// does nothing elsewhere, or when done before.
        /// </summary>
        /// <exception cref="DllNotFoundException">a DLL was found but could not be loaded (the message names it
        /// and the system's reason)</exception>
        public static void Preload(string libraryName)
        {
            if (!IsWindows)
                return;
            lock (gate) {
                if (loaded.ContainsKey(libraryName))
                    return;
                string path = Find(BaseFolders(), libraryName + ".dll", Architecture);
                if (path != null) {
                    // Its own dependencies are looked for beside it first.
                    if (Kernel32.LoadLibraryExW(path, IntPtr.Zero, Kernel32.LoadWithAlteredSearchPath) == IntPtr.Zero) {
                        int error = Marshal.GetLastWin32Error();
                        string why = string.Format("{0} could not be loaded: {1} (error {2})", path,
                                                   new Win32Exception(error).Message, error);
                        failures[libraryName] = why;
                        throw new DllNotFoundException(why);
                    }
                }
                loaded[libraryName] = path;
            }
        }

        /// <summary>
        /// The file the process has mapped whose name starts with <paramref name="fileNamePrefix"/> (e.g.
        /// "libquorvan.so"), from /proc/self/maps on Linux; null when none is mapped or elsewhere.
        /// </summary>
        public static string MappedPath(string fileNamePrefix)
        {
            const string maps = "/proc/self/maps";
            if (IsWindows || !File.Exists(maps))
                return null;
            foreach (string line in File.ReadAllLines(maps)) {
                int slash = line.IndexOf('/');
                if (slash < 0)
                    continue;
                string path = line.Substring(slash);
                if (Path.GetFileName(path).StartsWith(fileNamePrefix, StringComparison.Ordinal))
                    return path;
            }
            return null;
        }

        static class Kernel32
        {
            internal const uint LoadWithAlteredSearchPath = 0x00000008;

            [DllImport("kernel32.dll", CharSet = CharSet.Unicode, SetLastError = true, ExactSpelling = true)]
            internal static extern IntPtr LoadLibraryExW(string fileName, IntPtr file, uint flags);
        }
    }
}
