# Checkpoint directory throughput: writes 256 MiB of random data into a new file of the
# directory (write, flush and fsync timed together), reads it back, removes it, and prints
# {"write_mbps": W, "read_mbps": R} (MiB per second) as one JSON line. The line assigning
# TARGET is replaced by the checkpoint directory before the program is sent.
import json
import os
import tempfile
import time

TARGET = "."
SIZE = 268435456
MIB = 1048576.0

os.makedirs(TARGET, exist_ok=True)
fd, path = tempfile.mkstemp(prefix="corvane-io-", suffix=".bin", dir=TARGET)
try:
    with os.fdopen(fd, "wb") as handle:
        data = os.urandom(SIZE)
        started = time.perf_counter()
        handle.write(data)
        handle.flush()
        os.fsync(handle.fileno())
        write_s = max(time.perf_counter() - started, 0.000001)
    del data
    started = time.perf_counter()
    with open(path, "rb") as handle:
        handle.read()
    read_s = max(time.perf_counter() - started, 0.000001)
finally:
    try:
        os.remove(path)
    except FileNotFoundError:
        pass

print(json.dumps({"write_mbps": SIZE / write_s / MIB, "read_mbps": SIZE / read_s / MIB}))
