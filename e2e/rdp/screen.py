#!/usr/bin/python3
"""Screenshots taken with xwd, read without other tools.

    screen.py png SHOT.xwd OUT.png      saves the screenshot as PNG
    screen.py share SHOT RRGGBB         prints the share (0..1) of pixels of that colour
                                        (SHOT an xwd dump or a PNG)
"""
import struct
import sys


def read_xwd(path):
    """Gives (width, height, rows of (r, g, b) tuples) of a TrueColor dump."""
    with open(path, "rb") as f:
        data = f.read()
    header = struct.unpack(">25I", data[:100])
    header_size, width, height = header[0], header[4], header[5]
    byte_order, bits_per_pixel, bytes_per_line = header[7], header[11], header[12]
    ncolors = header[19]
    if bits_per_pixel not in (24, 32):
        raise SystemExit(f"{path}: {bits_per_pixel} bits per pixel; only 24 and 32 are read")
    size = bits_per_pixel // 8
    start = header_size + ncolors * 12
    rows = []
    for y in range(height):
        line = data[start + y * bytes_per_line : start + y * bytes_per_line + width * size]
        if byte_order == 0:  # least significant byte first: B G R (x)
            rows.append([(line[i + 2], line[i + 1], line[i]) for i in range(0, len(line), size)])
        else:  # (x) R G B
            o = size - 3
            rows.append([(line[i + o], line[i + o + 1], line[i + o + 2]) for i in range(0, len(line), size)])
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
        if argv[1].endswith(".png"):
            from PIL import Image

            pixels = list(Image.open(argv[1]).convert("RGB").getdata())
        else:
            _, _, rows = read_xwd(argv[1])
            pixels = [p for row in rows for p in row]
        print(f"{sum(near(p, want) for p in pixels) / len(pixels):.3f}")
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
