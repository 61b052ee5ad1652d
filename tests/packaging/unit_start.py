"""Starts the installed patch-server.service the way systemd would, for machines where systemd
does not run (CI's containers): the unit's environment file, its credentials copied into a
folder of their own, an unprivileged user (as DynamicUser= gives), a notify socket, and the
ExecStart line expanded as systemd expands it. Used by deb_test.py and by the systemctl that
readme_examples_test.py puts in place."""
import os
import pwd
import re
import shlex
import shutil
import socket
import subprocess

UNIT = "/lib/systemd/system/patch-server.service"


def environment_file(path):
    """KEY=VALUE lines as systemd reads them (quotes removed, comments and blanks skipped)."""
    values = {}
    for line in open(path):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        key, _, value = line.partition("=")
        values[key.strip()] = " ".join(shlex.split(value))
    return values


def command_of_unit(unit, env):
    """ExecStart with ${VAR} as one word and $VAR split at white space, as systemd expands it."""
    line = re.search(r"^ExecStart=(.*)$", unit, re.M).group(1)
    words = []
    for word in shlex.split(line):
        whole = re.fullmatch(r"\$([A-Za-z_]+)", word)
        if whole:
            words.extend(env.get(whole.group(1), "").split())
        else:
            words.append(re.sub(r"\$\{([A-Za-z_]+)\}", lambda m: env.get(m.group(1), ""), word))
    return words


def start_as_the_unit(work, output=subprocess.PIPE):
    """Starts the installed patch-server as systemd would start the unit: its environment file,
    its credentials copied into a folder of their own, an unprivileged user, a notify socket."""
    unit = open(UNIT).read()
    env = environment_file(re.search(r"^EnvironmentFile=(.*)$", unit, re.M).group(1))
    credentials = os.path.join(work, "credentials")
    os.mkdir(credentials, 0o700)
    nobody = pwd.getpwnam("nobody")
    for name, source in re.findall(r"^LoadCredential=([^:]+):(.*)$", unit, re.M):
        shutil.copyfile(source, os.path.join(credentials, name))
        os.chmod(os.path.join(credentials, name), 0o400)
        os.chown(os.path.join(credentials, name), nobody.pw_uid, nobody.pw_gid)
    os.chown(credentials, nobody.pw_uid, nobody.pw_gid)
    env["CREDENTIALS_DIRECTORY"] = credentials
    command = command_of_unit(unit, env)
    notify_path = os.path.join(work, "notify")
    notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    notify.bind(notify_path)
    os.chmod(notify_path, 0o777)
    notify.settimeout(20)
    process = subprocess.Popen(
        ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--no-new-privs"] + command,
        env={"PATH": "/usr/bin:/bin", "NOTIFY_SOCKET": notify_path, "CREDENTIALS_DIRECTORY": credentials},
        stdout=output, stderr=output, text=True)
    try:
        message = notify.recv(4096).decode()
    except socket.timeout:
        process.kill()
        raise RuntimeError("no READY=1 from the service: " + str(process.communicate()[1]))
    if not message.startswith("READY=1"):
        raise RuntimeError(f"the service told systemd {message!r}")
    return process
