#!/usr/bin/python3
"""PDF preparation beside its reference, round by round in one run, so that both meet the same
load: each round times the benchmark's A4 page (bench/imaging_bench.cpp, the backend the build
chose and the other one) and then the same page through PyMuPDF and Pillow
(bench/imaging_reference.py).

    ZENTADOK_BENCH_FIXTURES=/tmp/zk-bench build/release/bench/benchmarks --benchmark_filter=pdf_a4
    bench/pdf_side_by_side.py build/release/bench/benchmarks /tmp/zk-bench [ROUNDS]

Prints the median of each side over the rounds, the reference's time divided by ours (above 1:
ours is faster) and the load average before and after.
"""

import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import imaging_reference  # noqa: E402

CASE = "pdf_a4_one_page"
FILE = "invoice_a4.pdf"
# The benchmark's own repetitions (10) of at least one run each, against as many here.
PER_ROUND = 10


def ours(binary, folder):
    env = dict(os.environ, ZENTADOK_BENCH_FIXTURES=str(folder))
    out = subprocess.run(
        [binary, f"--benchmark_filter=^prepare(_other)?/{CASE}", "--benchmark_format=json",
         "--benchmark_min_time=0.02"],
        env=env, check=True, capture_output=True, text=True).stdout
    found = {}
    for bench in json.loads(out)["benchmarks"]:
        if bench.get("aggregate_name") != "median":
            continue
        side = "other" if bench["name"].startswith("prepare_other/") else "selected"
        found[side] = bench["real_time"]
    return found


def reference(path):
    times = []
    for _ in range(PER_ROUND):
        start = time.perf_counter()
        imaging_reference.pdf(path)
        times.append((time.perf_counter() - start) * 1000.0)
    return statistics.median(times)


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(f"usage: {sys.argv[0]} BENCHMARKS FIXTURE_FOLDER [ROUNDS]")
    binary, folder = sys.argv[1], Path(sys.argv[2])
    rounds = int(sys.argv[3]) if len(sys.argv) == 4 else 10
    path = folder / FILE
    imaging_reference.pdf(path)
    load_before = os.getloadavg()[0]
    results = {"selected": [], "other": [], "PyMuPDF": []}
    for _ in range(rounds):
        for side, ms in ours(binary, folder).items():
            results[side].append(ms)
        results["PyMuPDF"].append(reference(path))
    load_after = os.getloadavg()[0]
    reference_ms = statistics.median(results["PyMuPDF"])
    print(f"{'side':10} {'median ms':>10} {'PyMuPDF / side':>15}")
    for side, times in results.items():
        if times:
            median = statistics.median(times)
            print(f"{side:10} {median:10.2f} {reference_ms / median:15.2f}")
    print(f"load average {load_before:.1f} before, {load_after:.1f} after, {os.cpu_count()} cores")


if __name__ == "__main__":
    main()
