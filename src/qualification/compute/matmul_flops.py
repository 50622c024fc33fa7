# Dense FP16 matrix-multiply throughput of every visible GPU, one after another. Prints one
# JSON line with a row per GPU.
import json
import time

try:
    import torch
except Exception:
    torch = None

if torch is None or not torch.cuda.is_available():
    print(json.dumps({"status": "skip", "summary": "torch.cuda unavailable"}))
else:
    size = __SIZE__
    iterations = __ITERATIONS__
    results = []
    for index in range(torch.cuda.device_count()):
        torch.cuda.set_device(index)
        device = "cuda:%d" % index
        a = torch.randn((size, size), dtype=torch.float16, device=device)
        b = torch.randn((size, size), dtype=torch.float16, device=device)
        for _ in range(5):
            torch.matmul(a, b)
        torch.cuda.synchronize()
        start = time.perf_counter()
        for _ in range(iterations):
            torch.matmul(a, b)
        torch.cuda.synchronize()
        elapsed = max(time.perf_counter() - start, 1e-6)
        tflops = iterations * 2 * size ** 3 / elapsed / 1e12
        results.append({
            "gpu": index,
            "tflops": round(tflops, 3),
            "ms_per_iter": round(elapsed / iterations * 1000.0, 3),
        })
        del a, b
        torch.cuda.empty_cache()
    print(json.dumps({"status": "pass", "size": size, "iterations": iterations, "results": results}))
