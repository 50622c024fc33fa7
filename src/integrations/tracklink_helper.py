"""Experiment-tracker helper of corvane's tracking bridge.

Reads one JSON request a line on standard input and writes one JSON answer a line on the
original standard output; everything the tracker library prints goes to standard error.
Requests: {"op": "hello"} (imports wandb), "login" (key), "init" (id, entity, project),
"log" (metrics, optional step), "alert" (title, text, level "WARN" or "ERROR"), "finish".
Answers: {"ok": true, ...} or {"ok": false, "error": "..."}.
"""
import json
import os
import sys

_answers = os.fdopen(os.dup(1), "w", encoding="utf-8", buffering=1)
os.dup2(2, 1)
sys.stdout = sys.stderr

wandb = None
run = None


def answer(**fields):
    _answers.write(json.dumps(fields) + "\n")
    _answers.flush()


def error_text(error, secret=None):
    text = str(error)
    if secret:
        text = text.replace(secret, "***")
    return text


def handle(request):
    global wandb, run
    op = request.get("op")
    if op == "hello":
        try:
            import wandb as loaded
        except ImportError:
            return {"available": False}
        wandb = loaded
        return {"available": True}
    if wandb is None:
        raise RuntimeError("wandb is not loaded")
    if op == "login":
        key = request["key"]
        try:
            wandb.login(key=key, relogin=True)
        except Exception as error:
            raise RuntimeError(error_text(error, key)) from None
        return {}
    if op == "init":
        run = wandb.init(id=request["id"], entity=request.get("entity"), project=request.get("project"),
                         resume="allow", reinit=True)
        return {}
    if op == "log":
        if run is None:
            raise RuntimeError("no attached run")
        if "step" in request:
            run.log(request["metrics"], step=request["step"])
        else:
            run.log(request["metrics"])
        return {}
    if op == "alert":
        level = wandb.AlertLevel.ERROR if request["level"] == "ERROR" else wandb.AlertLevel.WARN
        wandb.alert(title=request["title"], text=request["text"], level=level)
        return {}
    if op == "finish":
        current, run = run, None
        if current is not None:
            current.finish()
        return {}
    raise RuntimeError("unknown request: %r" % (op,))


def main():
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            request = json.loads(line)
            result = handle(request)
        except Exception as error:  # every failure is an answer, never the end of the helper
            answer(ok=False, error=error_text(error) or type(error).__name__)
            continue
        answer(ok=True, **result)


if __name__ == "__main__":
    main()
