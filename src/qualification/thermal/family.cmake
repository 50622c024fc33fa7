# The thermal numerics (decay fits, structure functions, medians) are compared digit for digit
# with worked examples: plain double arithmetic, never contracted into fused multiply-adds.
target_compile_options(${target} PRIVATE -ffp-contract=off)
