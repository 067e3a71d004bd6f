#!/usr/bin/env python3
"""Writes the seeds of twldriver_mount_fuzz: steps of [operation][argument]. A mount's
argument: drive (E, F, G) in the low two bits, the container in the next three (fat,
second, raw, behind other bytes, starting inside its first sector, the first by its device
name), a wrong password (0x20),
read-only (0x40), removable (0x80). An unmount's: the drive, force (0x80). A raw view
read's or write's: the drive, then the place (bit 5 of it counting from the end)."""
import os

HERE = os.path.dirname(os.path.abspath(__file__))
MOUNT, UNMOUNT, LIST, RAW_VIEW, FS_VIEW, OPEN, READDIR, RAW_READ, RAW_WRITE = range(9)
E, F, G = 0, 1, 2
FAT, SECOND, RAW, BEHIND, UNALIGNED, DEVICE = (n << 2 for n in range(6))
WRONG, READ_ONLY, REMOVABLE, FORCE = 0x20, 0x40, 0x80, 0x80


def place(n, from_end=False):
    return (n | (32 if from_end else 0)) << 2


def steps(*pairs):
    return bytes(b for pair in pairs for b in pair)


SEEDS = {
    "mount_list_unmount": steps((MOUNT, E | FAT), (LIST, 0), (READDIR, E), (UNMOUNT, E)),
    "three_drives": steps((MOUNT, E | FAT), (MOUNT, F | SECOND), (MOUNT, G | FAT), (LIST, 0)),
    "letter_taken": steps((MOUNT, E | FAT), (MOUNT, E | SECOND)),
    "raw_volume": steps((MOUNT, F | RAW), (READDIR, F), (FS_VIEW, F), (RAW_VIEW, F), (UNMOUNT, F)),
    "views_of_fat": steps((MOUNT, E | FAT), (RAW_VIEW, E), (READDIR, E), (FS_VIEW, E), (READDIR, E)),
    "behind_other_bytes": steps((MOUNT, G | BEHIND | READ_ONLY), (READDIR, G), (UNMOUNT, G | FORCE)),
    "unaligned": steps((MOUNT, F | UNALIGNED), (READDIR, F), (OPEN, F), (UNMOUNT, F | FORCE)),
    "device_name": steps((MOUNT, E | DEVICE | REMOVABLE), (MOUNT, F | FAT), (LIST, 0)),
    "wrong_password": steps((MOUNT, E | FAT | WRONG), (LIST, 0), (MOUNT, E | FAT)),
    "busy_then_forced": steps((MOUNT, E | FAT), (OPEN, E), (UNMOUNT, E), (UNMOUNT, E | FORCE),
                              (OPEN, E), (MOUNT, E | FAT)),
    "raw_read_write": steps((MOUNT, F | RAW), (RAW_READ, F | place(0)), (RAW_WRITE, F | place(3)),
                            (RAW_WRITE, F | place(8, True)), (RAW_WRITE, F | place(0, True)),
                            (RAW_READ, F | place(2, True)), (UNMOUNT, F)),
    "fat_raw_write": steps((MOUNT, E | FAT), (RAW_VIEW, E), (RAW_WRITE, E | place(7)),
                           (RAW_READ, E | place(31)), (FS_VIEW, E), (READDIR, E)),
    "unaligned_raw": steps((MOUNT, G | UNALIGNED), (RAW_VIEW, G), (RAW_WRITE, G | place(11)),
                           (RAW_READ, G | place(5))),
    "read_only_raw": steps((MOUNT, F | RAW | READ_ONLY), (RAW_WRITE, F | place(1)),
                           (RAW_READ, F | place(1, True))),
    "read_only_open": steps((MOUNT, F | SECOND | READ_ONLY), (OPEN, F), (RAW_VIEW, F), (OPEN, F)),
}
for name, data in SEEDS.items():
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)
