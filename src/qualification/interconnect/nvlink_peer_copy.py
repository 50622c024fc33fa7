# Copy bandwidth between every ordered pair of GPUs of this node: 6 blocking copies of a
# 64 MiB half-precision tensor from each source device to each other device, one pair at a
# time. Prints one JSON line: {"status": "pass", "pairs": [...]} or a skip.
import json
import time

try:
    import torch
except Exception:
    torch = None

BUFFER_BYTES = 64 * 1024 * 1024
ELEMENTS = BUFFER_BYTES // 2
COPIES = 6


def main():
    if torch is None or not torch.cuda.is_available() or torch.cuda.device_count() < 2:
        print(json.dumps({"status": "skip", "summary": "peer bandwidth requires torch + 2 GPUs"}))
        return
    count = torch.cuda.device_count()
    pairs = []
    for src in range(count):
        torch.cuda.set_device(src)
        source = torch.randn(ELEMENTS, dtype=torch.float16, device="cuda:%d" % src)
        for dst in range(count):
            if dst == src:
                continue
            try:
                can_access = bool(torch.cuda.can_device_access_peer(src, dst))
            except Exception:
                can_access = True
            if not can_access:
                pairs.append({"src": src, "dst": dst, "can_access": False, "bandwidth_gbps": 0.0})
                continue
            torch.cuda.synchronize(src)
            torch.cuda.synchronize(dst)
            start = time.perf_counter()
            for _ in range(COPIES):
                source.to("cuda:%d" % dst)
            torch.cuda.synchronize(dst)
            elapsed = max(time.perf_counter() - start, 1e-6)
            pairs.append({
                "src": src,
                "dst": dst,
                "can_access": True,
                "bandwidth_gbps": BUFFER_BYTES * COPIES / elapsed / (1024 ** 3),
            })
    print(json.dumps({"status": "pass", "pairs": pairs}))


main()
