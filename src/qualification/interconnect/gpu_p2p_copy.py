# Device-to-device copy bandwidth of every ordered pair of GPUs of this node: a 256 MiB float32
# buffer copied twice as warm-up and ten times timed, one pair at a time. Prints one JSON line:
# {"status": "pass", "pairs": [{"src", "dst", "gbps"}, ...]} or a skip.
import json
import time

try:
    import torch
except Exception:
    torch = None

ELEMENTS = 64 * 1024 * 1024
BUFFER_BYTES = ELEMENTS * 4
TIMED = 10
WARMUP = 2


def main():
    if torch is None or not torch.cuda.is_available() or torch.cuda.device_count() < 2:
        print(json.dumps({"status": "skip", "summary": "torch.cuda unavailable or <2 GPUs"}))
        return
    count = torch.cuda.device_count()
    pairs = []
    for src in range(count):
        for dst in range(count):
            if src == dst:
                continue
            torch.cuda.set_device(src)
            source = torch.empty(ELEMENTS, dtype=torch.float32, device="cuda:%d" % src)
            target = torch.empty(ELEMENTS, dtype=torch.float32, device="cuda:%d" % dst)
            for _ in range(WARMUP):
                target.copy_(source, non_blocking=True)
            torch.cuda.synchronize()
            start = time.perf_counter()
            for _ in range(TIMED):
                target.copy_(source, non_blocking=True)
            torch.cuda.synchronize()
            elapsed = max(time.perf_counter() - start, 1e-6)
            gbps = TIMED * BUFFER_BYTES / elapsed / (1024 ** 3)
            pairs.append({"src": src, "dst": dst, "gbps": round(gbps, 3)})
            del source, target
            torch.cuda.empty_cache()
    print(json.dumps({"status": "pass", "pairs": pairs}))


main()
