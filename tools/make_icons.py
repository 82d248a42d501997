#!/usr/bin/python3
"""Draws the launcher's application icon and writes every file that carries it.

The icon is a grey ring with a soft shadow on a transparent background, drawn analytically at
each size (4 x 4 samples per pixel), so each image is sharp rather than scaled from another.

Writes into app/native/icons/ (the installer bundle's list and the Windows resource's icon):
  32x32.png, 128x128.png, 128x128@2x.png (256 px), icon.icns (16/32/128/256 px PNG entries),
  icon.ico (16, 32 and 128 px as 32-bit bitmaps, 256 px as PNG; made by icotool).
and the placeholder page's favicon.png (128 px).

Output is deterministic: running it again gives the same bytes.
"""

import math
import os
import struct
import subprocess
import sys
import tempfile
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ICONS = os.path.join(ROOT, "app", "native", "icons")
PLACEHOLDER = os.path.join(ROOT, "app", "native", "placeholder")

SAMPLES = 4


def coverage(d, edge, soft):
    """Fraction of a sample at distance d inside a boundary at `edge` with a soft band."""
    if d <= edge - soft:
        return 1.0
    if d >= edge + soft:
        return 0.0
    return (edge + soft - d) / (2 * soft)


def render(size):
    """RGBA rows of the icon at `size` x `size` pixels."""
    outer, inner = 0.44, 0.25  # ring radii as fractions of the size
    shadow_dx = 0.02
    rows = []
    for y in range(size):
        row = bytearray()
        for x in range(size):
            ring = shadow = shade = 0.0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    px = (x + (sx + 0.5) / SAMPLES) / size - 0.5
                    py = (y + (sy + 0.5) / SAMPLES) / size - 0.5
                    d = math.hypot(px, py)
                    hard = 0.5 / size / SAMPLES
                    inside = coverage(d, outer, hard) * (1.0 - coverage(d, inner, hard))
                    ring += inside
                    # light from the top left: lighter there, darker at the bottom right
                    shade += inside * (0.5 - 0.5 * (px + py) / outer / 2)
                    ds = math.hypot(px - shadow_dx, py - shadow_dx)
                    soft = 0.03
                    shadow += coverage(ds, outer, soft) * (1.0 - coverage(ds, inner, soft))
            n = SAMPLES * SAMPLES
            ring /= n
            shadow = shadow / n * 0.35
            grey = 96 + 80 * (shade / (ring * n) if ring > 0 else 0.5)
            alpha = ring + shadow * (1.0 - ring)
            if alpha <= 0:
                row += b"\0\0\0\0"
                continue
            # ring over a black shadow, premultiplied then divided back out
            value = grey * ring / alpha
            v = max(0, min(255, round(value)))
            row += bytes((v, v, v, max(0, min(255, round(alpha * 255)))))
        rows.append(bytes(row))
    return rows


def png(rows):
    size = len(rows)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    raw = b"".join(b"\0" + r for r in rows)
    return (
        b"\x89PNG\r\n\x1a\n"
        + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
        + chunk(b"IDAT", zlib.compress(raw, 9))
        + chunk(b"IEND", b"")
    )


def icns(pngs):
    """An ICNS file of PNG entries keyed by size."""
    kinds = {16: b"icp4", 32: b"icp5", 128: b"ic07", 256: b"ic08"}
    body = b"".join(
        kinds[s] + struct.pack(">I", 8 + len(data)) + data for s, data in sorted(pngs.items())
    )
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def main():
    pngs = {s: png(render(s)) for s in (16, 32, 128, 256)}
    write(os.path.join(ICONS, "32x32.png"), pngs[32])
    write(os.path.join(ICONS, "128x128.png"), pngs[128])
    write(os.path.join(ICONS, "128x128@2x.png"), pngs[256])
    write(os.path.join(ICONS, "icon.icns"), icns(pngs))
    write(os.path.join(PLACEHOLDER, "favicon.png"), pngs[128])
    with tempfile.TemporaryDirectory() as tmp:
        names = {}
        for s, data in pngs.items():
            names[s] = os.path.join(tmp, f"{s}.png")
            write(names[s], data)
        subprocess.run(
            ["icotool", "-c", "-b", "32", "-o", os.path.join(ICONS, "icon.ico"),
             names[16], names[32], names[128], "-r", names[256]],
            check=True,
        )
    return 0


if __name__ == "__main__":
    sys.exit(main())
