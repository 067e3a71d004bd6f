#!/usr/bin/env python3
"""Writes the seeds of twldriver_container_mount_fuzz: [how it is made][cut][the volume's
first bytes]. The volumes are made by mkfs.fat and mtools (FAT12, 112 root entries, so that
the boot sector, both FATs, the root and the first clusters lie in the 16 KiB a seed holds)."""
import os
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
KEEP = 16384
V6_AES, V6_XTS, V5_BLOWFISH, V4_AES = range(4)
HIDDEN, READ_ONLY, TAIL, INSIDE, RAW = 0x04, 0x08, 0x10, 0x20, 0x40


def volume(folder, name, files, folders=()):
    image = os.path.join(folder, name)
    subprocess.run(["mkfs.fat", "--invariant", "-C", "-F", "12", "-r", "112", "-s", "1", "-n", "SEED", image,
                    "200"], check=True, stdout=subprocess.DEVNULL)
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
    for path in folders:
        subprocess.run(["mmd", "-i", image, "::" + path], check=True, env=env)
    for path, size in files:
        local = os.path.join(folder, "content")
        with open(local, "wb") as f:
            f.write(bytes((i * 7 + size) & 0xFF for i in range(size)))
        os.utime(local, (1600000000, 1600000000))
        subprocess.run(["mcopy", "-m", "-i", image, local, "::" + path], check=True, env=env)
    with open(image, "rb") as f:
        return f.read(KEEP)


with tempfile.TemporaryDirectory() as folder:
    tree = volume(folder, "tree.img", [("a.txt", 100), ("sub/b.bin", 1500), ("sub/deep/c", 3000)],
                  ["sub", "sub/deep"])
    flat = volume(folder, "flat.img", [("one.txt", 10), ("two.txt", 600)])
    empty = volume(folder, "empty.img", [])

SEEDS = {
    "tree_v6_aes": (V6_AES | TAIL, 0, tree),
    "tree_v6_xts_raw": (V6_XTS | TAIL | RAW, 0, tree),
    "tree_v5_blowfish_inside": (V5_BLOWFISH | INSIDE, 0, tree),
    "tree_v4_read_only": (V4_AES | READ_ONLY | TAIL, 0, tree),
    "flat_hidden": (V6_AES | HIDDEN | TAIL, 0, flat),
    "flat_cut_into_volume": (V6_XTS, 40, flat),
    "tree_cut_into_tail": (V6_AES | TAIL, 5, tree),
    "empty_cut_to_header": (V6_AES, 255, empty),
    "no_fat": (V6_AES | RAW, 0, bytes(512)),
}
for name, (how, cut, data) in SEEDS.items():
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(bytes([how, cut]) + data)
