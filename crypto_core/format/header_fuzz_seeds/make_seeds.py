#!/usr/bin/env python3
"""Writes the seeds of format_header_fuzz. The first byte is the target's mode: bit 0 a
header as read from a container start, bit 1 its chosen key slot sealed under the empty
password; 0 a whole file for the container search. In a header, byte 16 picks the slot and
the bits of byte 17 the slots before it that match the check too."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
HEADER = 5632
TRAILER = 10240
ROWS = [(b"TWL6", 12), (b"TWL6", 11), (b"TWL6", 99), (b"TWL5", 11), (b"TWL5", 99),
        (b"TWL4", 11), (b"TWL4", 99)]


def signature(magic, code):
    return magic + struct.pack(">H", code) + bytes(10)


def header(magic, code, slot):
    # Salts and key blocks differ per slot, as a created container's do.
    h = bytearray(signature(magic, code) + bytes(HEADER - 16))
    h[16] = slot
    for i in range(5):
        h[2560 + 20 * i:2580 + 20 * i] = bytes([0x11 * (i + 1)]) * 20
        h[3072 + 512 * i:3584 + 512 * i] = bytes([(0x21 + i) & 0xff]) * 512
    return bytes(h)


def v2_record(record_code, cipher, at=16):
    rec = bytearray(326)
    rec[10:12] = struct.pack(">H", record_code)
    rec[12:14] = struct.pack(">H", cipher)
    rec[16:36] = bytes(range(1, 21))
    head = bytearray(b"TWL2" + bytes(at - 4))
    head[6:8] = struct.pack(">H", at)
    return bytes(head) + bytes(rec)


def write(name, data):
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)


for magic, code in ROWS:
    for slot in range(5):
        tag = f"{magic.decode().lower()}_{code}_slot{slot + 1}"
        # Short: the signature and the slot byte, everything after it zero.
        write(f"sealed_{tag}", bytes([3]) + signature(magic, code) + bytes([slot]))
    write(f"header_{magic.decode().lower()}_{code}", bytes([1]) + header(magic, code, 2))
    # The slots before the last also match the empty password's check, their key blocks
    # unsealed: the search moves past each to the last (sealed) or to none (unsealed).
    tag = f"{magic.decode().lower()}_{code}"
    write(f"past_four_sealed_{tag}", bytes([3]) + signature(magic, code) + bytes([4, 0x0F]))
    write(f"past_four_unsealed_{tag}", bytes([1]) + signature(magic, code) + bytes([4, 0x0F]))

for record_code in (154, 316):
    for cipher in (11, 99):
        write(f"v2_{record_code}_{cipher}", bytes([1]) + v2_record(record_code, cipher))
# A version-2 record behind its own padding, found by the file search.
write("file_v2", bytes([0]) + b"\x00" * 40 + v2_record(316, 99, 40))
# A plain file with the container a little way in.
write("file_v6_inside", bytes([0]) + b"MZ" * 60 + header(b"TWL6", 12, 0))

# Glued files: other data first, then the container, whose tail the trailer overwrites
# with the container's offset.
for magic, code in ((b"TWL6", 12), (b"TWL5", 99)):
    prefix = b"PK\x03\x04" + bytes(1020)
    body = bytearray(prefix + header(magic, code, 0) + bytes(TRAILER))
    body[len(body) - TRAILER:len(body) - TRAILER + 8] = struct.pack(">Q", len(prefix))
    write(f"glued_{magic.decode().lower()}_{code}", bytes([0]) + bytes(body))
