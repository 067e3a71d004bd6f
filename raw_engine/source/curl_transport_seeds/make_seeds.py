#!/usr/bin/env python3
"""Writes the seeds of curl_transport_fuzz: the answers a server gives to a HEAD request
and ranged reads, separated by the target's "--next--" line."""
import os

HERE = os.path.dirname(os.path.abspath(__file__))
SEP = b"--next--\r\n"


def answer(status, headers, body=b""):
    head = f"HTTP/1.1 {status}\r\n".encode() + b"".join(h.encode() + b"\r\n" for h in headers)
    return head + b"\r\n" + body


def ranged(first, last, total, length=None):
    body = bytes([0x5A]) * ((last - first + 1) if length is None else length)
    return answer("206 Partial Content", [f"Content-Range: bytes {first}-{last}/{total}",
                                          f"Content-Length: {len(body)}"], body)


HEAD = answer("200 OK", ["Content-Length: 1048576", "Accept-Ranges: bytes"])
SEEDS = {
    "ranges": [HEAD, ranged(0, 4095, 1048576), ranged(512, 4607, 1048576),
               ranged(0, 4095, "*"), ranged(4096, 8191, 1048576)],
    "redirects": [answer("302 Found", ["Location: http://127.0.0.1:1/elsewhere",
                                       "Content-Length: 0"]), HEAD,
                  answer("301 Moved Permanently", ["Location: /moved", "Content-Length: 0"]),
                  ranged(0, 4095, 8192)],
    "whole_file": [HEAD, answer("200 OK", ["Content-Length: 4096"], bytes(4096)),
                   answer("200 OK", ["Content-Length: 8192"], bytes(8192))],
    "short_and_long": [HEAD, ranged(0, 4095, 8192, length=100), ranged(512, 4607, 8192, 9000)],
    "chunked": [answer("200 OK", ["Transfer-Encoding: chunked"], b"5\r\nhello\r\n0\r\n\r\n"),
                answer("206 Partial Content", ["Content-Range: bytes 0-4095/4096",
                                               "Transfer-Encoding: chunked"],
                       b"1000\r\n" + bytes(4096) + b"\r\n0\r\n\r\n")],
    # A good range, then an answer whose first header line is folded (starts with a blank):
    # libcurl 7.88 unfolded it into the previous transfer's last header, freed by then,
    # when one easy handle served both.
    "folded_after_range": [b"HTTP/1.1 200\r\n\r\n",
                           b"HTTP/1.1 206\r\nContent-Range: bytes 0-0/1\r\n\r\nx",
                           b"HTTP/1.1 206\r\n :\r\n\r\n"],
    "refused": [answer("404 Not Found", ["Content-Length: 0"]),
                answer("416 Range Not Satisfiable", ["Content-Range: bytes */100"])],
}
for name, answers in SEEDS.items():
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(SEP.join(answers))
