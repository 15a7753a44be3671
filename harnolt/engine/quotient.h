// Integer division where it is hot: through doubles, which hold both
// operands exactly, then set right in integers.
#ifndef HARNOLT_ENGINE_QUOTIENT_H
#define HARNOLT_ENGINE_QUOTIENT_H

#include <cstdint>

namespace engine {

// n / d for 0 <= n < 2^53 and 0 < d < 2^53, exactly: the quotient of the
// doubles is within one of it and then set right in integers, at a fraction
// of the cost of a 64-bit integer division.
inline std::int64_t floor_quotient(std::int64_t n, std::int64_t d) {
  std::int64_t q = static_cast<std::int64_t>(static_cast<double>(n) / static_cast<double>(d));
  if (q * d > n) --q;
  else if ((q + 1) * d <= n) ++q;
  return q;
}

}  // namespace engine

#endif
