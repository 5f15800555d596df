"""The picture file's system calls alone: create (truncating, 0666), write
1400 bytes, close, and later unlink, `count` times in one folder, as the
server does them per challenge. Prints "RESULT create_us=<n> unlink_us=<n>"
(processor time per file).

usage: fileops.py <folder> [count]
"""

import os
import sys
import time


def main():
    folder = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 20000
    data = b"x" * 1400
    paths = [os.path.join(folder, "Id%018d.png" % i) for i in range(count)]
    start = time.process_time()
    for path in paths:
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o666)
        os.write(fd, data)
        os.close(fd)
    created = time.process_time()
    for path in paths:
        os.unlink(path)
    removed = time.process_time()
    print("RESULT create_us=%.1f unlink_us=%.1f" % (
        (created - start) / count * 1e6, (removed - created) / count * 1e6))


if __name__ == "__main__":
    main()
