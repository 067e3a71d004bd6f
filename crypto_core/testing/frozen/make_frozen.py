#!/usr/bin/python3
"""Writes the frozen containers of this folder as xxd -a dumps, with python3-cryptography
(OpenSSL) and the arithmetic written out here: nothing of the engines' own code.

make_frozen.py [FOLDER]   (default: the folder of this script)

Every container holds the same 8-sector FAT12 volume made here (one FAT, 16 root entries,
HELLO.TXT in cluster 2), opened by the password PASSWORD. The bytes come from SHAKE-256 of
each file's name, so running the script again rewrites the same dumps byte for byte.
"""
import hashlib
import os
import struct
import subprocess
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

try:
    from cryptography.hazmat.decrepit.ciphers.algorithms import Blowfish
except ImportError:  # older python3-cryptography
    Blowfish = algorithms.Blowfish

PASSWORD = b"gefr\xf6ren 1"
HELLO = b"Hello from a frozen container.\r\n"
HEADER = 5632
SECTOR = 512
TAIL = 10240
AES, XTS, BLOWFISH = 11, 12, 99


def det(name, label, n):
    return hashlib.shake_256(name.encode() + b"/" + label.encode()).digest(n)


def fat12_volume():
    """8 sectors: boot sector, one FAT, the root folder (16 entries), 5 clusters."""
    boot = bytearray(SECTOR)
    boot[0:3] = b"\xeb\x3c\x90"
    boot[3:11] = b"FROZEN  "
    struct.pack_into("<HBHBHHBHHHII", boot, 11, 512, 1, 1, 1, 16, 8, 0xF8, 1, 32, 1, 0, 0)
    boot[36] = 0x80
    boot[38] = 0x29
    boot[39:43] = b"\x20\x24\x12\x16"
    boot[43:54] = b"FROZEN     "
    boot[54:62] = b"FAT12   "
    boot[510:512] = b"\x55\xaa"
    fat = bytearray(SECTOR)
    fat[0:5] = b"\xf8\xff\xff\xff\x0f"  # entries 0 and 1, then cluster 2 ends its chain
    root = bytearray(SECTOR)
    date = ((2024 - 1980) << 9) | (1 << 5) | 1
    time = 12 << 11
    label = b"FROZEN     " + bytes([0x08]) + bytes(10) + struct.pack("<HHHI", time, date, 0, 0)
    hello = (b"HELLO   TXT" + bytes([0x20]) + bytes(2) + struct.pack("<HHH", time, date, date) +
             struct.pack("<HHHHI", 0, time, date, 2, len(HELLO)))
    root[0:32] = label
    root[32:64] = hello
    data = bytearray(5 * SECTOR)
    data[0:len(HELLO)] = HELLO
    return bytes(boot + fat + root + data)


def swap_halves(data):
    """Each 4-byte half of each 8-byte block reversed: the container's Blowfish reads its
    halves little-endian, OpenSSL's big-endian."""
    out = bytearray(data)
    for i in range(0, len(out), 4):
        out[i:i + 4] = out[i:i + 4][::-1]
    return bytes(out)


class LittleEndianBlowfish:
    def __init__(self, key):
        self.inner = Cipher(Blowfish(key), modes.ECB()).encryptor()

    def update(self, data):
        return swap_halves(self.inner.update(swap_halves(data)))


def encryptor(code, key):
    if code == BLOWFISH:
        return LittleEndianBlowfish(key)
    return Cipher(algorithms.AES(key), modes.ECB()).encryptor()


def ecb(code, key, data):
    return encryptor(code, key).update(data)


def gf_mul(a, b, bits):
    """a x b in GF(2^bits), bit i of the big-endian number the coefficient of x^i."""
    poly = (1 << 128 | 0x87) if bits == 128 else (1 << 64 | 0x1B)
    r = 0
    while b:
        if b & 1:
            r ^= a
        b >>= 1
        a <<= 1
        if a >> bits:
            a ^= poly
    return r


def lrw(code, material, plain, first_sector):
    data_key, k2 = material[32:64], material[0:32]
    width = 8 if code == BLOWFISH else 16
    bits = width * 8
    key2 = int.from_bytes(k2[0:width], "big")
    enc = encryptor(code, data_key)
    per_sector = SECTOR // width
    out = bytearray()
    for i in range(len(plain) // width):
        sector, k = divmod(i, per_sector)
        index = (first_sector + sector) * per_sector + 1 + k
        t = gf_mul(key2, index, bits).to_bytes(width, "big")
        block = bytes(x ^ y for x, y in zip(plain[i * width:(i + 1) * width], t))
        out += bytes(x ^ y for x, y in zip(enc.update(block), t))
    return bytes(out)


def xts(material, plain, first_sector):
    out = bytearray()
    for i in range(len(plain) // SECTOR):
        tweak = struct.pack("<QQ", first_sector + i, 0)
        e = Cipher(algorithms.AES(material[32:64] + material[0:32]), modes.XTS(tweak)).encryptor()
        out += e.update(plain[i * SECTOR:(i + 1) * SECTOR]) + e.finalize()
    return bytes(out)


def chained(code, material, plain, first_sector):
    enc = encryptor(code, material[32:64])
    high, low = struct.unpack("<II", material[0:8])
    out = bytearray()
    for s in range(len(plain) // SECTOR):
        w = list(struct.unpack("<128I", plain[s * SECTOR:(s + 1) * SECTOR]))
        seed = ((high << 32 | low) + first_sector + s) & (2**64 - 1)
        prev2, prev1 = seed >> 32, seed & 0xFFFFFFFF
        o = []
        for i in range(128):
            v = w[i] ^ prev1 ^ prev2
            o.append(v)
            prev2, prev1 = prev1, v
        c0, c1 = o[126], o[127]
        words_per_block = 2 if code == BLOWFISH else 4
        for b in range(0, 128, words_per_block):
            block = o[b:b + words_per_block]
            block[0] ^= c0
            block[1] ^= c1
            if words_per_block == 4:
                block[2] ^= c0
                block[3] ^= c1
            ct = enc.update(struct.pack("<%dI" % words_per_block, *block))
            o[b:b + words_per_block] = struct.unpack("<%dI" % words_per_block, ct)
            c0, c1 = o[b], o[b + 1]
        out += struct.pack("<128I", *o)
    return bytes(out)


def slot_key(salt):
    return hashlib.pbkdf2_hmac("sha1", PASSWORD, salt, 1000, 256)


def header_v456(name, version, code, material, slot_byte=10):
    h = bytearray(HEADER)
    h[0:6] = b"TWL%d" % version + struct.pack(">H", code)
    salt = det(name, "salt", 20)
    dk = slot_key(salt)
    block = bytearray(det(name, "block", 512))
    block[0:288] = material
    block[288:296] = bytes(8)  # data start 0: right after the header
    block[296] = slot_byte
    h[2560:2580] = salt
    h[2660], h[2661] = dk[255], dk[254]
    h[3072:3584] = ecb(BLOWFISH if code == BLOWFISH else AES, dk[0:32], bytes(block))
    return h


def header_v2(name, code, material, record_code=154, r=64):
    h = bytearray(HEADER)
    h[0:4] = b"TWL2"
    struct.pack_into(">H", h, 6, r)
    salt = det(name, "salt", 20)
    dk = slot_key(salt)
    struct.pack_into(">HH", h, r + 10, record_code, code)
    h[r + 16:r + 36] = salt
    h[r + 36:r + 324] = ecb(code, dk[0:32], material)
    h[r + 324], h[r + 325] = dk[255], dk[254]
    return h


def container(name, version, code, **kw):
    material = det(name, "material", 288)
    plain = fat12_volume()
    h = header_v456(name, version, code, material, **kw)
    if version == 4:
        body = chained(code, material, plain, 1)
    elif code == XTS:
        body = xts(material, plain, 1)
    else:
        body = lrw(code, material, plain, 1)
    return bytes(h) + body + bytes(TAIL)


def write(folder, name, data):
    path = os.path.join(folder, name + ".hex")
    dump = subprocess.run(["xxd", "-a", "-"], input=data, capture_output=True, check=True).stdout
    with open(path, "wb") as f:
        f.write(dump)


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    for version, code in [(6, AES), (6, XTS), (6, BLOWFISH), (5, AES), (5, BLOWFISH),
                          (4, AES), (4, BLOWFISH)]:
        name = "v%d_%d" % (version, code)
        write(folder, name, container(name, version, code))
    for code in [AES, BLOWFISH]:
        name = "v2_%d" % code
        write(folder, name, bytes(header_v2(name, code, det(name, "material", 288))) + bytes(TAIL))
    # Hostile headers.
    write(folder, "hostile_slot_byte",  # slot 1's key block names slot 3
          bytes(header_v456("hostile_slot_byte", 6, XTS, det("hostile_slot_byte", "material", 288),
                            slot_byte=12)) + bytes(TAIL))
    write(folder, "hostile_truncated",  # the signature, but not the whole header
          container("hostile_truncated", 6, AES)[0:4096])
    write(folder, "hostile_no_signature", bytes(HEADER) + bytes(TAIL))
    write(folder, "hostile_v2_record_code",
          bytes(header_v2("hostile_v2_record_code", AES, det("hostile_v2_record_code", "material", 288),
                          record_code=200)) + bytes(TAIL))


if __name__ == "__main__":
    main()
