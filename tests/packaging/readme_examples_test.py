#!/usr/bin/env python3
"""Runs every deployment example of the READMEs exactly as written, then a patcher-client
against what it set up.

    readme_examples_test.py --source DIR --client PATCHER_CLIENT

An example is a ```sh block right after a line "<!-- example: check=URL [token-file=FILE] -->".
Each runs from the checkout in namespaces of its own (mount, network and process): /etc, /usr,
/var and /srv are overlays whose changes vanish with it, /run is empty, loopback is its own (the
examples' fixed ports collide with nothing), and every process it started ends with it.
/srv/client holds a small client folder first. systemd does not run there, so a stand-in
systemctl starts units the way the unit file says (unit_start.py) and nginx as Debian's
package would. The check runs patcher-client (hybrid mode) against URL into an empty folder and
compares it with /srv/client. Needs root and unshare; otherwise it skips (status 77).
"""
import argparse
import filecmp
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import textwrap
import time

SKIP = 77
HERE = os.path.dirname(os.path.abspath(__file__))
READMES = ["README.md", "patch_server/README.md"]
MARKER = re.compile(r"<!-- example: (.*?) -->\n```sh\n(.*?)```", re.S)

SYSTEMCTL = """#!/bin/sh
# systemd does not run in the examples' namespace: units start as their files say.
exec python3 {here}/readme_examples_test.py systemctl "$@"
"""

CLIENT_FILES = {
    "Vornik.exe": b"MZ" + bytes(range(256)) * 40,
    "Data/pack0.bin": os.urandom(1_500_000),
    "Data/Maps/My Map.txt": b"a map with a space in its name",
    "Config/Keybinds.cfg": b"jump=space\n",
}


def examples(source):
    found = []
    for readme in READMES:
        for options, script in MARKER.findall(open(os.path.join(source, readme)).read()):
            settings = dict(word.split("=", 1) for word in options.split())
            found.append((readme, settings, script))
    return found


def inner_script(work, source, client, settings, script):
    """What runs inside the namespaces: overlays, the stand-ins, the client folder, the example
    and its check."""
    with open(os.path.join(work, "example.sh"), "w") as out:
        out.write(script)
    with open(os.path.join(work, "systemctl"), "w") as out:
        out.write(SYSTEMCTL.format(here=HERE))
    check = f"python3 {HERE}/readme_examples_test.py check --client {client} --url {settings['check']}"
    if "token-file" in settings:
        check += f" --token-file {settings['token-file']}"
    return textwrap.dedent(f"""\
        set -euo pipefail
        ip link set lo up
        mount -t tmpfs tmpfs {work}/layers
        for d in etc usr var srv; do
            mkdir -p {work}/layers/upper/$d {work}/layers/work/$d /$d
            mount -t overlay overlay -o lowerdir=/$d,upperdir={work}/layers/upper/$d,workdir={work}/layers/work/$d /$d
        done
        mount -t tmpfs tmpfs /run
        install -D -m 755 {work}/systemctl /usr/local/sbin/systemctl
        python3 {HERE}/readme_examples_test.py make-client /srv/client
        cd {source}
        export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
        bash -euo pipefail {work}/example.sh
        {check}
        """)


def namespaces_work():
    """Whether this machine lets root make the namespaces and an overlay the examples run in."""
    with tempfile.TemporaryDirectory() as probe:
        script = (f"set -e; mount -t tmpfs tmpfs {probe}; mkdir {probe}/u {probe}/w; "
                  f"mount -t overlay overlay -o lowerdir=/srv,upperdir={probe}/u,workdir={probe}/w /srv; "
                  "ip link set lo up")
        result = subprocess.run(["unshare", "--mount", "--net", "--pid", "--fork", "--mount-proc",
                                 "--propagation", "private", "bash", "-c", script], capture_output=True, text=True)
        return result.returncode == 0, result.stderr.strip()


def run_examples(args):
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        print("skipped: the examples run in namespaces of their own, which needs root and unshare")
        sys.exit(SKIP)
    works, why = namespaces_work()
    if not works:
        print(f"skipped: this machine does not allow the examples' namespaces ({why})")
        sys.exit(SKIP)
    found = examples(args.source)
    if len(found) < 3:
        print(f"FAILED: only {len(found)} marked examples in {READMES}")
        sys.exit(1)
    failures = 0
    for readme, settings, script in found:
        work = tempfile.mkdtemp(prefix="readme-example-")
        os.mkdir(os.path.join(work, "layers"))
        inner = inner_script(work, args.source, args.client, settings, script)
        try:
            result = subprocess.run(["unshare", "--mount", "--net", "--pid", "--fork", "--mount-proc",
                                     "--propagation", "private", "bash", "-c", inner],
                                    capture_output=True, text=True, timeout=300)
            ok = result.returncode == 0
            output = result.stdout + result.stderr
        except subprocess.TimeoutExpired as error:
            ok, output = False, f"timed out\n{error.stdout or ''}{error.stderr or ''}"
        finally:
            shutil.rmtree(work, ignore_errors=True)
        first = script.strip().splitlines()[0]
        print(f"{'ok' if ok else 'FAILED'}: {readme}: {first}")
        if not ok:
            failures += 1
            print(textwrap.indent(script, "    | "))
            print(textwrap.indent(output[-4000:], "    > "))
    sys.exit(1 if failures else 0)


def make_client(folder):
    for rel, content in CLIENT_FILES.items():
        path = os.path.join(folder, rel)
        os.makedirs(os.path.dirname(path), mode=0o755, exist_ok=True)
        with open(path, "wb") as out:
            out.write(content)
    subprocess.run(["chmod", "-R", "o+rX", folder], check=True)


def check_client(args):
    """patcher-client against the URL once it answers; the folder must match /srv/client."""
    host_port = re.match(r"https?://([^/]+)", args.url).group(1)
    host, port = host_port.rsplit(":", 1)
    deadline = time.monotonic() + 20
    while True:
        try:
            socket.create_connection((host, int(port)), timeout=1).close()
            break
        except OSError:
            if time.monotonic() > deadline:
                print(f"nothing listens on {host_port}")
                sys.exit(1)
            time.sleep(0.1)
    token = open(args.token_file).read().splitlines()[0] if args.token_file else ""
    local = tempfile.mkdtemp(prefix="readme-client-")
    result = subprocess.run([args.client, "--server", args.url, "--root", local, "--token", token],
                            capture_output=True, text=True)
    print(result.stdout + result.stderr)
    if result.returncode != 0:
        sys.exit(1)
    # The patcher's own state folder is the one thing the client adds.
    compared = filecmp.dircmp("/srv/client", local, ignore=[".patcher"])
    differences = compared.left_only + compared.right_only + compared.diff_files
    for rel in CLIENT_FILES:
        if not filecmp.cmp(os.path.join("/srv/client", rel), os.path.join(local, rel), shallow=False):
            differences.append(rel)
    if differences:
        print(f"the patched folder differs: {differences}")
        sys.exit(1)


def systemctl(words):
    """The few verbs the examples use."""
    sys.path.insert(0, HERE)
    from unit_start import start_as_the_unit
    verb, units = words[0], [w for w in words[1:] if not w.startswith("--")]
    now = "--now" in words
    for unit in units:
        name = unit.removesuffix(".service")
        if name == "nginx" and verb in ("reload", "restart", "start"):
            # nginx -t leaves an empty pid file behind.
            pid = open("/run/nginx.pid").read().strip() if os.path.exists("/run/nginx.pid") else ""
            running = pid.isdigit() and os.path.exists(f"/proc/{pid}")
            subprocess.run(["nginx", "-s", "reload"] if running and verb == "reload" else ["nginx"], check=True)
        elif name == "patch-server" and (verb == "start" or (verb == "enable" and now) or verb == "restart"):
            work = tempfile.mkdtemp(prefix="unit-", dir="/run")
            os.chmod(work, 0o755)
            log = open(os.path.join(work, "journal"), "w")
            start_as_the_unit(work, output=log)
        elif verb == "enable":
            pass
        else:
            print(f"systemctl stand-in: {verb} {unit} is not known here")
            sys.exit(1)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "systemctl":
        return systemctl(sys.argv[2:])
    if len(sys.argv) > 1 and sys.argv[1] == "make-client":
        return make_client(sys.argv[2])
    parser = argparse.ArgumentParser()
    parser.add_argument("step", nargs="?", default="run", choices=["run", "check"])
    parser.add_argument("--source")
    parser.add_argument("--client", required=True)
    parser.add_argument("--url")
    parser.add_argument("--token-file")
    args = parser.parse_args()
    if args.step == "check":
        return check_client(args)
    run_examples(args)


if __name__ == "__main__":
    main()
