# Short training probe: a few AdamW steps of a tiny model on every GPU, one after another;
# reports per GPU the step time, throughput, losses, largest gradient norm and whether every
# loss stayed finite. Prints one JSON line (non-finite numbers as NaN / Infinity).
import json
import math
import time

try:
    import torch
except Exception:
    torch = None

if torch is None or not torch.cuda.is_available():
    print(json.dumps({"status": "skip", "summary": "torch.cuda unavailable"}))
else:
    torch.manual_seed(620)
    steps = __STEPS__
    rows = []
    for gpu in range(torch.cuda.device_count()):
        torch.cuda.set_device(gpu)
        device = "cuda:%d" % gpu
        model = torch.nn.Sequential(
            torch.nn.Embedding(2048, 128),
            torch.nn.Flatten(),
            torch.nn.Linear(128 * 64, 512),
            torch.nn.GELU(),
            torch.nn.Linear(512, 2048),
        ).to(device)
        optimizer = torch.optim.AdamW(model.parameters(), lr=2e-3)
        batch = torch.randint(0, 2048, (8, 64), device=device)
        targets = batch[:, 0].contiguous()
        max_grad_norm = 0.0
        finite = True
        first_loss = None
        last_loss = None
        torch.cuda.synchronize()
        start = time.perf_counter()
        for step in range(steps):
            optimizer.zero_grad(set_to_none=True)
            logits = model(batch)
            loss = torch.nn.functional.cross_entropy(logits, targets)
            loss_value = float(loss.item())
            if step == 0:
                first_loss = loss_value
            finite = finite and math.isfinite(loss_value)
            loss.backward()
            grad_sq = 0.0
            for parameter in model.parameters():
                if parameter.grad is not None:
                    grad_sq += float(parameter.grad.detach().float().pow(2).sum().item())
            norm = math.sqrt(max(grad_sq, 0.0)) if not math.isnan(grad_sq) else float("nan")
            if not math.isnan(norm):
                max_grad_norm = max(max_grad_norm, norm)
            optimizer.step()
            last_loss = loss_value
        torch.cuda.synchronize()
        elapsed = max(time.perf_counter() - start, 1e-6)
        rows.append({
            "gpu": gpu,
            "step_ms": round(elapsed / steps * 1000.0, 3),
            "tokens_sec": round(512 * steps / elapsed, 1),
            "first_loss": first_loss,
            "last_loss": last_loss,
            "loss_delta": first_loss - last_loss,
            "max_grad_norm": round(max_grad_norm, 4),
            "finite": finite,
        })
        del model, optimizer, batch, targets
        torch.cuda.empty_cache()
    print(json.dumps({"status": "pass", "steps": steps, "results": rows}))
