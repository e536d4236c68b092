"""Checks a built quorvan wheel: its name and tags, its metadata, and that it
carries both libraries (Quorvandll and the handle library quorvan) of each
platform it is tagged for, with each library's export names; with --network
(a build with DDS) also the network library and the DDS library beside it.
    check_wheel.py WHEEL VERSION linux|windows [--x64] [--no-x86] [--network]
"""
import os
import re
import struct
import sys
import zipfile


def pe_export_names(data):
    """The export names of a PE file (DLL), read from its export directory."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise ValueError("not a PE file")
    sections = struct.unpack_from("<H", data, pe + 6)[0]
    optional_size = struct.unpack_from("<H", data, pe + 20)[0]
    optional = pe + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    directories = optional + (96 if magic == 0x10B else 112)
    export_rva = struct.unpack_from("<I", data, directories)[0]
    table = optional + optional_size

    def offset(rva):
        for i in range(sections):
            base = table + 40 * i
            size, address, _, raw = struct.unpack_from("<IIII", data, base + 8)
            if address <= rva < address + size:
                return rva - address + raw
        raise ValueError("RVA 0x%X in no section" % rva)

    directory = offset(export_rva)
    count = struct.unpack_from("<I", data, directory + 24)[0]
    names_rva = struct.unpack_from("<I", data, directory + 32)[0]
    names = []
    for i in range(count):
        name_rva = struct.unpack_from("<I", data, offset(names_rva) + 4 * i)[0]
        start = offset(name_rva)
        names.append(data[start:data.index(b"\0", start)].decode("ascii"))
    return names, magic == 0x20B


def main():
    wheel, version, platform = sys.argv[1:4]
    x64 = "--x64" in sys.argv[4:]
    x86 = "--no-x86" not in sys.argv[4:]
    network = "--network" in sys.argv[4:]
    problems = []
    name = wheel.rsplit("/", 1)[-1]
    windows_tag = ".".join(t for t, carried in (("win32", x86), ("win_amd64", x64)) if carried)
    expected_tag = "linux_" + os.uname().machine if platform == "linux" else windows_tag
    if name != "quorvan-%s-py3-none-%s.whl" % (version, expected_tag):
        problems.append("wheel name %s, expected tag py3-none-%s" % (name, expected_tag))
    with zipfile.ZipFile(wheel) as z:
        members = set(z.namelist())
        metadata = z.read("quorvan-%s.dist-info/METADATA" % version).decode()
        if not re.search(r"^Requires-Dist: numpy", metadata, re.M):
            problems.append("numpy is not declared")
        if "Version: %s\n" % version not in metadata:
            problems.append("metadata has another version than %s" % version)
        if 'Root-Is-Purelib: false' not in z.read("quorvan-%s.dist-info/WHEEL" % version).decode():
            problems.append("the wheel claims to be pure Python")
        folders = (["x86"] if x86 else []) + (["x64"] if x64 else [])
        libraries = {"linux": ["quorvan/libQuorvandll.so", "quorvan/libquorvan.so"],
                     "windows": ["quorvan/%s/%s.dll" % (f, n) for f in folders for n in ("Quorvandll", "quorvan")]}
        # The network library, and the DDS library it loads from its own folder (Linux: its SONAME, any version).
        network_libraries = {"linux": ["quorvan/libquorvan_net.so"],
                             "windows": ["quorvan/%s/%s.dll" % (f, n)
                                         for f in folders for n in ("quorvan_net", "ddsc")]}
        if network:
            libraries[platform] += network_libraries[platform]
            if platform == "linux" and not any(re.match(r"quorvan/libddsc\.so\.\d", m) for m in members):
                problems.append("the wheel carries quorvan/libquorvan_net.so without the DDS library beside it")
        # What each network DLL must export, as a sign that it is that library.
        network_exports = {"quorvan_net.dll": "qnet_publisher_open", "ddsc.dll": "dds_create_participant"}
        # What the package binds of the handle library: its DLLs must export exactly these.
        bound = set(re.findall(r'^    "(quorvan_\w+)": \(', z.read("quorvan/_library.py").decode(), re.M))
        for library in libraries[platform]:
            if library not in members:
                problems.append("the wheel does not carry %s" % library)
            elif library.endswith(".dll"):
                names, is64 = pe_export_names(z.read(library))
                want64 = "/x64/" in library
                if is64 != want64:
                    problems.append("%s is a %d-bit DLL" % (library, 64 if is64 else 32))
                base = library.rsplit("/", 1)[-1]
                if base in network_exports:
                    if network_exports[base] not in names:
                        problems.append("%s does not export %s" % (library, network_exports[base]))
                elif library.endswith("/quorvan.dll"):
                    # cdecl with plain names in both bitnesses.
                    if set(names) != bound:
                        problems.append("%s exports %s, the package binds %s" % (
                            library, ", ".join(sorted(set(names) - bound)[:5]) or "fewer",
                            ", ".join(sorted(bound - set(names))[:5]) or "fewer"))
                elif want64 != ("Init" in names) or (not want64) != ("_Init@0" in names) or len(names) != 21:
                    problems.append("%s exports %s" % (library, ", ".join(sorted(names)[:5])))
        stray = sorted(m for m in members if m.endswith((".so", ".dll")) and m not in libraries[platform])
        if stray:
            problems.append("the wheel carries libraries of another platform: %s" % ", ".join(stray))
    for p in problems:
        print("FAIL: " + p, file=sys.stderr)
    if not problems:
        print("%s: all checks passed" % name)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
