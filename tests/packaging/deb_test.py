#!/usr/bin/env python3
"""The Debian package of patch-server: built, its contents checked, and installed.

    deb_test.py build    --build DIR                      cpack into DIR/packages
    deb_test.py contents --build DIR --version V          files, modes, control fields, the unit
    deb_test.py install  --build DIR --version V --client PATCHER_CLIENT
                                                          dpkg -i, serve a folder as the unit
                                                          would, nginx in front, dpkg --purge

install changes the machine (it is meant for CI's throwaway one) and needs root: without root,
or with a patch-server package already installed that is not its own, it skips (status 77).
"""
import argparse
import glob
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

from unit_start import UNIT, start_as_the_unit

SKIP = 77
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

EXPECTED_FILES = {
    "./etc/default/patch-server": "-rw-r--r--",
    "./etc/logrotate.d/patch-server": "-rw-r--r--",
    "./etc/patch-server/nginx/patch-day.conf": "-rw-r--r--",
    "./lib/systemd/system/patch-server.service": "-rw-r--r--",
    "./usr/bin/patch-server": "-rwxr-xr-x",
    "./usr/share/doc/patch-server/README.md": "-rw-r--r--",
    "./usr/share/patch-server/nginx/patch-day-proxy.conf": "-rw-r--r--",
}


def fail(message):
    print("FAILED: " + message)
    sys.exit(1)


def check(condition, message):
    if not condition:
        fail(message)


def run(args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, **kwargs)


def package(build, version):
    arch = run(["dpkg", "--print-architecture"]).stdout.strip()
    path = os.path.join(build, "packages", f"patch-server_{version}_{arch}.deb")
    check(os.path.exists(path), f"no package at {path} (the build step makes it)")
    return path


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get(url, headers=None, timeout=10):
    """(status, body, headers) of a GET."""
    request = urllib.request.Request(url, headers=headers or {})
    try:
        with urllib.request.urlopen(request, timeout=timeout) as answer:
            return answer.status, answer.read(), answer.headers
    except urllib.error.HTTPError as error:
        return error.code, error.read(), error.headers


def systemd_analyze_runs():
    return shutil.which("systemd-analyze") is not None


def build(args):
    packages = os.path.join(args.build, "packages")
    for old in glob.glob(os.path.join(packages, "*.deb")):
        os.remove(old)
    result = run(["cpack", "--config", os.path.join(args.build, "CPackConfig.cmake"), "-B", packages])
    check(result.returncode == 0, "cpack failed:\n" + result.stdout + result.stderr)
    print(result.stdout.strip().splitlines()[-1])


def contents(args):
    deb = package(args.build, args.version)
    listing = run(["dpkg-deb", "-c", deb]).stdout.splitlines()
    files = {}
    for line in listing:
        words = line.split()
        if not words[0].startswith("d"):
            check(words[1] == "root/root", f"{words[-1]} belongs to {words[1]}")
            files[words[-1]] = words[0]
    check(files == EXPECTED_FILES, f"the package holds {sorted(files.items())}")

    def field(name):
        return run(["dpkg-deb", "-f", deb, name]).stdout.strip()

    check(field("Package") == "patch-server", "Package")
    check(field("Version") == args.version, f"Version {field('Version')} is not the project's {args.version}")
    depends = field("Depends")
    for library in ("libc6", "libsystemd0", "libhiredis0.14", "libssl3", "libstdc++6"):
        check(library in depends, f"Depends lacks {library}: {depends}")
    with tempfile.TemporaryDirectory() as control:
        run(["dpkg-deb", "-e", deb, control])
        conffiles = open(os.path.join(control, "conffiles")).read().split()
        check(sorted(conffiles) == ["/etc/default/patch-server", "/etc/logrotate.d/patch-server",
                                    "/etc/patch-server/nginx/patch-day.conf"], f"conffiles: {conffiles}")
        for script in ("postinst", "prerm", "postrm"):
            mode = os.stat(os.path.join(control, script)).st_mode & 0o777
            check(mode == 0o755, f"{script} has mode {oct(mode)}")
    with tempfile.TemporaryDirectory() as tree:
        run(["dpkg-deb", "-x", deb, tree])
        unit = open(os.path.join(tree, UNIT.lstrip("/"))).read()
        # Secrets never on the command line: the unit hands them over as credential files.
        exec_start = re.search(r"^ExecStart=(.*)$", unit, re.M).group(1)
        check("--credentials ${CREDENTIALS_DIRECTORY}" in exec_start, exec_start)
        check("--token" not in exec_start and "--redis" not in exec_start, exec_start)
        for setting in ("DynamicUser=yes", "ProtectSystem=strict", "NoNewPrivileges=yes", "LimitNOFILE=",
                        "LoadCredential=token:/etc/patch-server/token", "Type=notify"):
            check(setting in unit, f"the unit lacks {setting}")
        version = run([os.path.join(tree, "usr/bin/patch-server"), "--version"])
        check(version.stdout == f"patch-server {args.version}\n", f"--version says {version.stdout!r}")
        if not systemd_analyze_runs():
            print("systemd-analyze is not installed: the unit's own check is left out")
            return
        # verify wants ExecStart's program where it names it: here the unpacked one.
        copy = os.path.join(tree, "patch-server.service")
        with open(copy, "w") as out:
            out.write(unit.replace("/usr/bin/patch-server", os.path.join(tree, "usr/bin/patch-server")))
        verify = run(["systemd-analyze", "verify", copy])
        check(verify.returncode == 0 and verify.stderr.strip() == "",
              "systemd-analyze verify:\n" + verify.stdout + verify.stderr)
        security = run(["systemd-analyze", "security", "--offline=yes", copy])
        exposure = re.search(r"Overall exposure level for \S+: ([0-9.]+)", security.stdout)
        check(exposure and float(exposure.group(1)) <= 2.0,
              "systemd-analyze security:\n" + security.stdout[-600:] + security.stderr)
        print(f"unit verified; exposure {exposure.group(1)}")


def dpkg(args):
    """dpkg, waiting while another installation holds its lock."""
    deadline = time.monotonic() + 600
    while True:
        result = run(["dpkg"] + args, env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
        if result.returncode == 0 or "lock" not in result.stderr or time.monotonic() > deadline:
            return result
        time.sleep(5)


def install(args):
    if os.geteuid() != 0:
        print("skipped: installing a package needs root (CI runs the tests as root)")
        sys.exit(SKIP)
    state = run(["dpkg-query", "-W", "-f=${Status}", "patch-server"]).stdout
    if "installed" in state:
        print("skipped: a patch-server package is installed on this machine already; it is left alone")
        sys.exit(SKIP)
    deb = package(args.build, args.version)
    work = tempfile.mkdtemp(prefix="patch-server-deb-")
    os.chmod(work, 0o755)
    try:
        result = dpkg(["-i", deb])
        check(result.returncode == 0, "dpkg -i failed:\n" + result.stdout + result.stderr)
        serve_installed(args, work)
    finally:
        purged = dpkg(["--purge", "patch-server"])
        shutil.rmtree(work, ignore_errors=True)
    check(purged.returncode == 0, "dpkg --purge failed:\n" + purged.stdout + purged.stderr)
    for left in ("/usr/bin/patch-server", UNIT, "/etc/default/patch-server", "/etc/patch-server"):
        check(not os.path.exists(left), f"{left} is left after the purge")
    print("installed, served a folder, purged")


def serve_installed(args, work):
    for path in EXPECTED_FILES:
        check(os.path.exists(path[1:]), f"{path[1:]} is not installed")
    for name in ("token", "redis-url"):
        path = f"/etc/patch-server/{name}"
        check(os.path.exists(path) and os.path.getsize(path) == 0, f"{path} is not an empty credential")
        check(os.stat(path).st_mode & 0o777 == 0o600, f"{path} is readable by others")
    check(run(["patch-server", "--version"]).stdout == f"patch-server {args.version}\n", "installed --version")
    if systemd_analyze_runs():
        verify = run(["systemd-analyze", "verify", UNIT])
        check(verify.returncode == 0, "systemd-analyze verify:\n" + verify.stdout + verify.stderr)

    # A folder to publish, readable by others as the environment file says.
    client = os.path.join(work, "client")
    files = {"Vornik.exe": b"MZ" + os.urandom(2000), "Data/pack.bin": os.urandom(300_000), "Data/a b.txt": b"hi"}
    for rel, content in files.items():
        os.makedirs(os.path.dirname(os.path.join(client, rel)), mode=0o755, exist_ok=True)
        with open(os.path.join(client, rel), "wb") as out:
            out.write(content)
        os.chmod(os.path.join(client, rel), 0o644)
    # The one file to edit (its ports too: tests never take fixed ones), and the token.
    port, metrics_port = free_port(), free_port()
    settings = open("/etc/default/patch-server").read()
    settings = re.sub(r"^PATCH_SERVER_ROOT=.*$", f"PATCH_SERVER_ROOT={client}", settings, flags=re.M)
    settings = settings.replace("--port 56566", f"--port {port}").replace("127.0.0.1:9164", f"127.0.0.1:{metrics_port}")
    open("/etc/default/patch-server", "w").write(settings)
    token = "deb-test-token-0123456789abc"
    open("/etc/patch-server/token", "w").write(token + "\n")

    server = start_as_the_unit(work)
    check(str(port) in server.args and f"127.0.0.1:{metrics_port}" in server.args,
          f"the edited settings are not used: {server.args}")
    try:
        check(get(f"http://127.0.0.1:{metrics_port}/healthz")[0] == 200, "/healthz on the metrics port")
        check(get(f"http://127.0.0.1:{metrics_port}/metrics")[0] == 200, "/metrics on the metrics port")
        check(get(f"http://127.0.0.1:{port}/manifest")[0] == 401, "the token from the credential file")
        check(get(f"http://127.0.0.1:{port}/manifest", {"X-Patcher-Token": token})[0] == 200, "/manifest")
        through_nginx(args, work, port, token, files)
    finally:
        server.terminate()
        out, err = server.communicate(timeout=60)
    check(server.returncode == 0, f"the service exited with {server.returncode}: {err}")
    check('"GET /manifest HTTP/1.1" 200' in out, "the access log went to standard output (the journal)")


def through_nginx(args, work, port, token, files):
    """The installed nginx configuration, edited where a site edits it, in front of the service;
    a hybrid client run through it."""
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    if not os.path.exists(nginx):
        print("nginx is not installed: the front is left out")
        return
    front = free_port()
    site = open("/etc/patch-server/nginx/patch-day.conf").read()
    site = re.sub(r"server 127\.0\.0\.1:\d+;", f"server 127.0.0.1:{port};", site)
    site = site.replace("listen 56565 ", f"listen 127.0.0.1:{front} ")
    conf_d = os.path.join(work, "conf.d")
    os.mkdir(conf_d)
    open(os.path.join(conf_d, "patch-server.conf"), "w").write(site)
    with open(os.path.join(work, "nginx.conf"), "w") as out:
        out.write(f"daemon off; master_process off; user root root; pid {work}/nginx.pid; error_log {work}/error.log;\n"
                  f"events {{ worker_connections 64; }}\n"
                  f"http {{ access_log {work}/access.log; client_body_temp_path {work}/body; proxy_temp_path {work}/proxy;\n"
                  f"  fastcgi_temp_path {work}/fastcgi; uwsgi_temp_path {work}/uwsgi; scgi_temp_path {work}/scgi;\n"
                  f"  include {conf_d}/*.conf; }}\n")
    process = subprocess.Popen([nginx, "-c", f"{work}/nginx.conf", "-p", work + "/", "-e", f"{work}/error.log"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", front), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        local = os.path.join(work, "local")
        os.mkdir(local)
        result = run([args.client, "--server", f"http://127.0.0.1:{front}", "--root", local, "--token", token])
        check(result.returncode == 0, "patcher-client through nginx:\n" + result.stdout + result.stderr)
        for rel, content in files.items():
            check(open(os.path.join(local, rel), "rb").read() == content, f"{rel} differs")
        # nginx's own refusal and patch-server's, each with the one header that keeps caches out.
        for path, headers, status in (("/metrics", {"X-Patcher-Token": token}, 404), ("/manifest", {}, 401)):
            answer = get(f"http://127.0.0.1:{front}{path}", headers)
            check(answer[0] == status, f"{path} through nginx: {answer[0]}, not {status}")
            check(answer[2].get_all("Cache-Control") == ["private, no-store"],
                  f"{path} through nginx: Cache-Control {answer[2].get_all('Cache-Control')}")
    finally:
        process.terminate()
        process.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("step", choices=["build", "contents", "install"])
    parser.add_argument("--build", required=True)
    parser.add_argument("--version")
    parser.add_argument("--client")
    args = parser.parse_args()
    {"build": build, "contents": contents, "install": install}[args.step](args)


if __name__ == "__main__":
    main()
