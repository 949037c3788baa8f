#!/usr/bin/env python3
"""Draws the dashboard's app icons (src/ui/static/icon-192.png and icon-512.png): the ORVANE
emblem, a glowing cyan ring on the HUD's dark ground, inside the safe zone of a maskable icon.
Pure Python (zlib only); run again after changing the drawing."""
import math
import os
import struct
import zlib

BG = (4, 7, 12)
RING = (62, 224, 255)
HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, '..', 'src', 'ui', 'static')


def pixel(size, x, y):
    c = size / 2
    d = math.hypot(x + 0.5 - c, y + 0.5 - c) / size  # distance from the centre, in icon widths
    ring = max(0.0, 1.0 - abs(d - 0.24) / 0.035)      # the ring, 7 % wide, soft edges
    ring = min(1.0, ring * 1.6)
    glow = 0.35 * math.exp(-((d - 0.24) / 0.07) ** 2)
    a = min(1.0, ring + glow)
    return tuple(round(BG[i] + (RING[i] - BG[i]) * a) for i in range(3))


def png(size):
    rows = bytearray()
    for y in range(size):
        rows.append(0)
        for x in range(size):
            rows.extend(pixel(size, x, y))
    def chunk(kind, data):
        return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data) & 0xffffffff)
    header = struct.pack('>IIBBBBB', size, size, 8, 2, 0, 0, 0)
    return b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', header) + chunk(b'IDAT', zlib.compress(bytes(rows), 9)) + chunk(b'IEND', b'')


for size in (192, 512):
    with open(os.path.join(OUT, f'icon-{size}.png'), 'wb') as f:
        f.write(png(size))
