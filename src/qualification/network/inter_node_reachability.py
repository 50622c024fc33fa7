# Reachability of the peers given as arguments ("host:port", "host:" for the default port 22):
# name resolution, one TCP connection (5 s per address) and three pings per peer, one after
# another. Prints {"probes": [...], "iperf3_available": bool} as one JSON line.
import json
import math
import shutil
import socket
import subprocess
import sys
import time


def ping_average(host):
    try:
        run = subprocess.run(
            ["ping", "-c", "3", "-W", "2", "--", host],
            capture_output=True,
            text=True,
            errors="replace",
            timeout=10,
        )
    except Exception:
        return None
    if run.returncode != 0:
        return None
    for line in run.stdout.splitlines():
        if "min/avg/max" in line:
            try:
                parts = line.rsplit("=", 1)[-1].strip().split()[0].split("/")
                if len(parts) >= 2:
                    average = float(parts[1])
                    return average if math.isfinite(average) else None
            except Exception:
                return None
            return None
    return None


def probe(argument):
    host, _, port_text = argument.partition(":")
    entry = {"host": host, "ok": False}
    try:
        infos = socket.getaddrinfo(host, None, type=socket.SOCK_STREAM)
        entry["resolved"] = infos[0][4][0]
    except Exception as exc:
        entry["error"] = "dns:" + str(exc)
        return entry
    try:
        port = int(port_text)
    except ValueError:
        port = 22
    started = time.time()
    try:
        conn = socket.create_connection((host, port), timeout=5)
        conn.close()
        entry["tcp_port"] = port
        entry["tcp_latency_ms"] = round((time.time() - started) * 1000.0, 2)
        entry["ok"] = True
    except Exception as exc:
        entry["error"] = "tcp:" + str(exc)
    average = ping_average(host)
    if average is not None:
        entry["ping_avg_ms"] = average
    return entry


def main():
    answer = {"probes": [], "iperf3_available": shutil.which("iperf3") is not None}
    for argument in sys.argv[1:]:
        answer["probes"].append(probe(argument))
    print(json.dumps(answer))


main()
