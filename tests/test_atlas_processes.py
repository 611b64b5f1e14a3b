"""Many processes on one index: at most one scans at a time, a search that
finds another scan running waits for it (interpreter lock released, Ctrl-C
honoured) and answers from the index it committed, and a scan killed at any
moment leaves the index intact, as the previous scan left it."""
import fcntl
import json
import os
import random
import shutil
import signal
import sqlite3
import subprocess
import sys
import threading
import time

import pytest

import qorra_native
from atlas_fixtures import ANSI, scan_run_count, write_tree

LOCK = os.path.join(".qorra", "atlas.sqlite.scan-lock")
WAITING = "Another scan of the index is running, waiting for it"
TICKS = 30
TICKED = "ticked while the call runs"

# One child process of a test: `open`, `scan` or `search` (for the marker function),
# optionally after a common start time, with parses held until a file exists
# (for at most a minute), logging, or a thread that, once a file exists, ticks
# while the call runs and says so on standard error when it has ticked TICKS times.
# Prints one JSON line.
CHILD = f"TICKS = {TICKS}\nTICKED = {TICKED!r}\n" + r"""
import ast, json, os, sys, threading, time
import qorra_native

args = json.loads(sys.argv[1])
if args.get("log"):
    qorra_native.init_logging()
if args.get("hold"):
    parse = ast.parse
    def held_parse(*a, **k):
        deadline = time.time() + 60
        while not os.path.exists(args["hold"]) and time.time() < deadline:
            time.sleep(0.01)
        return parse(*a, **k)
    ast.parse = held_parse
ticks = [0]
if args.get("tick"):
    def tick():
        while not os.path.exists(args["tick"]):
            time.sleep(0.01)
        while True:
            time.sleep(0.01)
            ticks[0] += 1
            if ticks[0] == TICKS:
                print(TICKED, file=sys.stderr, flush=True)
    threading.Thread(target=tick, daemon=True).start()
# `open` creates the index at the start time; the others open it before.
atlas = None if args["mode"] == "open" else qorra_native.Atlas(args["root"])
while time.time() < args.get("go", 0):
    time.sleep(0.001)
out = {}
try:
    if args["mode"] == "open":
        qorra_native.Atlas(args["root"])
    elif args["mode"] == "scan":
        out["artifacts"] = atlas.scan()["artifacts_found"]
    else:
        out["found"] = [a["symbol_name"] for a in atlas.search("qorra_marker")]
    out["ok"] = True
except KeyboardInterrupt:
    out["interrupted"] = True
except Exception as exc:
    out["error"] = f"{type(exc).__name__}: {exc}"
out["ticks"] = ticks[0]
print(json.dumps(out), flush=True)
"""


def _module(i):
    return (
        f"import os\nfrom pkg import m{(i + 1) % 7}\n\n\nclass Service{i}:\n"
        f"    def run(self, x):\n        return helper_{i}(x) + os.sep\n\n\n"
        f"def helper_{i}(x):\n    return str(x).strip()\n\n\nCONSTANT_{i} = {i}\n"
    )


@pytest.fixture
def stale_project(tmp_path):
    """A scanned project made stale by a new file that holds the marker function."""

    def make(files):
        root = tmp_path / "proj"
        write_tree(root, {f"pkg/m{i}.py": _module(i) for i in range(files)})
        qorra_native.Atlas(str(root)).scan()
        write_tree(root, {"pkg/marker.py": "def qorra_marker():\n    return 1\n"}, mtime=None)
        future = time.time() + 5
        os.utime(root / "pkg" / "marker.py", (future, future))
        return root

    return make


def _start(tmp_path, **args):
    script = tmp_path / "child.py"
    if not script.exists():
        script.write_text(CHILD)
    env = dict(os.environ)
    env.pop("QORRA_LOG", None)
    if args.get("log"):
        env["QORRA_LOG"] = "debug"
    args["root"] = str(args["root"])
    return subprocess.Popen([sys.executable, str(script), json.dumps(args)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env)


def _finish(proc, timeout=120):
    out, err = proc.communicate(timeout=timeout)
    assert out.strip(), f"no result (exit {proc.returncode}): {err[-2000:]}"
    return json.loads(out.strip().splitlines()[-1]), [ANSI.sub("", line) for line in err.splitlines()]


def _stderr_until(proc, text, timeout=60):
    """The lines `proc` writes to stderr up to the first holding `text` (all
    of them if it ends first, those so far after `timeout` seconds); `_finish`
    reads the rest."""
    lines = []

    def read():
        for line in proc.stderr:
            lines.append(ANSI.sub("", line.rstrip("\n")))
            if text in lines[-1]:
                return

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    reader.join(timeout)
    return list(lines)


def flock_is_held(path, flags=os.O_RDONLY):
    """Whether another holder has an exclusive flock on what `path` names
    (False when it does not exist)."""
    try:
        fd = os.open(path, flags)
    except FileNotFoundError:
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return False
    except BlockingIOError:
        return True
    finally:
        os.close(fd)


def _lock_is_held(root):
    return flock_is_held(root / LOCK)


def held_scan_and_waiting_search(tmp_path, root, lock_is_held):
    """A scan held at its first parse until, once `lock_is_held(root)` shows
    its lock, a search is seen waiting for it (however slowly the search's
    process starts; or after a minute if it never waits). Returns the scan's
    and the search's results and logs."""
    release = tmp_path / "release"
    scanner = _start(tmp_path, root=root, mode="scan", hold=str(release), log=True)
    searcher = None
    try:
        deadline = time.time() + 30
        while not lock_is_held(root):
            assert time.time() < deadline and scanner.poll() is None, "the scanner never took its lock"
            time.sleep(0.01)
        searcher = _start(tmp_path, root=root, mode="search", log=True)
        waited = _stderr_until(searcher, WAITING)
        release.touch()
        found, search_log = _finish(searcher)
        scanned, scan_log = _finish(scanner)
        return scanned, scan_log, found, waited + search_log
    finally:
        release.touch()
        for proc in (scanner, searcher):
            if proc is not None and proc.poll() is None:
                proc.kill()
                proc.communicate()


def assert_the_search_waited_and_answered_from_the_scan(root, runs_before, scanned, found, search_log):
    assert scanned.get("ok"), scanned
    assert found == {"ok": True, "found": ["qorra_marker"], "ticks": 0}
    assert [line for line in search_log if WAITING in line]
    # It judged the index again on the scanner's commit: fresh, no scan of its own.
    assert [line for line in search_log if "Index is fresh, no scan needed" in line]
    assert not [line for line in search_log if "Scan complete" in line]
    assert scan_run_count(root) == runs_before + 1


def test_a_search_during_another_scan_waits_for_it_and_answers_from_its_index(tmp_path, stale_project):
    root = stale_project(12)
    runs = scan_run_count(root)
    scanned, _, found, log = held_scan_and_waiting_search(tmp_path, root, _lock_is_held)
    assert_the_search_waited_and_answered_from_the_scan(root, runs, scanned, found, log)


def test_waiting_releases_the_interpreter_lock_and_ctrl_c_stops_it(tmp_path, stale_project):
    root = stale_project(3)
    runs = scan_run_count(root)
    seen_waiting = tmp_path / "seen-waiting"
    fd = os.open(root / LOCK, os.O_RDONLY | os.O_CREAT, 0o644)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        searcher = _start(tmp_path, root=root, mode="search", log=True, tick=str(seen_waiting))
        # Once it is seen waiting, another thread of it ticks: interrupted
        # when that thread has ticked a while, however slowly the process runs.
        # Were the interpreter held by the wait, it would never tick.
        waited = _stderr_until(searcher, WAITING)
        assert [line for line in waited if WAITING in line], waited
        seen_waiting.touch()
        ticked = _stderr_until(searcher, TICKED)
        assert [line for line in ticked if TICKED in line], ticked
        assert searcher.poll() is None, "the search did not wait for the held scan lock"
        searcher.send_signal(signal.SIGINT)
        result, log = _finish(searcher, timeout=10)
        log = waited + ticked + log
    finally:
        os.close(fd)
    assert result.get("interrupted"), result
    assert result["ticks"] >= TICKS
    assert scan_run_count(root) == runs


def test_many_processes_searching_a_stale_index_while_one_scans_all_answer(tmp_path, stale_project):
    root = stale_project(150)
    runs = scan_run_count(root)
    go = time.time() + 1.5
    procs = [_start(tmp_path, root=root, mode="scan", go=go)]
    procs += [_start(tmp_path, root=root, mode="search", go=go) for _ in range(8)]
    results = [_finish(p)[0] for p in procs]

    assert results[0].get("ok"), results[0]
    for r in results[1:]:
        assert r.get("found") == ["qorra_marker"], r
    # The scanner's scan, and at most one search's when a search got there first.
    assert scan_run_count(root) - runs in (1, 2)


def test_processes_creating_one_index_at_once_wait_for_each_other_and_all_open_it(tmp_path):
    root = tmp_path / "proj"
    write_tree(root, {"pkg/m0.py": _module(0)})
    go = time.time() + 1.5
    procs = [_start(tmp_path, root=root, mode="open", go=go) for _ in range(8)]
    results = [_finish(p)[0] for p in procs]

    assert all(r.get("ok") for r in results), results
    conn = sqlite3.connect(root / ".qorra" / "atlas.sqlite")
    try:
        tables = [r[0] for r in conn.execute(
            "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name")]
        assert tables == ["artifacts", "calls", "domains", "embeddings", "files", "imports", "metadata",
                          "patterns", "scan_runs", "schema_version"]
        assert conn.execute("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%'"
                            ).fetchone() == (18,)
        assert conn.execute("SELECT version FROM schema_version").fetchall() == [(9,)]
        assert [r[0] for r in conn.execute("SELECT key FROM metadata ORDER BY rowid")] == [
            "schema_version", "created_at", "last_git_commit", "imports_count", "last_known_latest_mtime"]
    finally:
        conn.close()


def _index_rows(root):
    """The index's content that a scan decides (no row ids, no times)."""
    conn = sqlite3.connect(os.path.join(root, ".qorra", "atlas.sqlite"))
    try:
        assert conn.execute("PRAGMA integrity_check").fetchone()[0] == "ok"
        out = {}
        for table, skip in [("artifacts", {"id", "created_at", "updated_at"}), ("imports", {"created_at"}),
                            ("calls", {"id", "created_at"})]:
            columns = [c[1] for c in conn.execute(f"PRAGMA table_info({table})") if c[1] not in skip]
            out[table] = sorted(conn.execute(f"SELECT {', '.join(columns)} FROM {table}").fetchall(), key=repr)
        out["mtime"] = conn.execute("SELECT value FROM metadata WHERE key = 'last_known_latest_mtime'").fetchone()
        return out
    finally:
        conn.close()


def test_a_scan_killed_at_random_moments_leaves_the_index_intact(tmp_path):
    """QORRA_KILL_ITERATIONS sets the number of kills (a few by default)."""
    iterations = int(os.environ.get("QORRA_KILL_ITERATIONS", "4"))
    rng = random.Random(int(os.environ.get("QORRA_KILL_SEED", "14")))
    root = tmp_path / "proj"
    write_tree(root, {f"pkg/m{i}.py": _module(i) * 3 for i in range(1000)})
    db = root / ".qorra" / "atlas.sqlite"
    first, _ = _finish(_start(tmp_path, root=root, mode="scan"))
    assert first.get("ok"), first
    before = _index_rows(root)
    indexed = db.read_bytes()

    # The project changes: files edited, removed and added.
    for i in range(0, 1000, 7):
        write_tree(root, {f"pkg/m{i}.py": _module(i + 1000)}, mtime=None)
    for i in range(3, 1000, 23):
        os.remove(root / "pkg" / f"m{i}.py")
    write_tree(root, {f"new/n{i}.py": _module(i + 2000) for i in range(40)}, mtime=None)
    clean = tmp_path / "clean"
    shutil.copytree(root, clean, ignore=shutil.ignore_patterns(".qorra"))
    qorra_native.Atlas(str(clean)).scan()
    after = _index_rows(clean)
    assert after != before

    def restore_index():
        for suffix in ("-journal", "-wal", "-shm"):
            if os.path.exists(f"{db}{suffix}"):
                os.remove(f"{db}{suffix}")
        db.write_bytes(indexed)

    # The run the kills land in: the very scan they interrupt, process start included.
    restore_index()
    start = time.time()
    timed, _ = _finish(_start(tmp_path, root=root, mode="scan"))
    whole_run = time.time() - start
    assert timed.get("ok"), timed
    assert _index_rows(root) == after

    outcomes = []
    for i in range(iterations):
        restore_index()
        proc = _start(tmp_path, root=root, mode="scan")
        # Every other kill lands near the end, where the rows are written and committed.
        time.sleep(rng.uniform(0, whole_run) if i % 2 == 0 else rng.uniform(0.75, 1.05) * whole_run)
        proc.kill()
        proc.communicate(timeout=60)
        # The kill lands anywhere: the index is as one scan or the other left it.
        now = _index_rows(root)
        assert now in (before, after)
        outcomes.append(now == after)
        # And the next scan makes it what a clean scan makes.
        qorra_native.Atlas(str(root)).scan()
        assert _index_rows(root) == after
    print(f"kills: {iterations} over {whole_run:.2f} s, index already rescanned at the kill: {sum(outcomes)}")


def test_two_threads_of_one_process_scan_one_at_a_time_without_deadlock(tmp_path, stale_project):
    # A search on one thread waits for another thread's scan of the same
    # index; the scanning thread needs the interpreter for every file, so the
    # wait must not hold it. The search starts once the scan parses, and the
    # scan's parses go on only once the search is seen waiting (its log line).
    root = stale_project(6)
    runs = scan_run_count(root)
    log = tmp_path / "log"
    code = f"""
import ast, json, threading, time
import qorra_native
qorra_native.init_logging()
root = {str(root)!r}
parse = ast.parse
parsing = threading.Event()
deadline = time.time() + 60
def held_parse(*a, **k):
    parsing.set()
    while time.time() < deadline:
        with open({str(log)!r}, encoding="utf-8", errors="replace") as f:
            if {WAITING!r} in f.read():
                break
        time.sleep(0.01)
    return parse(*a, **k)
ast.parse = held_parse
out = {{}}
def scanner():
    out["scan"] = qorra_native.Atlas(root).scan()["files_parsed"]
def searcher():
    parsing.wait()
    out["found"] = [a["symbol_name"] for a in qorra_native.Atlas(root).search("qorra_marker")]
threads = [threading.Thread(target=scanner), threading.Thread(target=searcher)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(json.dumps(out))
"""
    env = dict(os.environ, QORRA_LOG="info")
    with open(log, "w") as err:
        proc = subprocess.run([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=err, text=True, env=env,
                              timeout=120)
    lines = [ANSI.sub("", line) for line in log.read_text(errors="replace").splitlines()]
    assert proc.returncode == 0, lines
    assert json.loads(proc.stdout) == {"scan": 7, "found": ["qorra_marker"]}
    assert [line for line in lines if WAITING in line], lines
    assert scan_run_count(root) == runs + 1


def _lock_directory(path, outside):
    os.mkdir(path)


def _lock_dangling_link(path, outside):
    os.symlink(outside / "made.lock", path)


def _lock_link_to_outside_file(path, outside):
    (outside / "victim.lock").write_bytes(b"precious\n")
    os.symlink(outside / "victim.lock", path)


def _lock_link_to_directory(path, outside):
    os.symlink(outside, path)


def _lock_fifo(path, outside):
    os.mkfifo(path)


def _lock_socket(path, outside):
    import socket
    s = socket.socket(socket.AF_UNIX)
    s.bind(str(path))
    s.close()


def _lock_unreadable_file(path, outside):
    path.write_bytes(b"")
    os.chmod(path, 0)


ODD_LOCK_ENTRIES = [_lock_directory, _lock_dangling_link, _lock_link_to_outside_file, _lock_link_to_directory,
                    _lock_fifo, _lock_socket, _lock_unreadable_file]


@pytest.mark.parametrize("plant", ODD_LOCK_ENTRIES, ids=[p.__name__[len("_lock_"):] for p in ODD_LOCK_ENTRIES])
def test_whatever_sits_at_the_lock_path_many_processes_on_a_stale_index_all_answer(tmp_path, stale_project, plant):
    if plant is _lock_unreadable_file and os.geteuid() == 0:
        pytest.skip("root opens any file")
    root = stale_project(150)
    outside = tmp_path / "outside"
    outside.mkdir()
    lock = root / LOCK
    os.remove(lock)  # the scan that made the project left a lock file
    plant(lock, outside)
    entry_before = os.lstat(lock)
    outside_before = {p.name: p.read_bytes() for p in outside.iterdir()}
    runs = scan_run_count(root)

    go = time.time() + 1.5
    procs = [_start(tmp_path, root=root, mode="search", go=go, log=(i == 0)) for i in range(8)]
    finished = [_finish(p) for p in procs]

    for result, _ in finished:
        assert result.get("found") == ["qorra_marker"], result
    # One scan: the others waited for it and judged the index again.
    assert scan_run_count(root) == runs + 1
    log = finished[0][1]
    assert [line for line in log if "WARN" in line and "qorra_atlas: Scan lock file unusable" in line], log
    # The entry is left as it was, and nothing outside the project was touched.
    entry_after = os.lstat(lock)
    assert (entry_after.st_mode, entry_after.st_ino) == (entry_before.st_mode, entry_before.st_ino)
    assert {p.name: p.read_bytes() for p in outside.iterdir()} == outside_before
