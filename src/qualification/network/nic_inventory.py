# The kernel's network interfaces with link state, MTU, speed and error counters, read from
# /sys/class/net ("lo" left out). Prints {"interfaces": [...]} as one JSON line, keys sorted;
# an attribute that cannot be read is left out of its item.
import json
import os
import re
import socket

NET = "/sys/class/net"
INTEGER = re.compile(r"-?[0-9]+")
COUNTERS = ("rx_errors", "tx_errors", "rx_dropped", "tx_dropped")


def read_text(path):
    with open(path, "rb") as handle:
        return handle.read().decode("utf-8", "ignore").strip()


def read_integer(path):
    try:
        text = read_text(path)
    except Exception:
        return None
    if not INTEGER.fullmatch(text):
        return None
    return int(text)


def inventory():
    if not os.path.isdir(NET):
        return [{"name": name} for _, name in socket.if_nameindex() if not name.startswith("lo")]
    items = []
    for name in sorted(os.listdir(NET)):
        if name == "lo":
            continue
        base = os.path.join(NET, name)
        item = {"name": name}
        try:
            item["operstate"] = read_text(os.path.join(base, "operstate"))
        except Exception:
            pass
        for key in ("carrier", "mtu", "speed"):
            value = read_integer(os.path.join(base, key))
            if value is None or (key == "speed" and value < 0):
                continue
            item[key] = value
        for key in COUNTERS:
            try:
                item[key] = int(read_text(os.path.join(base, "statistics", key)))
            except Exception:
                pass
        items.append(item)
    return items


print(json.dumps({"interfaces": inventory()}, sort_keys=True))
