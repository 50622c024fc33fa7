# Reference training workload: FP16 matrix-multiply throughput, a 256 MiB pinned copy to the
# device and back, and twelve AdamW steps of a small seeded model on the default CUDA device;
# without a usable CUDA device, a small integer loop on the CPU. Prints one JSON line.
import json
import time

try:
    import torch
except Exception:
    torch = None

SIZE = __SIZE__
COPY_BYTES = 256 * 1024 * 1024
GIB = 1073741824.0
MATMUL_ITERATIONS = 100
TRAIN_STEPS = 12


def since(start):
    return max(time.perf_counter() - start, 1e-6)


def gpu_run(n):
    device = "cuda"
    a = torch.randn((n, n), device=device, dtype=torch.float16)
    b = torch.randn((n, n), device=device, dtype=torch.float16)
    torch.cuda.synchronize()
    start = time.perf_counter()
    c = None
    for _ in range(MATMUL_ITERATIONS):
        c = torch.matmul(a, b)
    torch.cuda.synchronize()
    tflops = (MATMUL_ITERATIONS * 2 * n ** 3) / since(start) / 1e12

    host = torch.randn(COPY_BYTES // 4, dtype=torch.float32, pin_memory=True)
    torch.cuda.synchronize()
    start = time.perf_counter()
    dev = host.to(device, non_blocking=False)
    torch.cuda.synchronize()
    h2d_gbps = COPY_BYTES / since(start) / GIB
    start = time.perf_counter()
    back = dev.cpu()
    del back
    torch.cuda.synchronize()
    d2h_gbps = COPY_BYTES / since(start) / GIB

    torch.manual_seed(11)
    model = torch.nn.Sequential(
        torch.nn.Embedding(4096, 256),
        torch.nn.Flatten(),
        torch.nn.Linear(256 * 64, 1024),
        torch.nn.GELU(),
        torch.nn.Linear(1024, 4096),
    ).to(device)
    optimizer = torch.optim.AdamW(model.parameters(), lr=1e-3)
    tokens = torch.randint(0, 4096, (8, 64), device=device)
    targets = torch.randint(0, 4096, (8,), device=device)
    torch.cuda.synchronize()
    train_start = time.perf_counter()
    first_loss = None
    last_loss = None
    for _ in range(TRAIN_STEPS):
        optimizer.zero_grad(set_to_none=True)
        logits = model(tokens)
        loss = torch.nn.functional.cross_entropy(logits, targets)
        if first_loss is None:
            first_loss = float(loss.item())
        loss.backward()
        optimizer.step()
        last_loss = float(loss.item())
    torch.cuda.synchronize()
    tokens_sec = (8 * 64) * TRAIN_STEPS / since(train_start)
    loss_delta = first_loss - last_loss if first_loss is not None and last_loss is not None else 0.0
    return {
        "tflops": tflops,
        "h2d_gbps": h2d_gbps,
        "d2h_gbps": d2h_gbps,
        "tokens_sec": tokens_sec,
        "loss_delta": loss_delta,
    }, c


def cpu_run():
    matrix = [[(i * j) % 13 for j in range(96)] for i in range(96)]
    start = time.perf_counter()
    checksum = 0
    for _ in range(60):
        for row in matrix:
            checksum += sum(cell * 3 for cell in row)
    score = 6000 / since(start)
    return {"mode": "cpu", "score": score, "checksum": checksum % 997}


if torch is not None and torch.cuda.is_available():
    measured, last_product = gpu_run(SIZE)
    reply = {"mode": "cuda"}
    reply.update(measured)
    reply["checksum"] = float(last_product.flatten()[0].item())
    print(json.dumps(reply))
else:
    print(json.dumps(cpu_run()))
