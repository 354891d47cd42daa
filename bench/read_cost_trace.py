#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The transfers an strace log shows on one file, as read_cost_model takes
them: "r OFFSET LENGTH" or "w OFFSET LENGTH", one a line.

    read_cost_trace.py TRACE NODE

TRACE was written by strace -f -y -s 0 with openat, lseek, read, pread64,
write and pwrite64 traced; NODE is the file's real path.
"""
import re
import sys

CALL = re.compile(r"^(?:(\d+)\s+)?(\w+)\((\d+)<([^>]*)>, (.*)\) = (-?\d+)")
OPENED = re.compile(r"^(?:(\d+)\s+)?open(?:at)?\(.*\) = (\d+)<([^>]*)>")


def transfers(lines, node):
    position = {}  # (pid, fd): file position, for read and write
    for line in lines:
        opened = OPENED.match(line)
        if opened:
            position[(opened.group(1), opened.group(2))] = 0
            continue
        call = CALL.match(line)
        if not call:
            continue
        pid, name, fd, path, args, result = call.groups()
        key, result = (pid, fd), int(result)
        if path != node or result < 0:
            continue
        if name == "lseek":
            position[key] = result
        elif name in ("read", "write") and result > 0:
            at = position.get(key, 0)
            position[key] = at + result
            yield name[0], at, result
        elif name in ("pread64", "pwrite64") and result > 0:
            yield name[1], int(args.rsplit(",", 1)[1]), result


def main():
    trace, node = sys.argv[1:3]
    with open(trace, encoding="utf-8", errors="replace") as log:
        for kind, offset, length in transfers(log, node):
            print(kind, offset, length)


if __name__ == "__main__":
    main()
