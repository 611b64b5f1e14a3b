"""grep_spans, read_span and glob_python_files: the project's files as they are
on disk, their limits, the access check, and the exact error texts and
exception classes."""
import os

import pytest

from atlas_fixtures import lines_with, project, run_logged, scan_run_count, write_tree

HIT_KEYS = ["evidence_type", "file_path", "kind", "line_end", "line_start", "score", "snippet"]

FILES = {
    "first.py": "def a():\n    pass\ndef b():\n    pass\ndef c():\n    pass\ndef d():\n    pass\ndef e():\n    pass\n",
    "tests/test_a.py": "foo = 1\nFoo = 2\n",
    "tests/sub/test_b.py": "x = 'Foo'\n",
    "notes.txt": "Foo\n",
    "secrets/key.py": "Foo = 'hidden'\n",
    "node_modules/lib.py": "Foo = 'ignored'\n",
}


@pytest.fixture
def text_project(tmp_path):
    return project(tmp_path, FILES)


def _hits(hits):
    for h in hits:
        assert list(h) == HIT_KEYS
        assert (h["evidence_type"], h["kind"], h["snippet"], h["score"]) == ("grep", None, None, 0.0)
        assert h["line_start"] == h["line_end"]
    return sorted((h["file_path"], h["line_start"]) for h in hits)


@pytest.mark.parametrize(
    "args, expected",
    [
        # the query is case-sensitive and a line counts once
        (("Foo",), [("tests/sub/test_b.py", 1), ("tests/test_a.py", 2)]),
        (("foo",), [("tests/test_a.py", 1)]),
        # an asterisk crosses directory separators; only Python files are searched
        (("Foo", 10, "tests/*"), [("tests/sub/test_b.py", 1), ("tests/test_a.py", 2)]),
        (("Foo", 10, "tests/sub/*"), [("tests/sub/test_b.py", 1)]),
        (("Foo", 10, "*.txt"), []),
        (("Foo", None, None), [("tests/sub/test_b.py", 1), ("tests/test_a.py", 2)]),
        # blank query or limit 0: nothing, even with an invalid pattern
        (("   ", 10, "a**b"), []),
        (("\u3000\u00a0", 10, "a**b"), []),  # Unicode white space is blank too
        (("Foo", 0, "a**b"), []),
        (("nowhere",), []),
    ],
)
def test_grep_spans(text_project, args, expected):
    atlas, root = text_project
    assert _hits(atlas.grep_spans(*args)) == expected
    # grep works on the files as they are: no gate, no scan
    assert scan_run_count(root) == 0


def test_grep_stops_at_the_limit_in_line_order(text_project):
    atlas, _ = text_project
    hits = atlas.grep_spans("def ", 3, path_glob="first.py")
    assert [(h["file_path"], h["line_start"]) for h in hits] == [("first.py", 1), ("first.py", 3), ("first.py", 5)]
    assert len(atlas.grep_spans("def ", path_glob="first.py")) == 5
    # default limit 10
    write_tree(atlas.project_root, {"many.py": "z = 1\n" * 30})
    assert len(atlas.grep_spans("z = 1")) == 10


@pytest.mark.parametrize(
    "pattern, rule",
    [
        ("a**b", "recursive wildcards must form a single path component"),
        ("***", "wildcards are either regular `*` or recursive `**`"),
        ("[ab", "invalid range pattern"),
    ],
)
def test_invalid_patterns_raise_oserror(text_project, pattern, rule):
    atlas, root = text_project
    for call in (lambda: atlas.grep_spans("Foo", 10, pattern), lambda: atlas.glob_python_files(pattern)):
        with pytest.raises(OSError) as info:
            call()
        message = str(info.value)
        assert message.startswith(f"I/O error: Failed to walk {root}: Invalid glob pattern '{pattern}': "
                                  "Pattern syntax error near position ")
        assert message.endswith(f": {rule}")
        assert type(info.value) is OSError


def test_grep_fails_on_a_file_that_is_not_utf8(tmp_path):
    atlas, root = project(tmp_path, {"bad.py": b"ok = 1\n# caf\xe9\n"})
    with pytest.raises(RuntimeError) as info:
        atlas.grep_spans("zzz")
    assert str(info.value) == (f"Parse error in {os.path.join(root, 'bad.py')}: "
                               "Failed to read line 2: stream did not contain valid UTF-8")
    # reached only after the limit: no failure
    assert len(atlas.grep_spans("ok", 1)) == 1


def test_grep_failure_logs_one_error_event(tmp_path):
    root = write_tree(tmp_path / "p", {"a.py": "x = 1\n"})
    code = f"""
        a = qorra_native.Atlas({root!r})
        try:
            a.grep_spans("x", 5, 'a**b')
        except OSError as e:
            print("OSError")
    """
    proc, lines = run_logged(code)
    assert proc.returncode == 0 and proc.stdout.strip() == "OSError", proc.stderr
    [error] = lines_with(lines, " ERROR ")
    assert " ERROR grep_spans{path_glob=Some(\"a**b\") query=x limit=5}: qorra_atlas: error=Failed to walk " \
           f"directory '{root}': Invalid glob pattern 'a**b': " in error


# ---- read_span ----

SIX = "".join(f"line {n}\n" for n in range(1, 7))


@pytest.mark.parametrize(
    "file_text, args, expected",
    [
        (SIX, (3, 5), "line 3\nline 4\nline 5\n"),
        (SIX, (6, 6), "line 6\n"),
        ("a\nb\nc\nd\n", (3, 9), "c\nd\n"),
        # a last line without a line feed gets one
        ("a\nb", (2, 2), "b\n"),
        # carriage returns before line feeds are dropped
        ("a\r\nb\r\nc\r\n", (1, 3), "a\nb\nc\n"),
        # the byte budget: 5 + 5 bytes fit in 10; in 9 only the first line
        ("abcd\nefgh\n", (1, 2, 10), "abcd\nefgh\n"),
        ("abcd\nefgh\n", (1, 2, 9), "abcd\n"),
        # lines before the range are not decoded
        (b"\xff\xfe\nok\n", (2, 2), "ok\n"),
    ],
)
def test_read_span(tmp_path, file_text, args, expected):
    atlas, _ = project(tmp_path, {"f.py": file_text})
    assert atlas.read_span("f.py", *args) == expected


def test_read_span_default_budget_is_8192_bytes(tmp_path):
    atlas, root = project(tmp_path, {"f.py": "a" * 8191 + "\n" + "b\n", "g.py": "c" * 8192 + "\n"})
    assert atlas.read_span("f.py", 1, 2) == "a" * 8191 + "\n"
    assert atlas.read_span("f.py", 1, 2, None) == "a" * 8191 + "\n"
    assert atlas.read_span(os.path.join(root, "f.py"), 2, 2) == "b\n"
    with pytest.raises(RuntimeError, match="produced no content"):
        atlas.read_span("g.py", 1, 1)


@pytest.mark.parametrize(
    "path, args, exc, message",
    [
        ("f.py", (5, 9), RuntimeError, "Parse error in {root}/f.py: Requested span 5-9 produced no content "
                                       "(file may be shorter)"),
        ("f.py", (1, 2, 4), RuntimeError, "Parse error in {root}/f.py: Requested span 1-2 produced no content "
                                          "(file may be shorter)"),
        ("f.py", (0, 5), RuntimeError, "Parse error in {root}/f.py: Invalid span range: 0-5"),
        ("f.py", (6, 5), RuntimeError, "Parse error in {root}/f.py: Invalid span range: 6-5"),
        # the range check comes before the access check
        ("secrets/k.py", (2, 1), RuntimeError, "Parse error in {root}/secrets/k.py: Invalid span range: 2-1"),
        ("secrets/k.py", (1, 1), RuntimeError, "Database error: Atlas unavailable: Access to '{root}/secrets/k.py' "
                                               "is denied by security configuration (recoverable: false)"),
        ("../outside.py", (1, 1), RuntimeError, "Database error: Atlas unavailable: Access to '{root}/../outside.py' "
                                                "is denied by security configuration (recoverable: false)"),
        ("/etc/hostname", (1, 1), RuntimeError, "Database error: Atlas unavailable: Access to '/etc/hostname' "
                                                "is denied by security configuration (recoverable: false)"),
        ("missing.py", (1, 1), OSError, "I/O error: No such file or directory (os error 2)"),
        ("bad.py", (1, 2), RuntimeError, "Parse error in {root}/bad.py: Failed to read line 2: "
                                         "stream did not contain valid UTF-8"),
    ],
)
def test_read_span_errors(tmp_path, path, args, exc, message):
    atlas, root = project(tmp_path, {"f.py": "abcd\nefgh\n", "secrets/k.py": "K = 1\n", "bad.py": b"ok\n\xff\n"})
    write_tree(tmp_path, {"outside.py": "x = 1\n"})
    with pytest.raises(exc) as info:
        atlas.read_span(path, *args)
    assert type(info.value) is exc
    assert str(info.value) == message.format(root=root)


def test_read_span_failure_logs_one_error_event(tmp_path):
    root = write_tree(tmp_path / "p", {"a.py": "x = 1\n"})
    code = f"""
        a = qorra_native.Atlas({root!r})
        try:
            a.read_span("a.py", 4, 7)
        except RuntimeError:
            print("RuntimeError")
    """
    proc, lines = run_logged(code)
    assert proc.stdout.strip() == "RuntimeError", proc.stderr
    [error] = lines_with(lines, " ERROR ")
    assert (" ERROR read_span{line_start=4 line_end=7 file_path=a.py}: qorra_atlas: error=Failed to parse Python "
            f"file '{root}/a.py': Requested span 4-7 produced no content (file may be shorter)") in error


# ---- glob_python_files ----


def test_glob_python_files(text_project):
    atlas, root = text_project
    everything = atlas.glob_python_files("*", 100)
    # allowed Python files only, as relative paths, in walk order
    assert sorted(everything) == ["first.py", "tests/sub/test_b.py", "tests/test_a.py"]
    assert atlas.glob_python_files("*", 2) == everything[:2]
    assert sorted(atlas.glob_python_files("tests/*")) == ["tests/sub/test_b.py", "tests/test_a.py"]
    assert atlas.glob_python_files("tests/**/test_b.py") == ["tests/sub/test_b.py"]
    assert atlas.glob_python_files("*.txt") == []
    assert atlas.glob_python_files("") == []
    assert atlas.glob_python_files("[", 0) == []
    assert atlas.glob_python_files("FIRST.py") == []
    assert scan_run_count(root) == 0


def test_glob_default_limit_is_ten(tmp_path):
    atlas, _ = project(tmp_path, {f"m{i}.py": "" for i in range(15)})
    assert len(atlas.glob_python_files("*")) == 10
    assert len(atlas.glob_python_files("*", None)) == 10
    assert len(atlas.glob_python_files("*", 20)) == 15


def test_glob_failure_logs_one_error_event(tmp_path):
    root = write_tree(tmp_path / "p", {"a.py": "x = 1\n"})
    proc, lines = run_logged(f"""
        try:
            qorra_native.Atlas({root!r}).glob_python_files("[x")
        except OSError:
            print("OSError")
    """)
    assert proc.stdout.strip() == "OSError", proc.stderr
    [error] = lines_with(lines, " ERROR ")
    assert " ERROR glob_python_files{pattern=[x limit=10}: qorra_atlas: error=Failed to walk directory " in error


def test_links_never_lead_out_of_the_project_or_into_denied_places(tmp_path):
    write_tree(tmp_path / "outside", {"o.py": "def outside_fn():\n    pass\n"})
    atlas, root = project(tmp_path, {"pkg/in.py": "def inside():\n    pass\n", "secrets/h.py": "def hid():\n    pass\n"})
    os.symlink(tmp_path / "outside" / "o.py", os.path.join(root, "pkg", "link.py"))
    os.symlink(os.path.join(root, "secrets", "h.py"), os.path.join(root, "pkg", "alias.py"))
    os.symlink(tmp_path / "outside", os.path.join(root, "dirlink"))
    assert atlas.glob_python_files("*", 100) == ["pkg/in.py"]
    assert [h["file_path"] for h in atlas.grep_spans("def", 100)] == ["pkg/in.py"]
    assert atlas.scan()["files_scanned"] == 1
    for rel in ("pkg/link.py", "pkg/alias.py", "dirlink/o.py"):
        with pytest.raises(RuntimeError) as info:
            atlas.read_span(rel, 1, 1)
        assert str(info.value) == (f"Database error: Atlas unavailable: Access to '{root}/{rel}' is denied by "
                                   "security configuration (recoverable: false)")
