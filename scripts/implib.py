#!/usr/bin/env python3
"""Short-import libraries (the MSVC .lib format) of Quorvandll.dll.

  implib.py name-by-symbol LIB   imports every decorated i386 symbol by its
                                 full name (see below); rewrites LIB in place
  implib.py check LIB HEADER [MACHINE]
                                 checks that LIB imports exactly the
                                 functions of HEADER from Quorvandll.dll, for
                                 MACHINE: i386 (the default) or x86-64
  implib.py names HEADER [MACHINE]
                                 prints the export names of HEADER's
                                 functions: decorated on i386, plain on x86-64

llvm-dlltool writes the members of a MinGW .def file with the name type
"no prefix": the loader would then look up "Init@0", but the DLL exports
"_Init@0". MSVC's own import libraries of such a DLL use the name type
"name" (the symbol exactly as it stands), so name-by-symbol sets that type.
"""
import re
import struct
import sys

MACHINE_I386 = 0x014C
MACHINE_AMD64 = 0x8664
MACHINES = {"i386": MACHINE_I386, "x86-64": MACHINE_AMD64}
IMPORT_CODE = 0
NAME_TYPES = {0: "ordinal", 1: "name", 2: "noprefix", 3: "undecorate"}
NAME_TYPE_NAME = 1
NAME_TYPE_NOPREFIX = 2


class Member:
    def __init__(self, name, offset, data):
        self.name = name
        self.offset = offset  # of the member's data in the archive
        self.data = data


def members(blob):
    if not blob.startswith(b"!<arch>\n"):
        raise ValueError("not an archive")
    pos = 8
    while pos + 60 <= len(blob):
        header = blob[pos:pos + 60]
        if header[58:60] != b"`\n":
            raise ValueError(f"bad member header at {pos}")
        size = int(header[48:58].decode().strip())
        start = pos + 60
        yield Member(header[0:16].decode().strip(), start, blob[start:start + size])
        pos = start + size + (size & 1)


def symbol_map(blob):
    """Names of the first linker member (big-endian count, offsets, names)."""
    for m in members(blob):
        if m.name == "/":
            (count,) = struct.unpack(">I", m.data[:4])
            names = m.data[4 + 4 * count:].split(b"\0")[:count]
            return {n.decode() for n in names}
    raise ValueError("archive has no symbol map")


def short_imports(blob):
    """(member, machine, type, name type, symbol, dll) of each short import."""
    for m in members(blob):
        d = m.data
        if len(d) < 20 or d[0:4] != b"\0\0\xff\xff":  # sig1 0, sig2 0xFFFF
            continue
        _version, machine, _stamp, size, _hint, bits = struct.unpack("<HHIIHH", d[4:20])
        symbol, dll = d[20:20 + size].split(b"\0")[:2]
        yield m, machine, bits & 3, (bits >> 2) & 7, symbol.decode(), dll.decode()


def name_by_symbol(path):
    blob = bytearray(open(path, "rb").read())
    found = changed = 0
    for m, machine, kind, name_type, symbol, _dll in list(short_imports(bytes(blob))):
        found += 1
        if machine == MACHINE_I386 and name_type == NAME_TYPE_NOPREFIX and symbol.startswith("_") and "@" in symbol:
            at = m.offset + 18
            (bits,) = struct.unpack_from("<H", blob, at)
            struct.pack_into("<H", blob, at, (bits & ~(7 << 2)) | (NAME_TYPE_NAME << 2))
            changed += 1
    if found == 0:
        print(f"{path}: no short import members", file=sys.stderr)
        return 1
    if changed:
        open(path, "wb").write(bytes(blob))
    return 0


def expected_names(header, machine="i386"):
    """For each "QV_API <type> QV_CALL Name(args);" of the header: _Name@N
    (stdcall, 4 bytes per argument) on i386, Name on x86-64."""
    names = []
    for name, args in re.findall(r"QV_CALL\s*([A-Za-z_]\w*)\s*\(([^)]*)\)", open(header).read()):
        args = args.strip()
        count = 0 if args in ("", "void") else args.count(",") + 1
        names.append(f"_{name}@{4 * count}" if machine == "i386" else name)
    return sorted(names)


def check(path, header, machine_name="i386", dll_name="Quorvandll.dll"):
    blob = open(path, "rb").read()
    problems = []
    expected = expected_names(header, machine_name)
    if not expected:
        problems.append(f"no function found in {header}")
    imports = {}
    for _m, machine, kind, name_type, symbol, dll in short_imports(blob):
        if machine != MACHINES[machine_name]:
            problems.append(f"{symbol}: machine 0x{machine:04X}, not {machine_name}")
        if dll != dll_name:
            problems.append(f"{symbol}: imported from {dll}, not {dll_name}")
        if kind != IMPORT_CODE:
            problems.append(f"{symbol}: not a code import")
        if name_type != NAME_TYPE_NAME:
            problems.append(f"{symbol}: name type {NAME_TYPES.get(name_type, name_type)}, the loader would "
                            f"not look up {symbol}")
        imports[symbol] = dll
    missing = sorted(set(expected) - set(imports))
    extra = sorted(set(imports) - set(expected))
    if missing:
        problems.append("not imported: " + " ".join(missing))
    if extra:
        problems.append("imported but not in the header: " + " ".join(extra))
    armap = symbol_map(blob)
    for name in expected:
        for symbol in (name, "__imp_" + name):
            if symbol not in armap:
                problems.append(f"symbol map lacks {symbol}")
    for p in problems:
        print(f"FAIL: {p}", file=sys.stderr)
    if problems:
        return 1
    print(f"{path}: {len(expected)} functions imported by name from {dll_name} ({machine_name})")
    return 0


def main(argv):
    machine = argv[-1] if len(argv) > 3 and argv[-1] in MACHINES else None
    if machine:
        argv = argv[:-1]
    if len(argv) == 3 and argv[1] == "name-by-symbol" and not machine:
        return name_by_symbol(argv[2])
    if len(argv) == 3 and argv[1] == "names":
        print("\n".join(expected_names(argv[2], machine or "i386")))
        return 0
    if len(argv) == 4 and argv[1] == "check":
        return check(argv[2], argv[3], machine or "i386")
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
