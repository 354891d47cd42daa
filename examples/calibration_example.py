#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The calibration example through the Python interface: start up on a
camera (or a directory standing in for one), lay down an empty image, commit
it to the EEPROM and release, telling a busy camera and a conflict apart.

    calibration_example.py [ROOT]
"""

import sys

import lensunit_eeprom


def main() -> int:
    root = sys.argv[1] if len(sys.argv) > 1 else None
    bus, size = 2, 2048
    try:
        # Waits for another program's lock up to 5 s; released at the end.
        with lensunit_eeprom.open(bus=bus, size=size, root=root, writable=True,
                                  lock_timeout=5000) as e:
            print(f"init: {size}-byte EEPROM on bus {bus}, mirror in place")
            e.format()
            print(f"format: header version {e.header_version >> 8}.{e.header_version & 0xFF}")
            report = e.commit()
            print(f"write-back: image committed to the EEPROM ({report.bytes_written} bytes "
                  f"written, verified {'yes' if report.verified else 'no'})")
    except (lensunit_eeprom.BusyError, lensunit_eeprom.ConflictError) as error:
        # Nothing changed: a station runs the calibration again.
        print(f"calibration_example.py: {error.name}: {error} (try again)", file=sys.stderr)
        return 3 if isinstance(error, lensunit_eeprom.BusyError) else 1
    except lensunit_eeprom.LensunitError as error:
        print(f"calibration_example.py: {error.name}: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
