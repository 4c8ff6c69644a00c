#!/usr/bin/env python3
"""Makes firmware and web-content images the simulated router accepts.

  narv_image.py firmware --version 1.1.0 -o fw.img
  narv_image.py web --version web-7 --payload site.tar -o web.img

Layout (big-endian): "NARVIMG1", kind byte (1 firmware, 2 web content),
three zero bytes, the version in 32 bytes NUL-padded (1 to 31 printable
characters), the payload length (4 bytes), the CRC-32 of the payload
(4 bytes, as zlib computes it), the payload.
"""

import argparse
import struct
import sys
import zlib

MAGIC = b"NARVIMG1"
KINDS = {"firmware": 1, "web": 2}


def make_image(kind, version, payload):
    """The image bytes; kind is "firmware" or "web" (or the kind byte)."""
    code = KINDS.get(kind, kind)
    v = version.encode("ascii")
    if not 1 <= len(v) <= 31 or any(c <= 0x20 or c >= 0x7F for c in v):
        raise ValueError("version must be 1 to 31 printable characters without blanks")
    header = MAGIC + struct.pack(">B3x32sII", code, v, len(payload), zlib.crc32(payload) & 0xFFFFFFFF)
    return header + payload


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("kind", choices=sorted(KINDS))
    ap.add_argument("--version", required=True)
    ap.add_argument("--payload", help="file holding the payload (default: a small generated one)")
    ap.add_argument("-o", "--output", required=True)
    args = ap.parse_args()
    if args.payload:
        with open(args.payload, "rb") as f:
            payload = f.read()
    else:
        payload = ("%s image %s\n" % (args.kind, args.version)).encode("ascii") * 16
    try:
        data = make_image(args.kind, args.version, payload)
    except ValueError as e:
        print("narv_image:", e, file=sys.stderr)
        return 2
    with open(args.output, "wb") as f:
        f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
