"""Small helpers shared by the Atlas tests: fixture projects written into
tmp_path, a fresh interpreter whose standard error carries the log lines, and
direct reads of the index database through sqlite3."""
import os
import re
import sqlite3
import subprocess
import sys
import textwrap
import time

import qorra_native

ANSI = re.compile(r"\x1b\[[0-9;]*m")

# A time safely before any scan of a test: files get it so that only the files
# a test touches afterwards are newer than what the scan recorded.
OLD = int(time.time()) - 1000


def write_tree(root, files, mtime=OLD):
    """Writes {relative path: text or bytes} under root (dedenting texts) and
    gives every written file the modification time `mtime` (None: leave it)."""
    root = os.fspath(root)
    for rel, content in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if isinstance(content, bytes):
            with open(path, "wb") as f:
                f.write(content)
        else:
            with open(path, "w", encoding="utf-8", newline="") as f:
                f.write(textwrap.dedent(content))
        if mtime is not None:
            os.utime(path, (mtime, mtime))
    return root


def write_config(root, text):
    os.makedirs(os.path.join(os.fspath(root), ".qorra"), exist_ok=True)
    with open(os.path.join(os.fspath(root), ".qorra", "config.toml"), "w", encoding="utf-8") as f:
        f.write(textwrap.dedent(text))


def project(tmp_path, files, config=None, name="proj"):
    """A fixture project under tmp_path/name and an Atlas opened on it."""
    root = tmp_path / name
    root.mkdir(parents=True, exist_ok=True)
    write_tree(root, files)
    if config is not None:
        write_config(root, config)
    return qorra_native.Atlas(str(root)), str(root)


def touch(path, when=None):
    when = int(time.time()) + 5 if when is None else when
    os.utime(path, (when, when))


def db(root, name="atlas.sqlite"):
    return sqlite3.connect(os.path.join(os.fspath(root), ".qorra", name))


def scan_run_count(root):
    with db(root) as conn:
        return conn.execute("SELECT COUNT(*) FROM scan_runs").fetchone()[0]


def metadata(root, key):
    with db(root) as conn:
        row = conn.execute("SELECT value FROM metadata WHERE key = ?", (key,)).fetchone()
    return row[0] if row else None


def set_metadata(root, key, value):
    conn = db(root)
    with conn:
        conn.execute("INSERT OR REPLACE INTO metadata (key, value) VALUES (?, ?)", (key, value))
    conn.close()


def age_last_scan(root, seconds):
    """Makes the newest scan run look `seconds` old."""
    conn = db(root)
    with conn:
        conn.execute(
            "UPDATE scan_runs SET completed_at = datetime('now', ?) WHERE id = (SELECT MAX(id) FROM scan_runs)",
            (f"-{seconds} seconds",),
        )
    conn.close()


def rows(root, sql, params=()):
    with db(root) as conn:
        return conn.execute(sql, params).fetchall()


def run_logged(code, env=None, cwd=None):
    """Runs `code` in a fresh interpreter with logging installed from QORRA_LOG
    (default "debug"); returns (completed process, log lines without colours)."""
    full_env = dict(os.environ)
    full_env["QORRA_LOG"] = "debug"
    if env:
        full_env.update(env)
    prelude = "import qorra_native\nqorra_native.init_logging()\n"
    proc = subprocess.run(
        [sys.executable, "-c", prelude + textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env=full_env,
        cwd=cwd,
        timeout=300,
    )
    return proc, [ANSI.sub("", line) for line in proc.stderr.splitlines()]


def lines_with(lines, *parts):
    return [line for line in lines if all(p in line for p in parts)]


def until_times_vouch(root):
    """Waits until the clock is past the last status change of every file
    under root by more than a tick of the file system's clock (whole seconds
    when it keeps no fraction), so that a walk starting now trusts their
    times. A status change time cannot be set back: the clock has to pass it."""
    newest = max(os.stat(os.path.join(d, f)).st_ctime_ns for d, _, files in os.walk(root) for f in files)
    margin = 2_000_000_000 if newest % 1_000_000_000 == 0 else 20_000_000
    while time.time_ns() <= newest + margin:
        time.sleep(0.005)
