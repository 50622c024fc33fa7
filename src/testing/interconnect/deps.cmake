# Placement reads the cluster topology, the collective check parses and judges with the
# collective benchmark runner, and the catalogue registers the GPU family's NVLink checks.
set(family_deps corvane::topology corvane::collectives corvane::testing_gpu)
