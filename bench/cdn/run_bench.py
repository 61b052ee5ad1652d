#!/usr/bin/env python3
"""What a cache in front of the origin costs each side: patcher-client through real caches.

Publishes a client of about 289 MB whose 64 MiB pack changes in three places (so that a delta
update needs a few MB in three ranges), then, for every path below, with a fresh cache each time:

- a delta update in manifest mode from the old release, twice (cold cache, then warm);
- the same in hybrid mode (the other files come in a bundle, which no cache keeps);
- the whole client into an empty folder in manifest mode, twice (cold, then warm);
- one request for three ranges of the pack's object, to show what the cache answers to it.

Bytes are counted on both sides of the cache by relays of our own: what the client received and
what the origin sent (TCP payload, headers included). Every result is checked against the
release. Paths: direct to `patch-server --objects` and to its export behind nginx; Varnish's
default configuration; nginx's proxy_cache as an operator would first write it, with and without
the slice module; the shipped nginx/patch-day.conf behind Varnish's default; the shipped caching
front (deploy/cache-front.nginx.conf) and Varnish configuration (deploy/cache-front.vcl) before
either origin. Then the goals: through the shipped configurations a cold delta costs the origin
at most 3x what the delta needs (the direct path's client bytes) and a warm one under 5%; through
Varnish's default the client's bytes stay within 1.3x the direct path's.

    bench/cdn/run_bench.py --build build [--work build/bench-work/cdn] [--only SUBSTRING]

Needs nginx (nginx-light) and varnish (scripts/install-deps). Loopback only.
"""
import argparse
import asyncio
import http.client
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
from benchlib import free_port, tree_digests, wait_port, write  # noqa: E402
SOURCE = os.path.dirname(os.path.dirname(HERE))
MiB = 1 << 20
PACK = "Data/pack.bin"


def make_releases(work):
    """Release 1 and 2: a 64 MiB pack (2: 1 MB overwritten, 1 MB inserted, 1.15 MB appended), 45
    files of 5 MB and the executable that stay, and 30 small files of which 3 change."""
    one, two = os.path.join(work, "release1"), os.path.join(work, "release2")
    if os.path.exists(os.path.join(work, "releases.done")):
        return one, two
    shutil.rmtree(one, ignore_errors=True)
    shutil.rmtree(two, ignore_errors=True)
    rng = random.Random(25)
    pack = rng.randbytes(64 * MiB)
    new_pack = bytearray(pack)
    new_pack[10 * MiB:10 * MiB + 1000000] = rng.randbytes(1000000)
    new_pack[30 * MiB:30 * MiB] = rng.randbytes(1000000)
    new_pack += rng.randbytes(1150000)
    write(os.path.join(one, PACK), pack)
    write(os.path.join(two, PACK), bytes(new_pack))
    for i in range(45):
        data = rng.randbytes(5000000)
        for root in (one, two):
            write(os.path.join(root, "Data/Maps/map%02d.bin" % i), data)
    exe = rng.randbytes(3 * MiB)
    write(os.path.join(one, "Vornik.exe"), exe)
    write(os.path.join(two, "Vornik.exe"), exe)
    for i in range(30):
        data = rng.randbytes(rng.randint(2000, 60000))
        write(os.path.join(one, "Data/ui/file%02d.dat" % i), data)
        write(os.path.join(two, "Data/ui/file%02d.dat" % i), rng.randbytes(len(data)) if i % 10 == 3 else data)
    open(os.path.join(work, "releases.done"), "w").close()
    return one, two


class Relays:
    """Byte-counting TCP relays on loopback, all on one event loop in a thread of their own."""

    def __init__(self):
        self.loop = asyncio.new_event_loop()
        threading.Thread(target=self.loop.run_forever, daemon=True).start()

    def start(self, target_port):
        return asyncio.run_coroutine_threadsafe(self._start(target_port), self.loop).result()

    async def _start(self, target_port):
        relay = {"down": 0, "up": 0}

        async def pump(reader, writer, key):
            try:
                while True:
                    data = await reader.read(256 * 1024)
                    if not data:
                        break
                    relay[key] += len(data)
                    writer.write(data)
                    await writer.drain()
            except (ConnectionError, OSError):
                pass
            finally:
                try:
                    writer.close()
                except OSError:
                    pass

        async def handle(client_reader, client_writer):
            try:
                server_reader, server_writer = await asyncio.open_connection("127.0.0.1", target_port)
            except OSError:
                client_writer.close()
                return
            await asyncio.gather(pump(client_reader, server_writer, "up"), pump(server_reader, client_writer, "down"))

        server = await asyncio.start_server(handle, "127.0.0.1", 0)
        relay["port"] = server.sockets[0].getsockname()[1]
        relay["server"] = server
        return relay

    def stop(self, relay):
        async def close():
            relay["server"].close()
        asyncio.run_coroutine_threadsafe(close(), self.loop).result()


class Processes:
    """Programs started in the background; what they print goes to a log of its own in logs/."""

    def __init__(self, logs):
        self.running = []
        self.logs = logs
        os.makedirs(logs, exist_ok=True)

    def start(self, command, **kwargs):
        log = open(os.path.join(self.logs, "%s-%d.log" % (os.path.basename(command[0]), len(os.listdir(self.logs)))), "w")
        process = subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT, **kwargs)
        log.close()
        self.running.append(process)
        return process

    def stop(self, process):
        if process in self.running:
            self.running.remove(process)
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()

    def stop_all(self):
        for process in list(self.running):
            self.stop(process)


def shipped(relative):
    with open(os.path.join(SOURCE, "patch_server", relative)) as f:
        return f.read()


def replace(text, pattern, to):
    changed = re.sub(pattern, to, text)
    if changed == text:
        raise SystemExit("the shipped configuration has no " + pattern)
    return changed


def nginx(procs, work, site, port):
    os.makedirs(os.path.join(work, "tmp"), exist_ok=True)
    with open(os.path.join(work, "site.conf"), "w") as f:
        f.write(site)
    user = "user root root;\n" if os.geteuid() == 0 else ""
    with open(os.path.join(work, "nginx.conf"), "w") as f:
        f.write(user + "daemon off; master_process off; pid {w}/nginx.pid; error_log {w}/error.log;\n"
                "events {{ worker_connections 4096; }}\n"
                "http {{ access_log off; client_body_temp_path {w}/tmp; proxy_temp_path {w}/tmp;\n"
                " fastcgi_temp_path {w}/tmp; uwsgi_temp_path {w}/tmp; scgi_temp_path {w}/tmp;\n"
                " include {w}/site.conf; }}\n".format(w=work))
    process = procs.start(["nginx", "-c", os.path.join(work, "nginx.conf"), "-p", work + "/"])
    wait_port(port)
    return process


def static_host(procs, work, layout, port):
    """nginx serving the export from the nginx-site.conf it wrote for 127.0.0.1:port, unedited."""
    return nginx(procs, work, "include %s;\n" % os.path.join(layout, "nginx-site.conf"), port)


def varnish(procs, work, vcl):
    # Started by root, varnishd compiles the configuration as an unprivileged user.
    folder = tempfile.mkdtemp(prefix="patcher-varnish-")
    os.chmod(folder, 0o755)
    path = os.path.join(folder, "cache.vcl")
    with open(path, "w") as f:
        f.write(vcl)
    os.chmod(path, 0o644)
    port = free_port()
    process = procs.start(["varnishd", "-F", "-n", os.path.join(folder, "n"), "-a", "127.0.0.1:%d" % port, "-T",
                           "127.0.0.1:0", "-f", path, "-s", "malloc,1g"])
    wait_port(port)
    process.folder = folder
    return process, port


def default_vcl(origin):
    return 'vcl 4.1;\nbackend origin { .host = "127.0.0.1"; .port = "%d"; }\n' % origin


def plain_proxy_cache(origin, port, work, sliced):
    """nginx's proxy_cache as the manuals show it; with sliced, the slice module's example."""
    slice_lines = ("    slice 1m;\n    proxy_cache_key $uri$is_args$args$slice_range;\n"
                   "    proxy_set_header Range $slice_range;\n    proxy_cache_valid 200 206 1h;\n") if sliced else \
                  "    proxy_cache_key $uri$is_args$args;\n    proxy_cache_valid 200 1h;\n"
    return ("proxy_cache_path %s/cache keys_zone=bench:10m max_size=4g;\n"
            "server {\n  listen 127.0.0.1:%d;\n  location / {\n    proxy_pass http://127.0.0.1:%d;\n"
            "    proxy_cache bench;\n%s  }\n}\n") % (work, port, origin, slice_lines)


def start_path(procs, work, kind, origin):
    """Starts the cache of a path in front of origin; returns (processes, port)."""
    os.makedirs(work, exist_ok=True)
    if kind == "direct":
        return [], origin
    if kind == "varnish-default":
        v, port = varnish(procs, work, default_vcl(origin))
        return [v], port
    if kind == "varnish-shipped":
        v, port = varnish(procs, work, replace(shipped("deploy/cache-front.vcl"), r'\.port = "56566";',
                                               '.port = "%d";' % origin))
        return [v], port
    if kind in ("nginx-proxy-cache", "nginx-slice"):
        port = free_port()
        return [nginx(procs, work, plain_proxy_cache(origin, port, work, kind == "nginx-slice"), port)], port
    if kind == "nginx-shipped":
        port = free_port()
        site = shipped("deploy/cache-front.nginx.conf")
        site = replace(site, r"server 127\.0\.0\.1:56566;", "server 127.0.0.1:%d;" % origin)
        site = replace(site, r"listen 0\.0\.0\.0:56565 backlog=4096;", "listen 127.0.0.1:%d;" % port)
        site = replace(site, r"/var/cache/nginx/patcher", os.path.join(work, "cache"))
        return [nginx(procs, work, site, port)], port
    if kind == "patch-day+varnish":
        front = free_port()
        # patch-day.conf edited where a site edits it; its fixed part read from the source tree.
        site = shipped("nginx/patch-day.conf")
        site = replace(site, r"listen 56565 ", "listen 127.0.0.1:%d " % front)
        site = replace(site, r"( *server 127\.0\.0\.1:[0-9]+;\n)+", "    server 127.0.0.1:%d;\n" % origin)
        site = replace(site, r"/usr/share/patch-server/nginx/", os.path.join(SOURCE, "patch_server", "nginx") + "/")
        n = nginx(procs, os.path.join(work, "patch-day"), site, front)
        v, port = varnish(procs, work, default_vcl(front))
        return [n, v], port
    raise SystemExit("unknown path " + kind)


def stop_path(procs, started):
    for process in started:
        procs.stop(process)
        if hasattr(process, "folder"):
            shutil.rmtree(process.folder, ignore_errors=True)


def run_client(args, url, root, mode):
    result = subprocess.run([os.path.join(args.build, "bin", "patcher-client"), "--server", url, "--root", root,
                             "--mode", mode, "--token", ""], capture_output=True, text=True)
    if result.returncode != 0:
        raise SystemExit("patcher-client failed through %s:\n%s%s" % (url, result.stdout, result.stderr))
    return result.stdout


def three_ranges(port, object_path):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    connection.request("GET", "/" + object_path, headers={"Range": "bytes=0-99,10000000-10000099,40000000-40000099"})
    answer = connection.getresponse()
    status = answer.status
    kind = answer.getheader("Content-Type", "")
    connection.close()
    return "%d%s" % (status, " multipart" if status == 206 and kind.startswith("multipart") else "")


def measure_path(args, procs, relays, work, kind, origin_port, releases, want, pack_object):
    """One path's figures: dict of name -> bytes, and the answer to three ranges."""
    one, two = releases
    figures = {}
    origin_relay = relays.start(origin_port)
    try:
        for scenario in ("delta-manifest", "delta-hybrid", "full"):
            if kind.endswith("export") and scenario == "delta-hybrid":
                continue  # a static host has no bundles
            cache_work = os.path.join(work, "cache-" + scenario)
            shutil.rmtree(cache_work, ignore_errors=True)
            started, port = start_path(procs, cache_work, kind.rsplit(":", 1)[0], origin_relay["port"])
            client_relay = relays.start(port)
            try:
                for turn in ("cold", "warm"):
                    root = os.path.join(work, "client-%s-%s" % (scenario, turn))
                    shutil.rmtree(root, ignore_errors=True)
                    if scenario == "full":
                        os.makedirs(root)
                    else:
                        shutil.copytree(one, root)
                    client0, origin0 = client_relay["down"], origin_relay["down"]
                    out = run_client(args, "http://127.0.0.1:%d" % client_relay["port"], root,
                                     "hybrid" if scenario == "delta-hybrid" else "manifest")
                    if tree_digests(root) != want:
                        raise SystemExit("%s %s %s: the folder differs from the release" % (kind, scenario, turn))
                    if scenario != "full" and "Delta downloads: fetched" not in out:
                        raise SystemExit("%s %s %s: no delta download\n%s" % (kind, scenario, turn, out))
                    time.sleep(0.3)  # what the cache still fetches for the last answer
                    figures[(scenario, turn, "client")] = client_relay["down"] - client0
                    figures[(scenario, turn, "origin")] = origin_relay["down"] - origin0
                if scenario == "delta-manifest":
                    figures["three ranges"] = three_ranges(client_relay["port"], pack_object)
            finally:
                relays.stop(client_relay)
                stop_path(procs, started)
    finally:
        relays.stop(origin_relay)
    return figures


PATHS = [
    ("direct:patch-server", "direct to patch-server --objects"),
    ("direct:export", "direct to the export (nginx)"),
    ("varnish-default:patch-server", "Varnish default -> patch-server"),
    ("varnish-default:export", "Varnish default -> export"),
    ("nginx-proxy-cache:patch-server", "nginx proxy_cache -> patch-server"),
    ("nginx-slice:patch-server", "nginx proxy_cache, slice 1m -> patch-server"),
    ("patch-day+varnish:patch-server", "shipped patch-day.conf + Varnish default"),
    ("nginx-shipped:patch-server", "shipped cache-front.nginx.conf -> patch-server"),
    ("nginx-shipped:export", "shipped cache-front.nginx.conf -> export"),
    ("varnish-shipped:patch-server", "shipped cache-front.vcl -> patch-server"),
    ("varnish-shipped:export", "shipped cache-front.vcl -> export"),
]


def mb(n):
    return "%.2f" % (n / 1e6) if n is not None else "-"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build")
    parser.add_argument("--work", default=None)
    parser.add_argument("--only", default=None, help="run the paths whose key contains this text")
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    work = os.path.abspath(args.work or os.path.join(args.build, "bench-work", "cdn"))
    os.makedirs(work, exist_ok=True)
    server = os.path.join(args.build, "bin", "patch-server")
    one, two = make_releases(work)
    want = tree_digests(two)

    procs = Processes(os.path.join(work, "logs"))
    relays = Relays()
    results = {}
    try:
        published = os.path.join(work, "published")
        shutil.rmtree(published, ignore_errors=True)
        shutil.copytree(two, published)
        port = free_port()
        origin = procs.start([server, "--root", published, "--port", str(port), "--objects", "--delta-min-size",
                              "1048576"])
        wait_port(port)
        layout = os.path.join(work, "layout")
        shutil.rmtree(layout, ignore_errors=True)
        static_port = free_port()
        subprocess.run([server, "--root", published, "--export", layout, "--objects", "--host", "127.0.0.1",
                        "--port", str(static_port)], check=True, capture_output=True)
        static_host(procs, os.path.join(work, "static"), layout, static_port)
        with open(os.path.join(layout, "manifest.json")) as f:
            pack_object = next(e["object"] for e in json.load(f)["files"] if e["path"] == PACK)
        for key, name in PATHS:
            if args.only and args.only not in key:
                continue
            origin_port = static_port if key.endswith("export") else port
            print("measuring:", name, flush=True)
            path_work = os.path.join(work, key.replace(":", "-"))
            results[key] = measure_path(args, procs, relays, path_work, key, origin_port, (one, two), want,
                                        pack_object)
            shutil.rmtree(path_work, ignore_errors=True)  # its clients and caches: GBs
    finally:
        procs.stop_all()

    print()
    print("| path | 3 ranges answered | delta, manifest mode: client | origin cold / warm |"
          " delta, hybrid: client | origin cold / warm | full client: client | origin cold / warm |")
    print("|---|---|---|---|---|---|---|---|")
    for key, name in PATHS:
        if key not in results:
            continue
        f = results[key]
        get = lambda s, t, side: f.get((s, t, side))
        print("| %s | %s | %s | %s / %s | %s | %s / %s | %s | %s / %s |" % (
            name, f["three ranges"], mb(get("delta-manifest", "cold", "client")),
            mb(get("delta-manifest", "cold", "origin")), mb(get("delta-manifest", "warm", "origin")),
            mb(get("delta-hybrid", "cold", "client")), mb(get("delta-hybrid", "cold", "origin")),
            mb(get("delta-hybrid", "warm", "origin")), mb(get("full", "cold", "client")),
            mb(get("full", "cold", "origin")), mb(get("full", "warm", "origin"))))

    print()
    failed = False
    for key, name in PATHS:
        if key not in results or key.startswith("direct"):
            continue
        direct = results.get("direct:" + key.split(":")[1])
        if direct is None:
            continue
        needed = direct[("delta-manifest", "cold", "client")]
        f = results[key]
        checks = []
        if "shipped" in key:
            cold, warm = f[("delta-manifest", "cold", "origin")], f[("delta-manifest", "warm", "origin")]
            checks.append(("cold delta at the origin %.2fx what it needs (goal 3x)" % (cold / needed), cold <= 3 * needed))
            checks.append(("warm delta at the origin %.1f%% (goal 5%%)" % (100 * warm / needed), warm < 0.05 * needed))
        if key.startswith("varnish-default"):
            client = max(f[("delta-manifest", "cold", "client")], f[("delta-manifest", "warm", "client")])
            checks.append(("client %.2fx the direct path (goal 1.3x)" % (client / needed), client <= 1.3 * needed))
        for text, ok in checks:
            failed = failed or not ok
            print("%s: %s: %s" % (name, text, "met" if ok else "MISSED"))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
