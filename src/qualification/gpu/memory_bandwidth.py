import json
import time

try:
    import torch
    if not torch.cuda.is_available():
        raise RuntimeError("cuda unavailable")
except Exception:
    print(json.dumps({"status": "skip", "summary": "torch.cuda unavailable"}))
    raise SystemExit(0)

ELEMENTS = 512 * 1024 * 1024 // 4  # 512 MiB of float32
ITERATIONS = 30
WARMUP = 3
GIB = float(1 << 30)

results = []
for index in range(torch.cuda.device_count()):
    torch.cuda.set_device(index)
    src = torch.empty(ELEMENTS, dtype=torch.float32, device="cuda").uniform_(-1.0, 1.0)
    dst = torch.empty_like(src)
    for _ in range(WARMUP):
        dst.copy_(src, non_blocking=True)
    torch.cuda.synchronize()
    start = time.perf_counter()
    for _ in range(ITERATIONS):
        dst.copy_(src, non_blocking=True)
    torch.cuda.synchronize()
    elapsed = max(time.perf_counter() - start, 1e-6)
    moved = ITERATIONS * ELEMENTS * 4 * 2  # every copy reads and writes the buffer
    results.append({"gpu": index, "gbps": round(moved / elapsed / GIB, 2)})
    del src, dst
    torch.cuda.empty_cache()

print(json.dumps({"status": "pass", "results": results}))
