"""Runs one reading or writing scenario in a child process and measures the
memory it adds: the peak resident set (VmHWM, reset just before the
scenario) less the resident set once the input is built.

    python3 hostile_support.py MODULE SCENARIO

prints the pickled pair (outcome, growth in bytes) as hex on its last line.
A scenario is ``prepare() -> input`` and ``run(coder_class, input) -> outcome``
in the dict ``SCENARIOS`` of MODULE.
"""

import gc
import importlib
import os
import pickle
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def _status(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(f"no {field} in /proc/self/status")


def measure_here(scenario, coder_class):
    data = scenario.prepare()
    gc.collect()
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # resets VmHWM to the current resident set
    before = _status("VmRSS")
    result = scenario.run(coder_class, data)
    return result, _status("VmHWM") - before


def measure(module, name, timeout=600):
    """The outcome of SCENARIOS[name] with the native coder, and the memory it
    added, from a child process. A child that dies (a crash, a sanitizer's
    report) fails with its output."""
    env = dict(os.environ)
    if "ASAN_OPTIONS" in env:
        # Freed memory held back to catch use after free would count as growth.
        env["ASAN_OPTIONS"] += ":quarantine_size_mb=4:thread_local_quarantine_size_kb=64"
    child = subprocess.run(
        [sys.executable, os.path.abspath(__file__), module, name],
        capture_output=True, env=env, timeout=timeout,
    )
    if child.returncode != 0:
        raise AssertionError(
            f"{name}: the child exited with {child.returncode}\n"
            f"{child.stdout.decode(errors='replace')[-3000:]}\n{child.stderr.decode(errors='replace')[-6000:]}")
    return pickle.loads(bytes.fromhex(child.stdout.split()[-1].decode()))


if __name__ == "__main__":
    sys.path[:0] = [HERE, os.path.join(HERE, "..", "bench")]
    scenarios = importlib.import_module(sys.argv[1]).SCENARIOS
    from velm_coder.coder import Coder

    print(pickle.dumps(measure_here(scenarios[sys.argv[2]], Coder)).hex())
