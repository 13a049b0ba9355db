"""Timing shared by the benchmarks."""

import gc
import statistics
import time


def best(fn, repeat):
    """The shortest of `repeat` timed calls of fn, each after a collection."""
    times = []
    for _ in range(repeat):
        gc.collect()
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


class Timings:
    """Times of the variants of one comparison, round by round."""

    def __init__(self, times):
        self.times = times

    def min(self, name):
        return min(self.times[name])

    def median(self, name):
        return statistics.median(self.times[name])

    def ratio(self, num, den):
        """(min ratio, median ratio) of variant `num` over variant `den`."""
        return self.min(num) / self.min(den), self.median(num) / self.median(den)


def alternate(variants, rounds):
    """Runs every variant once per round, in the same order each round, and
    returns their times. The garbage collector stays on; a collection runs
    before each timed call. Whatever a call returns is kept until its time
    has been taken, so freeing it is timed for no variant."""
    times = {name: [] for name in variants}
    for _ in range(rounds):
        for name, fn in variants.items():
            gc.collect()
            t = time.perf_counter()
            result = fn()
            elapsed = time.perf_counter() - t
            del result
            times[name].append(elapsed)
    return Timings(times)


def show_ratio(label, timings, num, den, target=None):
    lo, med = timings.ratio(num, den)
    goal = f"  (target <= {target})" if target is not None else ""
    print(f"  {label:34} min {lo:6.3f}  median {med:6.3f}{goal}")
    return lo, med
