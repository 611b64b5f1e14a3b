"""The staleness gate in front of search, search_by_feature and search_spans:
what makes it rescan (never-scanned index, newer Python files, a moved git
HEAD, age), what must not (files the scan never indexes), and how git is
found and asked."""
import os
import shutil
import stat
import subprocess
import textwrap
import time

import pytest

import qorra_native
from atlas_fixtures import (OLD, age_last_scan, db, lines_with, metadata, project, rows, run_logged,
                            scan_run_count, set_metadata, touch, until_times_vouch, write_config, write_tree)

GIT = shutil.which("git")
needs_git = pytest.mark.skipif(GIT is None, reason="git is not installed")

BASE = {"pkg/mod.py": "def target():\n    pass\n"}


def _new_file(root):
    write_tree(root, {"pkg/new.py": "def fresh():\n    pass\n"}, mtime=None)


def _touch_existing(root):
    touch(os.path.join(root, "pkg/mod.py"))


def _same_second(root):
    touch(os.path.join(root, "pkg/mod.py"), OLD)


def _one_second_later(root):
    touch(os.path.join(root, "pkg/mod.py"), OLD + 1)


def _old_new_file(root):
    write_tree(root, {"pkg/copied.py": "X = 1\n"}, mtime=OLD)


def _aged(seconds):
    def change(root):
        age_last_scan(root, seconds)
    change.__name__ = f"aged_{seconds}"
    return change


def _stored_mtime(text, shown=None):
    def change(root):
        set_metadata(root, "last_known_latest_mtime", text)
    # The test id is the same in every process (pytest-xdist compares them).
    change.__name__ = f"stored_mtime_{shown or repr(text)}"
    return change


def _newer_in(rel):
    def change(root):
        write_tree(root, {rel: "X = 1\n"}, mtime=None)
        touch(os.path.join(root, rel))
    change.__name__ = f"newer_{rel}"
    return change


def _newer_ignored_by_qorraignore(root):
    write_tree(root, {".qorraignore": "generated/*\n"}, mtime=OLD)
    _newer_in("generated/out.py")(root)


def _newer_too_large(root):
    write_tree(root, {"pkg/big.py": "X = 1\n" + "#" * 5000 + "\n"}, mtime=None)
    touch(os.path.join(root, "pkg/big.py"))


CONFIG = "[atlas]\nmax_file_size = 4096\n"

TRIGGERS = [
    (lambda root: None, False),
    (_new_file, True),
    (_touch_existing, True),
    # times set again to the same second: the content may have changed with them
    (_same_second, True),
    (_one_second_later, True),
    # a new file that keeps an old time (a copy with its time) is still new
    (_old_new_file, True),
    (_aged(3500), False),
    (_aged(3700), True),
    # an unreadable stored time counts as 0: every file is newer
    (_stored_mtime("-5"), True),
    (_stored_mtime("12a"), True),
    (_stored_mtime(""), True),
    (_stored_mtime("+" + str(OLD), shown="'+OLD'"), False),
    # .py files the scan never indexes do not make the index stale
    (_newer_in(".hidden/h.py"), False),
    (_newer_in("node_modules/dep.py"), False),
    (_newer_in("venv/lib/site.py"), False),
    (_newer_in("secrets/token.py"), False),
    (_newer_in("pkg/settings_password.py"), False),
    (_newer_ignored_by_qorraignore, False),
    (_newer_too_large, False),
    (_newer_in("pkg/tool.pyw"), False),
    (_newer_in("pkg/UPPER.PY"), False),
    (_newer_in("pkg/qorra-tools.py"), True),
]


@pytest.mark.parametrize("change, rescans", TRIGGERS,
                         ids=[getattr(c, "__name__", "nothing") for c, _ in TRIGGERS])
def test_gate_triggers(tmp_path, change, rescans):
    atlas, root = project(tmp_path, BASE, config=CONFIG)
    # A file whose status changed just before the scan's walk is vouched for
    # by its content, which times set again leave as it was: the walk begins
    # well after the files were written, as it does in a real project.
    until_times_vouch(root)
    atlas.scan()
    change(root)
    atlas.search("target")
    assert scan_run_count(root) == (2 if rescans else 1)
    # after a rescan the index is fresh again
    atlas.search("target")
    assert scan_run_count(root) == (2 if rescans else 1)


@pytest.mark.parametrize("method", ["search", "search_by_feature", "search_spans"])
def test_every_gated_method_rescans_a_touched_project(tmp_path, method):
    atlas, root = project(tmp_path, BASE)
    atlas.scan()
    _new_file(root)
    getattr(atlas, method)("fresh")
    assert scan_run_count(root) == 2
    assert [a["symbol_name"] for a in atlas.search("fresh")] == ["fresh"]


@pytest.mark.parametrize("method, args", [
    ("count", ()), ("health", ()), ("grep_spans", ("target",)), ("read_span", ("pkg/mod.py", 1, 1)),
    ("glob_python_files", ("*",)),
])
def test_ungated_methods_never_scan(tmp_path, method, args):
    atlas, root = project(tmp_path, BASE)
    getattr(atlas, method)(*args)
    assert scan_run_count(root) == 0


def test_root_with_a_skipped_name_is_still_probed(tmp_path):
    for name in ("build", "env", "qorra-1"):
        atlas, root = project(tmp_path, BASE, name=name)
        atlas.scan()
        _new_file(root)
        assert [a["symbol_name"] for a in atlas.search("fresh")] == ["fresh"], name
        assert scan_run_count(root) == 2


def test_auto_scan_switched_off(tmp_path):
    atlas, root = project(tmp_path, BASE, config="[atlas]\nauto_scan_on_first_search = false\n")
    assert atlas.search("target") == []
    assert atlas.search_spans("target") == [
        {"evidence_type": "grep", "file_path": "pkg/mod.py", "kind": None, "line_end": 1, "line_start": 1,
         "score": 0.25, "snippet": "def target():\n    pass\n"}]
    assert scan_run_count(root) == 0
    atlas.scan()
    _new_file(root)
    assert atlas.search("fresh") == []


def test_scan_found_no_files_is_not_empty_for_the_gate(tmp_path):
    atlas, root = project(tmp_path, {"README.md": "x\n"})
    atlas.scan()
    assert atlas.search("x") == []
    assert scan_run_count(root) == 1


def _gate_log(root, prepare=""):
    proc, lines = run_logged(f"""
        import sqlite3
        a = qorra_native.Atlas({root!r})
        {prepare}
        a.search("target")
    """)
    assert proc.returncode == 0, proc.stderr
    return [l for l in lines if ":ensure_indexed: qorra_atlas: " in l]


def test_gate_logs_its_reason(tmp_path):
    atlas, root = project(tmp_path, BASE)
    [line] = _gate_log(root)
    assert line.endswith("INFO search{query=target limit=100}:ensure_indexed: qorra_atlas: "
                         "Index is empty, performing initial scan (zero-config mode)")
    [line] = _gate_log(root)
    assert line.endswith("DEBUG search{query=target limit=100}:ensure_indexed: qorra_atlas: "
                         "Index is fresh, no scan needed")
    age_last_scan(root, 4000)
    [line] = _gate_log(root)
    assert "Index exceeded max age, rescanning age_secs=" in line and line.endswith(" max_secs=3600")
    age = int(line.split("age_secs=")[1].split()[0])
    assert 4000 <= age < 4100
    _touch_existing(root)
    [line] = _gate_log(root)
    assert line.endswith("File modifications detected, rescanning")
    # artifacts but no completed scan run
    with db(root) as conn:
        conn.execute("DELETE FROM scan_runs")
    [line] = _gate_log(root)
    assert line.endswith("No previous scan found, performing full scan")


# ---- git ----


def git(root, *args):
    subprocess.run([GIT, "-c", "user.name=t", "-c", "user.email=t@example.com", "-c", "init.defaultBranch=trunk",
                    *args], cwd=root, check=True, capture_output=True)


def head(root):
    return subprocess.run([GIT, "rev-parse", "HEAD"], cwd=root, check=True, capture_output=True,
                          text=True).stdout.strip()


def git_repo(tmp_path, files, name="repo"):
    atlas, root = project(tmp_path, files, name=name)
    git(root, "init", "-q")
    write_tree(root, {"README.md": "one\n"}, mtime=None)
    git(root, "add", "README.md")
    git(root, "commit", "-q", "-m", "one")
    return atlas, root


@needs_git
def test_scan_records_commit_and_branch(tmp_path):
    atlas, root = git_repo(tmp_path, BASE)
    atlas.scan()
    commit = head(root)
    assert rows(root, "SELECT git_commit, git_branch FROM scan_runs") == [(commit, "trunk")]
    assert metadata(root, "last_git_commit") == commit


@needs_git
def test_subdirectory_of_a_work_tree_gets_its_commit(tmp_path):
    _, top = git_repo(tmp_path, {})
    sub = os.path.join(top, "service")
    write_tree(sub, BASE)
    qorra_native.Atlas(sub).scan()
    assert rows(sub, "SELECT git_commit, git_branch FROM scan_runs") == [(head(top), "trunk")]


@needs_git
def test_new_commit_triggers_a_rescan(tmp_path):
    atlas, root = git_repo(tmp_path, BASE)
    atlas.scan()
    old = head(root)
    write_tree(root, {"README.md": "two\n"}, mtime=None)
    git(root, "commit", "-q", "-am", "two")
    new = head(root)
    proc, lines = run_logged(f"qorra_native.Atlas({root!r}).search('target')")
    assert proc.returncode == 0, proc.stderr
    [line] = lines_with(lines, "Git HEAD changed, rescanning")
    assert line.endswith(f"qorra_atlas: Git HEAD changed, rescanning old_head={old} new_head={new}")
    [detail] = lines_with(lines, "qorra_atlas::staleness: Git HEAD changed ")
    assert detail.endswith(f"stored={old} current={new}")
    assert metadata(root, "last_git_commit") == new
    assert scan_run_count(root) == 2
    atlas.search("target")
    assert scan_run_count(root) == 2


FAKE_GIT = """#!/bin/sh
touch "{marker}"
echo 0123456789abcdef0123456789abcdef01234567
"""


def _fake_git(root):
    marker = os.path.join(root, "fake-git-ran")
    for directory in ("bin", "."):
        path = os.path.join(root, directory, "git")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(FAKE_GIT.format(marker=marker))
        os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
    return marker


@needs_git
def test_git_inside_the_project_is_never_run(tmp_path):
    atlas, root = git_repo(tmp_path, BASE)
    marker = _fake_git(root)
    real_dir = os.path.dirname(GIT)
    # The project's own bin first, then relative entries (the current
    # directory is the project), and only then the real git.
    path = os.pathsep.join([os.path.join(root, "bin"), ".", "", "bin", real_dir])
    proc, _ = run_logged(f"qorra_native.Atlas({root!r}).scan()", env={"PATH": path, "QORRA_LOG": "off"}, cwd=root)
    assert proc.returncode == 0, proc.stderr
    assert not os.path.exists(marker)
    assert rows(root, "SELECT git_commit FROM scan_runs") == [(head(root),)]


def test_no_usable_git_means_no_commit(tmp_path):
    root = write_tree(tmp_path / "p", BASE)
    marker = _fake_git(root)
    proc, _ = run_logged(f"qorra_native.Atlas({root!r}).scan()",
                         env={"PATH": os.pathsep.join([os.path.join(root, "bin"), "."]), "QORRA_LOG": "off"},
                         cwd=root)
    assert proc.returncode == 0, proc.stderr
    assert not os.path.exists(marker)
    assert rows(root, "SELECT git_commit, git_branch FROM scan_runs") == [(None, None)]
