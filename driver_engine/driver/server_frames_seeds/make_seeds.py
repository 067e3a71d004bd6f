#!/usr/bin/env python3
"""Writes the seeds of twldriver_server_frames_fuzz and its dictionary: how the bytes are
sent (one byte: the piece size's power of two plus one, 0 all at once; 0x10 a peer that reads
no answer), then whole connections of framed requests (u32 control code, u32 input length,
the record), some cut short."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def code(function):
    return 0x70000 | (function << 2)


MOUNT, LIST, UNMOUNT, FILE, VERSION, KILL = code(0x800), code(0x801), code(0x802), code(0x804), \
    code(0x805), code(0x806)
VOLUME_INFO, SYMLINK, CPUS, SECTOR, DRIVE_VIEW, IDENTITY, PATH_CHECK = code(0x825), code(0x826), \
    code(0x827), code(0x830), code(0x840), code(0x841), code(0xFFA)
SIZES = {MOUNT: 673, LIST: 13524, UNMOUNT: 12, FILE: 6180, VERSION: 4, KILL: 0, VOLUME_INFO: 542,
         SYMLINK: 1040, CPUS: 4, SECTOR: 1060, DRIVE_VIEW: 532, IDENTITY: 536, PATH_CHECK: 524}
PARTITION = "\\Device\\Harddisk0\\Partition1"
DRIVE_E = "\\DosDevices\\E:"


def path(text):
    field = text.encode("utf-16-le")
    return field + bytes(520 - len(field))


def frame(control, record):
    return struct.pack("<II", control, len(record)) + record


def transfer(control, write, name, offset, length, data_bytes):
    record = struct.pack("<IIIII", 1 if write else 0, 1, 0, offset, 0) + path(name)
    record += data_bytes + struct.pack("<II", length, 0)
    assert len(record) == SIZES[control], (len(record), SIZES[control])
    return frame(control, record)


def blank(control):
    return frame(control, bytes(SIZES[control]))


read_file = transfer(FILE, False, PARTITION, 100, 4096, bytes(5632))
write_file = transfer(FILE, True, PARTITION, 0, 64, b"w" * 5632)
write_link = transfer(FILE, True, DRIVE_E, 0, 64, b"w" * 5632)
read_sector = transfer(SECTOR, False, PARTITION, 512, 512, bytes(512))
identity = frame(IDENTITY, path(PARTITION) + bytes(16))
check = frame(PATH_CHECK, path(DRIVE_E) + bytes(4))
SEEDS = {
    "version_twice": blank(VERSION) + blank(VERSION),
    "cpus_list_kill": blank(CPUS) + blank(LIST) + blank(KILL),
    "read_write_read": read_file + write_file + read_file,
    "write_through_link": write_link + identity,
    "sector_identity_check": read_sector + identity + check,
    "mount_unmount_view": blank(MOUNT) + blank(UNMOUNT) + blank(DRIVE_VIEW) + blank(VOLUME_INFO),
    "head_cut_short": blank(VERSION) + struct.pack("<I", VERSION),
    "record_cut_short": blank(VERSION) + read_file[:300],
    "length_too_large": struct.pack("<II", FILE, 16385) + bytes(64),
    "length_mismatch": frame(VERSION, bytes(8)) + blank(VERSION),
    "unknown_code": frame(0x70000, bytes(16)) + blank(VERSION),
}
ALL_AT_ONCE, DEAF = 0, 0x10


def pieces(size):
    return size.bit_length()  # pieces of `size` bytes, a power of two


SENT = {name: ALL_AT_ONCE for name in SEEDS}
# The same connections in pieces: single bytes through a head, a head and a half, records
# in 4 KiB pieces, and answers nobody reads.
for name, how in (("version_twice", pieces(1)), ("read_write_read", pieces(4096)),
                  ("sector_identity_check", pieces(8)), ("record_cut_short", pieces(64)),
                  ("cpus_list_kill", DEAF), ("write_through_link", DEAF | pieces(512))):
    SEEDS[f"{name}_sent_{how:02x}"] = SEEDS[name]
    SENT[f"{name}_sent_{how:02x}"] = how
for name, data in SEEDS.items():
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(bytes([SENT[name]]) + data)

with open(os.path.join(HERE, "..", "server_frames_fuzz.dict"), "w") as f:
    f.write("# Control codes and record lengths of the driver's frames (u32, low byte first).\n")
    names = {MOUNT: "mount", LIST: "list", UNMOUNT: "unmount", FILE: "file", VERSION: "version",
             KILL: "kill", VOLUME_INFO: "volume_info", SYMLINK: "symlink", CPUS: "cpus",
             SECTOR: "sector", DRIVE_VIEW: "drive_view", IDENTITY: "identity",
             PATH_CHECK: "path_check"}
    for control, size in SIZES.items():
        head = struct.pack("<II", control, size)
        f.write(f'{names[control]}="' + "".join(f"\\x{b:02X}" for b in head) + '"\n')
    for name, value in (("read", 0), ("write", 1), ("length_512", 512), ("max_input", 16384)):
        f.write(f'{name}="' + "".join(f"\\x{b:02X}" for b in struct.pack("<I", value)) + '"\n')
