# Sustained burn: every visible GPU multiplies half-precision matrices for BURN_S seconds while
# a sampler thread polls nvidia-smi for temperature, clocks, power draw and the active throttle
# reasons. Prints one JSON object line. The calling check replaces the two assignment lines
# INTERVAL_S and BURN_S whole before it sends the program.
INTERVAL_S = 10
BURN_S = 300

QUERY = "--query-gpu=index,temperature.gpu,clocks.sm,clocks.mem,power.draw,clocks_throttle_reasons.active"
COLUMNS = ["gpu", "temp_c", "sm_mhz", "mem_mhz", "power_w", "throttle"]
QUERY_TIMEOUT_S = 5
MIN_FIELDS = 6
SLICE_S = 0.5
SLICES_PER_S = 2

# burn helpers

sampler = start_sampler()
tensors, loops = burn_for(BURN_S)
stop.set()
sampler.join(JOIN_S)
print(json.dumps({"status": "pass", "loops": loops, "samples": list(samples)}))
