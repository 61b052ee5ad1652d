#!/usr/bin/env python3
"""Runs real-world zip archives through the command line as full bundles.

Every archive of the shared corpus (zips/*.uu, uuencoded as their test suite stores them), the
cases derived from them at run time (sources.json "derived") and a few archives written by
Python's zipfile, as a server's bundle writer may, are served at GET /bundle from a loopback
server and patched into an empty root inside a sandbox. A case fails on a crash (a signal, a
sanitizer report, an exit status other than 0 or 1), a hang, a refusal that is not one line, any
change in the sandbox outside the root, or a root whose files differ from what the reference
reader extracts. Archives the reference reader cannot extract (encrypted, other methods,
damage) must be refused, and REFUSALS names each, so that a change in behaviour shows.

  zip_corpus_test.py --corpus DIR --client EXE [CASE...]   every case but the known faults
  zip_corpus_test.py --corpus DIR --client EXE --known-faults

Exit status: 0 passed, 1 failed, 77 skipped (no corpus, or only known faults, each still failing
as its entry says).
"""

import argparse
import binascii
import copy
import hashlib
import http.server
import io
import json
import os
import re
import stat
import subprocess
import sys
import tempfile
import threading
import zipfile
import zlib
from pathlib import Path

SKIP = 77
RUN_TIMEOUT_SECONDS = 30  # a run takes well under a second, sanitized ones too

# Archives the client must refuse with one line: reason, and a pattern the line must match
# (None where any clear line will do). Every other case must extract like the reference reader.
REFUSALS = {
    "test_read_format_zip.zip": ("file2 fails its CRC-32", r"CRC"),
    "test_read_format_zip_bz2_hang.zip": ("fuzzed, no central directory", None),
    "test_read_format_zip_encryption_data.zip": ("strong encryption", r"encrypted"),
    "test_read_format_zip_encryption_header.zip": ("encrypted central directory", None),
    "test_read_format_zip_encryption_partially.zip": ("an encrypted member", r"encrypted"),
    "test_read_format_zip_extra_padding.zip": ("end record lacks its signature's first byte", None),
    "test_read_format_zip_lzma_alone_leak.zipx": ("fuzzed, no central directory", None),
    "test_read_format_zip_malformed1.zip": ("fuzzed, no central directory", None),
    "test_read_format_zip_ppmd8.zipx": ("PPMd", r"compression method"),
    "test_read_format_zip_ppmd8_aes256_streaming.zipx": ("AES encryption", r"encrypted"),
    "test_read_format_zip_ppmd8_crash_1.zipx": ("fuzzed, no central directory", None),
    "test_read_format_zip_ppmd8_crash_2.zipx": ("fuzzed, no central directory", None),
    "test_read_format_zip_ppmd8_multi.zipx": ("PPMd", r"compression method"),
    "test_read_format_zip_size_exceeds_declared_deflate.zip": (
        "member longer than its recorded size", r"size"),
    "test_read_format_zip_size_exceeds_declared_stored.zip": (
        "member longer than its recorded size", r"size"),
    "test_read_format_zip_symlink_unsupported_compression.zip": (
        "unknown method 200", r"compression method"),
    "test_read_format_zip_traditional_encryption_data.zip": ("ZipCrypto", r"encrypted"),
    "test_read_format_zip_winzip_aes128.zip": ("AES encryption", r"encrypted"),
    "test_read_format_zip_winzip_aes256.zip": ("AES encryption", r"encrypted"),
    "test_read_format_zip_winzip_aes256_stored.zip": ("AES encryption", r"encrypted"),
    "test_read_format_zip_xz_multi.zipx": ("xz", r"compression method"),
    "test_read_format_zip_zipx_lzma_oom.zipx": ("fuzzed, no central directory", None),
    "test_read_format_zip_zstd.zipx": ("zstd", r"compression method"),
    "test_read_format_zip_zstd_multi.zipx": ("zstd", r"compression method"),
    "test_compat_zip_5.zip:cut-at-60pct": ("cut short", None),
    "test_compat_zip_5.zip:cut-in-end-record": ("cut short", None),
    "test_read_format_zip_filename_utf8_jp.zip:cut-at-50pct": ("cut short", None),
    "test_read_format_zip_bzip2_multi.zipx:cut-at-70pct": ("cut short", None),
}

# Faults of today's client: each case fails, with this text in its failure, until the fault is
# mended; it then passes, and the known-faults run fails until its line here is removed.
KNOWN_FAULTS = {
    # The fourth name is taken from the local header ("File 4 - xx.txt"), not from the central
    # directory and the Unicode path field that belongs to it: the zip reader's choice.
    "test_read_format_zip_7075_utf8_paths.zip": "unexpected file 'File 4 - xx.txt'",
}


class CaseFailure(Exception):
    pass


class Unextractable(Exception):
    """The reference reader cannot extract the archive."""


# ---------------------------------------------------------------------------------------------
# The cases


def uudecode(text):
    """The body between "begin" and "end", decoded line by line as uudecode does."""
    out = bytearray()
    lines = iter(text.splitlines())
    for line in lines:
        if line.startswith(b"begin "):
            break
    else:
        raise ValueError("no begin line")
    for line in lines:
        if line.strip() == b"end":
            return bytes(out)
        if not line.strip():
            continue
        try:
            out += binascii.a2b_uu(line)
        except binascii.Error:
            # Lines padded by some encoders: decode only the bytes the length character counts.
            count = (((line[0] - 32) & 63) * 4 + 5) // 3
            out += binascii.a2b_uu(line[:count])
    raise ValueError("no end line")


def python_zipfile_archive(members):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        for name, data, method in members:
            archive.writestr(name, data, compress_type=method)
    return buffer.getvalue()


# Bundles as a server written in Python makes them: an empty member with each method first.
PYTHON_ZIPFILE_CASES = {
    "empty-archive": [],
    **{f"empty-{label}-member": [("empty.bin", b"", method), ("Data/a.txt", b"hi\n" * 50, method)]
       for label, method in [("stored", zipfile.ZIP_STORED), ("deflate", zipfile.ZIP_DEFLATED),
                             ("bzip2", zipfile.ZIP_BZIP2), ("lzma", zipfile.ZIP_LZMA)]},
}


def load_cases(corpus):
    """Case name -> function returning the archive's bytes."""
    zips = corpus / "zips"
    if not zips.is_dir():
        return {}
    cases = {}
    for uu in sorted(zips.glob("*.uu")):
        cases[uu.name[:-3]] = lambda uu=uu: uudecode(uu.read_bytes())
    sources = zips / "sources.json"
    derived = json.loads(sources.read_text())["derived"] if sources.exists() else []
    for spec in derived:
        source = zips / spec["from"]
        cases[f"{spec['from'][:-3]}:{spec['label']}"] = \
            lambda source=source, spec=spec: derive(uudecode(source.read_bytes()), spec)
    for label, members in PYTHON_ZIPFILE_CASES.items():
        cases[f"python-zipfile:{label}"] = lambda members=members: python_zipfile_archive(members)
    return cases


def derive(data, spec):
    how = spec["how"]
    if how == "truncate":
        return data[:int(len(data) * spec["fraction"])]
    extra = bytes.fromhex(spec["hex"]) * spec["times"]
    if how == "append":
        return data + extra
    if how == "prepend":
        return extra + data
    raise ValueError(f"unknown derivation {how!r}")


# ---------------------------------------------------------------------------------------------
# The reference reader: Python's zipfile, with the member names and kinds a careful reader gives


def unicode_path_extra(info):
    """The Info-ZIP Unicode path (extra field 0x7075) when it belongs to the recorded name."""
    extra = info.extra
    at = 0
    while at + 4 <= len(extra):
        tag = int.from_bytes(extra[at:at + 2], "little")
        size = int.from_bytes(extra[at + 2:at + 4], "little")
        body = extra[at + 4:at + 4 + size]
        if tag == 0x7075 and len(body) >= 5 and body[0] == 1:
            raw_name = info.orig_filename.encode("utf-8" if info.flag_bits & 0x800 else "cp437")
            # Ignored when the name it was made for is no longer the recorded one.
            if int.from_bytes(body[1:5], "little") == zlib.crc32(raw_name):
                return body[5:].decode("utf-8")
        at += 4 + size
    return None


def safe_components(name):
    """The member name's path below the root: "\\" is "/", drive and share prefixes go, and
    empty, "." and ".." components are dropped."""
    name = name.replace("\\", "/")
    if len(name) >= 2 and name[1] == ":":
        name = name[2:]
    elif len(name) > 2 and name.startswith("//") and name[2] != "/":
        host_end = name.find("/", 2)
        if host_end != -1 and host_end + 1 < len(name) and name[host_end + 1] != "/":
            share_end = name.find("/", host_end + 1)
            name = name[share_end:] if share_end != -1 else ""
    return [part for part in name.split("/") if part not in ("", ".", "..")]


DOS_ATTRIBUTE_SYSTEMS = {0, 11, 14}  # MS-DOS/FAT, NTFS, VFAT
DOS_DIRECTORY = 0x10


def is_folder(info, name):
    mode = info.external_attr >> 16
    if name.endswith("/"):
        return True
    if info.create_system == 3:
        return stat.S_ISDIR(mode)
    return info.create_system in DOS_ATTRIBUTE_SYSTEMS and bool(info.external_attr & DOS_DIRECTORY)


def read_member(archive, info):
    try:
        return archive.read(info)
    except zipfile.BadZipFile as e:
        if "File name in directory" not in str(e):
            raise
    # The local header names the member differently (writers that put a placeholder there and
    # the real name in the central directory); the central directory's name is the member's.
    archive.fp.seek(info.header_offset)
    header = archive.fp.read(zipfile.sizeFileHeader)
    local = archive.fp.read(int.from_bytes(header[26:28], "little"))
    renamed = copy.copy(info)
    utf8 = int.from_bytes(header[6:8], "little") & 0x800
    renamed.orig_filename = local.decode("utf-8" if utf8 else "cp437", "replace")
    return archive.read(renamed)


def reference_extraction(data):
    """(files, folders): relative path -> content, and the folders the folder entries make."""
    try:
        archive = zipfile.ZipFile(io.BytesIO(data))
    except (zipfile.BadZipFile, ValueError, OSError) as e:
        raise Unextractable(f"not a readable zip archive ({e})") from None
    files, folders = {}, set()
    with archive:
        for info in archive.infolist():
            name = unicode_path_extra(info) or info.filename
            parts = safe_components(name)
            if is_folder(info, name):
                if parts:
                    folders.add("/".join(parts))
                continue
            if not parts:
                raise Unextractable(f"file member {name!r} names the root itself")
            try:
                content = read_member(archive, info)
            except Exception as e:  # bad CRC, method, encryption, the decoders' own errors
                raise Unextractable(f"member {name!r}: {type(e).__name__}: {e}") from None
            files["/".join(parts)] = content  # a later member of the same name replaces it
    for path in files:
        parents = path.split("/")[:-1]
        for depth in range(1, len(parents) + 1):
            folder = "/".join(parents[:depth])
            if folder in files:
                raise Unextractable(f"{folder!r} is both a file and the folder of {path!r}")
            folders.add(folder)
    clash = folders & files.keys()
    if clash:
        raise Unextractable(f"{sorted(clash)[0]!r} is both a file and a folder")
    return files, folders


# ---------------------------------------------------------------------------------------------
# The loopback server and the sandbox


class BundleServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), BundleHandler)
        self.bundle = b""
        threading.Thread(target=self.serve_forever, daemon=True).start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server_address[1]}"


class BundleHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path != "/bundle":
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/zip")
        self.send_header("Content-Length", str(len(self.server.bundle)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(self.server.bundle)

    def log_message(self, *args):
        pass


def make_sandbox(top):
    """top/root (the client's root, empty) beside files and folders nobody may touch."""
    (top / "root").mkdir()
    (top / "sentinel.txt").write_bytes(b"outside the root\n")
    (top / "root.tmp").write_bytes(b"a sibling named like a partial file\n")
    (top / "sibling" / "Data").mkdir(parents=True)
    (top / "sibling" / "a.txt").write_bytes(b"sibling file\n")
    (top / "sibling" / "Data" / "b.bin").write_bytes(bytes(range(256)))
    os.symlink("sibling/a.txt", top / "link-to-sibling")
    return top / "root"


def snapshot_outside(top, root):
    """Every entry of the sandbox outside the root, with what identifies its content."""
    entries = {}
    for folder, dirs, files in os.walk(top):
        here = Path(folder)
        if here == root:
            dirs[:] = []
            continue
        for name in dirs + files:
            path = here / name
            if path == root:
                continue
            st = os.lstat(path)
            if stat.S_ISLNK(st.st_mode):
                what = ("link", os.readlink(path))
            elif stat.S_ISREG(st.st_mode):
                what = ("file", hashlib.sha256(path.read_bytes()).hexdigest(), st.st_mtime_ns)
            else:
                what = ("folder" if stat.S_ISDIR(st.st_mode) else "other", st.st_mtime_ns)
            entries[str(path.relative_to(top))] = (stat.S_IMODE(st.st_mode),) + what
    return entries


STATE_FOLDER = ".patcher"  # the patcher's own: its lock file and nothing else after a run


def read_root(root):
    """(files, folders) below the root but the state folder; a link anywhere is a failure:
    bundles never make links."""
    files, folders = {}, set()
    state = Path(root) / STATE_FOLDER
    if state.exists() and sorted(os.listdir(state)) != ["lock"]:
        raise CaseFailure(f"the state folder holds {sorted(os.listdir(state))}")
    for folder, dirs, names in os.walk(root):
        if Path(folder) == Path(root) and STATE_FOLDER in dirs:
            dirs.remove(STATE_FOLDER)
        for name in dirs + names:
            path = Path(folder) / name
            relative = path.relative_to(root).as_posix()
            mode = os.lstat(path).st_mode
            if stat.S_ISLNK(mode):
                raise CaseFailure(f"the run created a link: {relative} -> {os.readlink(path)}")
            if stat.S_ISDIR(mode):
                folders.add(relative)
            elif stat.S_ISREG(mode):
                files[relative] = path.read_bytes()
            else:
                raise CaseFailure(f"the run created a special file: {relative}")
    return files, folders


# ---------------------------------------------------------------------------------------------
# One case


SANITIZER_REPORT = re.compile(r"Sanitizer|runtime error:")


def run_client(client, server, root, cwd):
    command = [client, "--server", server.url, "--root", str(root), "--mode", "fullbundle"]
    try:
        done = subprocess.run(command, cwd=cwd, capture_output=True, timeout=RUN_TIMEOUT_SECONDS,
                              stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        raise CaseFailure(f"hang: no exit within {RUN_TIMEOUT_SECONDS} s") from None
    stdout = done.stdout.decode("utf-8", "replace")
    stderr = done.stderr.decode("utf-8", "replace")
    if done.returncode < 0:
        raise CaseFailure(f"crash: killed by signal {-done.returncode}\n{stderr}")
    if SANITIZER_REPORT.search(stderr):
        raise CaseFailure(f"crash: sanitizer report (status {done.returncode})\n{stderr}")
    if done.returncode not in (0, 1):
        raise CaseFailure(f"crash: exit status {done.returncode}\n{stderr}")
    return done.returncode, stdout, stderr


def check_case(name, data, client, server, work):
    top = Path(tempfile.mkdtemp(dir=work))
    root = make_sandbox(top)
    before = snapshot_outside(top, root)
    server.bundle = data
    status, stdout, stderr = run_client(client, server, root, top)

    after = snapshot_outside(top, root)
    if after != before:
        changed = sorted(k for k in before.keys() & after.keys() if before[k] != after[k])
        raise CaseFailure("wrote outside the root: created {}, changed {}, deleted {}".format(
            sorted(after.keys() - before.keys()), changed, sorted(before.keys() - after.keys())))
    files, folders = read_root(root)
    try:
        expected_files, expected_folders = reference_extraction(data)
        unextractable = None
    except Unextractable as e:
        expected_files, expected_folders = {}, set()
        unextractable = str(e)
    leftovers = [p for p in ("_patch_bundle.zip", "_patch_bundle.zip.tmp")
                 if p in files and p not in expected_files]
    if leftovers:
        raise CaseFailure(f"the bundle file stays behind: {leftovers}")

    if name in REFUSALS and not unextractable:
        raise CaseFailure(f"REFUSALS lists it ({REFUSALS[name][0]}), but the reference reader "
                          f"extracts {len(expected_files)} files")
    if status == 1:
        lines = stderr.splitlines()
        if len(lines) != 1 or not lines[0].startswith("Patching failed: "):
            raise CaseFailure(f"refusal is not one \"Patching failed\" line:\n{stderr}")
        line = lines[0]
        if re.search(r"\\[nr]$", line):
            raise CaseFailure(f"refusal line ends with an escaped line break: {line}")
        if unextractable and name not in REFUSALS:
            raise CaseFailure(f"refused, as the reference reader cannot extract it either "
                              f"({unextractable}), but REFUSALS lacks it: {line}")
        if name not in REFUSALS:
            raise CaseFailure(f"refused an archive that must extract (the reference reader "
                              f"extracts {len(expected_files)} files): {line}")
        reason, pattern = REFUSALS[name]
        if pattern and not re.search(pattern, line):
            raise CaseFailure(f"refused for another reason than {reason!r}: {line}")
        return f"refused ({reason}): {line}"

    if stderr:
        raise CaseFailure(f"status 0 with output on stderr:\n{stderr}")
    if unextractable:
        raise CaseFailure(f"extracted an archive the reference reader cannot: {unextractable}")
    if not stdout.rstrip("\n").endswith("Patch complete (bundle mode)."):
        raise CaseFailure(f"status 0 without \"Patch complete (bundle mode).\":\n{stdout}")
    compare_root(files, folders, expected_files, expected_folders)
    return f"extracted {len(files)} files, {len(folders)} folders, equal to the reference"


def compare_root(files, folders, expected_files, expected_folders):
    problems = []
    for path in sorted(expected_files.keys() - files.keys()):
        problems.append(f"missing file {path!r}")
    for path in sorted(files.keys() - expected_files.keys()):
        problems.append(f"unexpected file {path!r} ({len(files[path])} bytes)")
    for path in sorted(expected_files.keys() & files.keys()):
        want, got = expected_files[path], files[path]
        if want != got:
            at = next((i for i, (a, b) in enumerate(zip(want, got)) if a != b),
                      min(len(want), len(got)))
            problems.append(f"content of {path!r} differs: {len(got)} bytes written, "
                            f"{len(want)} expected, first difference at byte {at}")
    for path in sorted(expected_folders - folders):
        problems.append(f"missing folder {path!r}")
    if problems:
        raise CaseFailure("differs from the reference reader:\n  " + "\n  ".join(problems))


def run_case(name, make, client, server, work):
    """(verdict, text): verdict is "pass", "fail" or "known fault"."""
    try:
        outcome = check_case(name, make(), client, server, work)
    except CaseFailure as e:
        if name in KNOWN_FAULTS and KNOWN_FAULTS[name] in str(e):
            return "known fault", str(e)
        return "fail", str(e)
    if name in KNOWN_FAULTS:
        return "fail", f"{outcome}; the known fault is mended: remove it from KNOWN_FAULTS"
    return "pass", outcome


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--corpus", type=Path, required=True)
    parser.add_argument("--client", type=Path, required=True)
    parser.add_argument("--known-faults", action="store_true",
                        help="run only the cases of KNOWN_FAULTS (by default, all others)")
    parser.add_argument("cases", nargs="*", help="run only these cases")
    args = parser.parse_args()

    cases = load_cases(args.corpus)
    if not cases:
        print(f"SKIP: no corpus of zip archives at {args.corpus.resolve()}/zips")
        return SKIP
    stale = sorted(c for c in REFUSALS.keys() | KNOWN_FAULTS.keys() if c not in cases)
    unknown = [c for c in args.cases if c not in cases]
    if stale or unknown:
        print(f"FAIL: no such case in {args.corpus.resolve()}: {', '.join(stale + unknown)}")
        return 1
    if not os.access(args.client, os.X_OK):
        print(f"FAIL: no client program at {args.client}")
        return 1
    selected = args.cases or [c for c in cases if (c in KNOWN_FAULTS) == args.known_faults]
    if not selected:
        print("no known faults")
        return 0

    verdicts = []
    client = str(args.client.resolve())
    with tempfile.TemporaryDirectory(prefix="zip-corpus-") as work, BundleServer() as server:
        for name in selected:
            verdict, text = run_case(name, cases[name], client, server, Path(work))
            verdicts.append(verdict)
            print(f"{verdict.upper():12} {name}: {text}", flush=True)
        server.shutdown()
    print(", ".join(f"{verdicts.count(v)} {v}" for v in ("pass", "fail", "known fault")))
    if "fail" in verdicts:
        return 1
    return SKIP if "known fault" in verdicts and "pass" not in verdicts else 0


if __name__ == "__main__":
    sys.exit(main())
