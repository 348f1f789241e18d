#!/usr/bin/env python3
"""Embeds a folder for the floor program: one blob of the plain files, pulled
in by .incbin, and a table of path, offset and size.
Usage: embed_files.py <folder> <out-folder>"""
import os
import sys

folder, out = sys.argv[1], sys.argv[2]
os.makedirs(out, exist_ok=True)
entries, blob = [], bytearray()
for root, _, names in sorted(os.walk(folder)):
    for name in sorted(names):
        full = os.path.join(root, name)
        rel = "/" + os.path.relpath(full, folder).replace(os.sep, "/")
        with open(full, "rb") as f:
            data = f.read()
        entries.append((rel, len(blob), len(data)))
        blob += data
        blob += b"\0" * (-len(blob) % 16)


def write_if_changed(path, data):
    mode = "rb"
    try:
        with open(path, mode) as f:
            if f.read() == data:
                return
    except OSError:
        pass
    with open(path, "wb") as f:
        f.write(data)


write_if_changed(os.path.join(out, "floor_blob.bin"), bytes(blob))
write_if_changed(os.path.join(out, "floor_blob.S"), (
    '.section .rodata\n.global floor_blob\n.balign 16\nfloor_blob:\n'
    '.incbin "floor_blob.bin"\n.section .note.GNU-stack,"",@progbits\n').encode())
rows = "".join('    {"%s", floor_blob + %d, %d},\n' % (p.replace('"', '\\"'), o, n)
               for p, o, n in entries)
write_if_changed(os.path.join(out, "floor_files.hpp"), (
    "#pragma once\n#include <cstddef>\n#include <span>\n"
    'extern "C" const unsigned char floor_blob[];\n'
    "namespace floor_files {\n"
    "struct File {\n  const char* path;\n  const unsigned char* data;\n  std::size_t size;\n};\n"
    "inline std::span<const File> files() {\n  static const File table[] = {\n" + rows +
    "  };\n  return table;\n}\n}  // namespace floor_files\n").encode())
