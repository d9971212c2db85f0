#!/usr/bin/env python3
"""Makes every ELF file below ROOT look rebuilt: the bytes of each GNU build-id note are XORed
with 0x5a in place, nothing else changes, so no object stays byte-identical while its ABI does.
Prints the number of files changed.
    flip_build_ids.py ROOT"""
import os
import struct
import sys

NT_GNU_BUILD_ID = 3
SHT_NOTE = 7
PT_NOTE = 4


def note_ranges(data):
    """(offset, size) of every note area the section and program headers name."""
    if data[4] not in (1, 2) or data[5] not in (1, 2):
        return []
    wide = data[4] == 2
    end = "<" if data[5] == 1 else ">"
    if wide:
        phoff, shoff = struct.unpack_from(end + "QQ", data, 0x20)
        phentsize, phnum, shentsize, shnum = struct.unpack_from(end + "HHHH", data, 0x36)
    else:
        phoff, shoff = struct.unpack_from(end + "II", data, 0x1C)
        phentsize, phnum, shentsize, shnum = struct.unpack_from(end + "HHHH", data, 0x2A)
    ranges = []
    for k in range(shnum if shoff else 0):
        at = shoff + k * shentsize
        if at + shentsize > len(data):
            break
        if wide:
            sh_type, = struct.unpack_from(end + "I", data, at + 4)
            off, size = struct.unpack_from(end + "QQ", data, at + 0x18)
        else:
            sh_type, = struct.unpack_from(end + "I", data, at + 4)
            off, size = struct.unpack_from(end + "II", data, at + 0x10)
        if sh_type == SHT_NOTE:
            ranges.append((off, size))
    for k in range(phnum if phoff else 0):
        at = phoff + k * phentsize
        if at + phentsize > len(data):
            break
        p_type, = struct.unpack_from(end + "I", data, at)
        if p_type != PT_NOTE:
            continue
        if wide:
            off, = struct.unpack_from(end + "Q", data, at + 8)
            size, = struct.unpack_from(end + "Q", data, at + 0x20)
        else:
            off, = struct.unpack_from(end + "I", data, at + 4)
            size, = struct.unpack_from(end + "I", data, at + 0x10)
        ranges.append((off, size))
    return ranges, end


def build_id_descs(data):
    """(offset, size) of each distinct GNU build-id descriptor."""
    found = set()
    got = note_ranges(data)
    if not got:
        return found
    ranges, end = got
    for off, size in ranges:
        at, stop = off, min(off + size, len(data))
        while at + 12 <= stop:
            namesz, descsz, ntype = struct.unpack_from(end + "III", data, at)
            name_at = at + 12
            desc_at = name_at + ((namesz + 3) & ~3)
            nxt = desc_at + ((descsz + 3) & ~3)
            if nxt > stop:
                break
            if ntype == NT_GNU_BUILD_ID and data[name_at:name_at + namesz] == b"GNU\0" and descsz:
                found.add((desc_at, descsz))
            at = nxt
    return found


def flip(path):
    with open(path, "r+b") as f:
        data = bytearray(f.read())
        descs = build_id_descs(data)
        for at, size in descs:
            data[at:at + size] = bytes(b ^ 0x5A for b in data[at:at + size])
        if descs:
            f.seek(0)
            f.write(data)
    return bool(descs)


def main():
    changed = 0
    for top, _, files in os.walk(sys.argv[1]):
        for name in files:
            path = os.path.join(top, name)
            if os.path.islink(path) or not os.path.isfile(path):
                continue
            with open(path, "rb") as f:
                if f.read(4) != b"\x7fELF":
                    continue
            try:
                changed += flip(path)
            except struct.error:
                pass  # too short to hold its headers: left as it is
    print(changed)


if __name__ == "__main__":
    main()
