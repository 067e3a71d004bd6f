#!/usr/bin/env python3
"""Writes the seeds of fat_mount_fuzz: each FAT type with an empty, a full, a nearly
full and a full root with deleted slots, a few with the root's first entry changed, and
some of those on a disk whose n-th write or read fails."""
import os

HERE = os.path.dirname(os.path.abspath(__file__))
for t, name in enumerate(("fat12", "fat16", "fat32")):
    for mode, what in enumerate(("empty", "full", "nearly_full", "full_deleted")):
        # Four bytes only: everything after the root is left as built, every step runs.
        with open(os.path.join(HERE, f"{name}_{what}"), "wb") as f:
            f.write(bytes([t, 0, mode, 0]))
    # A folder entry (attribute 0x10) pointing at cluster 3, and one file of 70,000 bytes
    # in cluster 5, over the first two slots (XORed onto the empty root).
    entries = bytearray(64)
    entries[0:11] = b"SUB        "
    entries[11] = 0x10
    entries[26] = 3
    entries[32:43] = b"DATA    BIN"
    entries[43] = 0x20
    entries[58] = 5
    entries[60:64] = (70000).to_bytes(4, "little")
    with open(os.path.join(HERE, f"{name}_entries"), "wb") as f:
        f.write(bytes([t, 0, 0, len(entries) // 8]) + bytes(entries))
    # The fault byte: bit 7 a write (else a read), bit 6 every one from it on, the low six
    # bits k the (1 + k + k*k/8)-th call. Early writes fail the appends and cuts, later ones
    # the new file, the folder's dot entries and its first cluster, and the tree's removal.
    for fault in (0x80, 0x83, 0x88, 0x8E, 0x94, 0xC0, 0xCA, 0x05, 0x20, 0x60):
        with open(os.path.join(HERE, f"{name}_entries_fault_{fault:02x}"), "wb") as f:
            f.write(bytes([t, fault, 0, len(entries) // 8]) + bytes(entries))
    # The mount's way: the folder index installed, then a script of makes, renames over,
    # moves, renames and deletes of the target's small tree (paths by their index there:
    # 0 "fuzz folder", 1 its "inner", 3 its "a.txt", 5 "other", 6 "other\a.txt", 7 "FUZZ
    # FOLDER", 8 "fuzz new file.txt", 10 "A.TXT", 11 "other\inner", 12 a long name).
    def step(kind, p, q=0, flag=0):
        return bytes([kind | (p << 4), q | flag])
    scripts = {
        "renames": step(0, 5) + step(1, 3, 3) + step(1, 6, 1) + step(1, 10) + step(0, 11)
        + step(0, 1) + step(2, 3, 6) + step(2, 11, 1) + step(2, 0, 7) + step(2, 10, 12)
        + step(3, 12, 5) + step(4, 6, 10, 16) + step(2, 0, 1) + step(6, 6) + step(2, 10, 6)
        + step(6, 6, 1) + step(5, 5, 0, 16),
        "index_away": step(0, 5) + step(1, 6, 2) + step(7, 0) + step(2, 6, 3) + step(7, 0, 0, 16)
        + step(2, 3, 6) + step(5, 6) + step(0, 11) + step(2, 5, 0),
    }
    for what, script in scripts.items():
        with open(os.path.join(HERE, f"{name}_script_{what}"), "wb") as f:
            f.write(bytes([t, 0, 0, len(entries) // 8]) + bytes(entries) + bytes(96 + 1024)
                    + bytes([1]) + script + bytes([0]))
