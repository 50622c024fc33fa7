# Corrected and uncorrected error counts of the EDAC memory controllers. Prints one JSON object
# line: {"status": "skip", ...} without EDAC, else {"status": "ok", "controllers": [...]}.
import fnmatch
import json
import os

EDAC = "/sys/devices/system/edac/mc"


def read_count(path):
    if not os.path.exists(path):
        return None
    try:
        with open(path, encoding="utf-8", errors="ignore") as handle:
            return int(handle.read().strip())
    except Exception:
        return None


if not os.path.isdir(EDAC):
    print(json.dumps({"status": "skip", "summary": "EDAC sysfs not present"}))
    raise SystemExit(0)

controllers = []
for name in sorted(entry for entry in os.listdir(EDAC) if fnmatch.fnmatchcase(entry, "mc*")):
    directory = os.path.join(EDAC, name)
    controllers.append({
        "name": name,
        "ce": read_count(os.path.join(directory, "ce_count")),
        "ue": read_count(os.path.join(directory, "ue_count")),
    })

print(json.dumps({"status": "ok", "controllers": controllers}))
