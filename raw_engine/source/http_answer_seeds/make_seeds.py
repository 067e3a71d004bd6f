#!/usr/bin/env python3
"""Writes the seeds of http_answer_fuzz: real server answers in the target's byte layout
(address, Content-Range value, grid, then per read: status index, header lines, body)."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
STATUS = {206: 0, 200: 1, 301: 2, 302: 3, 416: 4, 404: 5}


def text(s, limit):
    b = s.encode()
    assert len(b) <= limit
    return bytes([len(b)]) + b


def answer(status, lines, body_length):
    out = bytes([STATUS[status], len(lines) - 1])
    for line in lines:
        out += text(line, 80)
    out += struct.pack("<I", body_length) + b"\x5a" * body_length + bytes([1])
    return out


def seed(address, content_range, reads, unknown_grid=True):
    out = text(address, 64) + text(content_range, 64)
    out += bytes([0, 1 if unknown_grid else 0])
    if not unknown_grid:
        out += struct.pack("<I", 64)
    for first, count, answers in reads:
        out += struct.pack("<I", first) + bytes([count - 1])
        for a in answers:
            out += a
    return out


SEEDS = {
    "range_206": seed("http://127.0.0.1:8080/drive.vsp", "bytes 0-511/1048576",
                      [(0, 1, [answer(206, ["HTTP/1.1 206 Partial Content\r\n",
                                            "Content-Range: bytes 0-511/1048576\r\n",
                                            "Content-Length: 512\r\n", "\r\n"], 512)])]),
    "range_206_unknown_total": seed("https://user:pw@host/a%20b.vsp", "bytes 512-1023/*",
                                    [(1, 1, [answer(206, ["HTTP/1.1 206 Partial Content\r\n",
                                                          "content-range: bytes 512-1023/*\r\n"],
                                                    512)])], False),
    "redirect_then_206": seed("http://[::1]:81/x", "bytes */4096",
                              [(0, 1, [answer(206, ["HTTP/1.1 302 Found\r\n",
                                                    "Location: http://127.0.0.1/y\r\n", "\r\n",
                                                    "HTTP/1.1 206 Partial Content\r\n",
                                                    "Content-Range: bytes 0-511/4096\r\n"],
                                              512)])]),
    "whole_200": seed("http://host/file", "bytes\t0-0/1",
                      [(0, 1, [answer(200, ["HTTP/1.0 200 OK\r\n", "Content-Length: 1024\r\n"],
                                      1024)])]),
    "range_ignored_200": seed("host:8080/path", "BYTES 10-5/20",
                              [(3, 2, [answer(200, ["HTTP/1.1 200 OK\r\n"], 2048)])]),
    "range_refused_416": seed("http://h/", "bytes 0-18446744073709551615/18446744073709551616",
                              [(4999, 1, [answer(416, ["HTTP/1.1 416 Range Not Satisfiable\r\n",
                                                       "Content-Range: bytes */100\r\n"], 0)])]),
}

for name, data in SEEDS.items():
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)
