#!/usr/bin/env python3
"""Writes the seeds of twldriver_request_fuzz: [code index][three control bytes][record].
Path picks index the target's table of host files, device names, links and aliases."""
import os

HERE = os.path.dirname(os.path.abspath(__file__))
MOUNT, LIST, UNMOUNT, FILE, VERSION, KILL, VOLUME_INFO, SYMLINK, CPUS, SECTOR, PATH_CHECK, \
    DRIVE_VIEW = range(12)
HEADER, PARTITION, VOLUME2, LINK_E, ALIAS, MISSING_DEVICE, JUNK, FOLDER, MISSING_FILE = range(9)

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
for name, data in SEEDS.items():
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)
