import json
import os

pressure = {}
for resource in ("cpu", "memory", "io"):
    path = os.path.join("/proc/pressure", resource)
    if not os.path.exists(path):
        continue
    try:
        with open(path, "r", encoding="utf-8", errors="ignore") as handle:
            text = handle.read()
    except Exception:
        continue
    states = {}
    for line in text.splitlines():
        words = line.split()
        if not words:
            continue
        fields = {}
        for word in words[1:]:
            if "=" not in word:
                continue
            key, raw = word.split("=", 1)
            try:
                fields[key] = float(raw)
            except ValueError:
                continue
        if fields:
            states[words[0]] = fields
    if states:
        pressure[resource] = states

print(json.dumps({"pressure": pressure}, sort_keys=True))
