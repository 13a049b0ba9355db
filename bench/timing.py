"""Timing shared by the benchmarks."""

import gc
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
