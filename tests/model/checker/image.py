# SPDX-License-Identifier: MIT
"""Reading an EEPROM image as the model compares it: a few fields, the
blocks' checksums, and whether each block matches its checksum."""
import hashlib
import struct

V2_SIZE = 0x20000
PREFIX = 688          # the header and parameter block: what the conflict check compares
PARAM = 164

# (size, offset) of each block: the 16-bit fields, and the V2 twins.
BLOCKS = {
    'dpc': ((4, 6), (124, 128), 8, 34),
    'acc-cal': ((42, 44), (132, 136), 46, 34),
    'misc': ((80, 82), (140, 144), 84, 36),
}

# The fields a program reports and the model follows.
KEYS = ('serialnumber', 'site_id', 'calib_temp', 'focus_offset', 'version',
        'dpc', 'acc-cal', 'misc')
PARAM_KEYS = ('serialnumber', 'site_id', 'calib_temp', 'focus_offset')


def text(raw):
    """A string field as a program reports it: ~ unset, "" empty."""
    if raw[0] == 0xFF:
        return '~'
    value = raw.split(b'\0', 1)[0].decode('latin-1')
    return value if value else '""'


def fields(image):
    """The followed fields of an image (bytes of at least 688)."""
    param = image[PARAM:PARAM + 64]
    out = {
        'serialnumber': text(param[8:18]),
        'site_id': text(param[22:28]),
        'calib_temp': struct.unpack_from('<h', param, 2)[0],
        'focus_offset': struct.unpack_from('<h', param, 4)[0],
        'version': struct.unpack_from('<H', image, 0)[0],
    }
    for name, (_, _, at, width) in BLOCKS.items():
        out[name] = text(image[at:at + width])
    return out


def formatted():
    return {'serialnumber': '~', 'site_id': '~', 'calib_temp': -1, 'focus_offset': -1,
            'version': 0x0102, 'dpc': '""', 'acc-cal': '""', 'misc': '""'}


def erased():
    return {'serialnumber': '~', 'site_id': '~', 'calib_temp': -1, 'focus_offset': -1,
            'version': 0xFFFF, 'dpc': '~', 'acc-cal': '~', 'misc': '~'}


def block_problems(image):
    """Blocks whose bytes do not match the checksum the header records."""
    if len(image) < PREFIX or struct.unpack_from('<H', image, 0)[0] == 0xFFFF:
        return []
    v2 = len(image) == V2_SIZE
    problems = []
    for name, (v1, v2_fields, at, width) in BLOCKS.items():
        size_at, offset_at = v2_fields if v2 else v1
        form = '<I' if v2 else '<H'
        size = struct.unpack_from(form, image, size_at)[0]
        offset = struct.unpack_from(form, image, offset_at)[0]
        recorded = text(image[at:at + width])
        if size == 0 or len(recorded) != 32:
            continue
        if offset + size > len(image):
            problems.append(f'{name} block of {size} bytes at {offset} lies outside the image')
            continue
        actual = hashlib.md5(image[offset:offset + size]).hexdigest()
        if actual != recorded:
            problems.append(f'{name} block MISMATCH: recorded {recorded}, bytes give {actual}')
    return problems


def describe(values):
    return ' '.join(f'{key}={values[key]}' for key in KEYS if key in values)
