#pragma once
// A stored text's fingerprint, 128 bits: eight lanes of multiply-add rounds over 8-byte words,
// two lanes to an instruction where the processor has them (fast enough to run over every stored
// text at every rendering), mixed down two ways.
#include <cstdint>
#include <string_view>

namespace corvane::exporter::detail {

void fingerprint(std::string_view text, uint64_t (&out)[2]);

}  // namespace corvane::exporter::detail
