# Checkpoint directory throughput: writes 256 MiB of random data into a new file of the
# directory (write, flush and fsync timed together), reads it back, removes it, and prints
# {"write_mbps": W, "read_mbps": R} (MiB per second) as one JSON line; a full file system, or
# a directory it may not write into, prints {"error": <reason>, "errno": <errno>} instead. The file has no name where the file
# system allows it, so that nothing is left behind even when the payload is killed. The line
# assigning TARGET is replaced by the checkpoint directory before the program is sent.
import errno
import json
import os
import tempfile
import time

TARGET = "."
SIZE = 268435456
MIB = 1048576.0


def measure():
    os.makedirs(TARGET, exist_ok=True)
    path = None
    try:
        fd = os.open(TARGET, os.O_TMPFILE | os.O_RDWR, 0o600)
    except (AttributeError, OSError) as e:
        if getattr(e, "errno", None) in (errno.ENOSPC, errno.EDQUOT):
            raise
        fd, path = tempfile.mkstemp(prefix="corvane-io-", suffix=".bin", dir=TARGET)
    try:
        with os.fdopen(fd, "w+b") as handle:
            data = os.urandom(SIZE)
            started = time.perf_counter()
            handle.write(data)
            handle.flush()
            os.fsync(handle.fileno())
            write_s = max(time.perf_counter() - started, 0.000001)
            del data
            handle.seek(0)
            started = time.perf_counter()
            handle.read()
            read_s = max(time.perf_counter() - started, 0.000001)
    finally:
        if path is not None:
            try:
                os.remove(path)
            except FileNotFoundError:
                pass
    return {"write_mbps": SIZE / write_s / MIB, "read_mbps": SIZE / read_s / MIB}


try:
    answer = measure()
except OSError as e:
    if e.errno in (errno.ENOSPC, errno.EDQUOT):
        answer = {"error": os.strerror(e.errno), "errno": e.errno}
    elif e.errno in (errno.EROFS, errno.EACCES, errno.EPERM):
        # A directory the job cannot write into (read-only file system, no permission).
        where = "create a file in " + str(e.filename) + ": " if e.filename is not None else ""
        answer = {"error": where + os.strerror(e.errno), "errno": e.errno}
    else:
        raise
print(json.dumps(answer))
