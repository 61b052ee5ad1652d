"""Helpers the benchmark scripts share: loopback ports, files, and a folder's digests."""

import hashlib
import os
import socket
import time

# The patcher's state folder at the top of a root: never part of the client it holds.
STATE_FOLDER = ".patcher"


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_port(port, timeout=120):
    end = time.time() + timeout
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit("nothing listens on port %d" % port)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def tree_digests(root):
    """SHA-256 of every file below root by relative path, the patcher's state folder left out."""
    out = {}
    for folder, subfolders, files in os.walk(root):
        if folder == root and STATE_FOLDER in subfolders:
            subfolders.remove(STATE_FOLDER)
        for name in files:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                out[os.path.relpath(path, root)] = hashlib.sha256(f.read()).hexdigest()
    return out
