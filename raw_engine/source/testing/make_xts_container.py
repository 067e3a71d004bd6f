#!/usr/bin/python3
"""Wraps a plain volume image into a version-6 AES-256 XTS container with
python3-cryptography alone, as an outside check of how the engine reads containers.

make_xts_container.py IMAGE OUT PASSWORD [--slot N] [--slot-byte B] [--decoy-slot N]
                      [--data-start SECTORS] [--glue CARRIER_BYTES] [--lead BYTES]

--slot        key slot (1..5) that PASSWORD opens (default 1)
--slot-byte   slot byte written into that slot's key block (default 9 + slot)
--decoy-slot  also make slot N open with PASSWORD, with a key block that names another
              slot (the "check value matched by chance" case)
--data-start  data start in sectors from the container start (0: right after the header)
--glue        put the container behind CARRIER_BYTES of other data and add the trailer
--lead        put BYTES (below 497) of other data before the container, no trailer
"""
import argparse
import hashlib
import os
import struct

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

HEADER = 5632
SECTOR = 512
TAIL = 10240


def ecb_encrypt(key, data):
    enc = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
    return enc.update(data) + enc.finalize()


def xts_encrypt(data_key, tweak_key, data, first_number):
    out = bytearray()
    for i in range(len(data) // SECTOR):
        tweak = struct.pack("<QQ", first_number + i, 0)
        enc = Cipher(algorithms.AES(data_key + tweak_key), modes.XTS(tweak)).encryptor()
        out += enc.update(data[i * SECTOR:(i + 1) * SECTOR]) + enc.finalize()
    return bytes(out)


def write_slot(header, slot, password, material, data_start, slot_byte):
    salt = os.urandom(20)
    dk = hashlib.pbkdf2_hmac("sha1", password, salt, 1000, 256)
    block = bytearray(os.urandom(512))
    block[0:288] = material
    block[288:296] = struct.pack(">II", data_start & 0xFFFFFFFF, data_start >> 32)
    block[296] = slot_byte
    header[2560 + 20 * (slot - 1):2580 + 20 * (slot - 1)] = salt
    header[2660 + 2 * (slot - 1)] = dk[255]
    header[2661 + 2 * (slot - 1)] = dk[254]
    header[3072 + 512 * (slot - 1):3584 + 512 * (slot - 1)] = ecb_encrypt(dk[0:32], bytes(block))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("image")
    ap.add_argument("out")
    ap.add_argument("password")
    ap.add_argument("--slot", type=int, default=1)
    ap.add_argument("--slot-byte", type=int)
    ap.add_argument("--decoy-slot", type=int)
    ap.add_argument("--data-start", type=int, default=0)
    ap.add_argument("--glue", type=int)
    ap.add_argument("--lead", type=int, default=0)
    a = ap.parse_args()
    password = a.password.encode("latin-1")
    plain = open(a.image, "rb").read()
    assert len(plain) % SECTOR == 0

    header = bytearray(os.urandom(HEADER))
    header[0:512] = b"TWL6" + struct.pack(">H", 12) + bytes(506)
    header[512:2560] = bytes(2048)
    material = os.urandom(288)
    write_slot(header, a.slot, password, material, a.data_start,
               a.slot_byte if a.slot_byte is not None else 9 + a.slot)
    if a.decoy_slot:
        other = a.decoy_slot + 1 if a.decoy_slot < 5 else 1
        write_slot(header, a.decoy_slot, password, os.urandom(288), 0, 9 + other)

    tweak_key, data_key = material[0:32], material[32:64]
    body = xts_encrypt(data_key, tweak_key, plain, 1)
    gap = a.data_start * SECTOR - HEADER if a.data_start else 0
    with open(a.out, "wb") as f:
        if a.glue is None:
            # A large gap stays a hole, so containers past 4 GiB cost no disk space.
            f.write(bytes(a.lead) + bytes(header))
            f.seek(gap, os.SEEK_CUR)
            f.write(body + os.urandom(TAIL))
            return
        container = bytes(header) + bytes(gap) + body + os.urandom(TAIL)
        carrier = os.urandom(a.glue)
        offset = (len(carrier) + 4095) // 4096 * 4096
        carrier += bytes(offset - len(carrier))
        glued = bytearray(carrier + container)
        glued[len(glued) - TAIL:len(glued) - TAIL + 8] = struct.pack(">Q", offset)
        f.write(glued)


if __name__ == "__main__":
    main()
