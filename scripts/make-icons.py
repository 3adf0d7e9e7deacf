#!/usr/bin/env python3
"""Draws the program's icons from one source drawing (an SVG of filled rects
and circles) with nothing but the standard library, so the page's favicon and
the Windows .ico cannot drift apart and no binary is edited by hand.

  make-icons.py SVG --png OUT.png [--size 32]
  make-icons.py SVG --ico OUT.ico        (16 to 256 px images)
  make-icons.py SVG --check-png FILE.png [--size 32]   (exit 1 if stale)
"""
import argparse
import math
import struct
import sys
import xml.etree.ElementTree as ET
import zlib

ICO_SIZES = (16, 20, 24, 32, 40, 48, 64, 128, 256)


def parse_color(text):
    text = text.strip().lstrip("#")
    if len(text) == 3:
        text = "".join(c * 2 for c in text)
    if len(text) != 6:
        raise ValueError("unsupported colour " + text)
    return tuple(int(text[i:i + 2], 16) for i in (0, 2, 4))


def load_shapes(path):
    root = ET.parse(path).getroot()
    view = [float(v) for v in root.get("viewBox", "0 0 32 32").split()]
    shapes = []
    for element in root.iter():
        tag = element.tag.rsplit("}", 1)[-1]
        if tag not in ("rect", "circle"):
            continue
        color = parse_color(element.get("fill", "#000000"))
        f = lambda name: float(element.get(name, "0"))
        if tag == "rect":
            rx = f("rx") or f("ry")
            shapes.append(("rect", (f("x"), f("y"), f("width"), f("height"), rx), color))
        else:
            shapes.append(("circle", (f("cx"), f("cy"), f("r")), color))
    return view, shapes


def inside(kind, geometry, px, py):
    if kind == "circle":
        cx, cy, r = geometry
        return (px - cx) ** 2 + (py - cy) ** 2 <= r * r
    x, y, w, h, rx = geometry
    if px < x or py < y or px > x + w or py > y + h:
        return False
    rx = min(rx, w / 2, h / 2)
    if rx <= 0:
        return True
    # Distance into the corner square decides the rounded corners.
    dx = max(x + rx - px, 0, px - (x + w - rx))
    dy = max(y + rx - py, 0, py - (y + h - rx))
    return dx * dx + dy * dy <= rx * rx


def bounds(kind, geometry):
    if kind == "circle":
        cx, cy, r = geometry
        return cx - r, cy - r, cx + r, cy + r
    x, y, w, h, _ = geometry
    return x, y, x + w, y + h


def render(view, shapes, size):
    """RGBA rows; each pixel is the average of n*n samples, shapes painted in order."""
    vx, vy, vw, vh = view
    n = 8 if size <= 64 else 4
    scale_x, scale_y = vw / size, vh / size
    # Premultiplied colour and coverage per pixel.
    acc = [[0.0, 0.0, 0.0, 0.0] for _ in range(size * size)]
    offsets = [(i + 0.5) / n for i in range(n)]
    for kind, geometry, color in shapes:
        x0, y0, x1, y1 = bounds(kind, geometry)
        px0 = max(0, int(math.floor((x0 - vx) / scale_x)))
        px1 = min(size, int(math.ceil((x1 - vx) / scale_x)))
        py0 = max(0, int(math.floor((y0 - vy) / scale_y)))
        py1 = min(size, int(math.ceil((y1 - vy) / scale_y)))
        for py in range(py0, py1):
            for px in range(px0, px1):
                hits = 0
                for oy in offsets:
                    sy = vy + (py + oy) * scale_y
                    for ox in offsets:
                        if inside(kind, geometry, vx + (px + ox) * scale_x, sy):
                            hits += 1
                if hits == 0:
                    continue
                cover = hits / (n * n)
                pixel = acc[py * size + px]
                for c in range(3):
                    pixel[c] = pixel[c] * (1 - cover) + color[c] * cover
                pixel[3] = pixel[3] * (1 - cover) + cover
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            r, g, b, a = acc[py * size + px]
            if a <= 0:
                row += b"\0\0\0\0"
                continue
            row += bytes(min(255, int(round(v / a))) for v in (r, g, b))
            row.append(min(255, int(round(a * 255))))
        rows.append(bytes(row))
    return rows


def png_bytes(rows):
    size_y, size_x = len(rows), len(rows[0]) // 4

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    raw = b"".join(b"\0" + row for row in rows)
    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", size_x, size_y, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico_bytes(view, shapes):
    images = [png_bytes(render(view, shapes, s)) for s in ICO_SIZES]
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = len(header) + 16 * len(images)
    entries, data = b"", b""
    for size, image in zip(ICO_SIZES, images):
        dim = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
        data += image
    return header + entries + data


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("svg")
    parser.add_argument("--png")
    parser.add_argument("--ico")
    parser.add_argument("--check-png")
    parser.add_argument("--size", type=int, default=32)
    args = parser.parse_args()
    view, shapes = load_shapes(args.svg)
    if args.png:
        with open(args.png, "wb") as out:
            out.write(png_bytes(render(view, shapes, args.size)))
    if args.ico:
        with open(args.ico, "wb") as out:
            out.write(ico_bytes(view, shapes))
    if args.check_png:
        with open(args.check_png, "rb") as existing:
            if existing.read() != png_bytes(render(view, shapes, args.size)):
                print(f"{args.check_png} is not what {args.svg} draws; "
                      f"regenerate it with scripts/make-icons.py {args.svg} --png {args.check_png}",
                      file=sys.stderr)
                return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
