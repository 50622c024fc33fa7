#pragma once
// Classification of the training command's output lines.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "monitoring/records.hpp"

namespace corvane::monitoring {

// Raw lines kept in finding details (and so in the registry) are cut to this many bytes.
inline constexpr std::size_t kMaxStoredLineBytes = 4096;

// `line` cut to at most kMaxStoredLineBytes bytes, never inside a UTF-8 character.
std::string clip_line(std::string_view line);

// Up to three findings for one output line, in this order: "training_divergence" (NaN/Inf as
// a word), "xid_critical" (the first "xid [error] <code>"; CRITICAL for a critical code) and
// "ecc_dbe" (ecc followed by dbe, double-bit or uncorrectable, or such a word right before
// ecc). A mention that is a counter reading zero ("number of nan iterations:   0",
// "Uncorrectable ECC errors: 0", "0 uncorrectable ECC errors") or a "no ..." statement ("no
// uncorrectable ECC errors found") is no finding; a count above zero is. Each line is judged
// alone.
std::vector<MonitorFinding> parse_output_line(std::string_view line);

}  // namespace corvane::monitoring
