#!/usr/bin/env python3
"""Writes the zip archives for the reader tests into OUTDIR, with Python's zipfile module and the
Info-ZIP zip command, and checks that each one has the layout its test relies on."""

import io
import os
import struct
import subprocess
import sys
import zipfile

ALL_BYTES = bytes(range(256))


def check(condition, message):
    if not condition:
        sys.exit("make_archives: " + message)


def headers(path):
    """(flags, central extra length, local extra length) per entry, read from the raw bytes."""
    data = open(path, "rb").read()
    with zipfile.ZipFile(path) as z:
        out = []
        for info in z.infolist():
            local_extra = struct.unpack_from("<H", data, info.header_offset + 28)[0]
            out.append((info.flag_bits, len(info.extra), local_extra, info.compress_type))
        return out


def stored(out):
    path = os.path.join(out, "stored.zip")
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
        z.writestr("a.txt", b"hello\n")
        z.writestr(zipfile.ZipInfo("folder/"), b"")
        z.writestr("folder/b.bin", ALL_BYTES)
        z.writestr("empty.txt", b"")
        z.writestr("日本/名前.txt", "utf8 名前".encode())


def mixed(out):
    path = os.path.join(out, "mixed.zip")
    with zipfile.ZipFile(path, "w") as z:
        z.writestr("first.txt", b"one", compress_type=zipfile.ZIP_STORED)
        z.writestr("middle.txt", b"compress me " * 100, compress_type=zipfile.ZIP_DEFLATED)
        z.writestr("last.bin", ALL_BYTES, compress_type=zipfile.ZIP_STORED)
    check([h[3] for h in headers(path)] == [0, 8, 0], "mixed.zip methods")


def comment(out):
    path = os.path.join(out, "comment.zip")
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
        z.writestr("c.txt", b"behind a long comment")
        z.comment = b"x" * 65535
    check(open(path, "rb").read()[-65535:] == b"x" * 65535, "comment.zip comment")


class Unseekable(io.RawIOBase):
    def __init__(self, target):
        self.target = target

    def writable(self):
        return True

    def write(self, b):
        return self.target.write(b)


def descriptor(out):
    path = os.path.join(out, "descriptor.zip")
    with open(path, "wb") as f:
        with zipfile.ZipFile(Unseekable(f), "w", zipfile.ZIP_STORED) as z:
            z.writestr("d1.txt", b"written without seeking")
            z.writestr("d2.bin", ALL_BYTES)
    check(all(h[0] & 0x08 for h in headers(path)), "descriptor.zip flags")


def zip_command(out):
    src = os.path.join(out, "src")
    os.makedirs(os.path.join(src, "dir", "sub"))
    with open(os.path.join(src, "dir", "x.txt"), "wb") as f:
        f.write(b"from the zip command\n")
    with open(os.path.join(src, "dir", "sub", "y.bin"), "wb") as f:
        f.write(ALL_BYTES * 4)
    with open(os.path.join(src.encode(), b"dir", b"\xff\xfe-latin.bin"), "wb") as f:
        f.write(b"bad name")
    env = dict(os.environ, LC_ALL="C")
    files = [b"dir/", b"dir/sub/y.bin", b"dir/x.txt", b"dir/\xff\xfe-latin.bin"]
    plain = os.path.join(out, "zipcmd.zip")
    subprocess.run([b"zip", b"-q", b"-0", plain.encode()] + files,
                   cwd=src, env=env, check=True)
    # Through a pipe zip cannot seek back, so it writes data descriptors.
    streamed = subprocess.run([b"zip", b"-q", b"-0", b"-", b"dir/x.txt", b"dir/sub/y.bin"],
                              cwd=src, env=env, check=True, stdout=subprocess.PIPE).stdout
    with open(os.path.join(out, "zipcmd-stream.zip"), "wb") as f:
        f.write(streamed)
    layout = headers(plain)
    check(any(h[1] != h[2] for h in layout), "zipcmd.zip local and central extra lengths")
    check(all(h[3] == 0 for h in layout), "zipcmd.zip methods")
    check(all(h[0] & 0x08 for h in headers(os.path.join(out, "zipcmd-stream.zip"))),
          "zipcmd-stream.zip flags")


def main():
    out = sys.argv[1]
    stored(out)
    mixed(out)
    comment(out)
    descriptor(out)
    zip_command(out)


if __name__ == "__main__":
    main()
