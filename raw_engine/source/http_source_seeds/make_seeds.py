#!/usr/bin/env python3
"""Writes the seeds of http_source_fuzz: keyed containers of each cipher that open, with
true, failing and lying HEAD answers and with failing and short range answers, and files
with a signature only."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def seed(head, fail, short, length, at, how, where, body):
    return (bytes([head]) + struct.pack("<HHHHB", fail, short, length, at, how) +
            struct.pack("<H", where) + body)


# Four plain volume sectors: a boot sector of 512-byte sectors, eight of them.
plain = bytearray(4 * 512)
plain[0:3] = b"\xeb\x3c\x90"
plain[11:13] = (512).to_bytes(2, "little")
plain[19:21] = (8).to_bytes(2, "little")
plain[510:512] = b"\x55\xaa"
plain = bytes(plain)

KNOWN, FAILS, SHORT, LONG = 0, 2, 4, 6
for cipher in range(3):
    keyed = 8 | (cipher << 4)
    cases = {
        "open": (1 | KNOWN, 0, 0, 0),
        "unknown_size": (0, 0, 0, 0),
        "offset": (1, 0, 0, 77),
        "head_short": (1 | SHORT, 0, 0, 0),
        "head_long": (1 | LONG | (5 << 3), 0, 0, 0),
        "head_fails": (1 | FAILS, 0, 0, 0),
        "reads_fail": (1, 0x0100, 0x0040, 0),
        "reads_short": (1, 0, 0x0F00, 3),
    }
    for name, (head, fail, short, where) in cases.items():
        with open(os.path.join(HERE, f"keyed{cipher}_{name}"), "wb") as f:
            f.write(seed(head, fail, short, 0, 0, keyed, where, plain))
# A signature only: the search finds it, the header does not open.
for name, head, where in (("signature", 1, 0), ("signature_late", 1, 300),
                          ("signature_unknown_size", 0, 0), ("signature_head_short", 1 | SHORT, 0)):
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(seed(head, 0, 0, 4000, 600, 1 | 2, where, bytes(range(256)) * 4))
