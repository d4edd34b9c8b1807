#!/usr/bin/python3
"""Screenshots taken with xwd, read without other tools.

    screen.py png SHOT.xwd OUT.png      saves the screenshot as PNG
    screen.py share SHOT.xwd RRGGBB     prints the share (0..1) of pixels of that colour
    screen.py match A.xwd B.xwd         prints the share of A's pixels whose colour
                                        appears in B's middle (the colours B shows)
"""
import struct
import sys


def read_xwd(path):
    """Gives (width, height, rows of (r, g, b) tuples) for a 24/32-bit TrueColor dump."""
    with open(path, "rb") as f:
        data = f.read()
    header = struct.unpack(">25I", data[:100])
    header_size, width, height = header[0], header[4], header[5]
    byte_order, bits_per_pixel, bytes_per_line = header[7], header[11], header[12]
    ncolors = header[19]
    if bits_per_pixel != 32:
        raise SystemExit(f"{path}: {bits_per_pixel} bits per pixel; only 32 is read")
    start = header_size + ncolors * 12
    rows = []
    for y in range(height):
        line = data[start + y * bytes_per_line : start + y * bytes_per_line + width * 4]
        if byte_order == 0:  # least significant byte first: B G R x
            rows.append([(line[i + 2], line[i + 1], line[i]) for i in range(0, len(line), 4)])
        else:  # x R G B
            rows.append([(line[i + 1], line[i + 2], line[i + 3]) for i in range(0, len(line), 4)])
    return width, height, rows


def near(a, b, tolerance=24):
    return all(abs(x - y) <= tolerance for x, y in zip(a, b))


def main(argv):
    if len(argv) < 3:
        raise SystemExit(__doc__)
    if argv[0] == "png":
        from PIL import Image

        width, height, rows = read_xwd(argv[1])
        image = Image.new("RGB", (width, height))
        image.putdata([p for row in rows for p in row])
        image.save(argv[2])
    elif argv[0] == "share":
        want = tuple(int(argv[2][i : i + 2], 16) for i in (0, 2, 4))
        _, _, rows = read_xwd(argv[1])
        pixels = [p for row in rows for p in row]
        print(f"{sum(near(p, want) for p in pixels) / len(pixels):.3f}")
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
