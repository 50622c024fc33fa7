# Kernel straggler timing: the same FP16 matrix product timed on every GPU, one after another.
# Prints one JSON line with the mean milliseconds per product of each GPU.
import json
import time

try:
    import torch
except Exception:
    torch = None

if torch is None or not torch.cuda.is_available() or torch.cuda.device_count() < 2:
    print(json.dumps({"status": "skip", "summary": "torch.cuda unavailable or <2 GPUs"}))
else:
    size = 4096
    iterations = 30
    rows = []
    for gpu in range(torch.cuda.device_count()):
        torch.cuda.set_device(gpu)
        device = "cuda:%d" % gpu
        a = torch.randn((size, size), dtype=torch.float16, device=device)
        b = torch.randn((size, size), dtype=torch.float16, device=device)
        for _ in range(4):
            torch.matmul(a, b)
        torch.cuda.synchronize()
        start = time.perf_counter()
        for _ in range(iterations):
            torch.matmul(a, b)
        torch.cuda.synchronize()
        elapsed = max(time.perf_counter() - start, 1e-6)
        rows.append({"gpu": gpu, "step_ms": round(elapsed / iterations * 1000.0, 3)})
        del a, b
        torch.cuda.empty_cache()
    print(json.dumps({"status": "pass", "results": rows}))
