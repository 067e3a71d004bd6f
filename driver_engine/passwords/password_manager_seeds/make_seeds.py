#!/usr/bin/env python3
"""Writes the seeds of passwords_header_fuzz: [operation][header]. The operation: bits 0-1
check, kind, clear, change; bits 2-4 the slot named. In the header, byte 16 the slot the
master password opens (0-4 for slots 1-5), byte 17 the slots before it whose check matches
too, byte 18 bit 0 a slot 2 for the hidden password and bit 1 the change giving it."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
HEADER = 5632
CHECK, KIND, CLEAR, CHANGE = range(4)


def operation(kind, slot=0):
    return bytes([kind | slot << 2])


def header(magic, code, opens=0, before=0, hidden=0):
    h = bytearray(magic + struct.pack(">H", code) + bytes(HEADER - 6))
    h[16], h[17], h[18] = opens, before, hidden
    for i in range(5):
        h[2560 + 20 * i:2580 + 20 * i] = bytes([0x11 * (i + 1)]) * 20
        h[3072 + 512 * i:3584 + 512 * i] = bytes([(0x21 + i) & 0xff]) * 512
    return bytes(h)


def v2(code):
    rec = bytearray(326)
    rec[10:12] = struct.pack(">H", 154)
    rec[12:14] = struct.pack(">H", code)
    rec[16:36] = bytes(range(1, 21))
    head = bytearray(b"TWL2" + bytes(60))
    head[6:8] = struct.pack(">H", 64)
    return bytes(head) + bytes(rec)


SEEDS = {
    "check_twl6_12": operation(CHECK) + header(b"TWL6", 12),
    "kind_slot3_twl5_99": operation(KIND) + header(b"TWL5", 99, opens=2, before=3),
    "clear_slot3_twl6_11": operation(CLEAR, 3) + header(b"TWL6", 11),
    "clear_slot1_refused": operation(CLEAR, 1) + header(b"TWL6", 12),
    "change_slot4_twl4_11": operation(CHANGE, 4) + header(b"TWL4", 11),
    "change_slot2_hidden": operation(CHANGE, 2) + header(b"TWL6", 12, hidden=3),
    "change_slot3_with_hidden": operation(CHANGE, 3) + header(b"TWL6", 12, hidden=3),
    "change_slot2_no_hidden": operation(CHANGE, 2) + header(b"TWL6", 11),
    "change_slot5_not_master": operation(CHANGE, 5) + header(b"TWL6", 12, opens=3, before=7),
    "change_v2": operation(CHANGE, 3) + v2(11),
    "kind_v2": operation(KIND) + v2(99),
    "check_unknown_magic": operation(CHECK) + header(b"TWL9", 12),
}
for name, data in SEEDS.items():
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)
