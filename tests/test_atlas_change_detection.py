"""Every change to the files a scan indexes makes the next search rescan: on a
small project and a large one, whether the Atlas that scanned is still alive
(change watches) or a new one has to walk the tree and compare it with the
summary the scan stored. Changes to files the scan never indexes do not."""
import os
import random
import time

import pytest

import qorra_native
from atlas_fixtures import (OLD, db, lines_with, project, run_logged, scan_run_count, until_times_vouch, write_config,
                            write_tree)

# Internal hook of the engine: no change watches, every gate walks the tree.
NO_WATCH = "QORRA_STALENESS_NO_WATCH"

BASE = {
    "pkg/__init__.py": "",
    "pkg/mod.py": "def target():\n    return 1\n",
    "pkg/other.py": "def other():\n    return 2\n",
    "gen/generated.py": "def generated():\n    pass\n",
    ".qorraignore": "gen/\n",
    "README.md": "readme\n",
}


def _path(root, rel):
    return os.path.join(root, rel)


def append(root):
    with open(_path(root, "pkg/mod.py"), "a") as f:
        f.write("\n\ndef appended():\n    pass\n")


def same_size_same_times(root):
    # An edit that keeps the size and puts the modification time back to the
    # nanosecond: only the status change tells.
    path = _path(root, "pkg/mod.py")
    st = os.stat(path)
    with open(path, "w") as f:
        f.write("def tarGET():\n    return 1\n")
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))


def delete(root):
    os.remove(_path(root, "pkg/other.py"))


def rename(root):
    os.rename(_path(root, "pkg/other.py"), _path(root, "pkg/renamed.py"))


def rename_directory(root):
    os.rename(_path(root, "pkg"), _path(root, "lib"))


def add_with_old_time(root):
    write_tree(root, {"pkg/copied.py": "def copied():\n    pass\n"}, mtime=OLD - 100000)


def add_deep(root):
    write_tree(root, {"a/b/c/d/e/f/g/h/deep.py": "def deep():\n    pass\n"}, mtime=OLD)


def ignore_file_hides_a_file(root):
    with open(_path(root, ".qorraignore"), "a") as f:
        f.write("other.py\n")


def ignore_file_shows_a_file(root):
    os.remove(_path(root, ".qorraignore"))


def gitignore_in_a_repository(root):
    os.makedirs(_path(root, ".git"))
    write_tree(root, {"pkg/.gitignore": "mod.py\n"}, mtime=OLD)


def ignore_file_comment_only(root):
    with open(_path(root, ".qorraignore"), "a") as f:
        f.write("# nothing new\n")


def non_python_file(root):
    write_tree(root, {"README.md": "changed\n", "pkg/notes.txt": "x\n", "pkg/mod.py.swp": "x"}, mtime=None)


def ignored_python_file(root):
    write_tree(root, {"gen/generated.py": "def changed():\n    pass\n", "node_modules/dep.py": "X = 1\n",
                      ".hidden/h.py": "X = 1\n"}, mtime=None)


def bytecode_cache(root):
    write_tree(root, {"pkg/__pycache__/mod.cpython-311.pyc": b"\0\0"}, mtime=None)


EDITS = [
    (append, True),
    (same_size_same_times, True),
    (delete, True),
    (rename, True),
    (rename_directory, True),
    (add_with_old_time, True),
    (add_deep, True),
    (ignore_file_hides_a_file, True),
    (ignore_file_shows_a_file, True),
    (gitignore_in_a_repository, True),
    (ignore_file_comment_only, False),
    (non_python_file, False),
    (ignored_python_file, False),
    (bytecode_cache, False),
]

# How the next search finds out: the Atlas that scanned (its watches), the
# same Atlas with watches off (a walk), or a new Atlas (a walk compared with
# the stored summary, as a new process does).
MODES = ["watching", "walking", "new_atlas"]


@pytest.fixture(params=MODES)
def mode(request, monkeypatch):
    if request.param == "walking":
        monkeypatch.setenv(NO_WATCH, "1")
    else:
        monkeypatch.delenv(NO_WATCH, raising=False)
    return request.param


@pytest.mark.parametrize("edit, rescans", EDITS, ids=[e.__name__ for e, _ in EDITS])
def test_each_edit_is_seen_by_the_next_search(tmp_path, mode, edit, rescans):
    atlas, root = project(tmp_path, BASE)
    atlas.scan()
    atlas.search("target")
    assert scan_run_count(root) == 1
    edit(root)
    if mode == "new_atlas":
        atlas = qorra_native.Atlas(root)
    atlas.search("target")
    assert scan_run_count(root) == (2 if rescans else 1)
    # The rescan's index is current again.
    atlas.search("target")
    assert scan_run_count(root) == (2 if rescans else 1)


def edit_through_a_new_link_outside(root):
    # Another name made outside the project, and an edit through it that
    # keeps the size and the modification time: only the status change tells.
    alias = os.path.join(os.path.dirname(root), "elsewhere", "alias.py")
    os.makedirs(os.path.dirname(alias), exist_ok=True)
    os.link(_path(root, "pkg/mod.py"), alias)
    st = os.stat(alias)
    with open(alias, "r+") as f:
        f.write("def tarGET")
    os.utime(alias, ns=(st.st_atime_ns, st.st_mtime_ns))


EDITS_BEFORE_WATCHES = EDITS + [(edit_through_a_new_link_outside, True)]


@pytest.mark.parametrize("edit, rescans", EDITS_BEFORE_WATCHES, ids=[e.__name__ for e, _ in EDITS_BEFORE_WATCHES])
def test_an_edit_before_the_first_walks_files_are_watched_is_seen(tmp_path, monkeypatch, edit, rescans):
    # A new Atlas's first walk watches only the directories; the files it saw
    # get their own watches when the next search asks whether anything
    # changed. An edit in between must show all the same.
    monkeypatch.delenv(NO_WATCH, raising=False)
    _, root = project(tmp_path, BASE)
    qorra_native.Atlas(root).scan()
    until_times_vouch(root)  # the files' times now vouch for them: the walk only lists them
    atlas = qorra_native.Atlas(root)
    atlas.search("target")
    assert scan_run_count(root) == 1
    edit(root)
    atlas.search("target")
    assert scan_run_count(root) == (2 if rescans else 1)
    atlas.search("target")
    assert scan_run_count(root) == (2 if rescans else 1)


def test_the_rescan_answers_from_the_changed_files(tmp_path, mode):
    atlas, root = project(tmp_path, BASE)
    atlas.scan()
    add_with_old_time(root)
    delete(root)
    if mode == "new_atlas":
        atlas = qorra_native.Atlas(root)
    assert [a["symbol_name"] for a in atlas.search("copied")] == ["copied"]
    assert atlas.search("other") == []


def _generated_tree(root, count):
    files = {}
    for i in range(count):
        files[f"d{i % 7}/s{i % 11}/t{i % 5}/m{i}.py"] = f"def f{i}():\n    return {i}\n"
    write_tree(root, files)
    return sorted(files)


@pytest.mark.parametrize("watches", [True, False], ids=["watching", "walking"])
def test_an_edit_anywhere_in_a_large_tree_is_seen(tmp_path, monkeypatch, watches):
    if not watches:
        monkeypatch.setenv(NO_WATCH, "1")
    root = str(tmp_path / "big")
    rels = _generated_tree(root, 3000)
    atlas = qorra_native.Atlas(root)
    atlas.scan()
    rng = random.Random(15)
    expected = 1
    for step in range(4):
        rel = rng.choice(rels)
        path = os.path.join(root, rel)
        if step == 0:  # same size, time put back
            st = os.stat(path)
            with open(path, "r+") as f:
                f.write("#")
            os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))
        elif step == 1:
            os.remove(path)
            rels.remove(rel)
        elif step == 2:
            write_tree(root, {rel.replace(".py", "_new.py"): "X = 1\n"}, mtime=OLD)
        else:
            with open(path, "a") as f:
                f.write("Y = 2\n")
        atlas.search("f1")
        expected += 1
        assert scan_run_count(root) == expected, (step, rel)
        atlas.search("f1")
        assert scan_run_count(root) == expected, (step, rel)


@pytest.mark.parametrize("watches", [True, False], ids=["watching", "walking"])
def test_which_path_the_gate_takes(tmp_path, watches):
    _, root = project(tmp_path, BASE)
    env = {} if watches else {NO_WATCH: "1"}
    proc, lines = run_logged(f"""
        a = qorra_native.Atlas({root!r})
        a.scan()
        a.search("target")
        a.search("target")
    """, env=env)
    assert proc.returncode == 0, proc.stderr
    quiet = lines_with(lines, "qorra_atlas::staleness: No file change reported since the last walk")
    walked = lines_with(lines, "qorra_atlas::staleness: mtime probe complete")
    if watches:
        assert (len(quiet), len(walked)) == (2, 0)
    else:
        assert (len(quiet), len(walked)) == (0, 2)
    assert len(lines_with(lines, "qorra_atlas: Index is fresh, no scan needed")) == 2


def test_an_index_without_a_summary_is_rescanned_once(tmp_path):
    atlas, root = project(tmp_path, BASE)
    atlas.scan()
    # As an index written before the summary existed.
    with db(root) as conn:
        conn.execute("DELETE FROM metadata WHERE key = 'scanned_files_summary'")
    atlas = qorra_native.Atlas(root)
    atlas.search("target")
    assert scan_run_count(root) == 2
    qorra_native.Atlas(root).search("target")
    assert scan_run_count(root) == 2


def test_another_atlas_rescanning_does_not_make_this_one_rescan(tmp_path):
    watching, root = project(tmp_path, BASE)
    watching.scan()
    append(root)
    qorra_native.Atlas(root).search("target")
    assert scan_run_count(root) == 2
    # This Atlas saw the change happen, walks, and finds the files as the
    # other one's scan recorded them.
    assert [a["symbol_name"] for a in watching.search("appended")] == ["appended"]
    assert scan_run_count(root) == 2


def test_ignore_file_above_the_root_is_watched(tmp_path):
    outer = tmp_path / "outer"
    atlas, root = project(outer, BASE)
    atlas.scan()
    atlas.search("target")
    write_tree(outer, {".ignore": "other.py\n"}, mtime=None)
    atlas.search("target")
    assert scan_run_count(root) == 2
    assert atlas.search("other") == []


@pytest.mark.parametrize("config, rescans", [
    ('[security]\ndenied_directories = ["pkg"]\n', True),
    ('[atlas]\nignore_patterns = ["*/other.py"]\n', True),
    ('[atlas]\nmax_file_size = 10\n', True),
    ('[security]\ndenied_directories = ["nowhere"]\n', False),
])
def test_configuration_that_changes_the_indexed_files_rescans(tmp_path, config, rescans):
    atlas, root = project(tmp_path, BASE)
    atlas.scan()
    del atlas
    write_config(root, config)
    qorra_native.Atlas(root).search("target")
    assert scan_run_count(root) == (2 if rescans else 1)


def test_a_forked_child_leaves_the_parents_change_reports_alone(tmp_path):
    atlas, root = project(tmp_path, BASE)
    atlas.scan()
    atlas.search("target")
    pid = os.fork()
    if pid == 0:  # the child edits and searches with its copy of the Atlas
        code = 1
        try:
            append(root)
            found = [a["symbol_name"] for a in atlas.search("appended")]
            code = 0 if found == ["appended"] else 2
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    assert scan_run_count(root) == 2
    # The parent still gets the report of the child's edit: it walks, finds
    # the files as the child's scan recorded them, and does not rescan.
    assert [a["symbol_name"] for a in atlas.search("appended")] == ["appended"]
    assert scan_run_count(root) == 2
    append(root)
    atlas.search("target")
    assert scan_run_count(root) == 3


# Where another name of an indexed file is made after the scan: a directory
# the walk never enters (outside the project, hidden, ignored), or none (a
# file that already had two names when it was scanned).
def _link_outside(root, tmp):
    return os.path.join(tmp, "elsewhere", "alias.py")


def _link_in_hidden_directory(root, tmp):
    return os.path.join(root, ".hidden", "alias.py")


def _link_in_ignored_directory(root, tmp):
    return os.path.join(root, "node_modules", "alias.py")


LINK_PLACES = [_link_outside, _link_in_hidden_directory, _link_in_ignored_directory]


@pytest.mark.parametrize("linked_before_scan", [False, True], ids=["linked_after_scan", "linked_before_scan"])
@pytest.mark.parametrize("place", LINK_PLACES, ids=[p.__name__[1:] for p in LINK_PLACES])
def test_an_edit_through_another_hard_link_is_seen_by_the_next_search(tmp_path, mode, place, linked_before_scan):
    atlas, root = project(tmp_path, BASE)
    alias = place(str(root), str(tmp_path))
    os.makedirs(os.path.dirname(alias), exist_ok=True)
    if linked_before_scan:
        os.link(_path(root, "pkg/mod.py"), alias)
    atlas.scan()
    atlas.search("target")
    if not linked_before_scan:
        os.link(_path(root, "pkg/mod.py"), alias)
    if mode == "new_atlas":
        atlas = qorra_native.Atlas(root)
    # The edit keeps the size and the modification time: only the file's
    # status change, or a report of the write, tells.
    st = os.stat(alias)
    with open(alias, "r+") as f:
        f.write("def edited():")
    os.utime(alias, ns=(st.st_atime_ns, st.st_mtime_ns))
    assert [a["symbol_name"] for a in atlas.search("edited")] == ["edited"]
    runs = scan_run_count(root)
    atlas.search("edited")
    assert scan_run_count(root) == runs


def test_a_file_with_several_names_still_lets_the_watches_vouch(tmp_path):
    _, root = project(tmp_path, BASE)
    os.link(_path(root, "pkg/mod.py"), str(tmp_path / "alias.py"))
    proc, lines = run_logged(f"""
        a = qorra_native.Atlas({str(root)!r})
        a.scan()
        a.search("target")
        a.search("target")
        with open({str(tmp_path / "alias.py")!r}, "a") as f:
            f.write("\\ndef appended():\\n    pass\\n")
        assert [x["symbol_name"] for x in a.search("appended")] == ["appended"]
        a.search("appended")
    """)
    assert proc.returncode == 0, proc.stderr
    quiet = lines_with(lines, "qorra_atlas::staleness: No file change reported since the last walk")
    walked = lines_with(lines, "qorra_atlas::staleness: mtime probe complete")
    # The two searches after the scan and the one after its rescan: no walk.
    assert (len(quiet), len(walked)) == (3, 0)
    assert len(lines_with(lines, "qorra_atlas: File modifications detected, rescanning")) == 1


def test_a_file_moved_where_the_scan_does_not_look_is_no_longer_watched(tmp_path):
    _, root = project(tmp_path, BASE)
    moved = _path(root, "gen/other.py")
    proc, lines = run_logged(f"""
        import os
        a = qorra_native.Atlas({str(root)!r})
        a.scan()
        a.search("target")
        os.rename({_path(root, "pkg/other.py")!r}, {moved!r})
        a.search("target")
        with open({moved!r}, "a") as f:
            f.write("X = 1\\n")
        a.search("target")
    """)
    assert proc.returncode == 0, proc.stderr
    # The move is seen (a walk, a rescan); writes to the ignored file are not.
    assert len(lines_with(lines, "qorra_atlas: File modifications detected, rescanning")) == 1
    assert len(lines_with(lines, "qorra_atlas::staleness: No file change reported since the last walk")) == 2
