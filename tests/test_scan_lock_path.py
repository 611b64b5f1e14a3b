"""What a scan locks when the scan lock file cannot serve: another name of a
file elsewhere (a hard link) is never touched while the index directory is
locked in its place, and where nothing at all can be locked the scan goes
ahead unlocked and says so once, naming both failures."""
import errno
import json
import os
import pathlib
import pwd
import shutil
import subprocess
import sys
import tempfile

import pytest

from atlas_fixtures import ANSI, OLD, scan_run_count, write_tree
from test_atlas_processes import (LOCK, assert_the_search_waited_and_answered_from_the_scan,  # noqa: F401
                                  flock_is_held, held_scan_and_waiting_search, stale_project)

UNUSABLE = "qorra_atlas: Scan lock file unusable, locking the index directory instead"
NO_LOCK = "qorra_atlas: Scan lock unavailable, scanning without it"
MANY_LINKS = "a file with more than one link"


def _warnings(log, text):
    return [line for line in log if " WARN " in line and text in line]


def _directory_lock_is_held(root):
    return flock_is_held(root / ".qorra", os.O_RDONLY | os.O_DIRECTORY)


def test_a_hard_link_at_the_lock_path_is_never_touched_and_the_index_directory_excludes_scans(
        tmp_path, stale_project):
    root = stale_project(12)
    victim = tmp_path / "outside" / "victim.lock"
    victim.parent.mkdir()
    victim.write_bytes(b"precious\n")
    os.utime(victim, (OLD, OLD))
    lock = root / LOCK
    os.remove(lock)  # the scan that made the project left a lock file
    os.link(victim, lock)
    before = os.stat(victim)
    runs = scan_run_count(root)

    scanned, scan_log, found, search_log = held_scan_and_waiting_search(tmp_path, root, _directory_lock_is_held)

    # The search waited for the scan and learnt of its commit from the
    # directory it stamped: no scan of its own.
    assert_the_search_waited_and_answered_from_the_scan(root, runs, scanned, found, search_log)
    for log in (scan_log, search_log):
        assert _warnings(log, UNUSABLE) and all(f"error={MANY_LINKS}" in line for line in _warnings(log, UNUSABLE))
    after = os.stat(victim)
    assert (after.st_mtime_ns, after.st_ino, after.st_nlink) == (before.st_mtime_ns, before.st_ino, 2)
    assert victim.read_bytes() == b"precious\n"
    assert os.stat(lock).st_ino == before.st_ino


# Runs a scan, then a search of the project made stale, as a user whom the
# permission bits bind: started as root, it drops to the given uid and gid
# after importing what the scan uses (the interpreter may live where that
# user cannot read). Prints one JSON line.
NO_LOCK_CHILD = r"""
import ast, json, os, sys
import qorra_native

root, uid, gid = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
if os.geteuid() == 0:
    os.setgroups([])
    os.setgid(gid)
    os.setuid(uid)
try:
    os.close(os.open(os.path.join(root, ".qorra"), os.O_RDONLY | os.O_DIRECTORY))
    print(json.dumps({"skip": "this user can still read the index directory"}), flush=True)
    sys.exit(0)
except PermissionError:
    pass
qorra_native.init_logging()
atlas = qorra_native.Atlas(root)
out = {"artifacts": atlas.scan()["artifacts_found"]}
with open(os.path.join(root, "pkg", "marker.py"), "w") as f:
    f.write("def qorra_marker():\n    return 1\n")
future = os.stat(os.path.join(root, "pkg", "mod.py")).st_mtime + 5
os.utime(os.path.join(root, "pkg", "marker.py"), (future, future))
out["found"] = [a["symbol_name"] for a in atlas.search("qorra_marker")]
print(json.dumps(out), flush=True)
"""


@pytest.fixture
def unprivileged_tree(tmp_path):
    """A directory the test's unprivileged user owns, and that user's uid and
    gid: as root, a fresh one under the system's temporary directory (the
    test's own lies in root's private tree) handed to `nobody`; otherwise
    tmp_path and the current user."""
    if os.geteuid() != 0:
        yield tmp_path, os.getuid(), os.getgid()
        return
    try:
        nobody = pwd.getpwnam("nobody")
        uid, gid = nobody.pw_uid, nobody.pw_gid
    except KeyError:
        uid = gid = 65534
    base = pathlib.Path(tempfile.mkdtemp(prefix="qorra-lock-"))
    os.chown(base, uid, gid)
    try:
        yield base, uid, gid
    finally:
        shutil.rmtree(base)


def _link_to_outside_file(lock, outside):
    (outside / "victim.lock").write_bytes(b"precious\n")
    os.symlink(outside / "victim.lock", lock)


def _hard_link_of_outside_file(lock, outside):
    (outside / "victim.lock").write_bytes(b"precious\n")
    os.link(outside / "victim.lock", lock)


def _directory(lock, outside):
    os.mkdir(lock)


def _fifo(lock, outside):
    os.mkfifo(lock)


@pytest.mark.parametrize("plant, what", [
    (_link_to_outside_file, "a symbolic link"),
    (_hard_link_of_outside_file, MANY_LINKS),
    (_directory, "a directory"),
    (_fifo, "not a regular file"),
], ids=["link", "hard_link", "directory", "fifo"])
def test_with_nothing_to_lock_every_scan_goes_ahead_and_warns_once_naming_both_failures(
        unprivileged_tree, plant, what):
    base, uid, gid = unprivileged_tree
    root = base / "proj"
    write_tree(root, {"pkg/mod.py": "def helper():\n    return 1\n"})
    outside = base / "outside"
    outside.mkdir()
    (root / ".qorra").mkdir()
    lock = root / LOCK
    plant(lock, outside)
    planted = sorted(os.listdir(outside))
    for directory, _, files in os.walk(base):
        for name in [directory] + [os.path.join(directory, f) for f in files]:
            os.lchown(name, uid, gid)
    # The index can be made and written in it, but not opened to be locked.
    os.chmod(root / ".qorra", 0o300)
    script = base / "child.py"
    script.write_text(NO_LOCK_CHILD)
    env = dict(os.environ, QORRA_LOG="info")
    try:
        proc = subprocess.run([sys.executable, str(script), str(root), str(uid), str(gid)], capture_output=True,
                              text=True, env=env, timeout=120)
    finally:
        os.chmod(root / ".qorra", 0o700)
    assert proc.stdout.strip(), proc.stderr[-2000:]
    result = json.loads(proc.stdout.strip().splitlines()[-1])
    if "skip" in result:
        pytest.skip(result["skip"])
    log = [ANSI.sub("", line) for line in proc.stderr.splitlines()]

    assert result == {"artifacts": 1, "found": ["qorra_marker"]}, log
    # One warning for the scan's acquire and one for the search's, and no
    # other line about the lock.
    denied = f"{os.strerror(errno.EACCES)} (os error {errno.EACCES})"
    expected = f"{NO_LOCK} path={lock} error={what} directory_error={denied}"
    about_lock = [line for line in log if "qorra_atlas: Scan lock" in line]
    assert len(about_lock) == 2 and all(" WARN " in line and line.endswith(expected) for line in about_lock), log
    assert sorted(os.listdir(outside)) == planted
