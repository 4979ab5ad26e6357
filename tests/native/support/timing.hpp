// How a cost grows with the size of one thing, measured in the run itself:
// the same work done on one large thing and on many small ones that hold as
// much in all (one object of 100,000 members against a thousand objects of
// 100). Where the cost is in proportion to the size, both take about as
// long; where it grows with the square of the size, the large one takes
// hundreds of times longer. So neither the machine's speed nor its load nor
// a sanitizer build decides, only the shape of the cost.
#pragma once

#include <time.h>

#include <algorithm>
#include <functional>
#include <limits>

namespace pellmora::testing {

// Above the few times longer that cache misses alone make the large thing
// take (its members no longer fit the processor's caches, where the small
// ones' do: 3 to 4 times on an idle machine, up to 9 beside other builds
// that fight for the memory), and well below what a quadratic cost gives
// (over a hundred times).
inline constexpr double kMostSlowdownOfOneLargeThing = 30.0;

// The processor time this thread has used: time it spent waiting for a
// processor, however long the machine's load made it wait, is not in it.
inline double thread_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// How much longer `large` (the work on one large thing) takes than
// `small_ones` (the same work on the small things). Each is timed at its
// best of a few runs, in processor time: what another process takes from a
// run (the caches, a shared core) only ever makes it longer, so the fastest
// is the work's own cost. The two take turns, so that a spell of load weighs
// on both alike, each run twice in a row: the second finds its memory
// already had from the system and its data in the caches.
inline double slowdown_of_one_large(const std::function<void()>& large,
                                    const std::function<void()>& small_ones, int rounds = 3) {
  auto seconds_of = [](const std::function<void()>& work) {
    const double start = thread_cpu_seconds();
    work();
    return thread_cpu_seconds() - start;
  };
  double best_large = std::numeric_limits<double>::infinity();
  double best_small = std::numeric_limits<double>::infinity();
  for (int round = 0; round < rounds; ++round) {
    for (int i = 0; i < 2; ++i) best_small = std::min(best_small, seconds_of(small_ones));
    for (int i = 0; i < 2; ++i) {
      best_large = std::min(best_large, seconds_of(large));
      // So far past the bound that no load could account for it: the cost
      // grows faster than the size, and the large one's further runs
      // (minutes each, where it grows with the square) are spared.
      const double so_far = best_large / std::max(best_small, 1e-9);
      if (so_far > 5 * kMostSlowdownOfOneLargeThing) return so_far;
    }
  }
  return best_large / std::max(best_small, 1e-9);
}

}  // namespace pellmora::testing
