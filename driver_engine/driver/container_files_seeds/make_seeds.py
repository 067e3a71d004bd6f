#!/usr/bin/env python3
"""Writes the seeds of twldriver_container_files_fuzz: containers of each version, plain
and glued behind other data, with a property list in their area, and header backups."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
HEADER, TRAILER, EXTENSION = 5632, 10240, 9216


def property_list(entries):
    body = b"".join(struct.pack(">H", len(n)) + n + struct.pack(">H", len(v)) + v
                    for n, v in entries)
    return struct.pack(">H", len(body)) + body


def header(magic, code, props=b""):
    h = bytearray(HEADER)
    h[0:6] = magic + struct.pack(">H", code)
    h[512:512 + len(props)] = props
    for i in range(5):
        h[2560 + 20 * i:2580 + 20 * i] = bytes([0x31 + i]) * 20
        h[3072 + 512 * i:3584 + 512 * i] = bytes([0x41 + i]) * 512
    return bytes(h)


def seed(name, steps, backup, container):
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(bytes([steps]) + struct.pack("<H", len(backup)) + backup + container)


LABELS = property_list([(b"Label", b"Urlaub 2026"), (b"Owner", b"me")])
v6 = header(b"TWL6", 12, LABELS)
# A version-6 file long enough for the extension at its end, with list bytes there too.
extended = bytearray(v6 + bytes(16384 - HEADER))
extended[-EXTENSION:-EXTENSION + 8] = b"MORELIST"
seed("v6_properties", 0xFF, v6, bytes(extended))
seed("v6_restore_forced", 0x3F, v6, bytes(4096))
seed("v5_blowfish", 0x17, header(b"TWL5", 99), header(b"TWL5", 99, LABELS) + bytes(2048))
seed("v4_read", 0x03, b"", header(b"TWL4", 11, LABELS))
# Version 2: the 512-byte header with its record behind the magic.
v2 = bytearray(512)
v2[0:4] = b"TWL2"
v2[6:8] = struct.pack(">H", 16)
v2[26:28] = struct.pack(">H", 316)
v2[28:30] = struct.pack(">H", 99)
seed("v2_backup", 0x31, bytes(v2), bytes(v2) + bytes(1536))
# Glued: other data, then the container, whose last sectors start with the trailer.
prefix = b"MZ" + bytes(2046)
glued = bytearray(prefix + v6 + bytes(TRAILER))
glued[-TRAILER:-TRAILER + 8] = struct.pack(">Q", len(prefix))
seed("glued_v6", 0x3D, v6, bytes(glued))
# A trailer whose offset points past the end of the file.
far = bytearray(bytes(TRAILER + 512))
far[-TRAILER:-TRAILER + 8] = struct.pack(">Q", 1 << 40)
seed("trailer_past_end", 0x21, b"", bytes(far))
