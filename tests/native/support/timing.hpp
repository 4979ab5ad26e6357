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

namespace pellmora::testing {

// Above the few times longer that cache misses alone make the large thing
// take (its members no longer fit the processor's caches, where the small
// ones' do), and far below what a quadratic cost gives.
inline constexpr double kMostSlowdownOfOneLargeThing = 20.0;

// The processor time this thread has used: time it spent waiting for a
// processor, however long the machine's load made it wait, is not in it.
inline double thread_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// How much longer `large` (the work on one large thing) takes than
// `small_ones` (the same work on the small things). Each is timed at its
// best of a few runs, in processor time: what another process takes from
// a run (the caches, a shared core) only ever makes it longer, so the
// fastest is the work's own cost. The runs of the two alternate, so that a
// spell of load weighs on both alike, and each is timed right after a run
// of its own, with its memory already had from the system and its data in
// the caches.
inline double slowdown_of_one_large(const std::function<void()>& large,
                                    const std::function<void()>& small_ones, int rounds = 3) {
  auto seconds_of = [](const std::function<void()>& work) {
    work();
    const double start = thread_cpu_seconds();
    work();
    return thread_cpu_seconds() - start;
  };
  double best_large = 0.0, best_small = 0.0;
  for (int round = 0; round < rounds; ++round) {
    const double l = seconds_of(large), s = seconds_of(small_ones);
    best_large = round == 0 ? l : std::min(best_large, l);
    best_small = round == 0 ? s : std::min(best_small, s);
  }
  return best_large / std::max(best_small, 1e-9);
}

}  // namespace pellmora::testing
