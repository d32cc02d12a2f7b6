#!/usr/bin/python3
"""Reference timing for bench/chat_bench.cpp: the same 10 000 sidecars read in the same order
(agent folders in order, sidecars by lower-cased name, only those whose document exists,
json.load each, keep those with a "data" object) and the same sum of "amount".

    ZENTADOK_BENCH_FIXTURES=/tmp/zk-bench build/release/bench/benchmarks --benchmark_filter=Sum
    bench/chat_reference.py /tmp/zk-bench

Prints the median wall time over the given number of runs (after one warm-up run).
"""

import json
import statistics
import sys
import time
from pathlib import Path

SUFFIX = ".zentadok.json"


def load_records(folders):
    records = []
    for agent_id, folder in folders:
        if not folder.is_dir():
            continue
        for sidecar in sorted(folder.glob("*" + SUFFIX), key=lambda p: p.name.lower()):
            document = sidecar.with_name(sidecar.name[: -len(SUFFIX)])
            if not document.exists():
                continue
            try:
                with open(sidecar, encoding="utf-8") as f:
                    raw = json.load(f)
            except (OSError, ValueError):
                continue
            if not isinstance(raw, dict) or not isinstance(raw.get("data"), dict):
                continue
            records.append(
                {
                    "file": document.name,
                    "path": str(document),
                    "folder": str(folder),
                    "agent_id": agent_id,
                    "data": raw["data"],
                    "needs_review": bool(raw.get("needs_review")),
                    "first_page_only": bool(raw.get("first_page_only")),
                }
            )
    return records


def sum_amount(records):
    values = [
        float(r["data"]["amount"])
        for r in records
        if isinstance(r["data"].get("amount"), (int, float))
        and not isinstance(r["data"].get("amount"), bool)
    ]
    return sum(values), len(values)


def main():
    root = Path(sys.argv[1]) / "chat"
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 15
    folders = [(p.name, p) for p in sorted(root.iterdir()) if p.is_dir()]
    load_records(folders)
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        total, count = sum_amount(load_records(folders))
        times.append(time.perf_counter() - start)
    print(f"records {count}, sum {total:.2f}")
    print(f"load_records + sum: median {statistics.median(times) * 1000:.1f} ms over {runs} runs")


if __name__ == "__main__":
    main()
