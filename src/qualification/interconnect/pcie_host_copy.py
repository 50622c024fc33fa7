# Pinned host-to-device and device-to-host copy throughput of every GPU of this node, one GPU
# after another: a 512 MiB float32 buffer, 3 warm-up rounds, then 20 timed copies each way.
# Prints one JSON line: {"status": "pass", "results": [{"gpu", "h2d_gbps", "d2h_gbps"}, ...]}
# or a skip.
import json
import time

try:
    import torch
except Exception:
    torch = None

ELEMENTS = 512 * 1024 * 1024 // 4
BYTES_PER_COPY = ELEMENTS * 4
TIMED = 20
WARMUP = 3


def timed_copies(target, source):
    start = time.perf_counter()
    for _ in range(TIMED):
        target.copy_(source, non_blocking=True)
    torch.cuda.synchronize()
    return max(time.perf_counter() - start, 1e-6)


def main():
    if torch is None or not torch.cuda.is_available():
        print(json.dumps({"status": "skip", "summary": "torch.cuda unavailable"}))
        return
    results = []
    for gpu in range(torch.cuda.device_count()):
        torch.cuda.set_device(gpu)
        host = torch.empty(ELEMENTS, dtype=torch.float32, pin_memory=True).uniform_(-1.0, 1.0)
        device = torch.empty(ELEMENTS, dtype=torch.float32, device="cuda:%d" % gpu)
        for _ in range(WARMUP):
            device.copy_(host, non_blocking=True)
            host.copy_(device, non_blocking=True)
        torch.cuda.synchronize()
        h2d = timed_copies(device, host)
        d2h = timed_copies(host, device)
        scale = TIMED * BYTES_PER_COPY / (1024 ** 3)
        results.append({"gpu": gpu, "h2d_gbps": round(scale / h2d, 3), "d2h_gbps": round(scale / d2h, 3)})
        del host, device
    print(json.dumps({"status": "pass", "results": results}))


main()
