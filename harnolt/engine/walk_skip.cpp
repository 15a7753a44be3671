// The skipping sweep. Targets go ring by ring inward, from the ring farthest
// from the observation cell (a ring: the cells r rows or columns away): the
// long outer walks mark most of what the inner ones cross, and a walk that
// surely changes nothing (every cell it crosses marked, or a stop at or
// before the first that may not be) is left out. A walk that is walked moves
// through bands of the major axis aligned with the pyramid's blocks: it
// jumps a band whose blocks over the cells crossed are low enough and marked,
// goes a level up when it reaches the start of a wider band and a level down
// when a band fails; a band of the finest blocks that fails is walked cell by
// cell with the walk's own rules.
#include "engine/walk_skip.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "engine/pyramid.h"
#include "engine/running_sum.h"
#include "engine/workers.h"

namespace engine {

namespace {

constexpr int kMarkLevel = 2;
constexpr int kPrefix = 16;  // passes walked cell by cell before the first look
constexpr int kStripWidth = 64;  // strips at most this wide walk along their lines (strip_walk)
constexpr int kLatePasses = 32;  // passes before its next cell that may be unmarked a strip walk looks at first, for a stop
constexpr int kMarkedInARow = 4;  // marked cells a strip walk meets cell by cell before it looks ahead
constexpr int kLongestStride = 16;  // bands of the finest blocks walked at once after failed looks  // bands of up to 16 passes through unmarked blocks are marked, not split

// One walk, as the walk sweep sets it up for a target.
struct Walk {
  int passes;  // the target is handled at this pass
  int major0, minor0, step;
  double pas, dminor;  // pas only once slope() has set it, dminor once minor_step() has
  int i, j;            // the target
  bool has_pas;
  int part;  // in a strip's group (strip_groups): the claim's part it comes from
};

template <class T>
class SkipSweep {
 public:
  SkipSweep(const WalkSweep &s, const CellRows<T> &cells, const RowProgress &on_row, const FinalRows &on_final)
      : s_(s),
        cells_(cells),
        progress_(on_row ? std::function<bool(std::int64_t)>([&on_row](std::int64_t i) {
          on_row(static_cast<int>(i));
          return true;
        })
                         : std::function<bool(std::int64_t)>()),
        on_final_(on_final),
        alti1_(cells(s.i_start, s.j_start)),
        pyramid_(cells, s.tab, s.nb_lig, s.nb_col, s.team(), s.tops),
        clearance_(s.nb_lig, s.nb_col) {
    const int is = s.i_start, js = s.j_start;
    rings_ = std::max(std::max(is, s.nb_lig - 1 - is), std::max(js, s.nb_col - 1 - js));
    total_ = static_cast<std::uint64_t>(s.nb_lig) * static_cast<std::uint64_t>(s.nb_col);
    left_.assign(static_cast<std::size_t>(rings_) + 2, -1);
    done_from_ = rings_ + 1;
    final_ring_.store(done_from_);
    reported_.store(done_from_);
    lanes_ = std::max(1u, s.threads);
    // Half as many buckets a side as there are rings: as many gave 13 % fewer
    // instructions from a corner of rough land, but each run reads every
    // bucket its increments span, and flat land from a corner paid 3 % more.
    buckets_ = std::clamp(rings_ / 2, 16, 1 << 16);
    // A strip at most kNarrow cells wide and many times longer: most walks
    // run along it, through blocks that all span its width.
    constexpr int kNarrow = 256, kLonger = 8;
    const int across = std::min(s.nb_lig, s.nb_col);
    if (across <= kNarrow && std::max(s.nb_lig, s.nb_col) >= kLonger * std::int64_t{across}) {
      // The narrowest strips: walks along them go from one cell of a line
      // that may be unmarked to the next (strip_walk); wider ones keep how
      // far groups of cells are marked for the prefix searches and bands.
      if (across <= kStripWidth) {
        lines_ = std::make_unique<LineMarks>(s.tab, s.nb_lig, s.nb_col, s.nb_col < s.nb_lig);
        pyramid_.follow(lines_.get());
      } else {
        runs_ = std::make_unique<MarkedRuns>(s.nb_lig, s.nb_col, s.nb_col < s.nb_lig);
      }
    }
    reach_ = std::vector<std::atomic<int>>(4 * static_cast<std::size_t>(buckets_));
    // On a strip each ring holds a few targets, and threads on neighbouring
    // rings would mark the same few cells at once: there the rings go out
    // in as many stretches as there threads, each inward, a few rings of
    // each in turn.
    if (lines_ && lanes_ > 1) {
      ring_lanes_ = static_cast<int>(std::min<std::int64_t>(lanes_, rings_));
      lane_rings_ = (rings_ + ring_lanes_ - 1) / ring_lanes_;
      units_ = (lane_rings_ + kLaneRings - 1) / kLaneRings * ring_lanes_;
      unit_done_.assign(static_cast<std::size_t>(units_), 0);
      plan_leads();
    }
    ring_ = ring_at(planned_);
    plan_ring();
    // On a strip a claim takes the sides of up to kParts rings, as many
    // targets as elsewhere; the rings near the observation cell of other
    // grids go 16 sides at a time.
    parts_ = lines_ ? kParts : 16;
  }

  void work() {
    std::uint64_t handled = 0;
    // First the cells of the stretches' lead walks, a stretch of passes at
    // a time (lead_unit): threads there mark rows far apart.
    if (!leads_.empty())
      for (int u; !s_.stopped() && (u = next_lead_.fetch_add(1, std::memory_order_relaxed)) < lead_units_;)
        handled += lines_->lines_are_columns() ? lead_unit<true>(u) : lead_unit<false>(u);
    // The claim to fill and the one just walked (none at first), swapped
    // rather than copied: a claim holds up to kMaxParts chunks.
    Claim both[2];
    Claim *c = &both[0], *walked = &both[1];
    for (; claim(*c, *walked); std::swap(c, walked)) {
      // Read before it is taken: a write on every claim would take the line
      // from the other threads each time.
      // On the narrowest strips the clearance serves only the few short
      // walks across them, near the observation cell: there it stays 0, a
      // bound as true as any.
      if (!lines_ && refresh_due_.load(std::memory_order_relaxed) && refresh_due_.exchange(false, std::memory_order_relaxed))
        clearance_.refresh(pyramid_);
      // A claim holds a few chunks side by side, walked one after the other.
      // In 64 bits: a chunk may end at the largest int.
      // On the narrowest strips the walks toward one cell of the strip's
      // width from each ring of the claim go together first (strip_groups);
      // done[k] holds the minor coordinates of the targets of part k they took.
      std::uint64_t done[kMaxParts];
      std::fill(done, done + c->n, 0);
      // Only where the walks from the rings beyond have marked what they
      // cross: a group finds each cell left to mark one by one, at a cost
      // that pays only for a few cells a walk.
      if (lines_ && c->outside_done)
        handled += lines_->lines_are_columns() ? strip_groups<true>(*c, done) : strip_groups<false>(*c, done);
      for (int k = 0; k < c->n; ++k)
        for (std::int64_t from = c->part[k].from; from <= c->part[k].to; from += kChunk) {
          Chunk part = c->part[k];
          part.from = static_cast<int>(from);
          part.to = static_cast<int>(std::min<std::int64_t>(c->part[k].to, from + kChunk - 1));
          handled += walk_chunk(part, done[k]);
        }
    }
    std::lock_guard<SpinLock> hold(lock_);
    handled_ += handled;
  }

  std::uint64_t handled() const { return handled_; }
  // Every row reported, once the workers are done.
  void finish() { progress_.finish(s_.nb_lig); }

 private:
  // Cells of one side of a ring: along row `line` (sides 0 and 1) or column
  // `line` (sides 2 and 3), from `from` to `to` inclusive.
  struct Chunk {
    int side = 0, line = 0, from = 0, to = -1, ring = 0;
  };
  static constexpr int kChunk = 64;
  // What a thread takes at once: one side's stretch of a ring, or where the
  // rings are short (a narrow grid), the sides of several rings in turn, so
  // that a claim holds about as many targets either way.
  static constexpr int kParts = 64;
  // On a strip on many threads a claim is a unit of kLaneRings rings of one
  // stretch, all its sides (four in the rings the strip's width holds).
  static constexpr int kLaneRings = 32;
  static constexpr int kMaxParts = 4 * kLaneRings;
  struct Claim {
    int n = 0;
    bool outside_done = false;  // every ring beyond its outermost one walked when it was handed out
    std::int64_t unit = -1;     // on a strip on many threads (claim_unit), the unit it holds
    Chunk part[kMaxParts];
  };
  // Cells a claim hands out: a few chunks, so that threads take the lock
  // seldom enough not to queue on it.
  static constexpr int kClaim = 4 * kChunk;

  // The span of side `side` of ring r inside the grid, empty when the side
  // lies outside. The top and bottom sides hold the corners.
  // Sums in 64 bits: a ring may reach past the 32-bit range.
  bool side_span(int r, int side, int &line, int &lo, int &hi) const {
    const std::int64_t is = s_.i_start, js = s_.j_start;
    std::int64_t l, a, b;
    if (side < 2) {
      l = side == 0 ? is - r : is + r;
      if (l < 0 || l >= s_.nb_lig) return false;
      a = std::max<std::int64_t>(0, js - r), b = std::min<std::int64_t>(s_.nb_col - 1, js + r);
    } else {
      l = side == 2 ? js - r : js + r;
      if (l < 0 || l >= s_.nb_col) return false;
      a = std::max<std::int64_t>(0, is - r + 1), b = std::min<std::int64_t>(s_.nb_lig - 1, is + r - 1);
    }
    line = static_cast<int>(l), lo = static_cast<int>(a), hi = static_cast<int>(b);
    return lo <= hi;
  }

  // The next chunk in ring order, or false when none is left. Within a ring
  // the chunks go out in as many interleaved lanes as there are threads, so
  // that threads taking chunks one after the other walk sectors far apart
  // and seldom mark the same cells and blocks at once. Progress is reported
  // once the lock is given back, once per row in increasing order: row i
  // when the share i / nb_lig of the cells has been handed out. The claim
  // the thread has just walked, of ring `walked` (0: none), is counted off
  // its ring under the same lock; when that makes more rows final, they are
  // reported once the lock is given back too. A stopped sweep hands out no
  // more claims.
  bool claim(Claim &c, const Claim &walked) {
    if (units_ > 0) return claim_unit(c, walked);
    bool more_final = false, got = false;
    std::int64_t rows;
    {
      std::lock_guard<SpinLock> hold(lock_);
      for (int k = 0; k < walked.n; ++k) more_final = done_with(walked.part[k].ring) || more_final;
      c.n = 0;
      if (!s_.stopped())
        for (int targets = 0; c.n < parts_ && targets < kClaim && next_claim(c.part[c.n]); ++c.n)
          targets += c.part[c.n].to - c.part[c.n].from + 1;
      got = c.n > 0;
      int outer = 0;
      for (int k = 0; k < c.n; ++k) outer = std::max(outer, c.part[k].ring);
      c.outside_done = outer >= rings_ || left_[static_cast<std::size_t>(outer) + 1] == 0;
      rows = next_row_;
    }
    if (more_final && !s_.stopped()) report_final();
    progress_.reach(rows);
    return got;
  }
  bool done_with(int walked) {
    if (walked < 1) return false;
    if (--left_[static_cast<std::size_t>(walked)] != 0) return false;
    // The ring's last claim: every ring from the innermost one reached on is done.
    int d = done_from_;
    while (d > 1 && left_[static_cast<std::size_t>(d - 1)] == 0) --d;
    if (d == done_from_) return false;
    done_from_ = d;
    final_ring_.store(d);  // under the lock, so that it only falls
    return true;
  }
  // On a strip on many threads: the lock hands out the next unit of rings
  // (kLaneRings rings of one stretch, in the order of ring_at) and counts
  // off the one walked; the claim's sides are found once it is given back.
  // Progress goes by the share of units handed out.
  bool claim_unit(Claim &c, const Claim &walked) {
    bool more_final = false;
    std::int64_t u = -1, rows;
    int lo = 0, hi = 0;
    {
      std::lock_guard<SpinLock> hold(lock_);
      if (walked.unit >= 0) more_final = unit_walked(walked.unit);
      if (!s_.stopped())
        while (next_unit_ < units_) {
          const std::int64_t at = next_unit_++;
          if (unit_rings(at, lo, hi)) {
            u = at;
            break;
          }
          more_final = unit_walked(at) || more_final;  // no ring: done at once
        }
      report(next_unit_ == units_ ? total_ : total_ / units_ * next_unit_ + total_ % units_ * next_unit_ / units_);
      c.outside_done = u >= 0 && (hi >= rings_ || unit_done_[static_cast<std::size_t>(unit_of(hi + 1))] != 0);
      rows = next_row_;
    }
    c.unit = u;
    c.n = 0;
    if (u >= 0)
      for (int r = hi; r >= lo; --r)
        for (int side = 0; side < 4; ++side) {
          Chunk &p = c.part[c.n];
          if (side_span(r, side, p.line, p.from, p.to)) {
            p.side = side, p.ring = r;
            ++c.n;
          }
        }
    if (more_final && !s_.stopped()) report_final();
    progress_.reach(rows);
    return u >= 0;
  }
  // The rings hi down to lo of unit u; false when it holds none.
  bool unit_rings(std::int64_t u, int &lo, int &hi) const {
    const std::int64_t lane = u % ring_lanes_, first = (u / ring_lanes_) * kLaneRings;
    if (first >= lane_rings_) return false;
    const std::int64_t top = rings_ - lane * lane_rings_;
    hi = static_cast<int>(top - first);
    lo = static_cast<int>(std::max<std::int64_t>(1, top - std::min<std::int64_t>(lane_rings_ - 1, first + kLaneRings - 1)));
    return hi >= 1 && hi >= lo;
  }
  std::int64_t unit_of(int r) const {
    const std::int64_t lane = (rings_ - r) / lane_rings_, at = (rings_ - r) % lane_rings_;
    return (at / kLaneRings) * ring_lanes_ + lane;
  }
  // Unit u walked, under lock_: true when that makes more rows final.
  bool unit_walked(std::int64_t u) {
    unit_done_[static_cast<std::size_t>(u)] = 1;
    int d = done_from_, lo = 0, hi = 0;
    while (d > 1 && unit_done_[static_cast<std::size_t>(unit_of(d - 1))] != 0) {
      unit_rings(unit_of(d - 1), lo, hi);
      d = lo;
    }
    if (d == done_from_) return false;
    done_from_ = d;
    final_ring_.store(d);  // under the lock, so that it only falls
    return true;
  }

  bool next_claim(Chunk &c) {
    for (;;) {
      if (ring_ < 1) {
        report(total_);
        return false;
      }
      while (next_ < ring_chunk_lanes_ * per_lane_) {
        std::int64_t at = (next_ % ring_chunk_lanes_) * per_lane_ + next_ / ring_chunk_lanes_;
        ++next_;
        if (at >= chunks_) continue;
        int side = 0;
        while (at >= plan_[side].chunks) at -= plan_[side++].chunks;
        const Side &p = plan_[side];
        const std::int64_t from = p.lo + at * kClaim;
        report(given_);
        c = {side, p.line, static_cast<int>(from), static_cast<int>(std::min<std::int64_t>(p.hi, from + kClaim - 1)), ring_};
        given_ += static_cast<std::uint64_t>(c.to - c.from + 1);
        return true;
      }
      next_ring();
    }
  }

  // The sides of ring r inside the grid, cut into chunks.
  void plan_ring() {
    chunks_ = 0;
    for (int side = 0; side < 4; ++side) {
      Side &p = plan_[side];
      p.chunks = side_span(ring_, side, p.line, p.lo, p.hi) ? (std::int64_t{p.hi} - p.lo + kClaim) / kClaim : 0;
      chunks_ += p.chunks;
    }
    // A ring of fewer chunks than lanes has a lane for each: the same order,
    // without going through lanes that hold none.
    ring_chunk_lanes_ = std::max<std::int64_t>(1, std::min(lanes_, chunks_));
    per_lane_ = (chunks_ + ring_chunk_lanes_ - 1) / ring_chunk_lanes_;
    next_ = 0;
    left_[static_cast<std::size_t>(ring_)] = static_cast<int>(chunks_);
  }

  // Rows only finished rings reach, to on_final. One call at a time; a
  // thread that finds another calling leaves it the newer rings, which it
  // takes up before it lets go.
  void report_final() {
    if (!on_final_) return;
    while (final_lock_.try_lock()) {
      const int r = final_ring_.load();
      if (r != reported_.load()) {
        reported_.store(r);
        const std::int64_t is = s_.i_start;
        on_final_(static_cast<int>(std::clamp<std::int64_t>(is - r + 1, 0, s_.nb_lig)),
                  static_cast<int>(std::clamp<std::int64_t>(is + r, 0, s_.nb_lig)));
      }
      final_lock_.unlock();
      if (final_ring_.load() == reported_.load()) return;
    }
  }

  // Rings go inward; the clearance is found again after the first ring, the
  // second, the fourth, ... and after every 16th of them, as the marks of the
  // outer walks fill the grid.
  void next_ring() {
    const int done = static_cast<int>(++planned_);
    ring_ = ring_at(planned_);
    if ((done & (done - 1)) == 0 || done % std::max(1, rings_ / 16) == 0) refresh_due_.store(true, std::memory_order_relaxed);
    if (ring_ >= 1) plan_ring();
  }

  // The ring handed out q-th, 0 when none is left: from the outermost in,
  // or on a strip by stretches (ring_lanes_ of lane_rings_ rings, each
  // inward), kLaneRings rings of each stretch in turn.
  int ring_at(std::int64_t &q) const {
    if (ring_lanes_ <= 1) return q < rings_ ? static_cast<int>(rings_ - q) : 0;
    for (;; ++q) {
      const std::int64_t unit = q / kLaneRings, lane = unit % ring_lanes_;
      const std::int64_t at = (unit / ring_lanes_) * kLaneRings + q % kLaneRings;  // within its stretch
      if (at >= lane_rings_) {
        // Past every stretch's end: the last stretch is the shortest, so
        // once the first is past its end every one is.
        if (lane == 0 && at - q % kLaneRings >= lane_rings_) return 0;
        continue;
      }
      const std::int64_t r = rings_ - lane * lane_rings_ - at;
      if (r >= 1) return static_cast<int>(r);
    }
  }

  void report(std::uint64_t given) {
    const std::uint64_t rows = static_cast<std::uint64_t>(s_.nb_lig);
    while (next_row_ < s_.nb_lig && static_cast<std::uint64_t>(next_row_) * total_ <= given * rows) ++next_row_;
  }

  // The walks toward the targets of one chunk. Every target of a side of a
  // ring has its walk's major axis and direction: a top or bottom side is
  // as many rows from the observation cell as the ring, and at most as many
  // columns, so its walks go by rows, up or down; a left or right side is
  // fewer rows away than columns, so its walks go by columns.
  // Targets whose minor coordinate m has bit m of `done` set are left out.
  std::uint64_t walk_chunk(const Chunk &c, std::uint64_t done) {
    const int is = s_.i_start, js = s_.j_start;
    const bool rows_major = c.side < 2;
    const int step = c.side == 0 || c.side == 2 ? -1 : 1;
    Walk walks[kChunk];
    int n = 0;
    for (int p = c.from; p <= c.to; ++p) {
      const int i = rows_major ? c.line : p, j = rows_major ? p : c.line;
      if (i == is || j == js) continue;
      if (done != 0 && ((done >> (rows_major ? j : i)) & 1) != 0) continue;
      // A walk that is walked needs its target's elevation; down a column
      // each target is on a row of its own, so the loads are started here,
      // together, rather than one miss at a time later.
      __builtin_prefetch(&cells_.rows[i][j]);
      // The walk as the walk sweep sets it up, to the bit; its slope waits
      // until a walk needs it, as most are found to change nothing first.
      Walk &w = walks[n++];
      w.i = i, w.j = j;
      w.has_pas = false;
      w.step = step;
      if (rows_major) {
        w.passes = std::abs(i - is);
        w.major0 = is, w.minor0 = js;
      } else {
        w.passes = std::abs(j - js);
        w.major0 = js, w.minor0 = is;
      }
    }
    if (n == 0) return 0;
    if (lines_ && lines_->lines_are_columns() == rows_major) {
      // The walks to either side of the observation line in runs of their
      // own: a run across it would hold that line on every pass, where only
      // walks through it mark its cells.
      int left = 0;
      while (left < n && (rows_major ? walks[left].j : walks[left].i) < (rows_major ? js : is)) ++left;
      const auto run = [&](Walk *w, int m) { return rows_major ? strip_run<true>(w, m, 0) : strip_run<false>(w, m, 0); };
      return run(walks, left) + run(walks + left, n - left);
    }
    return rows_major ? walk_run<true>(walks, n, 0) : walk_run<false>(walks, n, 0);
  }

  // The least k in [a, b] for which pred, monotone in k (false, then true),
  // holds, b + 1 when none; from a guess g, close to it most often.
  template <class Pred>
  static int least_true(int a, int b, double g, const Pred &pred) {
    if (a > b) return b + 1;
    int at = !(g > a) ? a : !(g < b) ? b : static_cast<int>(g);
    std::int64_t lo, hi;  // pred(lo) false or lo = a - 1; pred(hi) true or hi = b + 1
    if (pred(at)) {
      hi = at;
      for (std::int64_t step = 1;; step *= 2) {
        const std::int64_t t = hi - step;
        if (t < a) {
          lo = a - 1;
          break;
        }
        if (!pred(static_cast<int>(t))) {
          lo = t;
          break;
        }
        hi = t;
      }
    } else {
      lo = at;
      for (std::int64_t step = 1;; step *= 2) {
        const std::int64_t t = lo + step;
        if (t > b) {
          hi = std::int64_t{b} + 1;
          break;
        }
        if (pred(static_cast<int>(t))) {
          hi = t;
          break;
        }
        lo = t;
      }
    }
    while (hi - lo > 1) {
      const std::int64_t mid = lo + (hi - lo) / 2;
      if (pred(static_cast<int>(mid))) hi = mid;
      else lo = mid;
    }
    return static_cast<int>(hi);
  }

  // A walk along a strip of at most kStripWidth lines. Its cells move
  // across the lines one way only, so it crosses each line in one stretch
  // of passes, and the lines' bits (LineMarks) give the first pass from k on
  // whose cell may be unmarked: the passes before it are marked, and the
  // walk changes nothing there but by stopping, which the blocks' highest
  // elevations against the sight line at both ends (it is monotone) rule
  // out in a look or two. From that cell on it goes cell by cell with its
  // own comparisons and marks while it meets unmarked cells. Returns the
  // passes it went through or looked at.
  // One walk along the strip, crossing only marked cells before pass from.
  template <bool RowsMajor>
  std::uint64_t strip_walk(Walk &w, int from) {
    const int P = w.passes, m0 = w.major0, step = w.step, x0 = w.minor0;
    if (from > P) return 0;
    const double d = minor_step<RowsMajor>(w);
    const int target = RowsMajor ? w.j : w.i;
    const int dir = target > x0 ? 1 : target < x0 ? -1 : 0;
    const int nlo = std::min(x0, target), nhi = std::max(x0, target);
    // Where the minor sum surely stands: the cells the walk may be on at
    // pass k lie between these two, both monotone in k.
    const NearSum xn(x0, d, P);
    const auto lo_cell = [&](int k) { return std::clamp(cell_of(xn.around(k).lo), nlo, nhi); };
    const auto hi_cell = [&](int k) { return std::clamp(cell_of(xn.around(k).hi), nlo, nhi); };
    const double per_cell = d == 0 ? 0.0 : 1.0 / d;  // a guess only: the searches check it
    const auto guess = [&](double edge) { return (edge - x0) * per_cell; };
    const auto major_of = [&](int k) { return m0 + step * k; };
    const CellRows<T> rows = cells_;  // a copy: the marks' char stores could alias the member
    const auto elevation = [&](int k, int c) { return RowsMajor ? rows(major_of(k), c) : rows(c, major_of(k)); };
    const auto cell = [&](int k, int c) -> unsigned char & {
      return RowsMajor ? s_.tab[major_of(k)][c] : s_.tab[c][major_of(k)];
    };
    // The first pass from k on whose cell may be unmarked; P + 1 when none.
    // Line c may be the walk's cell on the passes f..l: from the first where
    // the upper (lower) cell reaches it to the last before the lower (upper)
    // one passes it. The next line's f is at most this one's l + 1.
    const auto next_unmarked = [&](int k) {
      int best = P + 1;
      int f = k;
      for (int c = dir >= 0 ? lo_cell(k) : hi_cell(k);; c += dir) {
        if (f >= best) break;
        int l = P;
        if (dir != 0 && c != target) {
          const auto past = [&](int q) { return dir > 0 ? lo_cell(q) > c : hi_cell(q) < c; };
          l = least_true(f, P, guess(c + 0.5 * dir), past) - 1;
        }
        const int lb = std::min(l, best - 1);
        if (f <= lb) {
          const int e = lines_->first_unmarked(c, major_of(f), step, major_of(lb));
          if (e != major_of(lb) + step) best = (e - m0) * step;
        }
        if (c == target || dir == 0 || l >= P) break;
        // The next line's first pass: back from l + 1 while the far cell reaches it.
        const int next = c + dir;
        const auto reaches = [&](int q) { return dir > 0 ? hi_cell(q) >= next : lo_cell(q) <= next; };
        f = l + 1;
        while (f > k && reaches(f - 1)) --f;
      }
      return best;
    };
    int u = next_unmarked(from);
    if (u > P) return 0;
    if (!w.has_pas) slope(w);
    const double pas = w.pas;
    // The walk's own sums: pass k's sight line is the (k+1)-th sum.
    SumTrack ht(static_cast<double>(alti1_) - pas, pas), xt(x0, d);
    // True when some pass from a to b stops the walk, with its own sums and comparisons.
    const auto cells_stop = [&](int a, int b, double h) {
      double x = xt.at(static_cast<std::uint64_t>(a));
      for (int k = a; k <= b; ++k) {
        if (elevation(k, cell_of(x)) > h) return true;
        h = h + pas;
        x = x + d;
      }
      return false;
    };
    // False when no block over passes a to b and their cells stands above
    // the lowest sight line there (it is monotone: lowest at an end).
    const auto may_stop = [&](int a, int b) {
      const double ha = ht.at(static_cast<std::uint64_t>(a) + 1), hb = ht.at(static_cast<std::uint64_t>(b) + 1);
      const int n0 = std::min(lo_cell(a), lo_cell(b)), n1 = std::max(hi_cell(a), hi_cell(b));
      const int ma = major_of(a), mb = major_of(b);
      return stands_above<RowsMajor>(std::min(ma, mb), std::max(ma, mb), n0, n1, std::min(ha, hb));
    };
    // True when some pass from a to b stops the walk: through the blocks, by halves.
    const auto stops = [&](const auto &self, int a, int b) -> bool {
      if (a > b || !may_stop(a, b)) return false;
      if (b - a < 32) return cells_stop(a, b, ht.at(static_cast<std::uint64_t>(a) + 1));
      const int mid = a + (b - a) / 2;
      return self(self, a, mid) || self(self, mid + 1, b);
    };
    // Passes before k are done: none stops the walk, each cell marked.
    for (int k = 0;;) {
      // Passes k..u - 1 are marked; u may not be.
      double x = xt.at(static_cast<std::uint64_t>(u));
      int c = cell_of(x);
      // Its cell there may be one of the next line's, found unmarked.
      if (std::atomic_ref<unsigned char>(cell(u, c)).load(std::memory_order_relaxed) != 0) {
        if (u == P || (u = next_unmarked(u + 1)) > P) return static_cast<std::uint64_t>(P) + 1;
        continue;
      }
      // One look at the blocks over them all; where it settles nothing, the
      // passes just before u cell by cell, then the rest through the blocks:
      // a walk into shadow most often stops at the crest just before.
      const int late = std::max(k, u - kLatePasses);
      if (k < u && may_stop(k, u - 1) &&
          (cells_stop(late, u - 1, ht.at(static_cast<std::uint64_t>(late) + 1)) || stops(stops, k, late - 1)))
        return static_cast<std::uint64_t>(u);
      double h = ht.at(static_cast<std::uint64_t>(u) + 1);
      // Cell by cell from u, the walk itself, until a few marked cells in a row.
      int p = u;
      for (int seen = 0;;) {
        if (elevation(p, c) > h) return static_cast<std::uint64_t>(p) + 1;
        unsigned char &t = cell(p, c);
        if (std::atomic_ref<unsigned char>(t).load(std::memory_order_relaxed) == 0) {
          pyramid_.mark(t, RowsMajor ? major_of(p) : c, RowsMajor ? c : major_of(p));
          seen = 0;
        } else if (++seen == kMarkedInARow) {
          break;
        }
        if (p == P) return static_cast<std::uint64_t>(P) + 1;
        ++p;
        h = h + pas;
        x = x + d;
        c = cell_of(x);
      }
      if (p == P || (u = next_unmarked(p + 1)) > P) return static_cast<std::uint64_t>(P) + 1;
      k = p + 1;
      ht.stand(static_cast<std::uint64_t>(k) + 1);
      xt.stand(static_cast<std::uint64_t>(k));
    }
  }

  // The walks of one run, from pass k on: the passes that every walk of the
  // run crosses through marked cells only are found once for all of them,
  // then again for each quarter of the run, and so on down to single walks.
  template <bool RowsMajor>
  std::uint64_t walk_run(Walk *w, int n, int k) {
    std::uint64_t handled = 0;
    if (n == 1) {
      Walk one = w[0];
      one.dminor = minor_step<RowsMajor>(one);
      if (k <= one.passes && !changes_nothing<RowsMajor>(one, k)) handled += walk<RowsMajor>(one);
      return handled;
    }
    const RunSpan r = span_of<RowsMajor>(w, n);
    const int side = side_of<RowsMajor>(w[0]);
    bool covered = false;
    const int from = reached(side, r.da, r.db, k, &covered);
    k = marked_prefix<RowsMajor>(w[0], r, from);
    // Where every bucket of the run's increments held `from` already and the
    // search went no further, raising them to k would change none.
    if (!covered || k > from) record(side, r.da, r.db, k);
    if (n <= kFewWalks && all_stop_before<RowsMajor>(w, n, r, k)) return 0;
    const int part = std::max(1, (n + 3) / 4);
    for (int g = 0; g < n; g += part) handled += walk_run<RowsMajor>(w + g, std::min(part, n - g), k);
    return handled;
  }

  // The passes after the one on major coordinate `major` that walks whose
  // minor cells there span lo..hi, their ends moving by the increments dlo
  // and dhi, spend in the square of wholly marked blocks that the clearance
  // tells around them; -1 when it tells none or the square does not hold
  // them. In t passes the major coordinate moves t cells and each end's minor
  // cell at most t + 1: an increment of at most one cell a pass, and one
  // more for the rounding of the index rule.
  template <bool RowsMajor>
  std::int64_t passes_in_clearance(int major, int step, int lo, int hi, double dlo, double dhi) const {
    constexpr int sh = Clearance::kShift;
    const int mid = lo + (hi - lo) / 2;
    const int n = clearance_.at(RowsMajor ? major : mid, RowsMajor ? mid : major);
    if (n == 0) return -1;
    const std::int64_t reach = n - 1;
    const std::int64_t bmaj = std::int64_t{major} >> sh, bmin = std::int64_t{mid} >> sh;
    const std::int64_t sq_lo = (bmin - reach) << sh, sq_hi = ((bmin + reach + 1) << sh) - 1;
    if (lo < sq_lo || hi > sq_hi) return -1;
    const std::int64_t maj_room = step > 0 ? ((bmaj + reach + 1) << sh) - 1 - major : major - ((bmaj - reach) << sh);
    const std::int64_t room_lo = dlo < 0 ? lo - sq_lo - 1 : dlo > 0 ? sq_hi - lo - 1 : maj_room;
    const std::int64_t room_hi = dhi < 0 ? hi - sq_lo - 1 : dhi > 0 ? sq_hi - hi - 1 : maj_room;
    return std::min(maj_room, std::min(room_lo, room_hi));
  }

  // Marked prefixes shared from ring to ring. The walks of one side of the
  // rings share their start, major axis and direction, and differ in their
  // minor increment only; the minor sum is monotone in it, so a walk whose
  // increment lies between two others' crosses, at every pass, a cell
  // between theirs. A run whose prefix was found to end at pass k has shown
  // that every walk with an increment strictly between its least and its
  // greatest crosses only marked cells before k, however long: for each
  // side, a bucket of increments holds the greatest such k known for all of
  // its increments. Buckets go by a monotone function of the increment, so
  // a bucket that lies between those of a run's two ends holds only
  // increments strictly between them. Marks stay, so a value stays true.
  template <bool RowsMajor>
  static int side_of(const Walk &w) {
    return RowsMajor ? (w.step < 0 ? 0 : 1) : (w.step < 0 ? 2 : 3);
  }
  int bucket(double d) const {
    return std::clamp(static_cast<int>((d + 1.0) * (0.5 * buckets_)), 0, buckets_ - 1);
  }
  // A pass before which every walk of the side with an increment in
  // [da, db] is known to cross only marked cells, at least `known`.
  // When `covered` is given, it tells whether every one of those buckets
  // held at least the value returned.
  int reached(int side, double da, double db, int known, bool *covered = nullptr) const {
    const std::atomic<int> *at = reach_.data() + static_cast<std::size_t>(side) * static_cast<std::size_t>(buckets_);
    int k = INT_MAX;
    for (int b = bucket(da), e = bucket(db); b <= e && k > known; ++b) k = std::min(k, at[b].load(std::memory_order_relaxed));
    if (covered) *covered = k > known;  // the loop went through them all: k is their least
    return std::max(k, known);
  }
  void record(int side, double da, double db, int k) const {
    std::atomic<int> *at = reach_.data() + static_cast<std::size_t>(side) * static_cast<std::size_t>(buckets_);
    for (int b = bucket(da) + 1, e = bucket(db); b < e; ++b)
      for (int was = at[b].load(std::memory_order_relaxed); was < k;)
        if (at[b].compare_exchange_weak(was, k, std::memory_order_relaxed)) break;
  }

  // What bounds the walks of a run: the shortest one's last pass, the least
  // and the greatest minor increment, and the minor cells between the start
  // and the targets (monotone sums stay between them); cells(k) gives the
  // least and the greatest minor cell any of the walks may cross at pass k.
  struct RunSpan {
    int P;
    double da, db;
    int mlo, mhi;
    NearSum xa, xb;
    std::pair<int, int> cells(int k) const {
      return {std::max(mlo, cell_of(xa.around(k).lo)), std::min(mhi, cell_of(xb.around(k).hi))};
    }
  };
  // The walks of a run are those of consecutive targets of one side of a
  // ring, in their order along it: the same number of passes, and minor
  // increments and targets that grow along the side (the quotient's
  // rounding is monotone), so the run's two ends bound it.
  template <bool RowsMajor>
  static RunSpan span_of(const Walk *w, int n) {
    return span_between<RowsMajor>(w[0], w[n - 1], minor_step<RowsMajor>(w[0]), minor_step<RowsMajor>(w[n - 1]));
  }
  // The same from the two end walks a and b and their increments da, db.
  template <bool RowsMajor>
  static RunSpan span_between(const Walk &a, const Walk &b, double da, double db) {
    const int ta = RowsMajor ? a.j : a.i, tb = RowsMajor ? b.j : b.i;
    return {a.passes, da, db, std::min(a.minor0, ta), std::max(a.minor0, tb), NearSum(a.minor0, da, a.passes),
            NearSum(a.minor0, db, a.passes)};
  }
  // The walk's minor increment, as the walk sweep forms it: only the ends
  // of runs and the walks looked at one by one need it.
  template <bool RowsMajor>
  static double minor_step(const Walk &w) {
    return walk_dminor(w.minor0, RowsMajor ? w.j : w.i, w.passes);
  }

  // The first pass, from k on, at which some walk of the run r bounds may
  // cross an unmarked cell (at most the shortest walk's last pass + 1); a is
  // any of its walks, for their start, major axis and direction. The walks
  // share their start and major axis, and the minor sum is monotone in its
  // increment, so at every pass their cells lie between those of the least
  // and the greatest increment: the two are followed, and jumped while both,
  // and so all between, stay in the square of marked cells the clearance
  // tells; where it tells none, the cells between them are looked at while
  // they are few. Where a minor sum stands is all this needs, not its exact
  // value: each end is widened by the bound of a sum taken in one step.
  static constexpr int kFewCells = 16;
  // True unless every cell of major coordinates m0..m1 and minor n0..n1 is
  // surely at most h: one look at the level whose blocks span about a
  // quarter of the stretch, so that a long stretch costs a few blocks.
  template <bool RowsMajor>
  bool stands_above(int m0, int m1, int n0, int n1, double h) const {
    int level = 0;
    while (level + 1 < pyramid_.levels() && (std::int64_t{m1} - m0) >> (Pyramid::kFirstShift + level + 2) > 0) ++level;
    const Pyramid::Look look = RowsMajor ? pyramid_.look(level, m0, m1, n0, n1, h) : pyramid_.look(level, n0, n1, m0, m1, h);
    return look == Pyramid::Look::high;
  }

  // The last pass from k to P at which the run's cells are those of pass
  // k: each end's cell is monotone in the pass, so every pass between two
  // with the same cells has them too. Where each end's cell next changes is
  // estimated from its increment, a little short, then checked and moved on
  // pass by pass; a search by halves finds it when the estimate is off.
  static int same_cells_until(const RunSpan &r, int k, int P) {
    const std::pair<int, int> now = r.cells(k);
    const auto ahead = [&](const NearSum &x, double d, int cell) -> double {
      if (d == 0) return P;
      const double edge = d > 0 ? cell + 0.5 : cell - 0.5;
      return (edge - x.value(0)) / d;
    };
    const double est = std::min(ahead(r.xa, r.da, now.first), ahead(r.xb, r.db, now.second)) - 2;
    int at = k;
    if (est > k) {
      const int guess = est >= P ? P : static_cast<int>(est);
      if (r.cells(guess) == now) at = guess;
    }
    for (int n = 0; n < 4 && at < P && r.cells(at + 1) == now; ++n) ++at;
    if (at == P || r.cells(at + 1) != now) return at;
    int step = 1;
    while (step <= P - at && r.cells(at + step) == now) {
      at += step;
      step *= 2;
    }
    for (step /= 2; step >= 1; step /= 2)
      if (step <= P - at && r.cells(at + step) == now) at += step;
    return at;
  }

  // The walks of one run along a strip, each crossing only marked cells
  // before pass k: the pass before which all of them do is found once from
  // the lines' bits, then again for each quarter of the run, down to single
  // walks. A walk between the run's two ends is, at every pass, on a line
  // between theirs, so the lines the ends may be on at a pass hold it.
  template <bool RowsMajor>
  std::uint64_t strip_run(Walk *w, int n, int k) {
    if (n < kStripRun) {
      std::uint64_t handled = 0;  // also for n = 0
      for (int t = 0; t < n; ++t) handled += strip_walk<RowsMajor>(w[t], k);
      return handled;
    }
    const RunSpan r = span_of<RowsMajor>(w, n);
    k = strip_prefix(w[0], r, k);
    if (k > r.P) return 0;
    std::uint64_t handled = 0;
    const int part = std::max(1, (n + 3) / 4);
    for (int g = 0; g < n; g += part) handled += strip_run<RowsMajor>(w + g, std::min(part, n - g), k);
    return handled;
  }
  static constexpr int kStripRun = 4;  // fewer walks than this go one by one

  // The first pass from k on at which some walk of the run r bounds (a is
  // any of them) may cross a cell whose line says it may be unmarked; P + 1
  // when none. The least and the greatest cell the run may be on, r.cells,
  // are each monotone in the pass, so line c lies between them on one
  // stretch of passes, the meet of where the least is at most c and where
  // the greatest is at least c.
  int strip_prefix(const Walk &a, const RunSpan &r, int k) {
    const int P = r.P, step = a.step;
    if (k > P) return k;
    const double x0 = a.minor0;
    const auto lo = [&r](int q) { return r.cells(q).first; };
    const auto hi = [&r](int q) { return r.cells(q).second; };
    const auto guess = [&](double edge, double d) { return d == 0 ? static_cast<double>(k) : (edge - x0) / d; };
    const int c0 = std::min(lo(k), lo(P)), c1 = std::max(hi(k), hi(P));
    int best = P + 1;
    for (int c = c0; c <= c1; ++c) {
      int f = k, l = P;
      const double g1 = guess(c + 0.5, r.da), g2 = guess(c - 0.5, r.db);
      if (r.da > 0) l = std::min(l, least_true(k, P, g1, [&](int q) { return lo(q) > c; }) - 1);
      else f = std::max(f, least_true(k, P, g1, [&](int q) { return lo(q) <= c; }));
      if (r.db >= 0) f = std::max(f, least_true(k, P, g2, [&](int q) { return hi(q) >= c; }));
      else l = std::min(l, least_true(k, P, g2, [&](int q) { return hi(q) < c; }) - 1);
      l = std::min(l, best - 1);
      if (f > l) continue;
      const int m = a.major0 + step * f, ml = a.major0 + step * l;
      const int e = lines_->first_unmarked(c, m, step, ml);
      if (e != ml + step) best = (e - a.major0) * step;
    }
    return best;
  }

  // On a strip on many threads each stretch of rings starts with walks
  // from its outermost ring that cross most of what its later walks cross,
  // and every stretch's first walks start at the observation cell at once:
  // threads walking them cell by cell would mark the same cells side by
  // side, each finding the next unmarked cell where another is marking. The
  // lead walks are those of the outermost ring of each stretch, along the
  // strip, that surely never stop (as in strip_group: no block over their
  // lines and passes stands above their lowest sight line); each marks
  // every cell it crosses, so their cells are marked first, a stretch of
  // passes at a time (lead_unit), whichever thread and in whatever order.
  void plan_leads() {
    const bool rows_major = lines_->lines_are_columns();
    const int is = s_.i_start, js = s_.j_start;
    int longest = 0;
    for (int lane = 0; lane < ring_lanes_; ++lane) {
      const std::int64_t r = rings_ - lane * lane_rings_;
      if (r < 1) break;
      for (int side = rows_major ? 0 : 2, end = side + 2; side < end; ++side) {
        int line, lo, hi;
        if (!side_span(static_cast<int>(r), side, line, lo, hi)) continue;
        for (int p = lo; p <= hi; ++p) {
          Walk w;
          w.i = rows_major ? line : p, w.j = rows_major ? p : line;
          if (w.i == is || w.j == js) continue;
          w.step = side == 0 || side == 2 ? -1 : 1;
          w.passes = rows_major ? std::abs(w.i - is) : std::abs(w.j - js);
          w.major0 = rows_major ? is : js, w.minor0 = rows_major ? js : is;
          w.part = 0;
          w.dminor = rows_major ? minor_step<true>(w) : minor_step<false>(w);
          slope(w);
          if (rows_major ? !never_stops<true>(w) : !never_stops<false>(w)) continue;
          leads_.push_back(w);
          longest = std::max(longest, w.passes);
        }
      }
    }
    lead_units_ = leads_.empty() ? 0 : 4 * ring_lanes_;
    lead_span_ = longest / std::max(1, lead_units_) + 1;
  }

  // True when no block over the walk's lines and passes stands above its
  // lowest sight line: the walk does not stop, by (a). The sight line is
  // monotone: lowest at pass 0 as the walk adds it, or where it falls, at
  // the last pass, in closed form.
  template <bool RowsMajor>
  bool never_stops(const Walk &v) const {
    const double h0 = static_cast<double>(alti1_) - v.pas;
    const double low = v.pas >= 0 ? h0 + v.pas : add_repeated(h0, v.pas, static_cast<std::uint64_t>(v.passes) + 1);
    const int t = RowsMajor ? v.j : v.i, mlast = v.major0 + v.step * v.passes;
    return !stands_above<RowsMajor>(std::min(v.major0, mlast), std::max(v.major0, mlast), std::min(v.minor0, t),
                                    std::max(v.minor0, t), low);
  }

  // The cells of every lead walk at the passes of unit u; the cells marked.
  template <bool RowsMajor>
  std::uint64_t lead_unit(int u) {
    const std::int64_t a = std::int64_t{u} * lead_span_, b = a + lead_span_ - 1;
    std::uint64_t marked = 0;
    for (const Walk &w : leads_)
      if (w.passes >= a) marked += mark_passes<RowsMajor>(w, static_cast<int>(a), static_cast<int>(std::min<std::int64_t>(b, w.passes)));
    return marked;
  }

  // Marks every cell the walk w crosses at passes a..b, as the walk does;
  // only for a walk that surely never stops. Its cell at pass p is exactly
  // the walk's own, and moves one way across the lines, so each line holds
  // one stretch of its passes, found by halves; on it, the cells whose
  // line bit is set are marked, the others are marked for good.
  template <bool RowsMajor>
  std::uint64_t mark_passes(const Walk &w, int a, int b) {
    const int x0 = w.minor0, step = w.step, m0 = w.major0;
    const double d = w.dminor;
    const NearSum near(x0, d, b);
    const auto cell_at = [&](int p) {
      const NearSum::Span s = near.around(p);
      const int lo = cell_of(s.lo), hi = cell_of(s.hi);
      return lo == hi ? lo : cell_of(add_repeated(x0, d, static_cast<std::uint64_t>(p)));
    };
    const int ca = cell_at(a), cb = cell_at(b), dir = cb > ca ? 1 : -1;
    std::uint64_t marked = 0;
    for (int c = ca, f = a;; c += dir) {
      // The last pass from f to b on line c: the cell is monotone in the pass.
      const int l = c == cb ? b
                            : least_true(f, b, d == 0 ? f : (c + 0.5 * dir - x0) / d,
                                         [&](int q) { return dir * cell_at(q) > dir * c; }) - 1;
      const int ml = m0 + step * l;
      for (int from = f; from <= l;) {
        const int e = lines_->first_unmarked(c, m0 + step * from, step, ml);
        if (e == ml + step) break;
        pyramid_.mark(RowsMajor ? s_.tab[e][c] : s_.tab[c][e], RowsMajor ? e : c, RowsMajor ? c : e);
        ++marked;
        from = (e - m0) * step + 1;
      }
      if (c == cb) break;
      f = l + 1;
    }
    return marked;
  }

  // The walks along a strip toward one cell of its width from each ring of
  // a claim, taken together. They share their start, major axis and
  // direction; their increments differ, and the minor sum is monotone in
  // it, so at every pass each of them is on a cell between those of the
  // least and the greatest increment (RunSpan::cells), on the lines from
  // the start's to the target's. When no block over those lines and all
  // their passes stands above the lowest sight line any of them has (each
  // is monotone, so lowest at an end), none of them stops: each marks every
  // cell it crosses. Then every cell of their lines that may be unmarked,
  // within the passes where some walk may be on that line, is looked at,
  // and marked when one of the walks long enough to reach it crosses it:
  // at a given pass their cells go in the order of their increments, so one
  // search by halves finds whether one does. A cell found marked stays
  // marked, so every cell of every walk is then marked. Returns the cells
  // marked; done[k] gets a bit for each target of part k taken so.
  static constexpr int kGroupWalks = 4;  // fewer walks toward one cell go as before
  template <bool RowsMajor>
  std::uint64_t strip_groups(const Claim &c, std::uint64_t *done) {
    std::uint64_t handled = 0;
    const int is = s_.i_start, js = s_.j_start;
    const int x0 = RowsMajor ? js : is, across = RowsMajor ? s_.nb_col : s_.nb_lig;
    Walk walks[kMaxParts];
    for (int side = RowsMajor ? 0 : 2, end = side + 2; side < end; ++side) {
      int parts = 0;
      for (int k = 0; k < c.n; ++k) parts += c.part[k].side == side;
      if (parts < kGroupWalks) continue;
      for (int t = 0; t < across; ++t) {
        if (t == x0) continue;
        int n = 0;
        for (int k = 0; k < c.n; ++k) {
          const Chunk &p = c.part[k];
          if (p.side != side || t < p.from || t > p.to) continue;
          Walk &w = walks[n++];
          w.part = k;
          w.i = RowsMajor ? p.line : t, w.j = RowsMajor ? t : p.line;
          w.has_pas = false;
          w.step = side == 0 || side == 2 ? -1 : 1;
          w.passes = RowsMajor ? std::abs(w.i - is) : std::abs(w.j - js);
          w.major0 = RowsMajor ? is : js, w.minor0 = x0;
        }
        if (n < kGroupWalks) continue;
        // Longest first: the walks long enough to reach a pass are then the first ones.
        std::sort(walks, walks + n, [](const Walk &a, const Walk &b) { return a.passes > b.passes; });
        // Only walks from rings next to each other go together: between
        // rings far apart lie the cells of the walks from the rings between,
        // which this group would find unmarked and leave so, over and over.
        for (int a = 0, b = 1; a < n; a = b++) {
          while (b < n && walks[b - 1].passes - walks[b].passes == 1) ++b;
          if (b - a < kGroupWalks) continue;
          if (const std::optional<std::uint64_t> marked = strip_group<RowsMajor>(walks + a, b - a)) {
            handled += *marked;
            for (int k = a; k < b; ++k) done[walks[k].part] |= std::uint64_t{1} << t;
          }
        }
      }
    }
    return handled;
  }

  // The walks w[0..n) toward one target cell of the width, longest first,
  // as above; nothing when some block stands above their lowest sight line.
  template <bool RowsMajor>
  std::optional<std::uint64_t> strip_group(Walk *w, int n) {
    const int x0 = w[0].minor0, t = RowsMajor ? w[0].j : w[0].i, step = w[0].step, m0 = w[0].major0;
    const int P = w[0].passes;
    double low = HUGE_VAL;
    for (int k = 0; k < n; ++k) {
      Walk &v = w[k];
      v.dminor = minor_step<RowsMajor>(v);
      slope(v);
      const double h0 = static_cast<double>(alti1_) - v.pas;
      // The sight line is monotone: lowest at pass 0 as the walk adds it,
      // or where it falls, at the last pass, in closed form.
      low = std::min(low, v.pas >= 0 ? h0 + v.pas : add_repeated(h0, v.pas, static_cast<std::uint64_t>(v.passes) + 1));
    }
    const int n0 = std::min(x0, t), n1 = std::max(x0, t), mlast = m0 + step * P;
    if (stands_above<RowsMajor>(std::min(m0, mlast), std::max(m0, mlast), n0, n1, low)) return std::nullopt;
    const double da = std::min(w[0].dminor, w[n - 1].dminor), db = std::max(w[0].dminor, w[n - 1].dminor);
    const RunSpan r{P, da, db, n0, n1, NearSum(x0, da, P), NearSum(x0, db, P)};
    const int dir = t > x0 ? 1 : -1;
    // Walk k's cell at pass p, exactly: from where its sum surely stands
    // when that settles it, else from the sum in closed form.
    const auto cell_at = [x0](const Walk &v, int p) {
      const NearSum::Span s = NearSum(x0, v.dminor, p).around(p);
      const int a = cell_of(s.lo), b = cell_of(s.hi);
      return a == b ? a : cell_of(add_repeated(x0, v.dminor, static_cast<std::uint64_t>(p)));
    };
    // Whether some walk crosses cell c at pass p: the walks that reach p
    // are the first q, and at p their cells go one way with k (dir).
    // The walk found last on the line is tried first: the cells found next
    // to each other along a line are most often one walk's.
    int hit = -1;
    const auto crossed = [&](int p, int c) {
      if (hit >= 0 && w[hit].passes >= p && cell_at(w[hit], p) == c) return true;
      int q = 0;
      for (int lo = 0, hi = n; lo < hi;) {  // the walks with at least p passes
        const int mid = (lo + hi) / 2;
        if (w[mid].passes >= p) lo = q = mid + 1;
        else hi = mid;
      }
      int lo = 0, hi = q;  // the first walk whose cell is at or beyond c
      while (lo < hi) {
        const int mid = (lo + hi) / 2;
        if (dir * cell_at(w[mid], p) >= dir * c) hi = mid;
        else lo = mid + 1;
      }
      if (lo == q || cell_at(w[lo], p) != c) return false;
      hit = lo;
      return true;
    };
    const auto lo = [&r](int q) { return r.cells(q).first; };
    const auto hi = [&r](int q) { return r.cells(q).second; };
    const auto guess = [&](double edge, double d) { return d == 0 ? 0.0 : (edge - x0) / d; };
    std::uint64_t marked = 0;
    for (int c = n0; c <= n1; ++c) {
      // The passes where some walk may be on line c, as in strip_prefix.
      int f = 0, l = P;
      const double g1 = guess(c + 0.5, da), g2 = guess(c - 0.5, db);
      if (da > 0) l = std::min(l, least_true(0, P, g1, [&](int q) { return lo(q) > c; }) - 1);
      else f = std::max(f, least_true(0, P, g1, [&](int q) { return lo(q) <= c; }));
      if (db >= 0) f = std::max(f, least_true(0, P, g2, [&](int q) { return hi(q) >= c; }));
      else l = std::min(l, least_true(0, P, g2, [&](int q) { return hi(q) < c; }) - 1);
      const int ml = m0 + step * l;
      hit = -1;
      for (int from = f; from <= l;) {
        const int e = lines_->first_unmarked(c, m0 + step * from, step, ml);
        if (e == ml + step) break;
        const int p = (e - m0) * step;
        if (crossed(p, c)) {
          unsigned char &cell = RowsMajor ? s_.tab[e][c] : s_.tab[c][e];
          pyramid_.mark(cell, RowsMajor ? e : c, RowsMajor ? c : e);
          ++marked;
        }
        from = p + 1;
      }
    }
    return marked;
  }

  template <bool RowsMajor>
  int marked_prefix(const Walk &a, const RunSpan &r, int k) const {
    const int P = r.P;
    const double da = r.da, db = r.db;
    int band_failed = -1;  // the last pass of a band of blocks found not wholly marked
    while (k <= P) {
      const auto [ca, cb] = r.cells(k);
      const int major = a.major0 + a.step * k;
      std::int64_t t = passes_in_clearance<RowsMajor>(major, a.step, ca, cb, da, db);
      if (t < 0 && runs_ && runs_->lines_are_columns() == RowsMajor && cb - ca < kFewCells) {
        // A narrow grid: the passes on which the run's cells stay in lines
        // ca..cb, then how far each of those lines is marked from here.
        const int k2 = same_cells_until(r, k, P);
        const int m2 = a.major0 + a.step * k2;
        int reach = m2;
        for (int c = ca; c <= cb; ++c) {
          const int e = runs_->marked_to(pyramid_, c, major, a.step, m2);
          reach = a.step > 0 ? std::min(reach, e) : std::max(reach, e);
        }
        const int marked = (reach - major) * a.step;  // passes k..k + marked are; -1: not even k's
        if (k + marked < k2) return k + marked + 1;
        if (k2 == P) return P + 1;
        k = k2 + 1;
        continue;
      }
      if (t < 0) {
        // No square to jump in: the cells of this pass, while they are few.
        if (cb - ca >= kFewCells) return k;
        // Through the blocks' bits, eight times denser than the grid.
        if (!(RowsMajor ? pyramid_.rows_marked(major, major, ca, cb) : pyramid_.columns_marked(major, major, ca, cb))) return k;
        // Then the passes after it up to the edge of this band of blocks
        // along the major axis, in one look: each end's cell is monotone in
        // the pass, so their cells lie between the ends' cells at the two
        // ends of the stretch.
        const int k2 = std::min(P, k + (a.step > 0 ? 3 - (major & 3) : major & 3));
        if (k2 > k && k > band_failed) {
          const auto [ca2, cb2] = r.cells(k2);
          const int lo = std::min(ca, ca2), hi = std::max(cb, cb2);
          const int next = major + a.step, major2 = a.major0 + a.step * k2;
          const int m0 = std::min(next, major2), m1 = std::max(next, major2);
          if (RowsMajor ? pyramid_.rows_marked(m0, m1, lo, hi) : pyramid_.columns_marked(m0, m1, lo, hi)) {
            if (k2 == P) return P + 1;
            k = k2 + 1;
            continue;
          }
          band_failed = k2;
        }
        t = 0;
      }
      if (P - k <= t) return P + 1;
      k += static_cast<int>(t) + 1;
    }
    return k;
  }

  // True when every walk of the run w[0..n), each crossing only marked cells
  // before pass k, surely stops at one of the passes k - 3 to k: one where
  // every cell the run may cross is above every walk's sight line. Each
  // walk then stops at or before its first cell that may be unmarked, and
  // changes nothing. A walk into shadow most often stops at the crest just
  // before it, which the walks next to it cross too.
  // Whole runs of a chunk too: from a corner whole runs of 64 walks stop at
  // one crest, and their slopes are needed below when they do not.
  static constexpr int kFewWalks = kChunk;
  template <bool RowsMajor>
  bool all_stop_before(Walk *w, int n, const RunSpan &r, int k) const {
    if (k > r.P) return false;
    // Only a pass where the run's cells are few can settle it; the slopes
    // (a square root, a division and a target's elevation each) wait for one.
    if (const auto [ca, cb] = r.cells(k); cb - ca >= kFewCells) return false;
    // Every walk's sight line stays at or below the one that starts at the
    // highest of their first values and adds the greatest of their slopes:
    // rounding is monotone, so a sum that starts no higher and adds no more
    // stays no higher, pass after pass. One bound serves them all.
    double h0 = -HUGE_VAL, pmax = -HUGE_VAL;
    for (int l = 0; l < n; ++l) {
      if (!w[l].has_pas) slope(w[l]);
      const double pas = w[l].pas;
      h0 = std::max(h0, (static_cast<double>(alti1_) - pas) + pas);  // the sight line at pass 0, as the walk adds it
      pmax = std::max(pmax, pas);
    }
    const NearSum bound(h0, pmax, k);
    for (int p = k; p >= std::max(0, k - 3); --p) {
      const auto [ca, cb] = r.cells(p);
      if (cb - ca >= kFewCells) continue;
      // The highest any walk's sight line may stand at this pass: p sums
      // after the pass-0 value.
      const double high = bound.around(p).hi;
      const int major = w[0].major0 + w[0].step * p;
      bool above = true;
      for (int c = ca; c <= cb && above; ++c) above = (RowsMajor ? cells_(major, c) : cells_(c, major)) > high;
      if (above) return true;
    }
    return false;
  }

  // The walk's pas, as the walk sweep forms it.
  void slope(Walk &w) const {
    w.pas = walk_pas(s_.i_start, s_.j_start, w.i, w.j, alti1_, cells_(w.i, w.j));
    w.has_pas = true;
  }

  // True when the walk surely changes nothing: every cell it crosses is
  // marked, or it stops at or before the first one that may not be. The
  // stop is looked for just before that cell, where a walk into shadow
  // stops.
  template <bool RowsMajor>
  bool changes_nothing(Walk &w, int from) const {
    // Its increment is set already: a run of one, without dividing again.
    const int u = marked_prefix<RowsMajor>(w, span_between<RowsMajor>(w, w, w.dminor, w.dminor),
                                           reached(side_of<RowsMajor>(w), w.dminor, w.dminor, from));
    if (u > w.passes) return true;
    if (!w.has_pas) slope(w);
    // The passes just before the cell first, then a wider window; the sums
    // in one step where their bounds settle the comparison, exactly where
    // some pass is too close to call.
    const int a = std::max(0, u - 3), b = std::max(0, u - 32);
    const Stop near = stops_near<RowsMajor>(w, a, u);
    if (near == Stop::yes) return true;
    const Stop wide = u > 3 ? stops_near<RowsMajor>(w, b, u - 4) : Stop::no;
    if (wide == Stop::yes) return true;
    if (near == Stop::no && wide == Stop::no) return false;
    const auto minor_at = [&w](int k) { return add_repeated(w.minor0, w.dminor, static_cast<std::uint64_t>(k)); };
    return stops_within<RowsMajor>(w, a, u, minor_at(a)) || (u > 3 && stops_within<RowsMajor>(w, b, u - 4, minor_at(b)));
  }

  // Whether some pass from a to b, inclusive, stops the walk, from the sums
  // in one step: yes or no where their bounds settle it, unsure where some
  // pass is too close to call. Which pass stops it does not matter, so the
  // passes go from b down: the first cell that may be unmarked is most often
  // the one above the sight line.
  enum class Stop { yes, no, unsure };
  template <bool RowsMajor>
  Stop stops_near(const Walk &w, int a, int b) const {
    const NearSum h(static_cast<double>(alti1_) - w.pas, w.pas, b + 1), x(w.minor0, w.dminor, b);
    const int target = RowsMajor ? w.j : w.i;
    const int mlo = std::min(w.minor0, target), mhi = std::max(w.minor0, target);
    Stop found = Stop::no;
    for (int k = b; k >= a; --k) {
      const NearSum::Span xs = x.around(k), hs = h.around(k + 1);  // pass k's sight line is the (k+1)-th sum
      const int c0 = std::max(mlo, cell_of(xs.lo)), c1 = std::min(mhi, cell_of(xs.hi));
      const int major = w.major0 + w.step * k;
      bool above = true, below = true;
      for (int c = c0; c <= c1; ++c) {
        const int e = RowsMajor ? cells_(major, c) : cells_(c, major);
        above = above && e > hs.hi;
        below = below && e <= hs.lo;
      }
      if (above) return Stop::yes;
      if (!below) found = Stop::unsure;
    }
    return found;
  }

  // True when some pass from a to b, inclusive, stops the walk; x is the
  // minor sum at pass a. The walk's own sums, exactly.
  template <bool RowsMajor>
  bool stops_within(const Walk &w, int a, int b, double x) const {
    double h = add_repeated(static_cast<double>(alti1_) - w.pas, w.pas, static_cast<std::uint64_t>(a) + 1);
    for (int k = a; k <= b; ++k) {
      const int major = w.major0 + w.step * k, minor = cell_of(x);
      const int i = RowsMajor ? major : minor, j = RowsMajor ? minor : major;
      if (cells_(i, j) > h) return true;
      h = h + w.pas;
      x = x + w.dminor;
    }
    return false;
  }

  // One walk; returns the cells it handled. The sight line h and the minor
  // coordinate x are the walk's own running sums at pass k: each jumped band
  // lands on them through the closed form, bit for bit.
  template <bool RowsMajor>
  std::uint64_t walk(const Walk &w) {
    const CellRows<T> itab = cells_;  // a copy: the marks' char stores could alias the member
    unsigned char *const *tab = s_.tab;
    const int P = w.passes, top = pyramid_.levels() - 1;
    double h = static_cast<double>(alti1_) - w.pas;
    h = h + w.pas;  // pass 0
    double x = w.minor0;
    int k = 0, level = 0, stride = 1;
    // Up through the levels whose bands begin at pass k: a band is looked
    // at whole or not at all, so a band half-way done stays at its level.
    // The band of level a begins at m when the low kFirstShift + a bits of m
    // (of ~m going down) are 0: the trailing zeros give the level at once,
    // where a test for each level up was mispredicted about half the time.
    const auto rise = [&](int at) {
      const int m = w.major0 + w.step * k;
      const int zeros = std::countr_zero(static_cast<unsigned>(w.step > 0 ? m : ~m));
      return std::max(at, std::min(top, zeros - Pyramid::kFirstShift));
    };
    // Passes k..last cell by cell with the walk's own comparisons and marks;
    // true when the walk ends among them, with the cells it handled.
    std::uint64_t handled = 0;
    const auto cells = [&](int last) {
      for (;; ++k) {
        const int major = w.major0 + w.step * k, minor = cell_of(x);
        const int i = RowsMajor ? major : minor, j = RowsMajor ? minor : major;
        if (itab(i, j) > h) {
          handled = static_cast<std::uint64_t>(k) + 1;
          return true;
        }
        pyramid_.mark(tab[i][j], i, j);
        if (k == P) {
          handled = static_cast<std::uint64_t>(P) + 1;
          return true;
        }
        h = h + w.pas;
        x = x + w.dminor;
        if (k == last) {
          ++k;
          return false;
        }
      }
    };
    // The first passes cell by cell: many walks stop within them, and near
    // the start cell a look costs more than the cells it would spare.
    if (cells(std::min(P, kPrefix) - 1)) return handled;
    SumTrack ht(h, w.pas), xt(x, w.dminor);
    const std::uint64_t k0 = static_cast<std::uint64_t>(k);  // the tracks count from here
    // On a narrow grid, from one cell that may be unmarked to the next: the
    // passes between are marked (their lines say so), and when no block
    // over them stands above the lowest sight line there, they change
    // nothing. Where some block does, the bands below take over.
    if (runs_ && runs_->lines_are_columns() == RowsMajor) {
      const RunSpan one = span_between<RowsMajor>(w, w, w.dminor, w.dminor);
      for (;;) {
        const int last = marked_prefix<RowsMajor>(w, one, k) - 1;  // passes k..last are marked
        stride = last >= k ? 1 : std::min(2 * stride, 64);
        if (last >= k) {
          const double h2 = ht.at(static_cast<std::uint64_t>(last) - k0), x2 = xt.at(static_cast<std::uint64_t>(last) - k0);
          const int m = w.major0 + w.step * k, mb = w.major0 + w.step * last, ca = cell_of(x), cb = cell_of(x2);
          if (stands_above<RowsMajor>(std::min(m, mb), std::max(m, mb), std::min(ca, cb), std::max(ca, cb), std::min(h, h2))) {
            break;
          }
          if (last == P) return static_cast<std::uint64_t>(P) + 1;
          h = h2 + w.pas;
          x = x2 + w.dminor;
          k = last + 1;
        }
        // From the pass that may be unmarked, cell by cell with the walk's
        // own comparisons, the longer the more often this comes right away.
        if (cells(static_cast<int>(std::min<std::int64_t>(P, std::int64_t{k} + 4 * stride - 1)))) return handled;
        ht.stand(static_cast<std::uint64_t>(k) - k0);
        xt.stand(static_cast<std::uint64_t>(k) - k0);
      }
      stride = 1;
      ht.stand(static_cast<std::uint64_t>(k) - k0);
      xt.stand(static_cast<std::uint64_t>(k) - k0);
    }
    level = rise(0);
    for (;;) {
      const int m = w.major0 + w.step * k;
      if (level >= 0) {
        // The passes from k to the end of the band of blocks of this level
        // that holds the major coordinate m.
        const int shift = Pyramid::kFirstShift + level;
        // In 64 bits: the widest bands reach past the 32-bit range.
        const std::int64_t lo = (std::int64_t{m} >> shift) << shift, hi = lo + (std::int64_t{1} << shift) - 1;
        const int last = static_cast<int>(std::min<std::int64_t>(P, k + (w.step > 0 ? hi - m : m - lo)));
        const double h2 = ht.at(static_cast<std::uint64_t>(last) - k0), x2 = xt.at(static_cast<std::uint64_t>(last) - k0);
        // Both sums are monotone, and so is the index rule: the cells crossed
        // lie between the two end cells and the lowest sight line is at one end.
        const int ca = cell_of(x), cb = cell_of(x2);
        const int mb = w.major0 + w.step * last;
        const int m0 = std::min(m, mb), m1 = std::max(m, mb), n0 = std::min(ca, cb), n1 = std::max(ca, cb);
        Pyramid::Look look = RowsMajor ? pyramid_.look(level, m0, m1, n0, n1, std::min(h, h2))
                                       : pyramid_.look(level, n0, n1, m0, m1, std::min(h, h2));
        // On a narrow grid the blocks span its width: a band that stays in
        // one line may be wholly marked in that line all the same.
        if (look == Pyramid::Look::unmarked && ca == cb && runs_ && runs_->lines_are_columns() == RowsMajor &&
            runs_->marked_to(pyramid_, ca, m, w.step, mb) == mb)
          look = Pyramid::Look::clear;
        if (look == Pyramid::Look::high || (look == Pyramid::Look::unmarked && level > kMarkLevel)) {
          --level;
          continue;
        }
        if (look == Pyramid::Look::unmarked) {
          // Nothing here stops the walk: only the marks are left to make.
          double xm = x;
          for (int p = k; p <= last; ++p) {
            const int major = w.major0 + w.step * p, minor = cell_of(xm);
            const int i = RowsMajor ? major : minor, j = RowsMajor ? minor : major;
            pyramid_.mark(tab[i][j], i, j);
            xm = xm + w.dminor;
          }
        }
        stride = 1;
        if (last == P) return static_cast<std::uint64_t>(P) + 1;
        h = h2 + w.pas;
        x = x2 + w.dminor;
        k = last + 1;
        ht.stand(static_cast<std::uint64_t>(k) - k0);
        xt.stand(static_cast<std::uint64_t>(k) - k0);
        level = rise(level);
        continue;
      }
      // Cell by cell through the band of the finest blocks, and through as
      // many more as looks have failed in a row since the last that did
      // not: where every look fails, most of the walk goes cell by cell.
      const int lo = (m >> Pyramid::kFirstShift) << Pyramid::kFirstShift;
      const int last = static_cast<int>(std::min<std::int64_t>(
          P, std::int64_t{k} + (w.step > 0 ? lo + (1 << Pyramid::kFirstShift) - 1 - m : m - lo) + 4 * (stride - 1)));
      stride = std::min(2 * stride, kLongestStride);
      if (cells(last)) return handled;
      ht.stand(static_cast<std::uint64_t>(k) - k0);
      xt.stand(static_cast<std::uint64_t>(k) - k0);
      level = rise(0);
    }
  }

  const WalkSweep &s_;
  const CellRows<T> cells_;
  Reporter progress_;
  const FinalRows &on_final_;
  const int alti1_;
  Pyramid pyramid_;
  Clearance clearance_;
  std::unique_ptr<MarkedRuns> runs_;  // only on a grid narrow across its longer axis
  std::unique_ptr<LineMarks> lines_;  // only on the narrowest of them, for strip_walk
  std::atomic<bool> refresh_due_{false};
  int rings_ = 0;
  std::uint64_t total_ = 0;  // cells of the grid, the measure of the progress
  // The claims' state, written on every claim, on cache lines of its own:
  // the walks read the fields around it all the time.
  alignas(64) SpinLock lock_;  // the claims and the progress
  struct Side {
    int line = 0, lo = 0, hi = -1;
    std::int64_t chunks = 0;
  };
  int ring_ = 0;
  int parts_ = kParts;  // sides of rings a claim may take
  std::int64_t planned_ = 0;  // rings planned before ring_
  int ring_lanes_ = 1;
  std::int64_t lane_rings_ = 0;
  Side plan_[4];
  std::int64_t chunks_ = 0, lanes_ = 1, ring_chunk_lanes_ = 1, per_lane_ = 0, next_ = 0;
  std::uint64_t given_ = 0;
  int next_row_ = 0;  // rows [0, next_row_) are reported, or about to be
  std::uint64_t handled_ = 0;
  // Claims of each ring not yet walked (-1 before it is planned), and the
  // innermost ring from which on every ring is done; under lock_.
  std::vector<int> left_;
  int done_from_ = 0;
  // On a strip on many threads (claim_unit): units of rings handed out, and
  // which are walked; under lock_.
  std::int64_t units_ = 0, next_unit_ = 0;
  std::vector<unsigned char> unit_done_;
  // The lead walks of the stretches on a strip (plan_leads), marked by units
  // of lead_span_ passes, handed out by next_lead_.
  std::vector<Walk> leads_;
  int lead_units_ = 0, lead_span_ = 1;
  alignas(64) std::atomic<int> next_lead_{0};
  // The marked prefixes of each side by buckets of increments (side_of).
  alignas(64) int buckets_ = 16;
  mutable std::vector<std::atomic<int>> reach_;
  // The rings done as last handed to on_final, and the newest.
  std::mutex final_lock_;
  std::atomic<int> final_ring_{0};
  std::atomic<int> reported_{0};  // written under final_lock_
};

template <class T>
bool walks_are_long(const WalkSweep &s, const CellRows<T> &cells) {
  constexpr int kSide = 24;                 // a 24 x 24 lattice of targets
  constexpr std::uint64_t kLongWalk = 8;  // cells a walk handles on average where skipping starts to pay
  const int is = s.i_start, js = s.j_start, alti1 = cells(is, js);
  std::uint64_t handled = 0, walks = 0;
  constexpr std::uint64_t enough = kLongWalk * kSide * kSide;  // long on average, whatever the rest
  for (int a = 0; a < kSide; ++a)
    for (int b = 0; b < kSide; ++b) {
      const int i = static_cast<int>((static_cast<std::int64_t>(2 * a + 1) * s.nb_lig) / (2 * kSide));
      const int j = static_cast<int>((static_cast<std::int64_t>(2 * b + 1) * s.nb_col) / (2 * kSide));
      if (i == is || j == js) continue;
      const int rows = std::abs(i - is), cols = std::abs(j - js);
      // The walk of the sweep toward (i, j), as trace_droite makes it, up to
      // the passes the sample still needs: its first passes are the walk's
      // own, marks included, whatever comes after.
      Bundle<1> w;
      w.n = 1;
      w.alti1 = alti1;
      w.passes[0] = static_cast<int>(std::min<std::uint64_t>(std::max(rows, cols), enough - handled));
      w.pas[0] = walk_pas(is, js, i, j, alti1, cells(i, j));
      if (cols <= rows) {
        w.major0 = is, w.minor0 = js, w.step = i > is ? 1 : -1;
        w.dminor[0] = walk_dminor(js, j, rows);
        handled += walk_bundle<true>(w, cells, s.tab);
      } else {
        w.major0 = js, w.minor0 = is, w.step = j > js ? 1 : -1;
        w.dminor[0] = walk_dminor(is, i, cols);
        handled += walk_bundle<false>(w, cells, s.tab);
      }
      ++walks;
      if (handled >= enough) return true;
    }
  return walks > 0 && handled >= kLongWalk * walks;
}

template <class T>
std::optional<std::uint64_t> skipping(const WalkSweep &s, const CellRows<T> &cells, const RowProgress &on_row,
                                      const FinalRows &on_final) {
  std::optional<SkipSweep<T>> sweep;
  try {
    sweep.emplace(s, cells, on_row, on_final);
  } catch (const std::bad_alloc &) {
    return std::nullopt;
  }
  run_on_threads(s.team(), [&sweep] { sweep->work(); });
  if (!s.stopped()) sweep->finish();
  return sweep->handled();
}

}  // namespace

bool walks_are_long(const WalkSweep &s) {
  if (s.nb_lig < 2 || s.nb_col < 2) return false;
  return with_cells(s, [&s](const auto &cells) { return walks_are_long(s, cells); });
}

std::optional<std::uint64_t> walk_sweep_skipping(const WalkSweep &s, const RowProgress &on_row, const FinalRows &on_final) {
  // Every cell in the observation row or column: no target, nothing to build.
  if (s.nb_lig < 2 || s.nb_col < 2) {
    if (on_row)
      for (int i = 0; i < s.nb_lig; ++i) on_row(i);
    return 0;
  }
  return with_cells(s, [&](const auto &cells) { return skipping(s, cells, on_row, on_final); });
}

}  // namespace engine
