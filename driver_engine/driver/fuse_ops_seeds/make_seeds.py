#!/usr/bin/env python3
"""Writes the seeds of twldriver_fuse_ops_fuzz: scripts of operations over each FAT type,
some on a read-only session, some after patches to the root folder or the FAT, some on a
disk whose n-th write or read fails."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
# Path picks: the target's fixed list; 0xF0 and up: a name of the input's own.
ROOT, A, DIR, B, INNER, C, LONG, NEW, NEW2, MISSING = range(10)
GETATTR, READDIR, OPEN, CREATE, READ, WRITE, TRUNCATE, RELEASE, FLUSH, FSYNC, MKDIR, UNLINK, \
    RMDIR, RENAME, STATFS, UTIMENS, CHMOD, CHOWN = range(18)


def w(v):
    return struct.pack("<I", v)


def op(code, handle, *args):
    return bytes([code, handle]) + b"".join(a if isinstance(a, bytes) else bytes([a]) for a in args)


def named(text):
    return bytes([0xF0, len(text)]) + text.encode()


def seed(flags, patches, ops, fault=0):
    out = bytes([flags, fault, len(patches)])
    for region, offset, value in patches:
        out += bytes([region]) + struct.pack("<H", offset) + bytes([value])
    return out + b"".join(ops)


WORK = [
    op(READDIR, 0, ROOT), op(READDIR, 0, DIR), op(OPEN, 0, A, 0), op(READ, 0, w(4096), w(0)),
    op(WRITE, 0, w(5000), 0x41, w(2990)), op(GETATTR | 0x80, 0, A), op(OPEN, 1, A, 0),
    op(TRUNCATE | 0x80, 1, A, w(100)), op(READ, 1, w(8192), w(0)), op(RELEASE, 0),
    op(RELEASE, 1), op(CREATE, 2, NEW, 0), op(WRITE, 2, w(70000), 0x42, w(10)),
    op(RENAME, 2, NEW, NEW2, 0), op(UTIMENS, 2, w(1700000000), 1, w(1600000000), 1, NEW2),
    op(CHMOD, 0, B, 0), op(UNLINK, 0, LONG), op(RMDIR, 0, INNER), op(UNLINK, 0, C),
    op(RMDIR, 0, INNER), op(MKDIR, 0, named("dir/made")), op(STATFS, 0), op(RELEASE, 2),
]
READ_ONLY = [op(READDIR, 0, ROOT), op(OPEN, 0, B, 0), op(READ, 0, w(65536), w(0)),
             op(FSYNC, 0), op(WRITE, 0, w(10), 1, w(0)), op(MKDIR, 0, NEW), op(RELEASE, 0)]
NAMES = [op(CREATE, 0, named("Ünïcode näme.txt"), 0), op(CREATE, 1, named("a\\b"), 0),
         op(MKDIR, 0, named("x" * 40)), op(READDIR, 0, ROOT), op(GETATTR, 0, 10),
         op(RENAME, 0, 10, named("dir/moved"), 1), op(READDIR, 0, DIR), op(CHOWN, 0, ROOT, 1)]

OPEN_DELETED = [op(OPEN, 0, A, 0), op(OPEN, 1, B, 0), op(UNLINK, 0, A), op(WRITE, 0, w(9000), 0x43, w(100)),
                op(READ, 0, w(4096), w(0)), op(CREATE, 2, NEW, 0), op(WRITE, 2, w(100), 0x44, w(0)),
                op(RENAME, 2, NEW, B, 0), op(READ, 1, w(4096), w(0)), op(TRUNCATE | 0x80, 1, B, w(10)),
                op(RELEASE, 2), op(GETATTR | 0x80, 1, B), op(RELEASE, 0), op(RELEASE, 1), op(STATFS, 0)]

for t in range(3):
    with open(os.path.join(HERE, f"work_fat{[12, 16, 32][t]}"), "wb") as f:
        f.write(seed(t, [], WORK))
    with open(os.path.join(HERE, f"read_only_fat{[12, 16, 32][t]}"), "wb") as f:
        f.write(seed(t | 4, [], READ_ONLY))
    with open(os.path.join(HERE, f"names_fat{[12, 16, 32][t]}"), "wb") as f:
        f.write(seed(t, [], NAMES))
    # The first root entry's first cluster and size, and a FAT entry, changed.
    with open(os.path.join(HERE, f"patched_fat{[12, 16, 32][t]}"), "wb") as f:
        f.write(seed(t, [(2, 26, 0x07), (2, 28, 0xFF), (2, 31, 0x7F), (1, 5, 0x55), (2, 11, 0x10)],
                     WORK))
    # The fault byte: bit 7 a write (else a read), bit 6 every one from it on, the low six
    # bits k the (1 + k + k*k/8)-th call.
    for fault in (0x80, 0x84, 0x8A, 0x92, 0xC6, 0x10, 0x50):
        with open(os.path.join(HERE, f"work_fat{[12, 16, 32][t]}_fault_{fault:02x}"), "wb") as f:
            f.write(seed(t, [], WORK, fault))
    # An open file deleted and renamed over while open, then written and closed.
    with open(os.path.join(HERE, f"open_deleted_fat{[12, 16, 32][t]}"), "wb") as f:
        f.write(seed(t, [], OPEN_DELETED))
