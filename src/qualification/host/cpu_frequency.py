# One sample of the clock of CPU 0 against its maximum, with the load and processor count.
# Prints one JSON object line: max_mhz, current_mhz, loadavg_1m, cpu_count.
import json
import os

CPUFREQ = "/sys/devices/system/cpu/cpu0/cpufreq"


def read_khz(name):
    path = os.path.join(CPUFREQ, name)
    if not os.path.exists(path):
        return None
    with open(path, encoding="utf-8", errors="ignore") as handle:
        return float(handle.read().strip()) / 1000.0


max_mhz = None
current_mhz = None
try:
    max_mhz = read_khz("cpuinfo_max_freq")
    current_mhz = read_khz("scaling_cur_freq")
except Exception:
    pass

if current_mhz is None or max_mhz is None:
    samples = []
    with open("/proc/cpuinfo", encoding="utf-8", errors="ignore") as handle:
        for line in handle:
            if not line.lower().startswith("cpu mhz"):
                continue
            try:
                samples.append(float(line.split(":", 1)[1].strip()))
            except (IndexError, ValueError):
                continue
    if samples:
        current_mhz = sum(samples) / len(samples)

try:
    loadavg_1m = os.getloadavg()[0]
except OSError:
    loadavg_1m = None

print(json.dumps({
    "max_mhz": max_mhz,
    "current_mhz": current_mhz,
    "loadavg_1m": loadavg_1m,
    "cpu_count": os.cpu_count(),
}))
