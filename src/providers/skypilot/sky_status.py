"""Asks the SkyPilot orchestrator's SDK for cluster status records and answers one JSON line.

The request arrives as JSON on standard input: {"op": "clusters"} or {"op": "nodes",
"cluster_name": NAME}. Answers: {"sdk": false} when the SDK is not installed; {"failed": LINE}
when the status query reported an error (LINE is the message to show); {"result": [...]}
otherwise. Any other trouble (another import error, a record that cannot be read) ends the
program with a traceback and a non-zero status.

Two shapes of the SDK are understood: the client SDK, whose sky.status() returns a request id
that sky.get() resolves into the records (its refresh argument is a mode, left at its
default), and the older in-process one, whose sky.status() returns the records itself."""

import json
import sys


def _entry(record, key, default):
    """A field of a status record: a map, or an object with attributes (a response model)."""
    if isinstance(record, dict):
        return record[key] if key in record else default
    if isinstance(record, (str, bytes, int, float, list, tuple)) or record is None:
        raise TypeError("a status record is not a map: %r" % (record,))
    return getattr(record, key, default)


def _query(sky, cluster_names, refresh):
    """The status records, through a request id where the SDK gives one."""
    getter = getattr(sky, "get", None)
    if callable(getter):
        answer = sky.status(cluster_names=cluster_names)
    else:
        answer = sky.status(cluster_names=cluster_names, refresh=refresh)
    if isinstance(answer, (str, bytes)):
        if not callable(getter):
            raise RuntimeError("the SDK returned a request id but has no sky.get() to resolve it")
        answer = getter(answer)
    if isinstance(answer, (str, bytes)) or answer is None:
        raise RuntimeError("the status query answered %r instead of a list of records" % (answer,))
    return list(answer)


def _text(value):
    return value if isinstance(value, str) else str(value)


def clusters(sky):
    try:
        records = _query(sky, None, False)
    except Exception as error:  # the status query's own failure
        return {"failed": "%s" % error}
    out = []
    for record in records:
        handle = _entry(record, "handle", {})
        resources = _entry(handle, "launched_resources", None)
        out.append({
            "name": _entry(record, "name", ""),
            "status": _text(_entry(record, "status", "")),
            "num_nodes": _entry(record, "num_nodes", 1),
            "resources": _text(resources) if resources is not None else "",
            "launched_at": _entry(record, "launched_at", None),
        })
    return {"result": out}


def nodes(sky, cluster_name):
    try:
        records = _query(sky, [cluster_name], True)
    except Exception as error:
        return {"failed": "cluster %r: %s" % (cluster_name, error)}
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
