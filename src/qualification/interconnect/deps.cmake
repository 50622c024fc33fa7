# The collective check parses and judges with the collective benchmark runner, and the catalogue
# registers the GPU family's NVLink checks and the network family's InfiniBand and topology
# discovery checks under those families' function names.
set(family_deps corvane::collectives corvane::qualification_gpu corvane::qualification_network)
