// Memory a decode takes at its peak, pixels included, format by format: what a caller
// running several decodes at once (batch mode's -mem budget) sets aside for each.
#pragma once

#include "input_header.h"

#include <cstdint>

// Peak memory of decoding `source`, whose header declares `header` and whose first bytes
// are `head`, `encoded_bytes` long (0 where unknown); a JPEG's header is read again from
// `source` for its sampling. The peaks of the decoder's buffers for each kind of input,
// in bytes a pixel, are worked out from what it allocates and checked against whole runs
// measured for every format and variant (tests/memory_estimate_test.cpp): buffers that
// are alive at the same time add up, and a decode's peak is the largest such sum.
[[nodiscard]] std::uint64_t decode_bytes_estimate(const Source& source, const Header& header, const Head& head,
                                                  std::uint64_t encoded_bytes);
