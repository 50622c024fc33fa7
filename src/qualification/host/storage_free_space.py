# Free space of the file system that holds the checkpoint directory, which is created first.
# Prints {"free_gb": F} (GiB) as one JSON line. The line assigning TARGET is replaced by the
# checkpoint directory before the program is sent.
import json
import os
import shutil

TARGET = "."

os.makedirs(TARGET, exist_ok=True)
print(json.dumps({"free_gb": shutil.disk_usage(TARGET).free / 1073741824.0}))
