# Structure-function burn: a 10 s idle baseline (the sensor noise floor), then every visible GPU
# multiplies half-precision matrices for BURN_S seconds, then the GPUs are released and cool for
# COOLDOWN_S seconds, while a sampler thread polls nvidia-smi for each GPU's temperature and
# power draw and labels every reading with the phase in force when it was taken. Prints one JSON
# object line. The calling check replaces the three assignment lines INTERVAL_S, BURN_S and
# COOLDOWN_S whole before it sends the program.
import json
import math
import subprocess
import threading
import time

INTERVAL_S = 0.5
BURN_S = 60
COOLDOWN_S = 90

BASELINE_S = 10.0
QUERY = "--query-gpu=index,temperature.gpu,power.draw"
QUERY_TIMEOUT_S = 4
MIN_FIELDS = 2
SLICE_S = 0.25
SLICES = math.floor(INTERVAL_S * 4)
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
phase = {"name": "baseline"}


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
                samples.append({
                    "t": t,
                    "gpu": fields[0],
                    "temp_c": fields[1],
                    "power_w": fields[2] if len(fields) >= 3 else None,
                    "phase": phase["name"],
                })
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


sampler = threading.Thread(target=sample_loop, daemon=True)
sampler.start()

time.sleep(BASELINE_S)
phase["name"] = "burn"

tensors = make_operands()
deadline = time.time() + BURN_S
while time.time() < deadline:
    burn_pass(tensors)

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
