#!/usr/bin/env python3
"""The benchmark's peer: fuseor's merge written as well as plain Python allows.

usage: or_images.py OUT IN [IN...]

ORs the first 4096 bytes of every input into OUT, with one unbuffered read per input and the
whole image ORed at once as a big integer.
"""

import sys

IMAGE_SIZE = 4096


def main(argv):
    if len(argv) < 3:
        print(f"usage: {argv[0]} OUT IN [IN...]", file=sys.stderr)
        return 2
    merged = 0
    for path in argv[2:]:
        with open(path, "rb", buffering=0) as image_file:
            image = image_file.read(IMAGE_SIZE)
        if len(image) != IMAGE_SIZE:
            print(f"err {path} read {len(image)}")
            return 255
        merged |= int.from_bytes(image, "little")
    with open(argv[1], "wb") as output:
        output.write(merged.to_bytes(IMAGE_SIZE, "little"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
