# Cooldown burn: a 5 s idle baseline, then every visible GPU multiplies half-precision matrices
# for BURN_S seconds, then the GPUs are released and cool for COOLDOWN_S seconds, while a
# sampler thread polls nvidia-smi for each GPU's temperature and labels every reading with the
# phase in force when it was taken. Prints one JSON object line. The calling check replaces the
# three assignment lines INTERVAL_S, BURN_S and COOLDOWN_S whole before it sends the program.
INTERVAL_S = 0.5
BURN_S = 60
COOLDOWN_S = 90

BASELINE_S = 5.0
QUERY = "--query-gpu=index,temperature.gpu"
COLUMNS = ["gpu", "temp_c"]
QUERY_TIMEOUT_S = 4
MIN_FIELDS = 2
SLICE_S = 0.25
SLICES_PER_S = 4

# burn helpers

phased_burn()
