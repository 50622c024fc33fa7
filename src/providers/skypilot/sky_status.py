"""Asks the SkyPilot orchestrator's SDK for cluster status records and answers one JSON line.

The request arrives as JSON on standard input: {"op": "clusters"} or {"op": "nodes",
"cluster_name": NAME}. Answers: {"sdk": false} when the SDK is not installed; {"failed": LINE}
when the status query reported an error (LINE is the message to show); {"result": [...]}
otherwise. Any other trouble (another import error, a record that cannot be read) ends the
program with a traceback and a non-zero status."""

import json
import sys


def _entry(record, key, default):
    return record[key] if key in record else default


def _text(value):
    return value if isinstance(value, str) else str(value)


def clusters(sky):
    try:
        records = sky.status(refresh=False)
    except Exception as error:  # the status query's own failure
        return {"failed": "[corvane] sky.status() failed: %s" % error}
    out = []
    for record in records:
        handle = _entry(record, "handle", {})
        out.append({
            "name": _entry(record, "name", ""),
            "status": _text(_entry(record, "status", "")),
            "num_nodes": _entry(record, "num_nodes", 1),
            "resources": _text(handle["launched_resources"]) if "launched_resources" in handle else "",
            "launched_at": _entry(record, "launched_at", None),
        })
    return {"result": out}


def nodes(sky, cluster_name):
    try:
        records = sky.status(cluster_names=[cluster_name], refresh=True)
    except Exception as error:
        return {"failed": "[corvane] sky.status(%r) failed: %s" % (cluster_name, error)}
    out = []
    for record in records:
        handle = _entry(record, "handle", None)
        if handle is None:
            continue
        head_ip = getattr(handle, "head_ip", None)
        if head_ip:
            out.append(head_ip)
        for internal, _external in getattr(handle, "stable_internal_external_ips", None) or []:
            if internal and internal not in out:
                out.append(internal)
    return {"result": out}


def main():
    request = json.loads(sys.stdin.read())
    try:
        import sky
    except ModuleNotFoundError as error:
        if error.name != "sky":
            raise
        answer = {"sdk": False}
    else:
        if request["op"] == "clusters":
            answer = clusters(sky)
        else:
            answer = nodes(sky, request["cluster_name"])
    sys.stdout.write(json.dumps(answer) + "\n")


main()
