"""Cost of the README's main command when nothing changed since the last set-up.

    .venv/bin/python bench/bench_demo.py [--rounds N]

Runs `scripts/demo` once so the environment is set up, then times, in turns,
`scripts/demo` again (its set-up finds nothing to do) and the bare
`python -m tarnwick --simulate pricebar AAPL day 5` it ends in. Both answer
from the same temporary data directory, so both are cache hits. The figure
is the median of each; the ratio is demo over bare.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
TARGET = 1.2
WORDS = ["--simulate", "pricebar", "AAPL", "day", "5"]


def timed(cmd, env):
    start = time.perf_counter()
    subprocess.run(cmd, cwd=ROOT, env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=7)
    rounds = parser.parse_args().rounds
    with tempfile.TemporaryDirectory() as data_dir:
        env = dict(os.environ, TARNWICK_DATA_DIR=data_dir)
        demo = [str(ROOT / "scripts" / "demo")]
        bare = [sys.executable, "-m", "tarnwick", *WORDS]
        timed(demo, env)
        demo_times, bare_times = [], []
        for _ in range(rounds):
            demo_times.append(timed(demo, env))
            bare_times.append(timed(bare, env))
    d, b = statistics.median(demo_times), statistics.median(bare_times)
    ratio = d / b
    print(f"second scripts/demo  {d * 1000:8.0f} ms")
    print(f"bare python -m tarnwick {b * 1000:5.0f} ms")
    print(f"ratio {ratio:.2f} (target <= {TARGET}) {'ok' if ratio <= TARGET else 'MISSED'}")


if __name__ == "__main__":
    main()
