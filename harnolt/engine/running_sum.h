// A running sum of one constant, s = s + d repeated, jumped ahead by many
// additions at once with the very double the additions give one by one.
//
// While s stays inside one binade [2^e, 2^(e+1)) (or its negative), every
// double there is a multiple of u = ulp(s), and so is every rounded sum that
// lands there: each addition adds d rounded to a multiple of u, the same one
// each time, and k additions add k times it exactly. The one exception is an
// increment that is an odd multiple of u/2, a tie: its rounding goes to the
// even significand, so it depends on s; after one addition s is even and stays
// even, and from then on the increment is again constant. Passes whose exact
// sum could leave the binade, sums at zero, subnormals and non-finite values
// are added one by one.
#ifndef HARNOLT_ENGINE_RUNNING_SUM_H
#define HARNOLT_ENGINE_RUNNING_SUM_H

#include <bit>
#include <cmath>
#include <cstdint>

#include "engine/quotient.h"

namespace engine {

namespace running_sum_detail {

inline constexpr std::uint64_t kSignBit = 1ull << 63;
inline constexpr std::int64_t kHidden = 1ll << 52;  // the leading bit of a normal significand
// The significands, in units of u, that a jump may land on: one unit inside
// the binade at both ends, so that the exact sum before rounding, within u/2
// of the landing value, is still inside the binade.
inline constexpr std::int64_t kLow = kHidden + 1, kHigh = 2 * kHidden - 1;

// The additions of d to s that can be made in closed form inside the binade
// of s: passes of them (0 when the next one must be made one by one, all of
// them when each rounds to nothing), the value after m of them at(m).
struct Run {
  std::uint64_t passes;  // no initializers: a walk keeps arrays of runs, filled as it goes
  std::int64_t S, D;     // s and the rounded increment, in units of u
  std::uint64_t high;    // sign and exponent bits of every value of the run
  double at(std::uint64_t m) const {
    return std::bit_cast<double>(high | static_cast<std::uint64_t>(S + static_cast<std::int64_t>(m) * D - kHidden));
  }
};

// n / d for 0 <= n < 2^53 and 0 < d < 2^53, exactly.
inline std::uint64_t quotient(std::int64_t n, std::int64_t d) { return static_cast<std::uint64_t>(floor_quotient(n, d)); }

inline Run run_from(double s, double d) {
  Run run{0, 0, 0, 0};
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(s);
  const std::uint64_t sign = bits & kSignBit;
  const int biased = static_cast<int>((bits >> 52) & 0x7FF);
  // Adding zero changes nothing, whatever s is, but for -0 + +0 = +0: a run
  // of every pass, its value s kept whole in the bits (a flat sight line at
  // elevation 0 is one).
  if (d == 0 && !(s == 0 && sign != 0 && !std::signbit(d)) && s == s) {
    run.passes = ~std::uint64_t{0};
    run.S = kHidden;
    run.high = bits;
    return run;
  }
  // Zero, subnormals and the binade of 2^-1022 (whose lower neighbour has
  // the same unit but no leading bit) and the top binade and non-finite
  // values go one by one.
  if (biased < 2 || biased > 2045) return run;
  const std::int64_t S = static_cast<std::int64_t>(bits & (kHidden - 1)) | kHidden;  // s / u, sign dropped
  // d in units of u, its sign turned as for a positive s; a power-of-two
  // scaling, exact unless it underflows, and then |q| is far below 1/2.
  const double dd = sign != 0 ? -d : d;
  const int scale = 1075 - biased;  // u = 2^-scale
  const double q = scale <= 1023 ? dd * std::bit_cast<double>(static_cast<std::uint64_t>(scale + 1023) << 52)
                                 : std::ldexp(dd, scale);
  if (!(std::fabs(q) < 0x1p52)) return run;  // more than half the binade per addition, or NaN
  // Truncated by the conversion, exact below 2^52 (and no call to trunc).
  std::int64_t D = static_cast<std::int64_t>(q);
  const double r = q - static_cast<double>(D);  // exact: same sign as q, |r| < 1
  if (std::fabs(r) == 0.5) {
    // A tie rounds to the even neighbour: from an odd s that is the first
    // addition, made one by one; from an even s the increment is the even
    // one of D and D +- 1 (D the truncated q), and s stays even.
    if ((S & 1) != 0) return run;
    if ((D & 1) != 0) D += r > 0 ? 1 : -1;
  } else if (r > 0.5) {
    ++D;
  } else if (r < -0.5) {
    --D;
  }
  if (D == 0) run.passes = S >= kLow && S <= kHigh ? ~std::uint64_t{0} : 0;
  else if (D > 0) run.passes = S + D > kHigh ? 0 : quotient(kHigh - S, D);
  else run.passes = S + D < kLow ? 0 : quotient(S - kLow, -D);
  run.S = S;
  run.D = D;
  run.high = sign | (static_cast<std::uint64_t>(biased) << 52);
  return run;
}

}  // namespace running_sum_detail

// s after k additions of d, each rounded to the nearest double (ties to
// even): exactly what `for (k times) s = s + d;` gives, without the loop.
inline double add_repeated(double s, double d, std::uint64_t k) {
  while (k > 0) {
    const running_sum_detail::Run run = running_sum_detail::run_from(s, d);
    if (run.passes > 0) {
      const std::uint64_t n = run.passes < k ? run.passes : k;
      s = run.at(n);
      k -= n;
    } else {
      s = s + d;
      --k;
    }
  }
  return s;
}

// A running sum followed along a walk: the value at any pass at or after the
// last one the walk stood on. The sum is kept as the closed-form runs met so
// far, each from its first pass and value, with the passes between runs as
// runs of none; a look ahead extends them, and a later one reuses them.
class SumTrack {
 public:
  SumTrack(double start, double d) : d_(d) { seg_[0] = {0, start, running_sum_detail::run_from(start, d)}; }

  // The value after q additions, q at or after the last pass stood on.
  double at(std::uint64_t q) {
    const Segment &s = seg_[here_];
    const std::uint64_t m = q - s.p;
    if (m <= s.run.passes) return m == 0 ? s.v : s.run.at(m);
    return beyond(q);
  }

  // The walk stands at pass q.
  void stand(std::uint64_t q) {
    while (here_ + 1 < n_ && q > seg_[here_].p + seg_[here_].run.passes) ++here_;
  }

 private:
  struct Segment {
    std::uint64_t p;  // first pass
    double v;         // value at it
    running_sum_detail::Run run;
  };
  static constexpr int kSegments = 64;

  [[gnu::noinline]] double beyond(std::uint64_t q) {
    for (int i = here_;; ++i) {
      const Segment &s = seg_[i];
      const std::uint64_t m = q - s.p;
      if (m <= s.run.passes) return m == 0 ? s.v : s.run.at(m);
      if (i + 1 == n_ && !extend()) return add_repeated(last_value(s), d_, m - s.run.passes);
    }
  }

  static double last_value(const Segment &s) { return s.run.passes == 0 ? s.v : s.run.at(s.run.passes); }

  bool extend() {
    if (n_ == kSegments) return false;
    const Segment &s = seg_[n_ - 1];
    const double v = last_value(s) + d_;
    seg_[n_] = {s.p + s.run.passes + 1, v, running_sum_detail::run_from(v, d_)};
    ++n_;
    return true;
  }

  double d_;
  Segment seg_[kSegments];
  int n_ = 1, here_ = 0;
};

// A running sum known only to within a bound, for the looks that need no
// more than where it surely is: `value(k)`, one product and one sum, is
// within `slack(k)` of what k additions of d to s0 give one by one. With
// A = |s0| + k |d|, each addition rounds a sum of magnitude at most 2A (A,
// plus the errors so far, which stay below A while k < 2^31) by at most
// 2^-53 of it, so k of them stray by at most 2k 2^-53 A; value(k) itself
// strays by at most 2.01 2^-53 A; the rest of slack covers its own rounding
// and results below the normal range. The slack grows with k, so the one of
// the last pass asked for serves every pass before it. `around(k)` widens
// it to two doubles that hold the sum between them whatever their own
// rounding: twice the slack, as rounding them moves each by less than one.
// For 0 <= k <= last < 2^31 and A below 2^1000.
class NearSum {
 public:
  NearSum(double s0, double d, std::int64_t last) : s0_(s0), d_(d), e_(2 * slack(s0, d, last)) {}
  double value(std::int64_t k) const { return s0_ + static_cast<double>(k) * d_; }
  struct Span {
    double lo, hi;
  };
  Span around(std::int64_t k) const {
    const double v = value(k);
    return {v - e_, v + e_};
  }
  static double slack(double s0, double d, std::int64_t k) {
    const double kk = static_cast<double>(k);
    return (3 * kk + 4) * 0x1p-53 * (std::fabs(s0) + kk * std::fabs(d)) + 0x1p-1000;
  }

 private:
  double s0_, d_, e_;
};

}  // namespace engine

#endif
