# Basic health figures of the node: load, memory and the free space of the file system holding
# the working directory. Prints one JSON object line with sorted keys.
import json
import os
import shutil
import socket


def read_meminfo():
    values = {}
    try:
        with open("/proc/meminfo", encoding="utf-8", errors="ignore") as handle:
            for line in handle:
                if ":" not in line:
                    continue
                key, rest = line.split(":", 1)
                words = rest.split()
                if not words:
                    continue
                try:
                    values[key] = int(words[0])
                except ValueError:
                    continue
    except OSError:
        return {}
    return values


def physical_memory_gb():
    try:
        pages = os.sysconf("SC_PHYS_PAGES")
        page_size = os.sysconf("SC_PAGE_SIZE")
    except (ValueError, OSError):
        return None
    if pages < 0 or page_size < 0:
        return None
    return round(pages * page_size / 1024**3, 2)


meminfo = read_meminfo()
available_kb = meminfo.get("MemAvailable")
total_kb = meminfo.get("MemTotal")
usage = shutil.disk_usage(".")
load1 = os.getloadavg()[0]

print(json.dumps({
    "cpu_count": os.cpu_count(),
    "disk_free_gb": round(usage.free / 1024**3, 2),
    "disk_used_pct": round(usage.used / usage.total * 100.0, 2) if usage.total else None,
    "hostname": socket.gethostname().split(".")[0],
    "load1": round(load1, 2),
    "memory_available_gb": round(available_kb / 1024**2, 2) if available_kb is not None else None,
    "memory_available_pct": (round(available_kb / total_kb * 100.0, 2)
                             if available_kb is not None and total_kb else None),
    "memory_gb": physical_memory_gb(),
}, sort_keys=True))
