#!/usr/bin/env python3
"""Delta patching side by side: patcher-client vs rsync (daemon), zsync and casync.

Builds a client of the shape in bench/README.md (a 192 MiB pack with 1 MiB overwritten,
256 KiB inserted and 512 KiB appended; an 8 MiB executable with three 4 KiB edits; 200 small
files of which 5 change; one new 1 MiB file), then updates a copy of the old tree to the new one
with every tool through one paced, byte-counting proxy (paced_proxy.py, which also charges every
new connection its TCP handshake) and prints bytes over the wire (both directions) and wall
time, with the ratios to rsync. Every result is checked against the new tree. Loopback only.

    bench/delta/run_bench.py --build build [--work /tmp/delta-bench] [--mbit 100] [--rtt-ms 30]

Server-side preparation (patch-server's scan, zsyncmake, casync make) is not timed.
"""
import argparse
import os
import random
import shutil
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
from benchlib import free_port, tree_digests, wait_port, write  # noqa: E402
MiB = 1 << 20


def make_scenario(work):
    old, new = os.path.join(work, "old"), os.path.join(work, "new")
    if os.path.exists(os.path.join(work, "scenario.done")):
        return old, new
    shutil.rmtree(old, ignore_errors=True)
    shutil.rmtree(new, ignore_errors=True)
    rng = random.Random(12)
    pack = rng.randbytes(192 * MiB)
    new_pack = bytearray(pack)
    new_pack[40 * MiB:41 * MiB] = rng.randbytes(MiB)                    # 1 MiB overwritten
    new_pack[120 * MiB:120 * MiB] = rng.randbytes(256 * 1024)           # 256 KiB inserted
    new_pack += rng.randbytes(512 * 1024)                               # 512 KiB appended
    write(os.path.join(old, "Data/pack0.pak"), pack)
    write(os.path.join(new, "Data/pack0.pak"), bytes(new_pack))
    exe = rng.randbytes(8 * MiB)
    new_exe = bytearray(exe)
    for at in (1 * MiB, 3 * MiB + 12345, 7 * MiB):                     # three 4 KiB edits
        new_exe[at:at + 4096] = rng.randbytes(4096)
    write(os.path.join(old, "Vornik.exe"), exe)
    write(os.path.join(new, "Vornik.exe"), bytes(new_exe))
    for i in range(200):
        data = rng.randbytes(rng.randint(8 * 1024, 80 * 1024))
        rel = "Data/ui/file%03d.dat" % i
        write(os.path.join(old, rel), data)
        write(os.path.join(new, rel), rng.randbytes(len(data)) if i % 40 == 7 else data)  # 5 change
    write(os.path.join(new, "Data/new_content.pak"), rng.randbytes(MiB))  # one new file
    # A new build: every file of it is newer than the installed one (rsync's quick check would
    # otherwise skip the changed small files, which keep their size).
    for tree, stamp in ((old, 1_700_000_000), (new, 1_700_086_400)):
        for folder, _, files in os.walk(tree):
            for name in files:
                os.utime(os.path.join(folder, name), (stamp, stamp))
    open(os.path.join(work, "scenario.done"), "w").close()
    return old, new


class Proxy:
    def __init__(self, work, target_port, mbit, rtt_ms):
        self.port = free_port()
        self.stats = os.path.join(work, "proxy.stats")
        self.process = subprocess.Popen([sys.executable, os.path.join(HERE, "paced_proxy.py"),
                                         "--listen", "127.0.0.1:%d" % self.port,
                                         "--target", "127.0.0.1:%d" % target_port, "--stats", self.stats,
                                         "--mbit", str(mbit), "--rtt-ms", str(rtt_ms)])
        wait_port(self.port)

    def reset(self):
        self.process.send_signal(signal.SIGHUP)
        time.sleep(0.2)

    def count(self):
        time.sleep(0.3)  # connections closing
        self.process.send_signal(signal.SIGUSR1)
        time.sleep(0.2)
        with open(self.stats) as f:
            down, up = (int(x) for x in f.read().split())
        return down + up

    def stop(self):
        self.process.terminate()
        self.process.wait()


def fresh_copy(old, target):
    shutil.rmtree(target, ignore_errors=True)
    subprocess.run(["cp", "-a", old, target], check=True)


def timed(command, **kwargs):
    start = time.monotonic()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, **kwargs)
    return time.monotonic() - start


def nginx_serving(work, root, name):
    port = free_port()
    conf_dir = os.path.join(work, "nginx-" + name)
    os.makedirs(os.path.join(conf_dir, "tmp"), exist_ok=True)
    user = "user root root;\n" if os.geteuid() == 0 else ""
    with open(os.path.join(conf_dir, "nginx.conf"), "w") as f:
        f.write(user + "daemon off; worker_processes 1; pid %s/nginx.pid; error_log %s/error.log;\n"
                "events { worker_connections 256; }\n"
                "http { access_log off; client_body_temp_path %s/tmp; proxy_temp_path %s/tmp;\n"
                " fastcgi_temp_path %s/tmp; uwsgi_temp_path %s/tmp; scgi_temp_path %s/tmp;\n"
                " default_type application/octet-stream;\n"
                " server { listen 127.0.0.1:%d; root %s; max_ranges 4096; } }\n"
                % ((conf_dir,) * 7 + (port, root)))
    process = subprocess.Popen(["nginx", "-c", os.path.join(conf_dir, "nginx.conf"), "-p", conf_dir,
                                "-e", os.path.join(conf_dir, "error.log")])
    wait_port(port)
    return process, port


def run_patcher(args, work, old, new, want, results):
    port = free_port()
    server = subprocess.Popen([os.path.join(args.build, "bin/patch-server"), "--root", new, "--port", str(port)]
                              + ([] if args.plain else ["--delta-min-size", "1048576"]),
                              stdout=subprocess.DEVNULL)
    wait_port(port)
    proxy = Proxy(work, port, args.mbit, args.rtt_ms)
    try:
        target = os.path.join(work, "client-patcher")
        fresh_copy(old, target)
        proxy.reset()
        seconds = timed([os.path.join(args.build, "bin/patcher-client"), "--server", "http://127.0.0.1:%d" % proxy.port,
                         "--root", target, "--mode", args.patcher_mode])
        results.append(("patcher-client " + args.patcher_mode + " vs patch-server" + (" (no indexes)" if args.plain else ""),
                        proxy.count(), seconds))
        assert tree_digests(target) == want, "patcher result differs"
    finally:
        proxy.stop()
        server.terminate()
        server.wait()


def run_rsync(args, work, old, new, want, results):
    port = free_port()
    conf = os.path.join(work, "rsyncd.conf")
    with open(conf, "w") as f:
        f.write("use chroot = no\npid file = %s/rsyncd.pid\n[client]\npath = %s\nread only = yes\n" % (work, new))
        if os.geteuid() == 0:
            f.write("uid = root\ngid = root\n")
    daemon = subprocess.Popen(["rsync", "--daemon", "--no-detach", "--address", "127.0.0.1", "--port", str(port),
                               "--config", conf])
    wait_port(port)
    proxy = Proxy(work, port, args.mbit, args.rtt_ms)
    try:
        target = os.path.join(work, "client-rsync")
        fresh_copy(old, target)
        proxy.reset()
        seconds = timed(["rsync", "-a", "--delete", "rsync://127.0.0.1:%d/client/" % proxy.port, target + "/"])
        results.append(("rsync (daemon, delta transfer)", proxy.count(), seconds))
        assert tree_digests(target) == want, "rsync result differs"
    finally:
        proxy.stop()
        daemon.terminate()
        daemon.wait()


def changed_files(old, new):
    a, b = tree_digests(old), tree_digests(new)
    return sorted(rel for rel in b if a.get(rel) != b[rel])


def run_zsync(args, work, old, new, want, results):
    site = os.path.join(work, "zsync-site")
    if not os.path.exists(os.path.join(site, "done")):
        shutil.rmtree(site, ignore_errors=True)
        os.makedirs(site)
        os.symlink(new, os.path.join(site, "files"))
        for rel in tree_digests(new):
            out = os.path.join(site, "zs", rel + ".zsync")
            os.makedirs(os.path.dirname(out), exist_ok=True)
            depth = rel.count("/") + 1
            subprocess.run(["zsyncmake", "-u", "../" * depth + "files/" + rel, "-o", out, os.path.join(new, rel)],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        open(os.path.join(site, "done"), "w").close()
    nginx, port = nginx_serving(work, site, "zsync")
    proxy = Proxy(work, port, args.mbit, args.rtt_ms)
    try:
        target = os.path.join(work, "client-zsync")
        fresh_copy(old, target)
        todo = changed_files(old, new)  # zsync has no manifest: the list is given to it
        proxy.reset()
        start = time.monotonic()
        for rel in todo:
            out = os.path.join(target, rel)
            command = ["zsync", "-q", "-o", out]
            if os.path.exists(out):
                command += ["-i", out]
            command.append("http://127.0.0.1:%d/zs/%s.zsync" % (proxy.port, rel))
            subprocess.run(command, check=True, stdout=subprocess.DEVNULL, cwd=os.path.dirname(out) or target)
        seconds = time.monotonic() - start
        results.append(("zsync (per changed file, old file as seed, nginx)", proxy.count(), seconds))
        for rel in todo:
            leftover = os.path.join(target, rel + ".zs-old")
            if os.path.exists(leftover):
                os.remove(leftover)
        assert tree_digests(target) == want, "zsync result differs"
    finally:
        proxy.stop()
        nginx.terminate()
        nginx.wait()


def run_casync(args, work, old, new, want, results):
    site = os.path.join(work, "casync-site")
    if not os.path.exists(os.path.join(site, "done")):
        shutil.rmtree(site, ignore_errors=True)
        os.makedirs(site)
        subprocess.run(["casync", "make", "--store=" + os.path.join(site, "store"), os.path.join(site, "new.caidx"), new],
                       check=True, stdout=subprocess.DEVNULL)
        open(os.path.join(site, "done"), "w").close()
    nginx, port = nginx_serving(work, site, "casync")
    proxy = Proxy(work, port, args.mbit, args.rtt_ms)
    try:
        seed = os.path.join(work, "client-casync-seed")
        fresh_copy(old, seed)
        target = os.path.join(work, "client-casync")
        shutil.rmtree(target, ignore_errors=True)
        proxy.reset()
        seconds = timed(["casync", "extract", "--store=http://127.0.0.1:%d/store" % proxy.port, "--seed=" + seed,
                         "http://127.0.0.1:%d/new.caidx" % proxy.port, target])
        results.append(("casync (chunk store on nginx, old tree as seed)", proxy.count(), seconds))
        assert tree_digests(target) == want, "casync result differs"
    finally:
        proxy.stop()
        nginx.terminate()
        nginx.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--work", default="/tmp/delta-bench")
    parser.add_argument("--mbit", type=float, default=100.0)
    parser.add_argument("--rtt-ms", type=float, default=30.0)
    parser.add_argument("--patcher-mode", default="hybrid")
    parser.add_argument("--tools", default="patcher,rsync,zsync,casync")
    parser.add_argument("--plain", action="store_true", help="patch-server without chunk indexes")
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)
    old, new = make_scenario(args.work)
    want = tree_digests(new)
    results = []
    runners = {"patcher": run_patcher, "rsync": run_rsync, "zsync": run_zsync, "casync": run_casync}
    for name in args.tools.split(","):
        runners[name](args, args.work, old, new, want, results)
    base = next((r for r in results if r[0].startswith("rsync")), None)
    print("link: %.0f Mbit/s, %.0f ms round trip; client %.1f MiB" %
          (args.mbit, args.rtt_ms, sum(os.path.getsize(os.path.join(new, r)) for r in want) / MiB))
    print("| tool | bytes over the wire | time | bytes / rsync | time / rsync |")
    print("|---|---|---|---|---|")
    for name, count, seconds in results:
        ratio_b = "%.2f" % (count / base[1]) if base else "-"
        ratio_t = "%.2f" % (seconds / base[2]) if base else "-"
        print("| %s | %.2f MiB | %.2f s | %s | %s |" % (name, count / MiB, seconds, ratio_b, ratio_t))


if __name__ == "__main__":
    main()
