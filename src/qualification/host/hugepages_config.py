# Transparent huge page mode and the huge page pools of the node. Prints one JSON object line:
# thp, thp_defrag, hugepages, meminfo_hugepages_total.
import glob
import json
import os

THP = "/sys/kernel/mm/transparent_hugepage"
POOLS = "/sys/kernel/mm/hugepages"


def read_text(path):
    if not os.path.exists(path):
        return None
    with open(path, encoding="utf-8", errors="ignore") as handle:
        return handle.read().strip()


def read_int(path):
    with open(path, encoding="utf-8", errors="ignore") as handle:
        return int(handle.read().strip())


pools = {}
for directory in sorted(glob.glob(os.path.join(POOLS, "hugepages-*"))):
    if not os.path.isdir(directory):
        continue
    try:
        nr = read_int(os.path.join(directory, "nr_hugepages"))
        free = read_int(os.path.join(directory, "free_hugepages"))
    except (OSError, ValueError):
        continue
    pools[os.path.basename(directory)] = {"nr": nr, "free": free}

total = None
try:
    with open("/proc/meminfo", encoding="utf-8", errors="ignore") as handle:
        for line in handle:
            if line.startswith("HugePages_Total:"):
                total = int(line.split()[1])
                break
except Exception:
    total = None

print(json.dumps({
    "thp": read_text(os.path.join(THP, "enabled")),
    "thp_defrag": read_text(os.path.join(THP, "defrag")),
    "hugepages": pools,
    "meminfo_hugepages_total": total,
}))
