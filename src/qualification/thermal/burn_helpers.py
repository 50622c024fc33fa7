# What every burn-and-sample program shares; the calling check puts it in place of the program's
# line "# burn helpers" after the program's own settings (INTERVAL_S, QUERY, COLUMNS, ...). Without
# PyTorch and CUDA the program prints its skip answer here and stops.
import json
import math
import subprocess
import threading
import time

SLICES = math.floor(INTERVAL_S * SLICES_PER_S)
MATRIX = 4096
JOIN_S = 5

try:
    import torch
    cuda_ready = bool(torch.cuda.is_available())
except Exception:
    cuda_ready = False
if not cuda_ready:
    print(json.dumps({"status": "skip", "summary": "torch.cuda unavailable"}))
    raise SystemExit(0)

samples = []
stop = threading.Event()
# A phased program labels every reading with the phase in force when it was taken.
phase = {"name": None}


def sample_loop():
    while not stop.is_set():
        try:
            raw = subprocess.run(
                ["nvidia-smi", QUERY, "--format=csv,noheader,nounits"],
                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                timeout=QUERY_TIMEOUT_S, check=True,
            ).stdout
            text = raw.decode("utf-8", "ignore")
            t = time.time()
            for line in text.strip().splitlines():
                fields = [field.strip() for field in line.split(",")]
                if len(fields) < MIN_FIELDS:
                    continue
                sample = {"t": t}
                for at, column in enumerate(COLUMNS):
                    sample[column] = fields[at] if at < len(fields) else None
                if phase["name"] is not None:
                    sample["phase"] = phase["name"]
                samples.append(sample)
        except Exception:
            pass
        for _ in range(SLICES):
            if stop.is_set():
                return
            time.sleep(SLICE_S)


def make_operands():
    tensors = []
    for index in range(torch.cuda.device_count()):
        torch.cuda.set_device(index)
        device = "cuda:" + str(index)
        tensors.append((
            torch.randn(MATRIX, MATRIX, dtype=torch.float16, device=device),
            torch.randn(MATRIX, MATRIX, dtype=torch.float16, device=device),
        ))
    return tensors


def burn_pass(tensors):
    # One product per GPU, then wait for every GPU, so no work queues up past the deadline.
    for index, pair in enumerate(tensors):
        torch.cuda.set_device(index)
        torch.matmul(pair[0], pair[1])
    for index in range(len(tensors)):
        torch.cuda.set_device(index)
        torch.cuda.synchronize()


def start_sampler():
    sampler = threading.Thread(target=sample_loop, daemon=True)
    sampler.start()
    return sampler


def burn_for(seconds):
    # Burns every GPU until `seconds` have passed; returns the number of passes.
    tensors = make_operands()
    deadline = time.time() + seconds
    loops = 0
    while time.time() < deadline:
        burn_pass(tensors)
        loops += 1
    return tensors, loops


def phased_burn():
    # Idle baseline, burn, then release the GPUs and let them cool; prints the answer line.
    phase["name"] = "baseline"
    sampler = start_sampler()
    time.sleep(BASELINE_S)
    phase["name"] = "burn"
    tensors, _ = burn_for(BURN_S)

    # Release the GPUs before the cooldown starts.
    tensors.clear()
    for index in range(torch.cuda.device_count()):
        torch.cuda.set_device(index)
        torch.cuda.empty_cache()
    t_stop_burn = time.time()
    phase["name"] = "cooldown"
    time.sleep(COOLDOWN_S)

    stop.set()
    sampler.join(JOIN_S)
    print(json.dumps({"status": "pass", "samples": list(samples), "t_stop_burn": t_stop_burn}))
