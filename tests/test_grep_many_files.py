"""grep_spans over many files read side by side: the hits, their order, the
limit cut and the first failure must be those of reading the files one after
another in walk order. A reference reader in Python (the line rules: split at
line feeds, one carriage return before a line feed dropped, every line valid
UTF-8, or decoded by the codec a coding declaration names) gives the expected
answer."""
import io
import os
import random
import tokenize

import pytest

from atlas_fixtures import lines_with, project, run_logged, write_tree

WORD = "needle"


def reference(root, files, query, limit, glob_filter=None):
    """The hits (path, line) of a one-file-at-a-time reader, or the failure
    (path, line number) that ends it."""
    hits = []
    for rel in files:
        if glob_filter and not glob_filter(rel):
            continue
        data = open(os.path.join(root, rel), "rb").read()
        codec, _ = tokenize.detect_encoding(io.BytesIO(data).readline)
        codec = "utf-8" if codec == "utf-8-sig" else codec
        parts = data.split(b"\n")
        ends_with_lf = parts[-1] == b""
        if ends_with_lf:
            parts.pop()
        for n, raw in enumerate(parts, 1):
            if n < len(parts) or ends_with_lf:
                raw = raw[:-1] if raw.endswith(b"\r") else raw
            try:
                line = raw.decode(codec)
            except UnicodeDecodeError:
                return hits, (rel, n)
            if query in line:
                hits.append((rel, n))
                if len(hits) >= limit:
                    return hits, None
    return hits, None


def _line(rng):
    kind = rng.randrange(12)
    if kind == 0:
        return ""
    if kind == 1:  # a long line, the word anywhere in it (across the reader's 8192-byte buffers)
        body = "x" * rng.randrange(7000, 20000)
        at = rng.randrange(len(body))
        return body[:at] + WORD + body[at:]
    if kind == 2:
        return f"café = '{WORD}é'"  # not ASCII
    if kind == 3:
        return f"value = {WORD}\r"  # a carriage return at the end of the line
    if kind == 4:
        return f"{WORD}"
    return "y = " + "z" * rng.randrange(0, 120)


def _text(rng):
    lines = [_line(rng) for _ in range(rng.randrange(0, 60))]
    text = "\n".join(lines)
    if rng.random() < 0.7:
        text += "\n"
    return text


@pytest.fixture(scope="module")
def many(tmp_path_factory):
    rng = random.Random(1515)
    files = {}
    for i in range(240):
        depth = rng.randrange(0, 4)
        parts = [f"d{rng.randrange(6)}" for _ in range(depth)]
        files["/".join(parts + [f"m{i}.py"])] = _text(rng)
    # a last line without a line feed that ends in a carriage return keeps it
    files["tail/cr.py"] = f"a = 1\n{WORD}\r"
    atlas, root = project(tmp_path_factory.mktemp("grep"), files)
    order = atlas.glob_python_files("*", limit=10**9)
    assert len(order) == len(files)
    return atlas, root, order


def _pairs(hits):
    return [(h["file_path"], h["line_start"]) for h in hits]


@pytest.mark.parametrize("query", [WORD, "é", f"{WORD}\r", "y = z", "x" * 9000, "= 1\n"])
@pytest.mark.parametrize("limit", [1, 2, 7, 60, 10**9])
def test_hits_are_those_of_reading_the_files_in_walk_order(many, query, limit):
    atlas, root, order = many
    expected, failure = reference(root, order, query, limit)
    assert failure is None
    assert _pairs(atlas.grep_spans(query, limit)) == expected


def test_path_glob_keeps_walk_order(many):
    atlas, root, order = many
    expected, _ = reference(root, order, WORD, 10**9, lambda rel: rel.startswith("d1/"))
    assert expected
    assert _pairs(atlas.grep_spans(WORD, 10**9, "d1/*")) == expected


@pytest.fixture
def with_bad_file(tmp_path):
    """Thirty files; the eleventh in walk order gets a line that is not UTF-8
    after 700 lines, each file holding the word on two lines."""
    files = {f"pkg{i % 3}/f{i}.py": f"{WORD} = {i}\n" + "pass\n" * 700 + f"{WORD}()\n" for i in range(30)}
    atlas, root = project(tmp_path, files)
    order = atlas.glob_python_files("*", limit=100)
    bad = order[10]
    with open(os.path.join(root, bad), "ab") as f:
        f.write(b"# caf\xe9\n" + f"{WORD}\n".encode())
    return atlas, root, order, bad


@pytest.mark.parametrize("limit", [1, 20, 21, 22, 23, 1000])
def test_the_first_failure_in_walk_order_ends_the_search_unless_the_limit_comes_first(with_bad_file, limit):
    atlas, root, order, bad = with_bad_file
    expected, failure = reference(root, order, WORD, limit)
    if failure is None:
        assert _pairs(atlas.grep_spans(WORD, limit)) == expected
        return
    assert failure == (bad, 703)
    with pytest.raises(RuntimeError) as info:
        atlas.grep_spans(WORD, limit)
    assert str(info.value) == (f"Parse error in {os.path.join(root, bad)}: "
                               "Failed to read line 703: stream did not contain valid UTF-8")


def test_span_search_passes_over_the_unreadable_file_on_its_own_thread_of_events(with_bad_file):
    _, root, order, bad = with_bad_file
    code = f"""
        a = qorra_native.Atlas({root!r})
        print(len(a.search_spans("{WORD}", 50)))
    """
    proc, lines = run_logged(code, env={"QORRA_LOG": "info"})
    assert proc.returncode == 0, proc.stderr
    [warning] = lines_with(lines, "Skipping file that cannot be read in plain-text search")
    # logged by the calling thread, inside the search's spans
    assert "search_spans{" in warning and "grep_spans{" in warning
    assert f"file={os.path.join(root, bad)}" in warning
    assert "Failed to read line 703" in warning


@pytest.fixture
def with_declared_files(tmp_path):
    """Forty files, every fifth in walk order in a declared encoding (the word
    in it written with letters outside ASCII), the 23rd declared ASCII with a
    line that does not decode after its hits."""
    files = {f"pkg{i % 4}/f{i}.py": f"{WORD} = {i}\n" + "pass\n" * 50 + f"{WORD}()\n" for i in range(40)}
    atlas, root = project(tmp_path, files)
    order = atlas.glob_python_files("*", limit=100)
    for n, rel in enumerate(order):
        if n % 5 == 2:
            codec = ("latin-1", "cp1252", "koi8-r")[n % 3]
            text = f"# -*- coding: {codec} -*-\n{WORD}_é = 1\n" + "pass\n" * 30 + f"x = '{WORD}'\n"
            if codec == "koi8-r":
                text = text.replace("é", "ж")
            data = text.encode(codec)
            if n == 22:
                data = f"# coding: ascii\n{WORD} = 1\n".encode() + b"x = '\xe9'\n" + f"{WORD}\n".encode()
            with open(os.path.join(root, rel), "wb") as f:
                f.write(data)
    return atlas, root, order, order[22]


@pytest.mark.parametrize("query", [WORD, f"{WORD}_é", f"{WORD}_ж", "é", "ж"])
@pytest.mark.parametrize("limit", [1, 4, 5, 6, 30, 44, 45, 46, 1000])
def test_declared_encodings_are_read_in_walk_order_among_the_others(with_declared_files, query, limit):
    atlas, root, order, bad = with_declared_files
    expected, failure = reference(root, order, query, limit)
    if failure is None:
        assert _pairs(atlas.grep_spans(query, limit)) == expected
    else:
        assert failure == (bad, 3)
        with pytest.raises(RuntimeError) as info:
            atlas.grep_spans(query, limit)
        assert str(info.value).startswith(f"Parse error in {os.path.join(root, bad)}: Failed to read line 3: ")


def test_denied_files_are_passed_over_in_walk_order(tmp_path):
    files = {f"{d}/f{i}.py": f"{WORD} = {i}\n" for d in ("open", "secret", "more") for i in range(40)}
    files.update({f"open/skip{i}.py": f"{WORD}\n" for i in range(5)})
    config = 'denied_directories = ["secret"]\ndenied_file_patterns = ["skip*.py"]\n'
    atlas, root = project(tmp_path, files, config=f"[security]\n{config}")
    order = atlas.glob_python_files("*", limit=10**9)
    assert not any(rel.startswith("secret/") or "/skip" in rel for rel in order)
    for limit in (1, 39, 41, 10**9):
        expected, _ = reference(root, order, WORD, limit)
        assert _pairs(atlas.grep_spans(WORD, limit)) == expected


def test_a_link_out_of_the_project_is_passed_over_among_many(tmp_path):
    outside = write_tree(tmp_path / "outside", {"leak.py": f"{WORD} = 'outside'\n"})
    files = {f"p{i % 4}/f{i}.py": f"{WORD} = {i}\n" for i in range(50)}
    atlas, root = project(tmp_path, files)
    os.symlink(os.path.join(outside, "leak.py"), os.path.join(root, "p2", "leak.py"))
    hits = _pairs(atlas.grep_spans(WORD, 10**9))
    assert len(hits) == 50 and not any(path.endswith("leak.py") for path, _ in hits)


def test_checks_that_log_keep_their_events_after_the_walks(tmp_path):
    # A denied-file pattern that does not compile denies every file and logs
    # each check: those events follow the walk's own, on the calling thread.
    files = {f"p{i % 3}/f{i}.py": f"{WORD}\n" for i in range(40)}
    root = write_tree(tmp_path / "p", files)
    write_tree(root, {".qorra/config.toml": '[security]\ndenied_file_patterns = ["a**b"]\n'})
    code = f"""
        a = qorra_native.Atlas({root!r})
        print(a.grep_spans("{WORD}", 5))
    """
    proc, lines = run_logged(code)
    assert proc.returncode == 0 and proc.stdout.strip() == "[]", proc.stderr
    grep_lines = lines_with(lines, "grep_spans{")
    closed = [i for i, line in enumerate(grep_lines) if "Invalid denied_file_pattern; failing closed" in line]
    [found] = [i for i, line in enumerate(grep_lines) if "Found Python files" in line]
    assert len(closed) == 40 and min(closed) > found
