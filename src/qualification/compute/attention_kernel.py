# Attention-kernel smoke test: on every visible GPU, one after another, the same attention call
# twice (their largest difference) and the throughput of 20 timed calls. Prints one JSON line.
import json
import time

try:
    import torch
    import torch.nn.functional as functional
except Exception:
    torch = None

BATCH, HEADS, SEQUENCE, HEAD_DIM = 4, 8, 512, 64
TIMED_CALLS = 20
WARMUP_CALLS = 4


def attention(q, k, v):
    if hasattr(functional, "scaled_dot_product_attention"):
        return functional.scaled_dot_product_attention(q, k, v, dropout_p=0.0, is_causal=False)
    scores = torch.matmul(q, k.transpose(-2, -1)) * (HEAD_DIM ** -0.5)
    return torch.matmul(torch.softmax(scores, dim=-1), v)


if torch is None or not torch.cuda.is_available():
    print(json.dumps({"status": "skip", "summary": "torch.cuda unavailable"}))
else:
    results = []
    for index in range(torch.cuda.device_count()):
        torch.cuda.set_device(index)
        torch.manual_seed(1234 + index)
        device = "cuda:%d" % index
        shape = (BATCH, HEADS, SEQUENCE, HEAD_DIM)
        q = torch.randn(shape, dtype=torch.float16, device=device)
        k = torch.randn(shape, dtype=torch.float16, device=device)
        v = torch.randn(shape, dtype=torch.float16, device=device)
        with torch.no_grad():
            first = attention(q, k, v)
            second = attention(q, k, v)
            max_abs_delta = float((first - second).abs().max().item())
            for _ in range(WARMUP_CALLS):
                attention(q, k, v)
            torch.cuda.synchronize()
            start = time.perf_counter()
            for _ in range(TIMED_CALLS):
                attention(q, k, v)
            torch.cuda.synchronize()
            elapsed = max(time.perf_counter() - start, 1e-6)
        tokens_sec = round(BATCH * SEQUENCE * TIMED_CALLS / elapsed, 1)
        results.append({"gpu": index, "tokens_sec": tokens_sec, "max_abs_delta": max_abs_delta})
        del q, k, v, first, second
        torch.cuda.empty_cache()
    print(json.dumps({"status": "pass", "results": results}))
