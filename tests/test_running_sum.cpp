// The running sum in closed form against the additions one by one: random
// starts and increments of every kind the walks meet and more (ties, binade
// crossings, zero crossings, tiny, huge), compared bit for bit at every pass.
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "engine/running_sum.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kScale = 20;  // sanitizer builds run a twentieth of the cases
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr int kScale = 20;
#else
constexpr int kScale = 1;
#endif
#else
constexpr int kScale = 1;
#endif

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

struct Gen {
  std::mt19937_64 g{20261218};
  double uniform() { return std::uniform_real_distribution<double>(0.0, 1.0)(g); }
  int integer(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(g); }
  double sign() { return (g() & 1) != 0 ? -1.0 : 1.0; }
  // A double of random significand and binary exponent in [lo, hi].
  double magnitude(int lo, int hi) { return std::ldexp(1.0 + uniform(), integer(lo, hi)); }
  // A double with a short significand, so that sums often land on ties.
  double short_significand(int e) { return std::ldexp(static_cast<double>(integer(1, 255)), e); }
};

// Every pass from s0: the closed form from the start agrees with the loop,
// and so does a chain of jumps of random lengths. Returns false on the first
// difference (reported by the caller).
::testing::AssertionResult same_at_every_pass(double s0, double d, int passes, Gen &gen) {
  double plain = s0;
  for (int k = 1; k <= passes; ++k) {
    plain = plain + d;
    const double jumped = engine::add_repeated(s0, d, static_cast<std::uint64_t>(k));
    if (bits(jumped) != bits(plain))
      return ::testing::AssertionFailure() << std::hexfloat << "s0 " << s0 << " d " << d << " pass " << k << ": "
                                           << jumped << " instead of " << plain;
  }
  double chained = s0;
  plain = s0;
  for (int k = 0; k < passes;) {
    const int n = std::min(passes - k, gen.integer(1, 40));
    for (int m = 0; m < n; ++m) plain = plain + d;
    chained = engine::add_repeated(chained, d, static_cast<std::uint64_t>(n));
    k += n;
    if (bits(chained) != bits(plain))
      return ::testing::AssertionFailure() << std::hexfloat << "s0 " << s0 << " d " << d << " chained to pass " << k
                                           << ": " << chained << " instead of " << plain;
  }
  return ::testing::AssertionSuccess();
}

TEST(RunningSum, ClosedFormEqualsTheAdditionsAtEveryPass) {
  Gen gen;
  const int rounds = 200000 / kScale;
  for (int round = 0; round < rounds; ++round) {
    const int kind = round % 10;
    double s = 0, d = 0;
    int passes = gen.integer(1, 64);
    switch (kind) {
      case 0: {  // anything: increments from far below the unit of s to above s
        const int e = gen.integer(-80, 80);
        s = gen.sign() * gen.magnitude(e, e);
        d = gen.sign() * gen.magnitude(e - 60, e + 2);
        break;
      }
      case 1: {  // exact ties: an odd multiple of half the unit of s
        const int e = gen.integer(-40, 40);
        s = gen.sign() * gen.magnitude(e, e);
        d = gen.sign() * std::ldexp(2.0 * gen.integer(0, 50) + 1, e - 53);
        passes = gen.integer(1, 200);
        break;
      }
      case 2: {  // ties of short significands, which meet often
        const int e = gen.integer(-20, 20);
        s = gen.sign() * gen.short_significand(e);
        d = gen.sign() * gen.short_significand(e - gen.integer(40, 60));
        passes = gen.integer(1, 200);
        break;
      }
      case 3: {  // just under or over a power of two, moving across it
        const int e = gen.integer(-30, 30);
        const double p = std::ldexp(1.0, e);
        const double ulp = std::ldexp(1.0, e - 52);
        const double off = ulp * gen.integer(1, 100);
        const bool up = (gen.g() & 1) != 0;
        s = up ? p - off : p + off;
        d = (up ? 1 : -1) * ulp * (gen.uniform() * 4 + (gen.integer(0, 3) == 0 ? 0.5 : 0.01));
        passes = gen.integer(10, 300);
        if ((gen.g() & 1) != 0) s = -s, d = -d;
        break;
      }
      case 4: {  // across zero
        const int e = gen.integer(-30, 30);
        s = gen.sign() * gen.magnitude(e, e);
        passes = gen.integer(2, 100);
        d = -s / (passes * (0.2 + gen.uniform())) * (gen.integer(0, 3) == 0 ? 1.0 : 1.0 + 1e-9 * gen.uniform());
        if (gen.integer(0, 4) == 0) d = -s / std::ldexp(1.0, gen.integer(1, 6));  // lands on zero exactly
        break;
      }
      case 5: {  // tiny: subnormals and the lowest binades
        s = gen.sign() * gen.magnitude(-1074, -1018);
        d = gen.sign() * gen.magnitude(-1074, -1015);
        if (gen.integer(0, 2) == 0) d = gen.sign() * std::ldexp(static_cast<double>(gen.integer(1, 9)), -1074);
        break;
      }
      case 6: {  // huge, up to overflow
        s = gen.sign() * gen.magnitude(1000, 1023);
        d = gen.sign() * gen.magnitude(960, 1023);
        break;
      }
      case 7: {  // a sight line: an integer start elevation, a slope per cell
        const double alti = gen.integer(-2000000000, 2000000000) * (gen.integer(0, 3) == 0 ? 1.0 : 1e-6);
        const double dist = std::sqrt(static_cast<double>(gen.integer(1, 20000000)));
        const double dif = static_cast<double>(gen.integer(-2000000000, 2000000000)) * (gen.integer(0, 1) ? 1 : 1e-5);
        d = std::trunc(dif) / dist;
        s = std::trunc(alti) - d;
        passes = gen.integer(1, 300);
        break;
      }
      case 8: {  // a minor coordinate: an integer start, a fraction of a cell per pass
        const int n = gen.integer(1, 9000);
        s = gen.integer(0, 9000);
        d = static_cast<double>(gen.integer(-n, n)) / n;
        passes = std::min(n, 300);
        break;
      }
      default: {  // increments below half the unit: the sum stays put or creeps at a boundary
        const int e = gen.integer(-20, 20);
        s = gen.sign() * (gen.integer(0, 1) ? std::ldexp(1.0, e) : gen.magnitude(e, e));
        d = gen.sign() * std::ldexp(1.0 + gen.uniform(), e - gen.integer(53, 56));
        if (gen.integer(0, 2) == 0) d = gen.sign() * std::ldexp(1.0, e - 54);  // exactly half a unit below
        break;
      }
    }
    ASSERT_TRUE(same_at_every_pass(s, d, passes, gen)) << "kind " << kind;
  }
}

// Long runs as a walk makes them, across a DEM's side: jumps from pass to
// pass of random lengths, checked where each lands.
TEST(RunningSum, LongRunsOfWalks) {
  Gen gen;
  const int rounds = 4000 / kScale;
  for (int round = 0; round < rounds; ++round) {
    const int passes = gen.integer(1000, 20000);
    const double dif = gen.integer(-3000, 3000) + (round % 3 == 0 ? 0 : gen.integer(-2000000000, 2000000000));
    const double d = round % 2 == 0 ? dif / std::sqrt(static_cast<double>(passes) * passes + gen.integer(0, passes))
                                    : static_cast<double>(gen.integer(-passes, passes)) / passes;
    const double s0 = round % 2 == 0 ? gen.integer(-3000, 3000) - d : gen.integer(0, 20000);
    double plain = s0, chained = s0;
    for (int k = 0; k < passes;) {
      const int n = std::min(passes - k, gen.integer(1, 1 << gen.integer(0, 12)));
      for (int m = 0; m < n; ++m) plain = plain + d;
      chained = engine::add_repeated(chained, d, static_cast<std::uint64_t>(n));
      k += n;
      ASSERT_EQ(bits(chained), bits(plain)) << std::hexfloat << "s0 " << s0 << " d " << d << " pass " << k;
    }
    ASSERT_EQ(bits(engine::add_repeated(s0, d, static_cast<std::uint64_t>(passes))), bits(plain));

    // Followed as a walk follows it: looks ahead by random lengths from
    // where it stands, then moves on by one of them.
    std::vector<double> value(static_cast<std::size_t>(passes) + 1);
    value[0] = s0;
    for (int k = 1; k <= passes; ++k) value[k] = value[k - 1] + d;
    engine::SumTrack track(s0, d);
    for (int k = 0; k < passes;) {
      int ahead = 0;
      for (int probe = 0; probe < 3; ++probe) {
        ahead = std::min(passes - k, gen.integer(0, 1 << gen.integer(0, 12)));
        ASSERT_EQ(bits(track.at(static_cast<std::uint64_t>(k + ahead))), bits(value[k + ahead]))
            << std::hexfloat << "s0 " << s0 << " d " << d << " at pass " << k << " + " << ahead;
      }
      k += std::max(ahead, 1);
      track.stand(static_cast<std::uint64_t>(k));
    }
  }
}

// The cases the closed form treats apart, one each.
TEST(RunningSum, TiesBoundariesAndZero) {
  const double u1 = std::ldexp(1.0, -52);  // the unit of [1, 2)
  const struct {
    double s, d;
    int passes;
  } cases[] = {
      {1.0, u1 / 2, 10},                  // half a unit from an even significand: stays put
      {1.0 + u1, u1 / 2, 10},             // from an odd one: one step to even, then stays
      {1.0 + u1, 3 * u1 / 2, 10},         // 1.5 units: two units a step after the first
      {1.0, 5 * u1 / 2, 10},              // 2.5 units from even: two units a step
      {2.0 - 3 * u1, u1, 10},             // up through 2: the unit doubles
      {2.0, -u1 / 4, 10},                 // a quarter unit of [1, 2) below 2: stays at 2
      {2.0, -u1 / 2, 10},                 // half a unit of [1, 2) below 2: a representable step
      {2.0, -0.75 * u1, 10},              // just over it
      {1.0, -0.25, 12},                   // down to zero exactly, and below
      {0.1, -0.1 / 3, 7},                 // across zero, no exact landing
      {-0.0, 0.0, 3},                     // negative zero plus zero is positive zero
      {-0.0, -0.0, 3},                    // and plus negative zero stays negative
      {0.0, 0.0, 3},                      // a flat sight line at elevation 0
      {0.0, -0.0, 3},
      {DBL_TRUE_MIN, 0.0, 3},             // zero added to a subnormal
      {HUGE_VAL, 0.0, 3},                 // and to infinity
      {DBL_MIN, -DBL_TRUE_MIN, 5},        // into the subnormals
      {DBL_MAX, DBL_MAX / 4, 3},          // to infinity
      {0x1p1023, 0x1p970, 5},             // the top binade
  };
  Gen gen;
  for (const auto &c : cases) EXPECT_TRUE(same_at_every_pass(c.s, c.d, c.passes, gen));
  // Jumps no loop could make in a test: 2^40 additions inside one binade,
  // and 2^60 that each round to nothing.
  EXPECT_EQ(engine::add_repeated(1.0, 3 * u1, 1ull << 40), 1.0 + 0x3p-12);
  EXPECT_EQ(engine::add_repeated(1.5, 0.49 * u1, 1ull << 60), 1.5);
  EXPECT_EQ(bits(engine::add_repeated(0.0, 0.0, 1ull << 60)), bits(0.0));
  EXPECT_EQ(bits(engine::add_repeated(-0.0, 0.0, 1ull << 60)), bits(0.0));
  EXPECT_EQ(bits(engine::add_repeated(-0.0, -0.0, 1ull << 60)), bits(-0.0));
  EXPECT_EQ(engine::add_repeated(1.0 + u1, 1.5 * u1, 1ull << 40), 1.0 + 0x1p-11);  // to even first: 2 units, then 2 a step
}

}  // namespace

// The bound of a sum taken in one step holds the sum the additions give, at
// every pass of long runs: walk-like sight lines and minor coordinates, and
// starts and increments chosen so that every addition rounds the same way
// (the error then grows with each pass, the worst case the bound must cover).
// It must also stay narrow, or the looks built on it would settle nothing.
TEST(RunningSum, NearSumHoldsTheAdditionsBetweenItsBounds) {
  Gen gen;
  struct Case {
    double s0, d;
    int passes;
  };
  std::vector<Case> cases;
  // Increments of one third and one tenth of a unit of awkward size round
  // by nearly half a unit, the same way, at every addition.
  cases.push_back({4096.0, 0x1p-40 / 3, 1 << 20});
  cases.push_back({1e6, 0.1, 1 << 20});
  cases.push_back({-1e6, 0.1, 1 << 20});
  cases.push_back({65535.0, -65535.0 / 5657.0, 8000});
  cases.push_back({0.0, 7999.0 / 8000.0, 8000});
  cases.push_back({2147483647.0, -4294967295.0 / 3.0, 3});  // INT_MAX down toward INT_MIN
  for (int n = 0; n < 3000 / kScale; ++n) {
    const int passes = gen.integer(1, 20000);
    const int start = gen.integer(0, 8000), target = gen.integer(0, 8000);
    cases.push_back({static_cast<double>(start), static_cast<double>(target - start) / passes, passes});
    const double alti = gen.integer(-1 << 20, 1 << 20);
    const double pas = gen.sign() * gen.magnitude(-30, 16);
    cases.push_back({alti - pas, pas, passes});
  }
  for (const Case &c : cases) {
    const engine::NearSum near(c.s0, c.d, c.passes);
    double s = c.s0;
    for (int k = 0; k <= c.passes; ++k) {
      const engine::NearSum::Span at = near.around(k);
      ASSERT_LE(at.lo, s) << std::hexfloat << "s0 " << c.s0 << " d " << c.d << " pass " << k;
      ASSERT_GE(at.hi, s) << std::hexfloat << "s0 " << c.s0 << " d " << c.d << " pass " << k;
      // Narrow: within a few units in the last place per pass of the sum's
      // own magnitude.
      const double scale = std::fabs(c.s0) + c.passes * std::fabs(c.d) + 1e-300;
      ASSERT_LE(at.hi - at.lo, 20.0 * (c.passes + 2) * 0x1p-52 * scale);
      s = s + c.d;
    }
  }
}
