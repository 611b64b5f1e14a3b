"""Several processes on one index: one-shot readers beside a scan or a writer,
and a writer or a search waiting for a lock, interrupted with Ctrl-C.

The tree is a copy of the large-tree corpus (the sources of Django, SQLAlchemy
and pandas, fetched once by bench/large_tree_bench.py into
~/.cache/qorra-bench), 4x by default (--scale 1x for a quick run), built in a
temporary directory beside that cache (its files are changed in phase b) and
removed on exit.

A read is a new interpreter (`python -c`) doing `Atlas(root)` and one call;
its time runs from the spawn to the exit, interpreter start included. Reads
run one after another, never two at once, while another process does:

  a   the first scan of the tree                  count, health, grep_spans, read_span
  b   a rescan after a line was appended to every file (all of them re-parsed):
                                                  the same four reads
  c1  the index fresh, another program holding BEGIN EXCLUSIVE on it (Python's
      sqlite3 module) until the reads are done:   every read, the searches and analyses too
  c2  the index fresh, another process calling detect_patterns() over and over:
                                                  every read

  d1  the index fresh, another process holding an Atlas open: one-shot
      processes, each timing its own close (`del atlas` after a count())
  d2  three processes dropping their Atlas at the same instant, --close-rounds
      times: the slowest close of each round, and whether the index was left
      at rest (only the index file and its scan lock in .qorra, the file's
      header in the rollback journal)

(A search on a stale index waits for a running scan by design, so the search
family runs in phase c only.) In a and b the reads go round the kinds until
the scan ends; in c each kind runs --rounds times, but no round after the
first starts once the reads of the stage took --budget seconds (a read that
fails on a lock can take half a minute).

Before the reads of b and c1, waits interrupted with SIGINT (--sigint of
each, one at a time), the time from the signal to the exit:

  b   search() on the stale index waiting for the rescan (its scan lock held)
  c1  detect_patterns() waiting for the write lock held by BEGIN EXCLUSIVE

Each waiter opens its Atlas before the lock is taken, then is told to call;
the signal goes once it is seen waiting: sleeping with its CPU time standing
still (read from /proc/<pid>/stat), not after a fixed delay, so a slow start
on a loaded machine is not taken for a wait. It prints what it caught.

A process that fails or does not exit within --timeout (then killed) counts as
a failure; its time still enters the median and the maximum. Nothing is
asserted: each figure is printed beside its target, with the failures' texts.

Usage: python bench/process_bench.py [--scale 1x|4x] [--rounds 3] [--budget 60] [--sigint 3]
                                     [--closes 30] [--close-rounds 30] [--phases abcd]
                                     [--timeout 60] [--cache DIR]
(--phases without a: the index is made by a scan of its own before the rest.)
"""
from __future__ import annotations

import argparse
import json
import os
import select
import shutil
import signal
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from large_tree_bench import copy_tree, default_cache, extract_sources, fetch_wheels  # noqa: E402

import qorra_native  # noqa: E402

READ_TARGET_MS = 1000
SIGINT_TARGET_MS = 500
# A one-shot process's close beside a long-lived Atlas: a failed switch back
# to the rollback journal and a closed connection.
CLOSE_TARGET_MS = 10
# Three closing at once: the last one folds the (empty) log back.
CLOSE_TOGETHER_TARGET_MS = 100
# The file the span, dependents and impact reads name; any file of the tree
# stands in when a newer Django wheel has moved it.
SPAN_FILE = "copy0/django/django/db/models/base.py"

# Read kind: the call, with {file} for SPAN_FILE. Those after read_span need
# a fresh index (the searches rescan a stale one); the analyses read the
# index as it is but belong with them.
READS = {
    "count": "atlas.count()",
    "health": "atlas.health()",
    "grep_spans": 'atlas.grep_spans("def ", limit=20)',
    "read_span": "atlas.read_span({file!r}, 1, 20)",
    "search": 'atlas.search("Model")',
    "search_by_feature": 'atlas.search_by_feature("class")',
    "search_spans": 'atlas.search_spans("read_csv")',
    "get_dependents": "atlas.get_dependents({file!r})",
    "detect_cycles": "atlas.detect_cycles()",
    "analyze_file_impact": "atlas.analyze_file_impact({file!r})",
    "find_duplicates": "atlas.find_duplicates()",
}
STALE_SAFE = ("count", "health", "grep_spans", "read_span")

READ_CHILD = r"""
import json, sys
try:
    import qorra_native
    atlas = qorra_native.Atlas(sys.argv[1])
    result = eval(sys.argv[2], {"atlas": atlas})
    print(json.dumps({"size": len(result) if isinstance(result, (list, dict, str)) else result}))
except Exception as e:
    print(json.dumps({"error": f"{type(e).__name__}: {e}"}))
    sys.exit(1)
"""

SCAN_CHILD = r"""
import json, sys, time, qorra_native
atlas = qorra_native.Atlas(sys.argv[1])
print("scanning", flush=True)
t0 = time.perf_counter()
try:
    stats = atlas.scan()["stats"]
    print(json.dumps({"secs": time.perf_counter() - t0, "files_scanned": stats["files_scanned"],
                      "files_parsed": stats["files_parsed"], "artifacts": stats["artifacts_found"]}), flush=True)
except Exception as e:
    print(json.dumps({"error": f"{type(e).__name__}: {e}"}), flush=True)
"""

# Holds the write lock until its stdin is closed (also when the bench dies).
LOCK_CHILD = r"""
import sqlite3, sys
conn = sqlite3.connect(sys.argv[1], timeout=60, isolation_level=None)
conn.execute("BEGIN EXCLUSIVE")
print("locked", flush=True)
sys.stdin.read()
conn.execute("ROLLBACK")
"""

# detect_patterns() over and over until its stdin is closed.
PATTERNS_CHILD = r"""
import json, sys, threading, time, qorra_native
atlas = qorra_native.Atlas(sys.argv[1])
stop = threading.Event()
threading.Thread(target=lambda: (sys.stdin.read(), stop.set()), daemon=True).start()
print("running", flush=True)
times, errors = [], []
while not stop.is_set():
    t0 = time.perf_counter()
    try:
        atlas.detect_patterns()
    except Exception as e:
        errors.append(f"{type(e).__name__}: {e}")
    times.append(time.perf_counter() - t0)
print(json.dumps({"calls": len(times), "max_secs": max(times), "errors": errors}), flush=True)
"""

# Opens an Atlas and holds it open until its stdin is closed.
HOLD_CHILD = r"""
import sys, qorra_native
atlas = qorra_native.Atlas(sys.argv[1])
atlas.count()
print("open", flush=True)
sys.stdin.read()
"""

# Opens an Atlas, reads, then, at the time it is given on stdin (or at once
# without one), drops it, timing the close.
CLOSE_CHILD = r"""
import json, sys, time, qorra_native
atlas = qorra_native.Atlas(sys.argv[1])
atlas.count()
if len(sys.argv) > 2:
    print("ready", flush=True)
    at = float(sys.stdin.readline())
    while time.time() < at:
        pass
t0 = time.perf_counter()
del atlas
print(json.dumps({"secs": time.perf_counter() - t0}), flush=True)
"""

# Opens its Atlas, then makes its call when told (a line on stdin). SIGINT
# raises KeyboardInterrupt even when the bench was started with it ignored
# (`bench &` in a script), which children inherit. A KeyboardInterrupt raised only once the call has failed otherwise arrives
# while that failure is being handled: the outer handler catches it, and the
# line names both.
WAIT_CHILD = r"""
import signal, sys, qorra_native
signal.signal(signal.SIGINT, signal.default_int_handler)
atlas = qorra_native.Atlas(sys.argv[1])
print("opened", flush=True)
sys.stdin.readline()
print("calling", flush=True)

def caught(e):
    text = "caught KeyboardInterrupt" if isinstance(e, KeyboardInterrupt) else f"caught {type(e).__name__}: {e}"
    if e.__context__ is not None:
        text += f" (raised while handling {type(e.__context__).__name__}: {e.__context__})"
    return text

try:
    try:
        if sys.argv[2] == "detect_patterns":
            atlas.detect_patterns()
        else:
            atlas.search("Model")
        outcome = "returned without an exception"
    except BaseException as e:
        outcome = caught(e)
except KeyboardInterrupt as e:
    outcome = caught(e)
print(outcome, flush=True)
"""


# --- child processes ---------------------------------------------------------

LIVE: list["Child"] = []


class Child:
    """A background process of the bench, its stdout read line by line with a
    deadline (stderr goes to a file, so neither pipe can fill up)."""

    def __init__(self, code: str, *args: str, stdin: bool = False):
        self.err = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([sys.executable, "-c", code, *args],
                                     stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=self.err)
        self.pid = self.proc.pid
        self._buf = b""
        LIVE.append(self)

    def line(self, timeout: float) -> str | None:
        """The next line of stdout; None at its end or when none came in time."""
        deadline = time.monotonic() + timeout
        fd = self.proc.stdout.fileno()
        while b"\n" not in self._buf:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([fd], [], [], left)
            if not ready:
                continue
            chunk = os.read(fd, 65536)
            if not chunk:
                rest, self._buf = self._buf, b""
                return rest.decode(errors="replace") if rest else None
            self._buf += chunk
        line, _, self._buf = self._buf.partition(b"\n")
        return line.decode(errors="replace")

    def send(self, text: str) -> None:
        self.proc.stdin.write(text.encode())
        self.proc.stdin.flush()

    def release(self) -> None:
        """Closes its stdin: the lock holder and the patterns loop stop on that."""
        if self.proc.stdin and not self.proc.stdin.closed:
            try:
                self.proc.stdin.close()
            except BrokenPipeError:
                pass

    def alive(self) -> bool:
        return self.proc.poll() is None

    def finish(self, timeout: float) -> list[str]:
        """Waits for the exit (killing it after timeout); the rest of its stdout."""
        self.release()
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
        lines = []
        while (line := self.line(1.0)) is not None:
            lines.append(line)
        self.close()
        return lines

    def stderr_tail(self) -> str:
        self.err.seek(0)
        lines = self.err.read().decode(errors="replace").strip().splitlines()
        return lines[-1] if lines else ""

    def kill(self) -> None:
        if self.alive():
            self.proc.kill()
        self.proc.wait()

    def close(self) -> None:
        if self in LIVE:
            LIVE.remove(self)
        self.proc.stdout.close()


def drop(children: list[Child]) -> None:
    """Ends those still running (waiters that were not run)."""
    for child in children:
        child.kill()
        child.close()


def kill_children() -> None:
    drop(list(LIVE))


def flock_holder(lock_file: Path, pid: int) -> bool:
    """Whether process `pid` holds a flock on lock_file (from /proc/locks)."""
    try:
        inode = str(os.stat(lock_file).st_ino)
        with open("/proc/locks") as f:
            for line in f:
                parts = line.split()
                # "1: FLOCK  ADVISORY  WRITE 4711 08:01:1234 0 EOF"; waiters have "->" in parts[1].
                if len(parts) >= 6 and parts[1] == "FLOCK" and parts[4] == str(pid) \
                        and parts[5].rsplit(":", 1)[-1] == inode:
                    return True
    except OSError:
        pass
    return False


def cpu_and_state(pid: int) -> tuple[int, str] | None:
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return None
    fields = stat[stat.rindex(")") + 2:].split()
    return int(fields[11]) + int(fields[12]), fields[0]


def wchan(pid: int) -> str:
    try:
        with open(f"/proc/{pid}/wchan") as f:
            return f.read().strip() or "?"
    except OSError:
        return "?"


def seen_waiting(pid: int, timeout: float = 3.0) -> bool:
    """Whether the process sleeps with its CPU time standing still for 60 ms
    (three samples; a process at work gains a clock tick every 10 ms)."""
    deadline = time.monotonic() + timeout
    last, still = None, 0
    while time.monotonic() < deadline:
        now = cpu_and_state(pid)
        if now is None:
            return False
        ticks, state = now
        still = still + 1 if state == "S" and ticks == last else 0
        if still >= 3:
            return True
        last = ticks
        time.sleep(0.02)
    return False


# --- figures -----------------------------------------------------------------

@dataclass
class Row:
    phase: str
    kind: str
    target_ms: int
    target: str
    times: list[float] = field(default_factory=list)
    failures: list[str] = field(default_factory=list)
    attempts: int = 0

    def add(self, secs: float | None, failure: str | None) -> None:
        """secs None: the process never got as far as what is timed."""
        self.attempts += 1
        if secs is not None:
            self.times.append(secs)
        if failure:
            self.failures.append(failure)

    def verdict(self) -> str:
        if not self.attempts:
            return "not run"
        if not self.times:
            return "MISSES"
        return "ok" if not self.failures and max(self.times) * 1000 <= self.target_ms else "MISSES"


ROWS: list[Row] = []
NOTES: list[str] = []


def row(phase: str, kind: str, target_ms: int, target: str) -> Row:
    for r in ROWS:
        if r.phase == phase and r.kind == kind:
            return r
    ROWS.append(Row(phase, kind, target_ms, target))
    return ROWS[-1]


def note(text: str) -> None:
    NOTES.append(text)
    print(f"  {text}", flush=True)


def print_table() -> None:
    print()
    head = f"{'phase':<20} {'read kind':<26} {'n':>4} {'median ms':>10} {'max ms':>9} {'failures':>8}  {'target':<26} verdict"
    print(head)
    print("-" * len(head))
    for r in ROWS:
        med = f"{statistics.median(r.times) * 1000:.1f}" if r.times else "-"
        top = f"{max(r.times) * 1000:.1f}" if r.times else "-"
        print(f"{r.phase:<20} {r.kind:<26} {r.attempts:>4} {med:>10} {top:>9} {len(r.failures):>8}  "
              f"{r.target:<26} {r.verdict()}")
    failed = [r for r in ROWS if r.failures]
    if failed:
        print("\nfailures:")
        for r in failed:
            texts: dict[str, int] = {}
            for text in r.failures:
                texts[text] = texts.get(text, 0) + 1
            for text, n in texts.items():
                print(f"  {r.phase} / {r.kind}: {n} x {text[:300]}")
    if NOTES:
        print("\nnotes:")
        for text in NOTES:
            print(f"  {text}")


# --- the reads ---------------------------------------------------------------

def one_read(tree: Path, expr: str, timeout: float) -> tuple[float, str | None]:
    """Spawn to exit of one reading process, and its failure if any."""
    t0 = time.perf_counter()
    try:
        proc = subprocess.run([sys.executable, "-c", READ_CHILD, str(tree), expr], stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return time.perf_counter() - t0, f"no exit within {timeout:.0f} s (killed)"
    secs = time.perf_counter() - t0
    out = proc.stdout.strip().splitlines()
    try:
        answer = json.loads(out[-1]) if out else {}
    except ValueError:
        answer = {}
    if proc.returncode == 0 and "size" in answer:
        return secs, None
    if "error" in answer:
        return secs, answer["error"]
    tail = proc.stderr.strip().splitlines()
    return secs, (tail[-1] if tail else f"exit code {proc.returncode}, no answer")


def reads_while(tree: Path, phase: str, kinds: tuple[str, ...], busy: Child, timeout: float,
                rounds: int | None, span_file: str, budget: float | None = None) -> None:
    """Reads one after another while `busy` runs: round the kinds until it
    exits, or `rounds` times each (no read starts once it has exited). With a
    budget, no round after the first starts once the reads took that long."""
    done = 0
    start = time.monotonic()
    while rounds is None or done < rounds:
        if done and budget is not None and time.monotonic() - start > budget:
            note(f"{phase}: {done} round(s) of the reads, not {rounds}: they took {time.monotonic() - start:.0f} s "
                 f"(--budget {budget:.0f})")
            return
        for kind in kinds:
            if not busy.alive():
                return
            secs, failure = one_read(tree, READS[kind].format(file=span_file), timeout)
            row(phase, kind, READ_TARGET_MS, f"<= {READ_TARGET_MS} ms, no failure").add(secs, failure)
        done += 1


def scan_runs(tree: Path) -> int:
    conn = sqlite3.connect(tree / ".qorra" / "atlas.sqlite", timeout=60)
    try:
        return conn.execute("SELECT COUNT(*) FROM scan_runs").fetchone()[0]
    finally:
        conn.close()


def start_scan(tree: Path, timeout: float) -> Child:
    scanner = Child(SCAN_CHILD, str(tree))
    if scanner.line(timeout) != "scanning":
        raise SystemExit(f"the scanning process did not start: {scanner.stderr_tail()}")
    return scanner


def end_scan(scanner: Child, label: str, timeout: float) -> dict:
    lines = scanner.finish(timeout)
    try:
        result = json.loads(lines[-1]) if lines else {}
    except ValueError:
        result = {}
    if "secs" not in result:
        note(f"{label}: failed: {result.get('error') or scanner.stderr_tail() or 'no answer'}")
        return {}
    note(f"{label}: {result['files_scanned']} files, {result['files_parsed']} parsed, "
         f"{result['artifacts']} artifacts, {result['secs']:.1f} s")
    return result


# --- the interrupted waits ---------------------------------------------------

def open_waiters(tree: Path, call: str, n: int, timeout: float) -> list[Child]:
    waiters = []
    for _ in range(n):
        w = Child(WAIT_CHILD, str(tree), call, stdin=True)
        waiters.append(w)
    for w in waiters:
        if w.line(timeout) != "opened":
            note(f"{call} waiter did not open its Atlas: {w.stderr_tail()}")
    return [w for w in waiters if w.alive()]


def interrupt_waiters(waiters: list[Child], busy: Child, phase: str, kind: str, timeout: float) -> None:
    """One waiter after another while `busy` holds its lock: tells it to
    call, sees it waiting, sends SIGINT, times the exit. (One at a time: a
    waiter told early could give up on the lock by itself while the one
    before it is still being timed.)"""
    r = row(phase, kind, SIGINT_TARGET_MS, f"<= {SIGINT_TARGET_MS} ms, KeyboardInterrupt")
    for i, w in enumerate(waiters):
        if not busy.alive():
            note(f"{phase} / {kind}: the lock's holder ended; {len(waiters) - i} waiter(s) not run")
            return
        w.send("go\n")
        if w.line(timeout) != "calling":
            r.add(None, f"did not call: {w.stderr_tail() or 'no output'}")
            w.finish(timeout)
            continue
        if not seen_waiting(w.pid):
            note(f"{phase} / {kind}: pid {w.pid} not seen waiting within 3 s (wchan {wchan(w.pid)}); "
                 "signalled anyway")
        if not w.alive():
            rest = w.finish(timeout)
            r.add(None, f"exited before the signal: {' / '.join(rest) or w.stderr_tail()}")
            continue
        where = wchan(w.pid)
        t0 = time.perf_counter()
        w.proc.send_signal(signal.SIGINT)
        try:
            w.proc.wait(timeout)
            secs = time.perf_counter() - t0
        except subprocess.TimeoutExpired:
            secs = time.perf_counter() - t0
            w.kill()
        rest = w.finish(timeout)
        caught = rest[-1] if rest else (w.stderr_tail() or f"exit code {w.proc.returncode}")
        # A KeyboardInterrupt raised only after the call failed on its own did
        # not interrupt the wait: that is a failure too.
        failure = None if caught == "caught KeyboardInterrupt" else caught
        if secs >= timeout:
            failure = f"no exit within {timeout:.0f} s of the signal (killed)"
        r.add(secs, failure)
        note(f"{phase} / {kind}: waiting in {where}; exit {secs * 1000:.0f} ms after SIGINT; {caught}")


# --- phases ------------------------------------------------------------------

def phase_a(tree: Path, timeout: float, span_file: str) -> None:
    print("phase a: the first scan running", flush=True)
    scanner = start_scan(tree, timeout)
    reads_while(tree, "a first scan", STALE_SAFE, scanner, timeout, None, span_file)
    end_scan(scanner, "phase a first scan", 600)


def change_every_file(tree: Path) -> int:
    n = 0
    for path in sorted(tree.rglob("*.py")):
        if ".qorra" in path.relative_to(tree).parts:
            continue
        with open(path, "a", encoding="utf-8") as f:
            f.write("\n# changed by the process bench\n")
        n += 1
    return n


def phase_b(tree: Path, timeout: float, span_file: str, sigint: int) -> None:
    print("phase b: a full rescan running", flush=True)
    note(f"phase b: a line appended to {change_every_file(tree)} files")
    # Opened before the scan so that opening does not meet the scan's writes.
    waiters = open_waiters(tree, "search", sigint, timeout)
    scanner = start_scan(tree, timeout)
    lock_file = tree / ".qorra" / "atlas.sqlite.scan-lock"
    deadline = time.monotonic() + 10
    while not flock_holder(lock_file, scanner.pid) and scanner.alive() and time.monotonic() < deadline:
        time.sleep(0.005)
    if flock_holder(lock_file, scanner.pid):
        interrupt_waiters(waiters, scanner, "b full rescan", "SIGINT: stale search", timeout)
    else:
        note("phase b: the scan lock was not seen held; the search waiters were not run")
    drop(waiters)
    if not scanner.alive():
        note("phase b: the rescan ended before the reads started")
    reads_while(tree, "b full rescan", STALE_SAFE, scanner, timeout, None, span_file)
    result = end_scan(scanner, "phase b rescan", 600)
    if result and result["files_parsed"] != result["files_scanned"]:
        note("phase b: the rescan did not parse every file")


def phase_c(tree: Path, timeout: float, span_file: str, rounds: int, sigint: int, budget: float) -> None:
    db = tree / ".qorra" / "atlas.sqlite"
    runs = scan_runs(tree)

    print("phase c1: the index fresh, another program holding BEGIN EXCLUSIVE", flush=True)
    waiters = open_waiters(tree, "detect_patterns", sigint, timeout)
    holder = Child(LOCK_CHILD, str(db), stdin=True)
    if holder.line(timeout + 60) != "locked":
        note(f"phase c1: BEGIN EXCLUSIVE failed: {holder.stderr_tail()}")
    else:
        interrupt_waiters(waiters, holder, "c1 EXCLUSIVE held", "SIGINT: detect_patterns", timeout)
        reads_while(tree, "c1 EXCLUSIVE held", tuple(READS), holder, timeout, rounds, span_file, budget)
    drop(waiters)
    holder.finish(timeout)

    print("phase c2: the index fresh, another process calling detect_patterns()", flush=True)
    loop = Child(PATTERNS_CHILD, str(tree), stdin=True)
    if loop.line(timeout) != "running":
        note(f"phase c2: the detect_patterns process did not start: {loop.stderr_tail()}")
    else:
        reads_while(tree, "c2 detect_patterns", tuple(READS), loop, timeout, rounds, span_file, budget)
    lines = loop.finish(timeout)
    try:
        result = json.loads(lines[-1]) if lines else {}
    except ValueError:
        result = {}
    if "calls" in result:
        errors = sorted(set(result["errors"]))
        note(f"phase c2: detect_patterns ran {result['calls']} times (slowest {result['max_secs'] * 1000:.0f} ms)"
             + (f", {len(result['errors'])} failed: {'; '.join(errors)[:300]}" if errors else ""))
    else:
        note(f"phase c2: the detect_patterns process: {loop.stderr_tail() or 'no answer'}")
    note(f"phase c: scans recorded during the reads: {scan_runs(tree) - runs} (0: the searches found the index fresh)")


def at_rest(tree: Path) -> str | None:
    """None when the index is at rest, else what is not."""
    names = sorted(os.listdir(tree / ".qorra"))
    with open(tree / ".qorra" / "atlas.sqlite", "rb") as f:
        versions = tuple(f.read(20)[18:20])
    if names == ["atlas.sqlite", "atlas.sqlite.scan-lock"] and versions == (1, 1):
        return None
    return f"left in the log: {', '.join(names)}; header versions {versions}"


def close_time(child: Child, timeout: float) -> tuple[float | None, str | None]:
    lines = child.finish(timeout)
    try:
        return json.loads(lines[-1])["secs"], None
    except (IndexError, ValueError, KeyError):
        return None, child.stderr_tail() or "no answer"


def phase_d(tree: Path, timeout: float, closes: int, close_rounds: int) -> None:
    print("phase d1: one-shot processes closing beside a long-lived Atlas", flush=True)
    holder = Child(HOLD_CHILD, str(tree), stdin=True)
    if holder.line(timeout) != "open":
        note(f"phase d1: the holding process did not open its Atlas: {holder.stderr_tail()}")
    else:
        r = row("d1 Atlas held open", "close (del atlas)", CLOSE_TARGET_MS, f"<= {CLOSE_TARGET_MS} ms")
        for _ in range(closes):
            r.add(*close_time(Child(CLOSE_CHILD, str(tree)), timeout))
    holder.finish(timeout)
    if (left := at_rest(tree)) is not None:
        note(f"phase d1: once the holder closed, {left}")

    print("phase d2: three processes dropping their Atlas at the same instant", flush=True)
    r = row("d2 three at once", "slowest close, at rest", CLOSE_TOGETHER_TARGET_MS,
            f"<= {CLOSE_TOGETHER_TARGET_MS} ms, at rest")
    for _ in range(close_rounds):
        closers = [Child(CLOSE_CHILD, str(tree), "together", stdin=True) for _ in range(3)]
        if not all(c.line(timeout) == "ready" for c in closers):
            r.add(None, f"a closer did not open: {' / '.join(c.stderr_tail() for c in closers)}")
            drop(closers)
            continue
        at = time.time() + 0.05
        for c in closers:
            c.send(f"{at}\n")
        times = [close_time(c, timeout) for c in closers]
        failures = [f for _, f in times if f]
        left = at_rest(tree)
        r.add(max((t for t, _ in times if t is not None), default=None), "; ".join(failures) or left)
        if left is not None:
            # At rest again for the next round.
            subprocess.run([sys.executable, "-c", f"import qorra_native; qorra_native.Atlas({str(tree)!r})"],
                           check=False, timeout=timeout)


def pick_span_file(tree: Path) -> str:
    if (tree / SPAN_FILE).is_file():
        return SPAN_FILE
    for path in sorted((tree / "copy0").rglob("*.py")):
        if path.read_bytes().count(b"\n") >= 20:
            return path.relative_to(tree).as_posix()
    raise SystemExit(f"no file of 20 lines in {tree}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--scale", choices=("1x", "4x"), default="4x", help="copies of the corpus in the tree")
    parser.add_argument("--rounds", type=int, default=3, help="reads of each kind in phase c1 and c2")
    parser.add_argument("--sigint", type=int, default=3, help="interrupted waiters of each kind")
    parser.add_argument("--budget", type=float, default=60,
                        help="seconds of reads in phase c1 or c2 after which no further round starts")
    parser.add_argument("--closes", type=int, default=30, help="one-shot closers in phase d1")
    parser.add_argument("--close-rounds", type=int, default=30, help="rounds of three closers in phase d2")
    parser.add_argument("--phases", default="abcd", help="the phases to run, of abcd")
    parser.add_argument("--timeout", type=float, default=60, help="seconds a process may take before it is killed")
    parser.add_argument("--cache", type=Path, default=default_cache(),
                        help="where wheels and trees are kept (default ~/.cache/qorra-bench)")
    args = parser.parse_args()

    # A plain `kill` of the bench cleans up like Ctrl-C does.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    cache = args.cache.expanduser().resolve()
    src = extract_sources(cache, fetch_wheels(cache))
    work = Path(tempfile.mkdtemp(prefix="process-bench-", dir=cache))
    try:
        tree = copy_tree(src, work / "tree", 1 if args.scale == "1x" else 4)
        span_file = pick_span_file(tree)
        print(f"qorra_native {qorra_native.__version__}; {os.cpu_count()} cores; "
              f"load average {os.getloadavg()[0]:.1f}; the {args.scale} tree copied to {tree}", flush=True)
        if "a" in args.phases:
            phase_a(tree, args.timeout, span_file)
        else:
            end_scan(start_scan(tree, args.timeout), "the index's first scan", 600)
        note(f"index after the first scan: {(tree / '.qorra' / 'atlas.sqlite').stat().st_size / 1e6:.0f} MB")
        if "b" in args.phases:
            phase_b(tree, args.timeout, span_file, args.sigint)
        if "c" in args.phases:
            phase_c(tree, args.timeout, span_file, args.rounds, args.sigint, args.budget)
        if "d" in args.phases:
            phase_d(tree, args.timeout, args.closes, args.close_rounds)
        print_table()
    finally:
        kill_children()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
