"""One index shared by several connections and processes: while an Atlas has
it open the index keeps a write-ahead log, so readers answer from the last
committed index while another program writes; at rest it is a plain
rollback-journal database with nothing beside it; a writer's wait for the
lock ends on Ctrl-C; the first search reads the file its Atlas opened."""
import fcntl
import json
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import threading
import time

import pytest

import qorra_native
from atlas_fixtures import ANSI, rows, scan_run_count, write_tree
from test_atlas_processes import LOCK, _finish, _start, flock_is_held, stale_project  # noqa: F401

INDEX = os.path.join(".qorra", "atlas.sqlite")
LOCKED_WAIT = "Database locked by another connection, waiting"

FILES = {
    "app/models.py": "class Order:\n    def total(self):\n        return compute_total(self)\n\n\n"
                     "def compute_total(order):\n    return 1\n",
    "app/service.py": "from app.models import Order, compute_total\n\n\nclass OrderService:\n"
                      "    def create(self):\n        return compute_total(Order())\n",
    "app/api.py": "from app.service import OrderService\n\n\ndef handler():\n"
                  "    return OrderService().create()\n",
}


def _listing(root):
    return sorted(os.listdir(root / ".qorra"))


def _header_versions(path):
    """The file format's write and read versions: 1 for the rollback journal, 2 for the log."""
    with open(path, "rb") as f:
        header = f.read(20)
    return header[18], header[19]


@pytest.fixture
def scanned(tmp_path):
    root = tmp_path / "proj"
    write_tree(root, FILES)
    qorra_native.Atlas(str(root)).scan()
    return root


# ---- the log while open, the rollback journal at rest ----


@pytest.mark.parametrize("close_order", ["first_opened_first", "last_opened_first"])
def test_the_log_lives_while_an_atlas_is_open_and_is_folded_back_by_the_last(scanned, close_order):
    root = scanned
    assert _listing(root) == ["atlas.sqlite", "atlas.sqlite.scan-lock"]
    assert _header_versions(root / INDEX) == (1, 1)
    first = qorra_native.Atlas(str(root))
    second = qorra_native.Atlas(str(root))
    assert first.count() == second.count() > 0
    assert _header_versions(root / INDEX) == (2, 2)
    assert {"atlas.sqlite-wal", "atlas.sqlite-shm"} <= set(_listing(root))
    atlases = [first, second] if close_order == "first_opened_first" else [second, first]
    del first, second
    atlases.pop(0)
    # The other connection still has the index open: it stays in the log.
    assert _header_versions(root / INDEX) == (2, 2)
    assert atlases[0].search("compute_total")
    atlases.pop(0)
    assert _listing(root) == ["atlas.sqlite", "atlas.sqlite.scan-lock"]
    assert _header_versions(root / INDEX) == (1, 1)
    # Readers of the file alone see the whole index.
    assert rows(root, "SELECT COUNT(*) FROM artifacts")[0][0] > 0


def test_after_a_scan_the_log_is_folded_into_the_index_file_while_the_atlas_lives(scanned):
    root = scanned
    atlas = qorra_native.Atlas(str(root))
    write_tree(root, {"app/extra.py": "def extra():\n    pass\n"}, mtime=None)
    atlas.scan()
    # Checkpointed and cut back after the commit, on a thread of its own.
    deadline = time.monotonic() + 60
    while os.path.getsize(root / (INDEX + "-wal")) != 0 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert os.path.getsize(root / (INDEX + "-wal")) == 0
    file_only = sqlite3.connect(f"file:{root / INDEX}?mode=ro", uri=True)
    assert file_only.execute("SELECT COUNT(*) FROM artifacts WHERE symbol_name = 'extra'").fetchone() == (1,)
    file_only.close()


def test_a_process_ended_without_closing_leaves_the_log_and_the_next_open_recovers_it(scanned):
    root = scanned
    code = (
        "import os, qorra_native\n"
        f"a = qorra_native.Atlas({str(root)!r})\n"
        f"open(os.path.join({str(root)!r}, 'app', 'late.py'), 'w').write('def late():\\n    pass\\n')\n"
        "a.scan()\n"
        "os._exit(0)\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True, timeout=120)
    atlas = qorra_native.Atlas(str(root))
    assert [a["symbol_name"] for a in atlas.search("late")] == ["late"]
    del atlas
    assert _listing(root) == ["atlas.sqlite", "atlas.sqlite.scan-lock"]


# ---- readers never wait for a writer ----

# A one-shot process that opens the index and answers every read it is
# asked, printing one JSON line: each read's answer (shortened) or error.
READER = r"""
import json, sys
import qorra_native

root = sys.argv[1]
out = {}
atlas = qorra_native.Atlas(root)
reads = {
    "count": lambda: atlas.count(),
    "health": lambda: atlas.health()["artifact_count"],
    "grep_spans": lambda: sorted(h["file_path"] for h in atlas.grep_spans("compute_total(", limit=10)),
    "read_span": lambda: atlas.read_span("app/models.py", 6, 7),
    "search": lambda: [a["qualified_name"] for a in atlas.search("compute_total")],
    "search_by_feature": lambda: len(atlas.search_by_feature("class")),
    "search_spans": lambda: len(atlas.search_spans("order total", limit=5)),
    "get_dependents": lambda: atlas.get_dependents("app/models.py"),
    "detect_cycles": lambda: atlas.detect_cycles(),
    "impact": lambda: sorted(atlas.analyze_function_impact("app.models.compute_total")),
    "find_duplicates": lambda: atlas.find_duplicates(),
}
for name in sys.argv[2].split(","):
    try:
        out[name] = reads[name]()
    except Exception as exc:
        out[name] = f"error: {type(exc).__name__}: {exc}"
print(json.dumps(out, default=str), flush=True)
"""

ALL_READS = ("count", "health", "grep_spans", "read_span", "search", "search_by_feature", "search_spans",
             "get_dependents", "detect_cycles", "impact", "find_duplicates")


def _read_in_new_process(tmp_path, root, reads, timeout=60):
    script = tmp_path / "reader.py"
    script.write_text(READER)
    env = {k: v for k, v in os.environ.items() if k != "QORRA_LOG"}
    proc = subprocess.run([sys.executable, str(script), str(root), ",".join(reads)], capture_output=True,
                          text=True, timeout=timeout, env=env)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


class ExclusiveWriter:
    """Another program holding the index's write lock ("BEGIN EXCLUSIVE") with
    an uncommitted change, until released."""

    def __init__(self, root):
        self.conn = sqlite3.connect(root / INDEX, isolation_level=None, timeout=0)
        self.conn.execute("BEGIN EXCLUSIVE")
        self.conn.execute("DELETE FROM artifacts")

    def release(self):
        self.conn.execute("ROLLBACK")
        self.conn.close()


def test_readers_answer_from_the_committed_index_while_another_program_writes(tmp_path, scanned):
    root = scanned
    expected = _read_in_new_process(tmp_path, root, ALL_READS)
    assert not [v for v in expected.values() if isinstance(v, str) and v.startswith("error")], expected
    holder = qorra_native.Atlas(str(root))  # keeps the index in the log
    assert holder.count() == expected["count"]
    writer = ExclusiveWriter(root)
    try:
        # Had any read waited for the writer, it would have failed after its
        # five seconds: the writer holds the lock until the reader is done.
        during = _read_in_new_process(tmp_path, root, ALL_READS)
    finally:
        writer.release()
    assert during == expected


@pytest.mark.parametrize(
    "call, written",
    [
        ("atlas.detect_patterns()", "SELECT pattern_type, name FROM patterns ORDER BY id"),
        # The scan's writes wait on its writer thread; the call relays Ctrl-C to them.
        ("atlas.scan()", "SELECT id FROM scan_runs ORDER BY id"),
    ],
)
def test_a_writer_still_waits_for_the_writer_and_ctrl_c_ends_its_wait(tmp_path, scanned, call, written):
    root = scanned
    holder = qorra_native.Atlas(str(root))
    holder.detect_patterns()
    before = rows(root, written)
    assert holder.count() > 0
    code = (
        "import json, sys, threading, time, qorra_native\n"
        "def tick():\n"
        "    while True:\n"
        "        time.sleep(0.01)\n"
        "        print('tick', file=sys.stderr, flush=True)\n"
        "threading.Thread(target=tick, daemon=True).start()\n"
        "qorra_native.init_logging()\n"
        f"atlas = qorra_native.Atlas({str(root)!r})\n"
        "try:\n"
        f"    {call}\n"
        "    out = {'done': True}\n"
        "except KeyboardInterrupt:\n"
        "    out = {'interrupted': True}\n"
        "except Exception as exc:\n"
        "    out = {'error': str(exc)}\n"
        "print(json.dumps(out), flush=True)\n"
    )
    writer = ExclusiveWriter(root)
    try:
        env = dict(os.environ, QORRA_LOG="qorra_atlas::storage=debug")
        proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True, env=env)
        seen = []

        def read():
            # Up to the wait, then one tick of the other thread: it runs
            # while the call waits, so the wait does not hold the interpreter.
            for line in proc.stderr:
                seen.append(ANSI.sub("", line).strip())
                if seen[-1] == "tick" and any(LOCKED_WAIT in s for s in seen):
                    return

        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        reader.join(60)
        assert any(LOCKED_WAIT in line for line in seen) and seen[-1] == "tick", seen[-5:]
        # Seen waiting: the signal reaches it inside the wait, which would
        # otherwise end after five seconds with "database is locked" (the
        # writer holds the lock until this process has ended).
        proc.send_signal(signal.SIGINT)
        out, _ = proc.communicate(timeout=30)
    finally:
        writer.release()
    result = json.loads(out.strip().splitlines()[-1])
    assert result == {"interrupted": True}
    assert rows(root, written) == before


# ---- the first search reads the index its Atlas opened ----


def test_the_first_search_answers_from_the_opened_file_when_the_path_was_replaced(tmp_path):
    root = tmp_path / "proj"
    write_tree(root, {"m.py": "def other_fn():\n    pass\n"})
    qorra_native.Atlas(str(root)).scan()
    # An index of the same project with one more function, made elsewhere.
    twin = tmp_path / "twin"
    shutil.copytree(root, twin)
    write_tree(twin, {"m.py": "def other_fn():\n    pass\n\n\ndef probe_fn():\n    pass\n"})
    qorra_native.Atlas(str(twin)).scan()

    atlas = qorra_native.Atlas(str(root))
    os.replace(twin / INDEX, root / INDEX)
    first = [a["qualified_name"] for a in atlas.search("probe_fn")]
    second = [a["qualified_name"] for a in atlas.search("probe_fn")]
    assert first == second == []


# ---- closing: only the index it opened, and the last closer leaves it at rest ----


def _remove_qorra(root, tmp_path):
    shutil.rmtree(root / ".qorra")
    return None  # nothing of the old index is left to read


def _rename_qorra(root, tmp_path):
    os.rename(root / ".qorra", root / ".qorra-old")
    return root / ".qorra-old" / "atlas.sqlite"


def _rename_index_file(root, tmp_path):
    # The log and its shared memory stay at their names beside the path.
    os.rename(root / INDEX, root / ".qorra" / "atlas-old.sqlite")
    return root / ".qorra" / "atlas-old.sqlite"


def _rename_project(root, tmp_path):
    os.rename(root, tmp_path / "proj-old")
    write_tree(root, FILES)
    return tmp_path / "proj-old" / INDEX


def _integrity(path):
    # Closed at once: an unclosed sqlite3 connection lives until the next
    # garbage collection, and keeps the index from being the Atlas's alone.
    conn = sqlite3.connect(path)
    try:
        return conn.execute("PRAGMA integrity_check").fetchall()
    finally:
        conn.close()


def _inodes(root, names):
    return {name: os.stat(root / ".qorra" / name).st_ino for name in names}


def _scalar(path, sql):
    """The first value `sql` reads from the database at `path` (closed at once, as in _integrity)."""
    conn = sqlite3.connect(path)
    try:
        return conn.execute(sql).fetchone()[0]
    finally:
        conn.close()


def _renamed_away_and_made_anew(root, tmp_path):
    """Renames the open index file away and makes a new Atlas at the path;
    returns it, where the old file went and the inodes of the new log files."""
    left = _inodes(root, ["atlas.sqlite-wal", "atlas.sqlite-shm"])
    moved_to = _rename_index_file(root, tmp_path)
    new = qorra_native.Atlas(str(root))
    assert new.count() == 0
    # The log files beside the path were the old connection's: the new index
    # would have read its frames and shared its memory.
    made = _inodes(root, ["atlas.sqlite-wal", "atlas.sqlite-shm"])
    assert not set(made.values()) & set(left.values())
    return new, moved_to, made


# A process that adds one function to the project, rescans through an Atlas
# of its own and prints what the index then holds of the functions added.
ADD_AND_SCAN = r"""
import json, os, sys
import qorra_native

root, name = sys.argv[1], sys.argv[2]
atlas = qorra_native.Atlas(root)
with open(os.path.join(root, "app", name + ".py"), "w") as f:
    f.write(f"def {name}():\n    pass\n")
atlas.scan()
print(json.dumps(sorted(a["symbol_name"] for a in atlas.search("added_"))), flush=True)
"""


@pytest.mark.parametrize("move", [_remove_qorra, _rename_qorra, _rename_index_file, _rename_project])
def test_dropping_an_atlas_whose_index_was_moved_leaves_the_new_index_and_its_log_alone(tmp_path, scanned, move):
    root = scanned
    old = qorra_native.Atlas(str(root))
    old_count = old.count()
    moved_to = move(root, tmp_path)
    new = qorra_native.Atlas(str(root))
    new.scan()
    log_files = _inodes(root, ["atlas.sqlite-wal", "atlas.sqlite-shm"])
    # Until dropped, the old Atlas answers from the index it opened.
    assert old.count() == old_count
    del old
    assert _inodes(root, log_files) == log_files

    # The new Atlas and another process write in turns, through one log.
    script = tmp_path / "add_and_scan.py"
    script.write_text(ADD_AND_SCAN)
    added = []
    for i in range(3):
        write_tree(root, {f"app/added_{i}a.py": f"def added_{i}a():\n    pass\n"}, mtime=None)
        new.scan()
        added.append(f"added_{i}a")
        proc = subprocess.run([sys.executable, str(script), str(root), f"added_{i}b"], capture_output=True,
                              text=True, timeout=120)
        assert proc.returncode == 0, proc.stderr
        added.append(f"added_{i}b")
        assert json.loads(proc.stdout.strip().splitlines()[-1]) == sorted(added)
        assert sorted(a["symbol_name"] for a in new.search("added_")) == sorted(added)
    assert _integrity(root / INDEX) == [("ok",)]
    del new
    at_rest = {"atlas.sqlite", "atlas.sqlite.scan-lock"}
    if moved_to is not None and moved_to.parent == root / ".qorra":
        at_rest.add(moved_to.name)
    assert set(_listing(root)) == at_rest
    assert _header_versions(root / INDEX) == (1, 1)
    assert rows(root, "SELECT COUNT(*) FROM artifacts WHERE symbol_name LIKE 'added%'") == [(len(added),)]
    if moved_to is not None:
        # The old index, where it now is, lost nothing.
        assert _integrity(moved_to) == [("ok",)]
        assert _scalar(moved_to, "SELECT COUNT(*) FROM artifacts") == old_count


def test_an_index_made_where_the_open_index_file_was_renamed_away_keeps_a_log_of_its_own(tmp_path, scanned):
    root = scanned
    old = qorra_native.Atlas(str(root))
    old_count = old.count()
    new, moved_to, made = _renamed_away_and_made_anew(root, tmp_path)
    # Both go on writing, each into its own index.
    for i in range(3):
        write_tree(root, {f"app/old_{i}.py": f"def old_{i}():\n    pass\n"}, mtime=None)
        old.scan()
        write_tree(root, {f"app/new_{i}.py": f"def new_{i}():\n    pass\n"}, mtime=None)
        new.scan()
        assert old.count() == old_count + 2 * i + 1
        assert new.count() == old_count + 2 * i + 2
    assert _integrity(root / INDEX) == [("ok",)]
    del old
    assert _inodes(root, made) == made
    del new
    assert set(_listing(root)) == {"atlas.sqlite", "atlas.sqlite.scan-lock", moved_to.name}
    # Every write of the old Atlas reached its file.
    assert _integrity(moved_to) == [("ok",)]
    assert rows(root, "SELECT COUNT(*) FROM artifacts") == [(old_count + 6,)]
    assert _scalar(moved_to, "SELECT COUNT(*) FROM artifacts") == old_count + 5


# Opens the index, then, once a round's start file exists, drops its Atlas
# at once; before the next round it waits for the test to have looked.
CLOSER = r"""
import os, sys, time
import qorra_native

root, sync, who, rounds = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])

def wait_for(name):
    deadline = time.monotonic() + 60
    while not os.path.exists(os.path.join(sync, name)):
        if time.monotonic() > deadline:
            sys.exit(f"no {name}")

for r in range(rounds):
    wait_for(f"open-{r}")
    atlas = qorra_native.Atlas(root)
    atlas.count()
    open(os.path.join(sync, f"ready-{r}-{who}"), "w").close()
    wait_for(f"go-{r}")
    del atlas
    open(os.path.join(sync, f"closed-{r}-{who}"), "w").close()
"""


@pytest.mark.parametrize("lock_path", ["lock file", "directory"])
def test_processes_dropping_their_atlas_at_the_same_instant_leave_the_index_at_rest(tmp_path, scanned, lock_path):
    root = scanned
    if lock_path == "directory":
        # No lock file to take turns on: closers take theirs on the project directory.
        os.remove(root / LOCK)
        os.mkdir(root / LOCK)
    sync = tmp_path / "sync"
    sync.mkdir()
    script = tmp_path / "closer.py"
    script.write_text(CLOSER)
    rounds, closers = 12, 3
    procs = [subprocess.Popen([sys.executable, str(script), str(root), str(sync), str(i), str(rounds)],
                              stderr=subprocess.PIPE, text=True) for i in range(closers)]

    def all_there(prefix):
        deadline = time.monotonic() + 60
        while not all((sync / f"{prefix}-{i}").exists() for i in range(closers)):
            assert time.monotonic() < deadline and all(p.poll() in (None, 0) for p in procs), prefix
            time.sleep(0.001)

    left_in_the_log = []
    try:
        for r in range(rounds):
            (sync / f"open-{r}").touch()
            all_there(f"ready-{r}")
            (sync / f"go-{r}").touch()
            all_there(f"closed-{r}")
            if _listing(root) != ["atlas.sqlite", "atlas.sqlite.scan-lock"] or \
                    _header_versions(root / INDEX) != (1, 1):
                left_in_the_log.append((r, _listing(root), _header_versions(root / INDEX)))
                qorra_native.Atlas(str(root))  # at rest again for the next round
    finally:
        for p in procs:
            _, err = p.communicate(timeout=60)
            assert p.returncode == 0, err
    assert left_in_the_log == []
    assert _integrity(root / INDEX) == [("ok",)]


def test_an_atlas_in_the_rollback_journal_refuses_to_write_once_its_index_was_removed(tmp_path, scanned):
    root = scanned
    # Another program reading when the Atlas opens keeps it from switching to the log.
    reader = sqlite3.connect(root / INDEX, isolation_level=None)
    reader.execute("BEGIN")
    reader.execute("SELECT COUNT(*) FROM artifacts").fetchone()
    atlas = qorra_native.Atlas(str(root))
    reader.execute("COMMIT")
    reader.close()
    count = atlas.count()
    shutil.rmtree(root / ".qorra")
    fresh = qorra_native.Atlas(str(root))
    fresh.scan()
    write_tree(root, {"app/late.py": "def late():\n    pass\n"}, mtime=None)
    # Its journal would go beside the fresh index, which would take it for its own.
    with pytest.raises(RuntimeError, match=r"moved or removed since it was opened"):
        atlas.scan()
    assert atlas.count() == count
    assert "atlas.sqlite-journal" not in _listing(root)
    del atlas
    assert [a["symbol_name"] for a in fresh.search("late")] == ["late"]
    del fresh
    assert _listing(root) == ["atlas.sqlite", "atlas.sqlite.scan-lock"]


# ---- every connection keeps the log of its own file ----


# Holds an Atlas of the index at argv[1] (scanning first with argv[2] "scan")
# and prints its count; then, for each line read, adds app/<line>.py with a
# function of that name and rescans (nothing for an empty line), and prints
# the count and what a search for the name (or "compute_total") finds.
DRIVER = r"""
import json, os, sys
import qorra_native

root = sys.argv[1]
atlas = qorra_native.Atlas(root)
if sys.argv[2:] == ["scan"]:
    atlas.scan()
print(json.dumps({"count": atlas.count()}), flush=True)
for line in sys.stdin:
    name = line.strip()
    try:
        if name:
            with open(os.path.join(root, "app", name + ".py"), "w") as f:
                f.write(f"def {name}():\n    pass\n")
            atlas.scan()
        found = sorted(a["qualified_name"] for a in atlas.search(name or "compute_total"))
        print(json.dumps({"count": atlas.count(), "found": found}), flush=True)
    except Exception as exc:
        print(json.dumps({"error": str(exc)}), flush=True)
"""


class Driver:
    """Another process with an Atlas of the index open (see DRIVER)."""

    def __init__(self, tmp_path, root, scan=False):
        script = tmp_path / "driver.py"
        script.write_text(DRIVER)
        self.proc = subprocess.Popen([sys.executable, str(script), str(root)] + (["scan"] if scan else []),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.opened = self._answer()

    def _answer(self):
        line = self.proc.stdout.readline()
        assert line, f"the driver ended (exit {self.proc.poll()})"
        return json.loads(line)

    def ask(self, name=""):
        self.proc.stdin.write(name + "\n")
        self.proc.stdin.flush()
        return self._answer()

    def close(self):
        self.proc.stdin.close()
        assert self.proc.wait(timeout=60) == 0


def _functions(i):
    return "".join(f"def f{i}_{j}(a, b):\n    return g(a) + {j}\n\n\n" for j in range(30))


@pytest.mark.parametrize("move", [_remove_qorra, _rename_index_file])
def test_an_atlas_made_but_not_yet_used_answers_from_the_index_it_opened(tmp_path, move):
    # Large enough that the new index's scan leaves its frames in its log.
    root = tmp_path / "proj"
    write_tree(root, {f"app/m{i}.py": _functions(i) for i in range(700)})
    first = qorra_native.Atlas(str(root))
    first.scan()
    own = first.count()
    del first
    old = qorra_native.Atlas(str(root))  # a tool made at start-up, asked nothing yet
    moved_to = move(root, tmp_path)
    other = Driver(tmp_path, root, scan=True)
    try:
        assert os.path.getsize(root / ".qorra" / "atlas.sqlite-wal") > 0
        assert old.count() == own
        # Both edit the project and rescan in turns, each into its own index.
        for i in range(3):
            write_tree(root, {f"app/old_{i}.py": f"def old_{i}():\n    pass\n"}, mtime=None)
            old.scan()
            assert [a["qualified_name"] for a in old.search(f"old_{i}")] == [f"app.old_{i}.old_{i}"]
            answer = other.ask(f"new_{i}")
            assert answer["found"] == [f"app.new_{i}.new_{i}"], answer
        old.scan()
        last = old.count()
        assert last == other.ask()["count"] == own + 6
    finally:
        other.close()
    assert _integrity(root / INDEX) == [("ok",)]
    del old
    at_rest = {"atlas.sqlite", "atlas.sqlite.scan-lock"}
    if moved_to is not None:
        at_rest.add(moved_to.name)
    assert set(_listing(root)) == at_rest
    assert _header_versions(root / INDEX) == (1, 1)
    if moved_to is not None:
        # The old Atlas's last rescan is in its file.
        assert _integrity(moved_to) == [("ok",)]
        assert _scalar(moved_to, "SELECT COUNT(*) FROM artifacts") == last


def _hold_flock(path):
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    fcntl.flock(fd, fcntl.LOCK_EX)
    return fd


@pytest.mark.parametrize("held", ["index directory", "project directory"])
def test_a_new_index_beside_the_log_of_a_file_renamed_away_while_held_elsewhere(tmp_path, scanned, held):
    root = scanned
    holder = Driver(tmp_path, root)
    try:
        before = holder.ask()
        left = _inodes(root, ["atlas.sqlite-wal", "atlas.sqlite-shm"])
        moved_to = _rename_index_file(root, tmp_path)
        # A scan whose lock file is unusable locks the index directory; the
        # processes making a new index take turns on the project directory.
        fd = _hold_flock(root / ".qorra" if held == "index directory" else root)
        try:
            if held == "project directory":
                # No turn: the log cannot be told from one a creator has just begun.
                with pytest.raises(RuntimeError, match=r"atlas\.sqlite-wal and .*atlas\.sqlite-shm lie beside it"
                                                       r".*no turn among the processes making the index"):
                    qorra_native.Atlas(str(root))
                assert _inodes(root, left) == left
                assert holder.ask() == before
            else:
                new = qorra_native.Atlas(str(root))
        finally:
            os.close(fd)
        if held == "project directory":
            new = qorra_native.Atlas(str(root))  # with the turn
        made = _inodes(root, ["atlas.sqlite-wal", "atlas.sqlite-shm"])
        assert not set(made.values()) & set(left.values())
        assert holder.ask() == before
        new.scan()
        assert new.count() == before["count"]
        for i in range(2):
            assert holder.ask(f"held_{i}")["found"] == [f"app.held_{i}.held_{i}"]
            write_tree(root, {f"app/new_{i}.py": f"def new_{i}():\n    pass\n"}, mtime=None)
            assert [a["qualified_name"] for a in new.search(f"new_{i}")] == [f"app.new_{i}.new_{i}"]
        held_last = holder.ask()["count"]
        assert _integrity(root / INDEX) == [("ok",)]
    finally:
        holder.close()
    del new
    assert _integrity(moved_to) == [("ok",)]
    assert _scalar(moved_to, "SELECT COUNT(*) FROM artifacts") == held_last


def test_a_new_index_is_made_beside_a_scan_that_locks_the_index_directory(tmp_path, stale_project):
    root = stale_project(12)
    runs = scan_run_count(root)
    os.remove(root / LOCK)
    os.mkdir(root / LOCK)  # the scan locks the index directory in its place
    release = tmp_path / "release"
    scanner = _start(tmp_path, root=root, mode="scan", hold=str(release))
    try:
        deadline = time.time() + 30
        while not flock_is_held(root / ".qorra", os.O_RDONLY | os.O_DIRECTORY):
            assert time.time() < deadline and scanner.poll() is None, "the scanner never took its lock"
            time.sleep(0.01)
        new, moved_to, _ = _renamed_away_and_made_anew(root, tmp_path)
    finally:
        release.touch()
    scanned, _ = _finish(scanner)
    assert scanned.get("ok"), scanned
    assert [a["symbol_name"] for a in new.search("qorra_marker")] == ["qorra_marker"]
    assert _integrity(root / INDEX) == [("ok",)]
    del new
    # The held scan committed into the file it opened.
    assert _integrity(moved_to) == [("ok",)]
    assert _scalar(moved_to, "SELECT COUNT(*) FROM scan_runs") == runs + 1
    assert _scalar(moved_to, "SELECT COUNT(*) FROM artifacts WHERE symbol_name = 'qorra_marker'") == 1


def test_an_atlas_in_the_rollback_journal_whose_index_went_into_the_log_and_moved_fails_saying_so(
        tmp_path, scanned):
    root = scanned
    reader = sqlite3.connect(root / INDEX, isolation_level=None)
    reader.execute("BEGIN")
    reader.execute("SELECT COUNT(*) FROM artifacts").fetchone()
    atlas = qorra_native.Atlas(str(root))  # stays in the rollback journal
    reader.execute("COMMIT")
    reader.close()
    holder = Driver(tmp_path, root)  # switches the index to its log, which it keeps
    try:
        before = holder.ask()
        _rename_qorra(root, tmp_path)
        fresh = qorra_native.Atlas(str(root))
        fresh.scan()
        # Its file needs the log, which is no longer at its path: the log
        # there is the fresh index's.
        with pytest.raises(RuntimeError, match=r"moved or removed since it was opened"):
            atlas.count()
        assert fresh.count() == before["count"]
        assert holder.ask() == before
        assert _integrity(root / INDEX) == [("ok",)]
    finally:
        holder.close()


# ---- an index is read through its own log only ----


def _copy_at_rest(root, tmp_path):
    """A copy of the index taken while no Atlas has it open: a backup."""
    backup = tmp_path / "backup.sqlite"
    shutil.copy(root / INDEX, backup)
    assert _header_versions(backup) == (1, 1)
    return backup


# Opens an Atlas of the index at argv[1], asks it once and prints "ready";
# after a line on stdin, for argv[3] seconds, adds app/<argv[2]>_<i>.py with
# a function of that name, rescans and looks the function up; then prints
# the number of rounds, the errors, the names the search missed and the count.
RESCANNER = r"""
import json, os, sys, time
import qorra_native

root, tag, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
atlas = qorra_native.Atlas(root)
atlas.count()
print("ready", flush=True)
sys.stdin.readline()
rounds, errors, missed = 0, [], []
end = time.monotonic() + seconds
while rounds == 0 or time.monotonic() < end:
    name = f"{tag}_{rounds}"
    with open(os.path.join(root, "app", name + ".py"), "w") as f:
        f.write(f"def {name}():\n    pass\n")
    try:
        atlas.scan()
        if [a["qualified_name"] for a in atlas.search(name)] != [f"app.{name}.{name}"]:
            missed.append(name)
    except Exception as exc:
        errors.append(str(exc))
    rounds += 1
print(json.dumps({"rounds": rounds, "errors": errors, "missed": missed, "count": atlas.count()}), flush=True)
"""


class Rescanner:
    def __init__(self, tmp_path, root, tag, seconds):
        script = tmp_path / "rescanner.py"
        script.write_text(RESCANNER)
        self.proc = subprocess.Popen([sys.executable, str(script), str(root), tag, str(seconds)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert self.proc.stdout.readline().strip() == "ready", f"exit {self.proc.poll()}"

    def go(self):
        self.proc.stdin.write("\n")
        self.proc.stdin.flush()

    def outcome(self):
        line = self.proc.stdout.readline()
        assert self.proc.wait(timeout=120) == 0
        return json.loads(line)


def _clean(outcome):
    assert outcome["errors"] == [] and outcome["missed"] == [], outcome
    return outcome["count"]


def test_an_older_copy_put_at_the_path_beside_an_index_held_elsewhere_never_shares_its_log(tmp_path, scanned):
    root = scanned
    backup = _copy_at_rest(root, tmp_path)
    holder = Rescanner(tmp_path, root, "held", 3)
    moved_to = _rename_index_file(root, tmp_path)
    shutil.copy(backup, root / INDEX)  # the backup restored while the holder has the index open
    opener = Rescanner(tmp_path, root, "restored", 3)
    # Both rescan at the same time, each into its own file.
    holder.go()
    opener.go()
    held_last, restored_last = _clean(holder.outcome()), _clean(opener.outcome())
    assert _integrity(moved_to) == [("ok",)]
    assert _scalar(moved_to, "SELECT COUNT(*) FROM artifacts") == held_last
    assert _integrity(root / INDEX) == [("ok",)]
    assert rows(root, "SELECT COUNT(*) FROM artifacts") == [(restored_last,)]


# Holds each of the process's first $QORRA_HOLD_COUNT (1 unless set) read-write
# opens of a file whose name ends in "-wal" until $QORRA_HOLD_DIR/go-<k> exists, having
# made $QORRA_HOLD_DIR/waiting-<k>: the window between the open of the index
# file and the taking of its log, widened.
LOG_OPEN_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int held;

static void hold(const char* path, int flags) {
  const char* dir = getenv("QORRA_HOLD_DIR");
  const char* count = getenv("QORRA_HOLD_COUNT");
  size_t n = strlen(path);
  /* Read-write opens only: one that fails is tried again read-only. */
  if (dir == NULL || held >= (count ? atoi(count) : 1) || (flags & O_ACCMODE) != O_RDWR || n < 4 ||
      strcmp(path + n - 4, "-wal") != 0) {
    return;
  }
  int k = held++;
  char name[4096];
  snprintf(name, sizeof name, "%s/waiting-%d", dir, k);
  int (*real_open)(const char*, int, ...) = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
  int fd = real_open(name, O_WRONLY | O_CREAT, 0644);
  if (fd >= 0) close(fd);
  snprintf(name, sizeof name, "%s/go-%d", dir, k);
  struct stat st;
  for (int i = 0; i < 6000 && stat(name, &st) != 0; ++i) usleep(10000);
}

#define SHIM(fn)                                                              \
  int fn(const char* path, int flags, ...) {                                  \
    mode_t mode = 0;                                                          \
    if (flags & (O_CREAT | O_TMPFILE)) {                                      \
      va_list ap;                                                             \
      va_start(ap, flags);                                                    \
      mode = va_arg(ap, mode_t);                                              \
      va_end(ap);                                                             \
    }                                                                         \
    hold(path, flags);                                                        \
    int (*real)(const char*, int, ...) =                                      \
        (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, #fn);                \
    return real(path, flags, mode);                                           \
  }
SHIM(open)
SHIM(open64)
"""

# Opens an Atlas of the project at argv[1] and prints its count, or the error.
OPEN_AND_COUNT = r"""
import json, sys
import qorra_native
try:
    print(json.dumps({"count": qorra_native.Atlas(sys.argv[1]).count()}), flush=True)
except Exception as exc:
    print(json.dumps({"error": str(exc)}), flush=True)
"""


@pytest.fixture(scope="module")
def log_open_shim(tmp_path_factory):
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler to build the shim with")
    where = tmp_path_factory.mktemp("shim")
    (where / "shim.c").write_text(LOG_OPEN_SHIM)
    subprocess.run([compiler, "-shared", "-fPIC", "-o", str(where / "shim.so"), str(where / "shim.c"), "-ldl"],
                   check=True)
    return where / "shim.so"


def _open_with_log_opens_held(tmp_path, root, shim, count):
    """A process that opens an Atlas of root and counts (OPEN_AND_COUNT),
    its first `count` opens of a log held (LOG_OPEN_SHIM)."""
    (tmp_path / "hold").mkdir()
    script = tmp_path / "open_and_count.py"
    script.write_text(OPEN_AND_COUNT)
    env = dict(os.environ, QORRA_HOLD_DIR=str(tmp_path / "hold"), QORRA_HOLD_COUNT=str(count),
               LD_PRELOAD=" ".join(filter(None, [os.environ.get("LD_PRELOAD"), str(shim)])))
    return subprocess.Popen([sys.executable, str(script), str(root)], stdout=subprocess.PIPE, text=True, env=env)


def _wait_for_held_log_open(opener, tmp_path, k):
    deadline = time.monotonic() + 60
    while not (tmp_path / "hold" / f"waiting-{k}").exists():
        assert time.monotonic() < deadline and opener.poll() is None, "the log was never opened"
        time.sleep(0.01)


def _older_copy_there(root, tmp_path, backup):
    (root / ".qorra").mkdir()
    shutil.copy(backup, root / INDEX)
    return None


def _nothing_there(root, tmp_path, backup):
    return None


def _another_process_makes_an_index(root, tmp_path, backup):
    write_tree(root, {"app/more.py": "def more():\n    pass\n"})
    return Driver(tmp_path, root, scan=True)


@pytest.mark.parametrize("then", [_older_copy_there, _nothing_there, _another_process_makes_an_index])
def test_an_index_moved_while_atlas_opens_it_answers_from_what_is_at_the_path(tmp_path, log_open_shim, then):
    root = tmp_path / "proj"
    write_tree(root, {**FILES, "app/extra.py": "def extra():\n    pass\n"})
    qorra_native.Atlas(str(root)).scan()
    # The older copy knows nothing of app/extra.py.
    backup_root = tmp_path / "older"
    write_tree(backup_root, FILES)
    qorra_native.Atlas(str(backup_root)).scan()
    backup = _copy_at_rest(backup_root, tmp_path)
    opened_count = _scalar(root / INDEX, "SELECT COUNT(*) FROM artifacts")

    opener = _open_with_log_opens_held(tmp_path, root, log_open_shim, 1)
    other = None
    try:
        _wait_for_held_log_open(opener, tmp_path, 0)
        os.rename(root / ".qorra", root / ".qorra-old")
        other = then(root, tmp_path, backup)
        (tmp_path / "hold" / "go-0").touch()
        answer = json.loads(opener.stdout.readline())
        assert opener.wait(timeout=60) == 0
        # From the index now at the path.
        expected = {_older_copy_there: len(FILES) + 3, _nothing_there: 0}.get(then)
        if other is not None:
            expected = other.opened["count"]
        assert answer == {"count": expected}, answer
        assert expected != opened_count
    finally:
        if other is not None:
            other.close()
    # The moved index is whole, and nothing was left beside the one at the path.
    assert _integrity(root / ".qorra-old" / "atlas.sqlite") == [("ok",)]
    assert _scalar(root / ".qorra-old" / "atlas.sqlite", "SELECT COUNT(*) FROM artifacts") == opened_count
    assert _integrity(root / INDEX) == [("ok",)]
    assert set(_listing(root)) <= {"atlas.sqlite", "atlas.sqlite.scan-lock"}
    assert _header_versions(root / INDEX) == (1, 1)


def test_an_index_moved_each_time_atlas_opens_it_fails_naming_the_move(tmp_path, log_open_shim, scanned):
    root = scanned
    backup = _copy_at_rest(root, tmp_path)
    opener = _open_with_log_opens_held(tmp_path, root, log_open_shim, 3)
    for k in range(3):
        _wait_for_held_log_open(opener, tmp_path, k)
        os.rename(root / ".qorra", root / f".qorra-{k}")
        _older_copy_there(root, tmp_path, backup)
        (tmp_path / "hold" / f"go-{k}").touch()
    answer = json.loads(opener.stdout.readline())
    assert opener.wait(timeout=60) == 0
    assert answer == {"error": f"Database error: open: the index file {root / INDEX} was moved or removed while it "
                               f"was being opened; try again"}
    for k in range(3):
        assert _integrity(root / f".qorra-{k}" / "atlas.sqlite") == [("ok",)]
    assert _listing(root) == ["atlas.sqlite"]
    assert qorra_native.Atlas(str(root)).count() == len(FILES) * 2
