#!/usr/bin/env python3
"""The handle API's list of functions is stated in quorvan.h and restated
where the language or the linker needs it: the Windows export file
(usb_dll/quorvan.def), the Python package's prototypes
(python/quorvan/_library.py, HANDLE_FUNCTIONS) and the .NET declarations
(bindings/dotnet/src/*.cs, EntryPoint or method names). Each must hold
exactly the header's functions, and the tool's Windows loader
(tools/quorvan/common/handle_library_win.cpp) only functions the header has,
so that a function added to the header and forgotten in one place fails here
by name rather than at a user's first call.

    api_lists.py SOURCE_ROOT
"""
import glob
import os
import re
import sys


def read(root, path):
    with open(os.path.join(root, path), encoding='utf-8') as f:
        return f.read()


def header_functions(root):
    text = read(root, 'include/quorvan.h')
    text += ''.join(read(root, os.path.relpath(p, root)) for p in glob.glob(os.path.join(root, 'include', 'quorvan_*.h')))
    return set(re.findall(r'QUORVAN_CALL\s+(quorvan_\w+)\s*\(', text))


def def_functions(root):
    text = read(root, 'usb_dll/quorvan.def')
    exports = text.split('EXPORTS', 1)[1]
    return {line.split()[0] for line in exports.splitlines() if line.strip() and not line.strip().startswith(';')}


def python_functions(root):
    text = read(root, 'python/quorvan/_library.py')
    table = text.split('HANDLE_FUNCTIONS = {', 1)[1].split('\n}', 1)[0]
    return set(re.findall(r'^\s*"(quorvan_\w+)"\s*:', table, re.M))


def dotnet_functions(root):
    names = set()
    for path in glob.glob(os.path.join(root, 'bindings', 'dotnet', 'src', '*.cs')):
        with open(path, encoding='utf-8') as f:
            text = f.read()
        names.update(re.findall(r'EntryPoint\s*=\s*"(quorvan_\w+)"', text))
        # A DllImport whose method bears the C name itself.
        names.update(re.findall(r"extern\s+(?:unsafe\s+)?[\w*\[\]<>]+\s+(quorvan_\w+)\s*\(", text))
    return names


def loader_functions(root):
    text = read(root, 'tools/quorvan/common/handle_library_win.cpp')
    return set(re.findall(r'QUORVAN_CALL\s+(quorvan_\w+)\s*\(', text))


def main():
    root = sys.argv[1]
    want = header_functions(root)
    failures = []
    for where, found, exact in (('usb_dll/quorvan.def', def_functions(root), True),
                                ('python/quorvan/_library.py', python_functions(root), True),
                                ('bindings/dotnet/src', dotnet_functions(root), True),
                                ('tools/quorvan/common/handle_library_win.cpp', loader_functions(root), False)):
        missing, extra = sorted(want - found), sorted(found - want)
        if exact and missing:
            failures.append(f'{where} lacks {", ".join(missing)}')
        if extra:
            failures.append(f'{where} has {", ".join(extra)}, which quorvan.h does not declare')
    for f in failures:
        print('FAIL: ' + f)
    print(f'{len(want)} functions in quorvan.h')
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
