#!/usr/bin/env python3
"""Times two shell commands against each other in alternating rounds (A, B, A, B, ...), so a
machine whose load changes during the run slows both sides alike. Before every single run the
prepare command runs untimed. Prints one line per round and a summary; writes the summary as
JSON when asked.

  bench/race.py --name-a NAME --a CMD --name-b NAME --b CMD [--prepare CMD] [--rounds N] [--json FILE]
"""
import argparse
import json
import statistics
import subprocess
import sys
import time


def run(command):
    started = time.perf_counter()
    done = subprocess.run(["bash", "-c", command], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - started
    if done.returncode != 0:
        sys.exit(f"command failed ({done.returncode}): {command}\n{done.stderr.decode(errors='replace')}")
    return elapsed


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--name-a", required=True)
    p.add_argument("--a", required=True)
    p.add_argument("--name-b", required=True)
    p.add_argument("--b", required=True)
    p.add_argument("--prepare", default="")
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--warmup", type=int, default=1)
    p.add_argument("--json")
    args = p.parse_args()

    times = {"a": [], "b": []}
    for round_number in range(args.warmup + args.rounds):
        measured = round_number >= args.warmup
        # Alternate which side goes first, so neither always follows the other's writes.
        order = ("a", "b") if round_number % 2 == 0 else ("b", "a")
        line = []
        for side in order:
            if args.prepare:
                run(args.prepare)
            t = run(args.a if side == "a" else args.b)
            if measured:
                times[side].append(t)
            line.append(f"{args.name_a if side == 'a' else args.name_b}: {t:.3f} s")
        print(("round %d: " % (round_number - args.warmup + 1) if measured else "warm-up: ") + ", ".join(line),
              flush=True)

    summary = {
        "a": {"name": args.name_a, "median": statistics.median(times["a"]), "min": min(times["a"]),
              "max": max(times["a"])},
        "b": {"name": args.name_b, "median": statistics.median(times["b"]), "min": min(times["b"]),
              "max": max(times["b"])},
    }
    ratios = [a / b for a, b in zip(times["a"], times["b"])]
    summary["ratio"] = statistics.median(ratios)
    print(f"median {args.name_a}: {summary['a']['median']:.3f} s, {args.name_b}: {summary['b']['median']:.3f} s, "
          f"ratio (median of per-round ratios) {summary['ratio']:.2f}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(summary, f)


if __name__ == "__main__":
    main()
