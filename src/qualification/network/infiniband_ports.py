# The InfiniBand ports of the node from /sys/class/infiniband, their state and rate refreshed
# from `ibstat` where it runs. Prints one JSON line: {"status": "pass", "ports": [...]} (with
# "ibstat_error" when ibstat ran and failed) or {"status": "skip", "summary": "no InfiniBand
# devices found"}. Each port carries its "link_layer" ("InfiniBand", or "Ethernet" for RoCE).
import json
import os
import re
import subprocess

ROOT = "/sys/class/infiniband"
RATE = re.compile(r"(\d+)\s*Gb/sec")
PREFIX = re.compile(r"^\d+:\s*")


def read_entry(path):
    try:
        with open(path, "rb") as handle:
            return handle.read().decode("utf-8", "ignore").strip()
    except Exception:
        return ""


def fabric(rate):
    if rate is None:
        return "unknown"
    for bound, name in ((400, "NDR"), (200, "HDR"), (100, "EDR"), (56, "FDR"), (40, "QDR")):
        if rate >= bound:
            return name
    return "SDR"


def sysfs_ports():
    found = []
    if not os.path.isdir(ROOT):
        return found
    for dev in sorted(os.listdir(ROOT)):
        ports_dir = os.path.join(ROOT, dev, "ports")
        if not os.path.isdir(ports_dir):
            continue
        for port in sorted(os.listdir(ports_dir)):
            base = os.path.join(ports_dir, port)
            found.append((dev, int(port), read_entry(os.path.join(base, "state")),
                          read_entry(os.path.join(base, "rate")), read_entry(os.path.join(base, "phys_state")),
                          read_entry(os.path.join(base, "link_layer"))))
    return found


def port_object(dev, port, state, rate_text, phys_state, link_layer):
    match = RATE.search(rate_text)
    rate = float(match.group(1)) if match else None
    return {
        "dev": dev,
        "port": port,
        "state": PREFIX.sub("", state).upper(),
        "phys_state": PREFIX.sub("", phys_state).upper(),
        "rate_gbps": rate,
        "fabric": fabric(rate),
        "source": "sysfs",
        "link_layer": link_layer or "InfiniBand",
    }


def last_line(data):
    lines = [line.strip() for line in data.decode("utf-8", "ignore").splitlines() if line.strip()]
    return lines[-1][:300] if lines else ""


def refresh_from_ibstat(ports):
    """The ports refreshed from a complete ibstat report; the reason when ibstat failed (its
    partial report is not used), None otherwise."""
    try:
        run = subprocess.run(["ibstat"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=8)
    except FileNotFoundError:
        return None
    except subprocess.TimeoutExpired:
        return "ibstat timed out after 8 s"
    except Exception as exc:
        return "ibstat could not run: %s" % exc
    if run.returncode != 0:
        reason = last_line(run.stderr) or last_line(run.stdout)
        return "ibstat exited %d%s" % (run.returncode, ": " + reason if reason else "")
    device = None
    number = None
    for line in run.stdout.decode("utf-8", "ignore").splitlines():
        line = line.strip()
        match = re.match(r"CA '(.+)'", line)
        if match:
            device, number = match.group(1), None
            continue
        match = re.match(r"Port (\d+):", line)
        if match:
            number = int(match.group(1))
            continue
        if device is None or number is None:
            continue
        targets = [p for p in ports if p["dev"] == device and p["port"] == number]
        match = re.match(r"Rate: (\d+)", line)
        if match:
            rate = float(match.group(1))
            for p in targets:
                p["rate_gbps"] = rate
                p["fabric"] = fabric(rate)
                p["source"] = "ibstat"
            continue
        match = re.match(r"State: (\S+)", line)
        if match:
            for p in targets:
                p["state"] = match.group(1).upper()
            continue
        match = re.match(r"Link layer: (\S+)", line)
        if match:
            for p in targets:
                p["link_layer"] = match.group(1)
    return None


def main():
    found = sysfs_ports()
    if not found:
        print(json.dumps({"status": "skip", "summary": "no InfiniBand devices found"}))
        return
    ports = [port_object(*entry) for entry in found]
    answer = {"status": "pass", "ports": ports}
    error = refresh_from_ibstat(ports)
    if error:
        answer["ibstat_error"] = error
    print(json.dumps(answer))


main()
