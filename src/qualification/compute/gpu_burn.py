# Burn fallback: FP16 matrix products on the default CUDA device for 20 seconds of host time;
# reports how many were queued and the throughput reached. Prints one JSON line.
import json
import time

try:
    import torch
except Exception:
    torch = None

if torch is None or not torch.cuda.is_available():
    print(json.dumps({"status": "skip", "summary": "torch.cuda unavailable"}))
else:
    size = 4096
    burn_seconds = 20
    a = torch.randn((size, size), dtype=torch.float16, device="cuda")
    b = torch.randn((size, size), dtype=torch.float16, device="cuda")
    loops = 0
    start = time.perf_counter()
    torch.cuda.synchronize()
    while time.perf_counter() - start < burn_seconds:
        torch.matmul(a, b)
        loops += 1
    torch.cuda.synchronize()
    elapsed = max(time.perf_counter() - start, 1e-6)
    tflops = loops * 2 * size ** 3 / elapsed / 1e12
    print(json.dumps({"status": "pass", "loops": loops, "elapsed_s": elapsed, "tflops": tflops}))
