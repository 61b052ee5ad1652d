#!/usr/bin/env python3
"""How closely patcher-client keeps to --limit-rate, over loopback, for about 36 s of transfer.

Two updates, each sized to take about 38 s at the cap (--rate, 2M by default):

- one bundle: an empty folder is brought to a client of a few large files in hybrid mode, so the
  whole transfer is one bundle download (and, beside it, the manifest);
- several delta files at once: two packs of 64 MiB, each with about 19 s worth of new bytes at
  the cap, updated in hybrid mode (their ranges come over connections of their own, two files
  at once, beside a bundle for one small new file).

For reference, curl --limit-rate with the same rate fetches the first update's bundle (the same
POST /bundle body) through the same relay.

A relay of our own between client and patch-server counts the bytes the client takes (TCP
payload, headers included) with their times; it keeps almost nothing buffered on the client's
side, so what it counts is what the client reads plus what its kernel holds for it (on loopback,
autotuned to about 1 MB a connection; on a real line about the cap times the round trip). Reported
per update: the rate between the 10% and 90% marks (about 30 s: the buffers' filling at the start
and draining at the end left out), the rate over the whole transfer (first byte to last, both
included), the slowest and fastest 5-second stretch, and each as a share of the cap. The goal: the
30 s between the marks within 5% of the cap. Every result is checked against the release.

    bench/rate-limit/run_bench.py --build build [--work build/bench-work/rate-limit] [--rate 2M]

Loopback only; needs curl (scripts/install-deps).
"""
import argparse
import asyncio
import json
import os
import random
import re
import shutil
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from benchlib import write, tree_digests  # noqa: E402

MiB = 1 << 20
UNITS = {"": 1, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30}


def parse_rate(text):
    match = re.fullmatch(r"([0-9]+(?:\.[0-9]*)?)([KMG]?)", text.upper())
    if not match:
        raise SystemExit("--rate: a number with K, M or G, e.g. 2M")
    return int(float(match.group(1)) * UNITS[match.group(2)])


class Relay:
    """A byte-counting TCP relay on loopback; records (time, bytes so far) of what goes down."""

    def __init__(self, target_port):
        self.target_port = target_port
        self.samples = []
        self.down = 0
        self.loop = asyncio.new_event_loop()
        ready = threading.Event()
        threading.Thread(target=self._run, args=(ready,), daemon=True).start()
        ready.wait()

    def _run(self, ready):
        asyncio.set_event_loop(self.loop)
        server = self.loop.run_until_complete(asyncio.start_server(self._handle, "127.0.0.1", 0))
        self.port = server.sockets[0].getsockname()[1]
        ready.set()
        self.loop.run_forever()

    async def _pump(self, reader, writer, down):
        try:
            while True:
                data = await reader.read(64 * 1024)
                if not data:
                    break
                if down:
                    self.down += len(data)
                    self.samples.append((time.monotonic(), self.down))
                writer.write(data)
                await writer.drain()
        except (ConnectionError, OSError):
            pass
        finally:
            try:
                writer.close()
            except OSError:
                pass

    async def _handle(self, client_reader, client_writer):
        # The relay holds back almost nothing on the client's side, so that what it counts is
        # what the client takes (its own socket buffer aside), not what waits in ours.
        sock = client_writer.get_extra_info("socket")
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 32 * 1024)
        client_writer.transport.set_write_buffer_limits(high=0)
        try:
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1", self.target_port)
        except OSError:
            client_writer.close()
            return
        await asyncio.gather(self._pump(client_reader, server_writer, False),
                             self._pump(server_reader, client_writer, True))

    def reset(self):
        self.samples = []
        self.down = 0


def figures(samples, cap):
    """Rates of the transfer the samples describe, each as (bytes/s, share of the cap)."""
    if len(samples) < 2:
        raise SystemExit("nothing was transferred")
    (t0, _), (t1, total) = samples[0], samples[-1]
    # The first sample's bytes arrived at t0: the whole transfer's rate counts what came after.
    whole = (total - samples[0][1]) / (t1 - t0)

    def time_at(mark):
        for t, b in samples:
            if b >= mark:
                return t, b
        return samples[-1]

    (a, ba), (b, bb) = time_at(total * 0.1), time_at(total * 0.9)
    middle = (bb - ba) / (b - a)
    stretches = []
    start = 0
    for end in range(len(samples)):
        while samples[end][0] - samples[start][0] > 5.0:
            start += 1
        if samples[end][0] - samples[start][0] >= 4.9 and start > 0:
            stretches.append((samples[end][1] - samples[start - 1][1]) / (samples[end][0] - samples[start - 1][0]))
    return {
        "bytes": total,
        "seconds": t1 - t0,
        "whole": (whole, whole / cap),
        "middle": (middle, middle / cap),
        "slowest_5s": (min(stretches), min(stretches) / cap) if stretches else None,
        "fastest_5s": (max(stretches), max(stretches) / cap) if stretches else None,
    }


def make_trees(work, cap, seconds):
    """Release and local trees of both updates; the same bytes for the same cap and seconds."""
    stamp = os.path.join(work, "trees-%d-%d.done" % (cap, seconds))
    bundle_release = os.path.join(work, "bundle-release")
    delta_old = os.path.join(work, "delta-old")
    delta_new = os.path.join(work, "delta-new")
    if os.path.exists(stamp):
        return bundle_release, delta_old, delta_new
    for folder in (bundle_release, delta_old, delta_new):
        shutil.rmtree(folder, ignore_errors=True)
    rng = random.Random(21)
    size = cap * seconds
    for i in range(4):
        write(os.path.join(bundle_release, "Data/part%d.bin" % i), rng.randbytes(size // 4))
    write(os.path.join(bundle_release, "Vornik.exe"), rng.randbytes(MiB))
    # Each pack gains half the transfer in pieces spread over it; the rest stays.
    for name in ("Data/packA.bin", "Data/packB.bin"):
        pack = bytearray(rng.randbytes(64 * MiB))
        write(os.path.join(delta_old, name), bytes(pack))
        new_bytes = size // 2
        for k in range(8):
            at = (k * 8 + 3) * MiB
            pack[at:at + new_bytes // 8] = rng.randbytes(new_bytes // 8)
        write(os.path.join(delta_new, name), bytes(pack))
    write(os.path.join(delta_new, "Data/new.txt"), b"a small new file\n")
    open(stamp, "w").close()
    return bundle_release, delta_old, delta_new


def start_server(build, root, extra):
    process = subprocess.Popen([os.path.join(build, "bin", "patch-server"), "--root", root, "--port", "0"] + extra,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    for line in process.stdout:
        if line.startswith("Listening on "):
            port = int(line.rsplit(":", 1)[1])
            threading.Thread(target=process.stdout.read, daemon=True).start()  # the access log
            return process, port
    raise SystemExit("patch-server did not start")


def run_client(build, relay, root, rate):
    """The client's lines, each with the time it was printed (the client flushes every line)."""
    command = [os.path.join(build, "bin", "patcher-client"), "--server", "http://127.0.0.1:%d" % relay.port,
               "--root", root, "--token", "", "--limit-rate", rate]
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    lines = [(time.monotonic(), line.rstrip("\n")) for line in process.stdout]
    err = process.stderr.read()
    if process.wait() != 0:
        raise SystemExit("patcher-client failed:\n" + "\n".join(l for _, l in lines) + err)
    return lines


def bundle_consumption(lines):
    """The bundle's average as the client's completion line gives it (bytes it read / time)."""
    for _, line in lines:
        match = re.fullmatch(r"Downloading bundle: 100\.0% at ([0-9.]+) MB/s", line)
        if match:
            return float(match.group(1)) * MiB
    raise SystemExit("no completion line for the bundle")


def delta_consumption(lines):
    """The delta files' bytes over the time from the first file's start to the last one's end."""
    starts = [t for t, l in lines if re.fullmatch(r"Downloading \S+ \(delta\): .*", l)]
    ends = [t for t, l in lines if re.fullmatch(r"Downloading Data/pack[AB]\.bin: 100\.0% at .*", l)]
    fetched = [int(m.group(1)) for _, l in lines for m in [re.search(r"Delta downloads: fetched ([0-9]+) bytes for 2 files", l)] if m]
    if len(starts) != 2 or len(ends) != 2 or not fetched:
        raise SystemExit("the packs did not take the delta path:\n" + "\n".join(l for _, l in lines))
    return fetched[0] / (max(ends) - min(starts))


def rate_text(pair):
    return "%.3f MiB/s (%.3f)" % (pair[0] / MiB, pair[1]) if pair else "-"


def show(name, f):
    print("| %s | %s | %.1f MiB in %.1f s | %s | %s | %s | %s |" % (
        name, rate_text(f.get("taken")), f["bytes"] / MiB, f["seconds"], rate_text(f["middle"]),
        rate_text(f["whole"]), rate_text(f["slowest_5s"]), rate_text(f["fastest_5s"])))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--work", default="build/bench-work/rate-limit")
    parser.add_argument("--rate", default="2M")
    parser.add_argument("--seconds", type=int, default=38)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    work = os.path.abspath(args.work)
    cap = parse_rate(args.rate)
    os.makedirs(work, exist_ok=True)
    bundle_release, delta_old, delta_new = make_trees(work, cap, args.seconds)
    results = {}

    server, port = start_server(build, bundle_release, [])
    try:
        relay = Relay(port)
        target = os.path.join(work, "target")
        shutil.rmtree(target, ignore_errors=True)
        os.makedirs(target)
        lines = run_client(build, relay, target, args.rate)
        if tree_digests(target) != tree_digests(bundle_release):
            raise SystemExit("the bundle update does not match the release")
        results["patcher-client, one bundle"] = figures(relay.samples, cap)
        taken = bundle_consumption(lines)
        results["patcher-client, one bundle"]["taken"] = (taken, taken / cap)

        relay.reset()
        files = sorted(tree_digests(bundle_release))
        body = json.dumps({"files": files}, separators=(", ", ": "))
        subprocess.run(["curl", "-s", "-o", os.devnull, "--limit-rate", args.rate, "-H",
                        "Content-Type: application/json", "--data-binary", body,
                        "http://127.0.0.1:%d/bundle" % relay.port], check=True)
        results["curl --limit-rate, the same bundle"] = figures(relay.samples, cap)
    finally:
        server.terminate()
        server.wait()

    server, port = start_server(build, delta_new, ["--delta-min-size", "1048576"])
    try:
        relay = Relay(port)
        target = os.path.join(work, "delta-target")
        shutil.rmtree(target, ignore_errors=True)
        shutil.copytree(delta_old, target)
        lines = run_client(build, relay, target, args.rate)
        if tree_digests(target) != tree_digests(delta_new):
            raise SystemExit("the delta update does not match the release")
        results["patcher-client, two delta files at once"] = figures(relay.samples, cap)
        taken = delta_consumption(lines)
        results["patcher-client, two delta files at once"]["taken"] = (taken, taken / cap)
    finally:
        server.terminate()
        server.wait()

    print("Cap: %s = %.3f MiB/s" % (args.rate, cap / MiB))
    print()
    print("| update | read by the client | on the relay: received | 10% to 90% | whole transfer | slowest 5 s | fastest 5 s |")
    print("|---|---|---|---|---|---|---|")
    for name, f in results.items():
        show(name, f)
    ours = [f for name, f in results.items() if name.startswith("patcher-client")]
    worst = max(abs(f["taken"][1] - 1) for f in ours)
    wire = max(abs(f["middle"][1] - 1) for f in ours)
    print()
    print("Largest deviation from the cap of what the client read: %.1f%% (goal: within 5%%)" % (worst * 100))
    print("Largest deviation from the cap on the relay, 10%% to 90%%: %.1f%%" % (wire * 100))
    return 0 if worst <= 0.05 else 1


if __name__ == "__main__":
    sys.exit(main())
