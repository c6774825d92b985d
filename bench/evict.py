#!/usr/bin/env python3
"""evict.py PATH...: drops the page-cache pages of the regular files under
each path (and of each path that is a file), after writing out what is dirty,
so that the next read of them comes from the disk. Only these files: the rest
of the machine's cache, which others on a shared host rely on, stays."""
import os
import stat
import sys


def evict(path):
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC | os.O_NONBLOCK)
    except OSError:
        return
    try:
        if stat.S_ISREG(os.fstat(fd).st_mode):
            os.fdatasync(fd)  # dirty pages are not dropped
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


for root in sys.argv[1:]:
    if not os.path.isdir(root) or os.path.islink(root):
        evict(root)
        continue
    for d, _, files in os.walk(root):
        for f in files:
            evict(os.path.join(d, f))
