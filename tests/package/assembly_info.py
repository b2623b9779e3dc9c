#!/usr/bin/env python3
"""assembly_info.py DLL [PDB]: what a .NET assembly tells Windows and a debugger.

Prints "product VERSION" (the ProductVersion of its version resource, which the compiler
takes from AssemblyInformationalVersion) and, with PDB, "pdb matches" or "pdb differs":
whether the portable PDB's id is the one the assembly's debug directory names, which is
how a debugger and a symbol server pair them.
"""

import struct
import sys


def product_version(data):
    key = "ProductVersion\0".encode("utf-16-le")
    at = data.find(key)
    if at < 0:
        return None
    at += len(key)
    while data[at:at + 2] == b"\0\0":  # the padding to the value
        at += 2
    end = at
    while data[end:end + 2] != b"\0\0":
        end += 2
    return data[at:end].decode("utf-16-le")


def codeview_guid(data):
    """The GUID of the assembly's CodeView (RSDS) debug record."""
    at = data.find(b"RSDS")
    return data[at + 4:at + 20] if at >= 0 else None


def pdb_guid(data):
    """The first 16 bytes of the portable PDB's id, in its #Pdb stream."""
    if data[:4] != b"BSJB":
        return None
    length = struct.unpack_from("<I", data, 12)[0]
    at = 16 + length + 2
    streams = struct.unpack_from("<H", data, at)[0]
    at += 2
    for _ in range(streams):
        offset, _size = struct.unpack_from("<II", data, at)
        name_end = data.index(b"\0", at + 8)
        name = data[at + 8:name_end]
        at = (name_end + 4) & ~3
        if name == b"#Pdb":
            return data[offset:offset + 16]
    return None


def main(argv):
    if not 1 <= len(argv) <= 2:
        print(__doc__, file=sys.stderr)
        return 2
    with open(argv[0], "rb") as f:
        dll = f.read()
    print("product", product_version(dll))
    if len(argv) == 2:
        with open(argv[1], "rb") as f:
            guid = pdb_guid(f.read())
        print("pdb matches" if guid is not None and guid == codeview_guid(dll) else "pdb differs")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
