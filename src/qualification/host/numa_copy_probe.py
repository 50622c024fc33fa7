import json
import time

try:
    import torch
except Exception:
    torch = None

if torch is None or not torch.cuda.is_available():
    print(json.dumps({"status": "skip", "summary": "torch.cuda unavailable"}))
else:
    torch.cuda.set_device(0)
    size = 4096
    a = torch.randn(size, size, device="cuda:0", dtype=torch.float16)
    b = torch.randn(size, size, device="cuda:0", dtype=torch.float16)
    nbytes = 536870912
    count = nbytes // 4
    host = torch.empty(count, dtype=torch.float32).uniform_(-1.0, 1.0).pin_memory()
    device = torch.empty(count, dtype=torch.float32, device="cuda:0")

    for _ in range(5):
        torch.matmul(a, b)
        device.copy_(host, non_blocking=True)
    torch.cuda.synchronize()

    start = time.perf_counter()
    for _ in range(30):
        device.copy_(host, non_blocking=True)
    torch.cuda.synchronize()
    elapsed = time.perf_counter() - start
    h2d = 30 * nbytes / max(elapsed, 0.000001) / (1 << 30)

    start = time.perf_counter()
    for _ in range(30):
        torch.matmul(a, b)
    torch.cuda.synchronize()
    elapsed = time.perf_counter() - start
    tflops = 30 * 2 * size ** 3 / max(elapsed, 0.000001) / 1e12

    print(json.dumps({"status": "pass", "h2d_gbps": h2d, "tflops": tflops}))
