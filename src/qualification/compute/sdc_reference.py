# Silent-data-corruption reference: a fixed two-layer network evaluated once on the CPU and twice
# on the default CUDA device; reports the largest deviation, whether the two GPU runs agree bit
# for bit, and a short digest of the GPU output. Prints one JSON line.
import hashlib
import json
import struct

try:
    import torch
except Exception:
    torch = None

if torch is None or not torch.cuda.is_available():
    print(json.dumps({"status": "skip", "summary": "torch.cuda unavailable"}))
else:
    torch.manual_seed(7)
    x = torch.linspace(-1.0, 1.0, 4096, dtype=torch.float32).reshape(64, 64)
    w1 = torch.linspace(-0.25, 0.25, 4096, dtype=torch.float32).reshape(64, 64)
    w2 = torch.linspace(-0.125, 0.125, 4096, dtype=torch.float32).reshape(64, 64)

    def reference_model(t, first, second):
        return torch.matmul(torch.tanh(torch.matmul(t, first)), second)

    cpu_out = reference_model(x, w1, w2).contiguous()
    x_dev, w1_dev, w2_dev = x.to("cuda"), w1.to("cuda"), w2.to("cuda")
    gpu_out = reference_model(x_dev, w1_dev, w2_dev).cpu().contiguous()
    repeat_out = reference_model(x_dev, w1_dev, w2_dev).cpu().contiguous()

    max_abs_error = float((cpu_out - gpu_out).abs().max().item())
    repeat_match = bool(torch.equal(gpu_out, repeat_out))
    values = gpu_out.flatten().tolist()
    raw = struct.pack("=%df" % len(values), *values)
    digest = hashlib.sha256(raw).hexdigest()[:16]
    print(json.dumps({
        "status": "pass",
        "max_abs_error": max_abs_error,
        "repeat_match": repeat_match,
        "hash": digest,
    }))
