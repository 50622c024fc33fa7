# Free space and free inodes of the file system that receives checkpoints; the directory is
# created first. Prints one JSON object line with sorted keys. The line assigning TARGET is
# replaced by the checkpoint directory before the program is sent.
import json
import os
import os.path
import shutil

TARGET = "."

os.makedirs(TARGET, exist_ok=True)
usage = shutil.disk_usage(TARGET)
stats = os.statvfs(TARGET)

print(json.dumps({
    "disk_free_gb": usage.free / 1024**3,
    "disk_free_pct": usage.free / usage.total * 100.0 if usage.total else None,
    "disk_total_gb": usage.total / 1024**3,
    "inode_free_pct": stats.f_favail / stats.f_files * 100.0 if stats.f_files else None,
}, sort_keys=True))
