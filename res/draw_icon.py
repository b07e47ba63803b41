#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Draws the program icon, torvexa_config.png: an identity card on a blue tile with an Ethernet
port badge. Flat shapes, anti-aliased from signed distances; plain zlib/struct PNG output.

Usage: python3 draw_icon.py [output.png]   (default: torvexa_config.png beside this script)
"""
import math
import os
import struct
import sys
import zlib

SIZE = 256


def clamp(v, lo=0.0, hi=1.0):
    return lo if v < lo else hi if v > hi else v


def hex_rgb(text):
    text = text.lstrip("#")
    return tuple(int(text[i:i + 2], 16) / 255.0 for i in (0, 2, 4))


def sd_round_rect(px, py, x0, y0, x1, y1, r):
    cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
    hx, hy = (x1 - x0) / 2 - r, (y1 - y0) / 2 - r
    dx, dy = abs(px - cx) - hx, abs(py - cy) - hy
    outside = math.hypot(max(dx, 0.0), max(dy, 0.0))
    return outside + min(max(dx, dy), 0.0) - r


def sd_circle(px, py, cx, cy, r):
    return math.hypot(px - cx, py - cy) - r


def sd_ellipse_top(px, py, cx, cy, rx, ry):
    # Upper half of an ellipse (shoulders), cut flat at cy; approximate distance.
    k = math.hypot((px - cx) / rx, (py - cy) / ry)
    d = (k - 1.0) * min(rx, ry)
    return max(d, py - cy)


class Canvas:
    def __init__(self, size):
        self.size = size
        self.px = [[0.0, 0.0, 0.0, 0.0] for _ in range(size * size)]  # premultiplied RGBA

    def fill(self, sdf, colour, alpha=1.0, bbox=None):
        """Paints colour (r, g, b) or a function (x, y) -> (r, g, b) where sdf(x, y) < 0."""
        x0, y0, x1, y1 = bbox or (0, 0, self.size, self.size)
        x0, y0 = max(0, int(x0) - 2), max(0, int(y0) - 2)
        x1, y1 = min(self.size, int(x1) + 2), min(self.size, int(y1) + 2)
        for y in range(y0, y1):
            for x in range(x0, x1):
                cx, cy = x + 0.5, y + 0.5
                cover = clamp(0.5 - sdf(cx, cy)) * alpha
                if cover <= 0.0:
                    continue
                r, g, b = colour(cx, cy) if callable(colour) else colour
                p = self.px[y * self.size + x]
                keep = 1.0 - cover
                p[0] = r * cover + p[0] * keep
                p[1] = g * cover + p[1] * keep
                p[2] = b * cover + p[2] * keep
                p[3] = cover + p[3] * keep

    def png(self):
        rows = []
        for y in range(self.size):
            row = bytearray([0])  # filter: none
            for x in range(self.size):
                r, g, b, a = self.px[y * self.size + x]
                if a > 0.0:
                    r, g, b = r / a, g / a, b / a
                row += bytes(int(round(clamp(c) * 255)) for c in (r, g, b, a))
            rows.append(bytes(row))

        def chunk(kind, data):
            body = kind + data
            return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

        header = struct.pack(">IIBBBBB", self.size, self.size, 8, 6, 0, 0, 0)  # 8-bit RGBA
        return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
                chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b""))


def draw():
    c = Canvas(SIZE)

    # Tile: rounded square with a vertical blue gradient; the corners stay transparent.
    top, bottom = hex_rgb("#2f86eb"), hex_rgb("#0d4fae")

    def tile_colour(x, y):
        t = clamp((y - 12) / 232)
        return tuple(a + (b - a) * t for a, b in zip(top, bottom))

    c.fill(lambda x, y: sd_round_rect(x, y, 12, 12, 244, 244, 44), tile_colour)

    # Card shadow, then the card.
    card = (36, 58, 220, 178)
    c.fill(lambda x, y: sd_round_rect(x, y, card[0] + 2, card[1] + 7, card[2] + 2, card[3] + 7, 16) / 3.0,
           (0.02, 0.12, 0.30), 0.35, (card[0] - 6, card[1], card[2] + 10, card[3] + 16))
    c.fill(lambda x, y: sd_round_rect(x, y, *card, 14), hex_rgb("#ffffff"), 1.0, card)

    # Header band across the top of the card.
    band = hex_rgb("#dbe9fb")
    c.fill(lambda x, y: max(sd_round_rect(x, y, *card, 14), y - (card[1] + 22)), band, 1.0, card)

    # Photo frame with a person's silhouette.
    photo = (52, 92, 106, 160)
    c.fill(lambda x, y: sd_round_rect(x, y, *photo, 6), hex_rgb("#c9dcf5"), 1.0, photo)
    silhouette = hex_rgb("#5d8fd0")
    c.fill(lambda x, y: sd_circle(x, y, 79, 116, 11), silhouette, 1.0, photo)
    c.fill(lambda x, y: max(sd_ellipse_top(x, y, 79, 160, 21, 27), sd_round_rect(x, y, *photo, 6)),
           silhouette, 1.0, photo)

    # Chip in the header band.
    chip = (176, 64, 204, 76)
    c.fill(lambda x, y: sd_round_rect(x, y, *chip, 3), hex_rgb("#f2b632"), 1.0, chip)

    # Text lines.
    grey, pale = hex_rgb("#8a9bb3"), hex_rgb("#c3cedc")
    for (x0, y0, x1, colour) in ((118, 98, 200, grey), (118, 114, 178, pale), (118, 130, 190, pale),
                                 (118, 146, 160, pale)):
        c.fill(lambda x, y, a=x0, b=y0, e=x1: sd_round_rect(x, y, a, b, e, b + 7, 3.5), colour, 1.0,
               (x0, y0, x1, y0 + 7))

    # Network badge: a green disc with a white ring and an Ethernet port glyph.
    bx, by = 186, 190
    c.fill(lambda x, y: sd_circle(x, y, bx, by, 46), hex_rgb("#ffffff"), 1.0, (bx - 48, by - 48, bx + 48, by + 48))
    c.fill(lambda x, y: sd_circle(x, y, bx, by, 39), hex_rgb("#16a77c"), 1.0, (bx - 40, by - 40, bx + 40, by + 40))
    white = hex_rgb("#ffffff")
    green = hex_rgb("#16a77c")

    # Port outline: a block with a latch notch at the bottom.
    def port(x, y):
        body = sd_round_rect(x, y, bx - 22, by - 18, bx + 22, by + 12, 4)
        latch = sd_round_rect(x, y, bx - 10, by + 4, bx + 10, by + 22, 3)
        return min(body, latch)

    def port_hollow(x, y):
        body = sd_round_rect(x, y, bx - 16, by - 12, bx + 16, by + 6, 2)
        latch = sd_round_rect(x, y, bx - 5, by, bx + 5, by + 16, 1.5)
        return min(body, latch)

    box = (bx - 24, by - 20, bx + 24, by + 24)
    c.fill(port, white, 1.0, box)
    c.fill(port_hollow, green, 1.0, box)
    # Contact pins.
    for i in range(4):
        px0 = bx - 12 + i * 7
        c.fill(lambda x, y, a=px0: sd_round_rect(x, y, a, by - 12, a + 3, by - 3, 1), white, 1.0,
               (px0, by - 12, px0 + 3, by - 3))
    return c


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                              "torvexa_config.png")
    with open(out, "wb") as f:
        f.write(draw().png())


if __name__ == "__main__":
    main()
