#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes the seed corpus of the image target into fuzz/corpus/image/.

Each seed is a fuzz input: a 4-byte size selector, a flags byte, then the
image (see image_target.cpp).  Images are built from the layout directly:
formatted images of both layouts, images with each data block present, the
golden image, truncated and erased ones.  Run again after a layout change.
"""
import hashlib
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
DATA_AREA = 688
V2_SIZE = 0x20000
PAD, MIRROR, LIBRARY_FILES = 1, 2, 4


def selector(total):
    if total == V2_SIZE:
        return 0x80000000
    return total - DATA_AREA if total < DATA_AREA + 4096 else 0x40000000 | (total - DATA_AREA)


def seed(total, flags, image):
    return struct.pack('<IB', selector(total), flags) + bytes(image)


def pattern(n, seed_byte):
    return bytes((i * 7 + seed_byte) % 251 for i in range(n))


class Image:
    """A formatted image; blocks are added in order as the library places them."""

    def __init__(self, total):
        self.total = total
        self.v2 = total == V2_SIZE
        self.header = bytearray(164)
        struct.pack_into('<H', self.header, 0, 0x0102)
        for off in (6, 44, 82):
            struct.pack_into('<H', self.header, off, DATA_AREA)
        for off in (128, 136, 144, 148):
            struct.pack_into('<I', self.header, off, DATA_AREA)
        self.param = bytearray(b'\xff' * 524)
        self.data = bytearray(b'\xff' * (total - DATA_AREA))
        self.sizes = {'dpc': 0, 'acc': 0, 'misc': 0}
        self.offsets = {'dpc': DATA_AREA, 'acc': DATA_AREA, 'misc': DATA_AREA}

    FIELDS = {'dpc': (4, 6, 8, 124, 128), 'acc': (42, 44, 46, 132, 136),
              'misc': (80, 82, 84, 140, 144)}

    def add(self, kind, payload):
        offset = DATA_AREA + sum(s for k, s in self.sizes.items() if k != kind)
        self.sizes[kind] = len(payload)
        self.offsets[kind] = offset
        size_v1, off_v1, checksum, size_v2, off_v2 = self.FIELDS[kind]
        if self.v2:
            struct.pack_into('<II', self.header, size_v2, len(payload), offset)
        else:
            struct.pack_into('<H', self.header, size_v1, len(payload))
            struct.pack_into('<H', self.header, off_v1, offset)
        digest = hashlib.md5(payload).hexdigest().encode() + b'\0'
        self.header[checksum:checksum + 33] = digest
        used = sum(self.sizes.values())
        if self.v2:
            struct.pack_into('<I', self.header, 120, used)
        else:
            struct.pack_into('<H', self.header, 2, used)
        start = offset - DATA_AREA
        self.data[start:start + len(payload)] = payload
        return self

    def set_param(self, offset, raw):
        self.param[offset:offset + len(raw)] = raw
        return self

    def bytes(self):
        return bytes(self.header + self.param + self.data)


def seeds():
    golden = open(os.path.join(HERE, '..', 'tests', 'layout', 'golden-2048.bin'), 'rb').read()
    out = {
        'golden-2048': seed(2048, 0, golden),
        'golden-2048-as-mirror': seed(2048, MIRROR, golden),
        'golden-truncated-100': seed(2048, 0, golden[:100]),
        'golden-truncated-687': seed(2048, 0, golden[:687]),
        'golden-truncated-1500-mirror': seed(2048, MIRROR, golden[:1500]),
        'erased-2048': seed(2048, 0, b'\xff' * 2048),
        'erased-688-padded': seed(688, PAD, b''),
        'zero-1024': seed(1024, 0, b'\0' * 1024),
        'formatted-688': seed(688, 0, Image(688).bytes()),
        'formatted-2048': seed(2048, 0, Image(2048).bytes()),
        'formatted-65536': seed(65536, PAD, Image(65536).bytes()[:DATA_AREA]),
        'formatted-v2': seed(V2_SIZE, PAD, Image(V2_SIZE).bytes()[:DATA_AREA]),
        'dpc-2048': seed(2048, 0, Image(2048).add('dpc', pattern(300, 1)).bytes()),
        'acc-2048': seed(2048, LIBRARY_FILES, Image(2048).add('acc', pattern(64, 2)).bytes()),
        'misc-2048': seed(2048, 0, Image(2048).add('misc', pattern(100, 3)).bytes()),
        'misc-dpc-2048': seed(2048, 0, Image(2048).add('misc', pattern(100, 3))
                              .add('dpc', pattern(50, 4)).bytes()),
        'all-blocks-4096': seed(4096, 0, Image(4096).add('dpc', pattern(1000, 5))
                                .add('acc', pattern(200, 6)).add('misc', pattern(900, 7)).bytes()),
        'full-1408': seed(2048, 0, Image(2048).add('dpc', pattern(1360, 8)).bytes()),
        'strings-no-nul-2048': seed(2048, 0, Image(2048).set_param(8, b'S' * 10)
                                    .set_param(22, b'I' * 6).set_param(36, b'F' * 12)
                                    .set_param(48, b'R' * 476).bytes()),
    }
    # V2 images are padded to their 128 KiB by the target, so the seeds hold
    # only the bytes in use; one block reaches past the 16-bit range.
    v2 = Image(V2_SIZE).add('dpc', pattern(3000, 9)).add('misc', pattern(2000, 10))
    out['v2-blocks'] = seed(V2_SIZE, PAD, v2.bytes()[:DATA_AREA + 5000])
    v2_far = Image(V2_SIZE).add('misc', pattern(100, 12))
    struct.pack_into('<I', v2_far.header, 144, 0x10000)
    out['v2-block-beyond-64k'] = seed(V2_SIZE, PAD, v2_far.bytes()[:DATA_AREA])
    # A V2 device whose image was last written in the V1 layout: promotion.
    v1_on_v2 = Image(2048).add('acc', pattern(40, 11)).bytes()
    out['v2-promotion'] = seed(V2_SIZE, PAD, v1_on_v2[:DATA_AREA + 40])
    return out


def main():
    target = os.path.join(HERE, 'corpus', 'image')
    os.makedirs(target, exist_ok=True)
    for name, data in seeds().items():
        with open(os.path.join(target, name), 'wb') as f:
            f.write(data)
    print(f'{len(seeds())} seeds in {target}', file=sys.stderr)


if __name__ == '__main__':
    main()
