#!/usr/bin/env python3
"""Writes the seeds of twldriver_request_fuzz: [round][code index][three control bytes]
[record]. Path picks index the target's table of host files, device names, links and
aliases. The round byte repeats the request on one connection (low two bits), turns a read
into a write and back (4), replaces the file under its name (8) or re-points the link
(16) between the rounds."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
MOUNT, LIST, UNMOUNT, FILE, VERSION, KILL, VOLUME_INFO, SYMLINK, CPUS, SECTOR, PATH_CHECK, \
    DRIVE_VIEW, FILE_IDENTITY = range(13)
HEADER, PARTITION, VOLUME2, LINK_E, ALIAS, MISSING_DEVICE, JUNK, FOLDER, MISSING_FILE = range(9)
DATA, LINK, DANGLING, LINKED_INNER, INNER, FIFO, DATA_SLASH, DATA_DOT = range(12, 20)
REPEAT1, REPEAT3, FLIP, REPLACE, REPOINT = 1, 3, 4, 8, 16

SEEDS = {}
for pick in (HEADER, PARTITION, ALIAS, JUNK, FOLDER, MISSING_FILE):
    # Drive 4 (E), a 2-byte password, offset 0; the path pick shifted past the raw bit.
    SEEDS[f"mount_{pick}"] = bytes([MOUNT, 4, 2, pick << 1])
SEEDS["mount_bad_drive"] = bytes([MOUNT, 27, 2, 0])
SEEDS["mount_long_password"] = bytes([MOUNT, 4, 101, 0])
SEEDS["mount_offset_1mib"] = bytes([MOUNT, 4 | (2 << 5), 8, PARTITION << 1])
for pick in (PARTITION, VOLUME2, LINK_E, ALIAS, MISSING_DEVICE):
    SEEDS[f"volume_info_{pick}"] = bytes([VOLUME_INFO, pick << 1, 0, 0])
SEEDS["symlink_alias"] = bytes([SYMLINK, 12 << 1, PARTITION << 1, 0])
SEEDS["symlink_link"] = bytes([SYMLINK, LINK_E << 1, VOLUME2 << 1, 0])
SEEDS["unmount_e"] = bytes([UNMOUNT, 4, 0, 0])
SEEDS["drive_view_e"] = bytes([DRIVE_VIEW, 4, 0, 0])
SEEDS["read_partition"] = bytes([FILE, PARTITION << 2, 0, 2])
SEEDS["sector_volume2"] = bytes([SECTOR, VOLUME2 << 2 | 1, 0, 2])
SEEDS["list"] = bytes([LIST])
SEEDS["version"] = bytes([VERSION])
SEEDS = {name: bytes([0]) + data for name, data in SEEDS.items()}


# File and sector requests on the private folder's real files, through the pinned files
# of one connection.
def pinned(round_, code, write, path, length, offset):
    control = bytes([(1 if write else 0) | (path << 2)]) + struct.pack("<H", length)
    head = struct.pack("<IIIII", 0, 1, 0, offset & 0xFFFFFFFF, offset >> 32)
    return bytes([round_, code]) + control + head


SEEDS.update({
    "pinned_read_data": pinned(0, FILE, False, DATA, 4096, 100),
    "pinned_write_data": pinned(0, FILE, True, DATA, 512, 0),
    "pinned_read_then_write_data": pinned(REPEAT1 | FLIP, FILE, False, DATA, 700, 10),
    "pinned_read_replaced_data": pinned(REPEAT1 | REPLACE, FILE, False, DATA, 100, 0),
    "pinned_write_replaced_data": pinned(REPEAT3 | REPLACE | FLIP, FILE, True, DATA, 100, 0),
    "pinned_write_link": pinned(REPEAT1 | REPOINT, FILE, True, LINK, 64, 0),
    "pinned_read_then_write_link": pinned(REPEAT3 | FLIP | REPOINT, FILE, False, LINK, 64, 0),
    "pinned_read_dangling": pinned(0, FILE, False, DANGLING, 64, 0),
    "pinned_write_linked_folder": pinned(REPEAT1 | FLIP, FILE, True, LINKED_INNER, 64, 0),
    "pinned_read_inner_replaced": pinned(REPEAT3 | REPLACE, FILE, False, INNER, 64, 0),
    "pinned_read_fifo": pinned(0, FILE, False, FIFO, 64, 0),
    "pinned_read_data_slash": pinned(0, FILE, False, DATA_SLASH, 64, 0),
    "pinned_write_data_dot": pinned(REPEAT1, FILE, True, DATA_DOT, 64, 0),
    "pinned_read_far": pinned(REPEAT1 | FLIP, FILE, False, DATA, 4096, (1 << 63) - 100),
    "pinned_sector_read_data": pinned(REPEAT1 | FLIP, SECTOR, False, DATA, 512, 512),
    "pinned_sector_write_link": pinned(0, SECTOR, True, LINK, 512, 0),
})
# The identity of a pinned file, asked again after it was replaced or its link re-pointed.
for name, path in (("data", DATA), ("link", LINK), ("linked_inner", LINKED_INNER), ("fifo", FIFO)):
    SEEDS[f"pinned_identity_{name}"] = bytes([REPEAT1 | REPLACE | REPOINT, FILE_IDENTITY, path << 1, 0, 0])
    SEEDS[f"path_check_{name}"] = bytes([0, PATH_CHECK, path << 1, 0, 0])
for name, data in SEEDS.items():
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)
