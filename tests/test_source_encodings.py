"""Source files in the encoding their coding declaration names are read as
the interpreter reads them, wherever their text is read: the scan, span
search, grep, span reading and Firewall.analyze_file. What the interpreter
makes of each fixture's bytes (compile() and tokenize.detect_encoding) is the
expected answer; files it cannot read fail as undeclared non-UTF-8 files do."""
import ast
import io
import os
import tokenize

import pytest

from atlas_fixtures import project, rows
from qorra_native import Firewall

BOM = b"\xef\xbb\xbf"

# Files the interpreter reads: name -> bytes.
READABLE = {
    "latin1.py": (
        "# -*- coding: latin-1 -*-\n"
        '"""Größen für Maße."""\n'
        "import os\n"
        "\n"
        "\n"
        "def grüße(name):\n"
        "    return f'café {name}'  # déjà vu\n"
        "\n"
        "\n"
        "class Käse:\n"
        "    pass\n"
    ).encode("latin-1"),
    "cp1252.py": (
        "#!/usr/bin/env python\n"
        "# coding: cp1252\n"
        "import json\n"
        "\n"
        "PREIS = '€ 5 – günstig'\n"
        "\n"
        "\n"
        "def berechne_größe():\n"
        "    return PREIS\n"
    ).encode("cp1252"),
    "koi8r.py": (
        "# vim: set fileencoding=koi8-r :\n"
        "import sys\n"
        "\n"
        "\n"
        "def привет(имя):\n"
        "    return 'мир, ' + имя  # комментарий\n"
    ).encode("koi8-r"),
    "crlf.py": "# coding=cp1252\r\nimport re\r\n\r\ndef größe_crlf():\r\n    return '€'\r\n".encode("cp1252"),
    "blank_first.py": "\n# coding: latin-1\nimport io\n\ndef naïve():\n    pass\n".encode("latin-1"),
    # latin-1 declared: bytes that would also be UTF-8 are read as latin-1
    "looks_utf8.py": "# coding: latin-1\nimport os\nTEXT = 'Ã©tÃ©'\n".encode("latin-1"),
    "bom_utf8.py": BOM + "# coding: utf-8\nimport os\n\ndef ünïcode():\n    pass\n".encode("utf-8"),
    "normalised.py": BOM + b"# coding: UTF_8-unix\nimport os\n",
}

# Files the interpreter refuses: name -> (bytes, line grep and read_span fail at).
UNREADABLE = {
    # a declaration after a line of code does not count: not UTF-8
    "after_code.py": (b"import os\n# coding: latin-1\nx = 'caf\xe9'\n", 3),
    "bom_latin1.py": (BOM + b"# coding: latin-1\nimport os\n", 1),
    "bom_utf8_alias.py": (BOM + b"# coding: utf8\nimport os\n", 1),
    "unknown.py": (b"# coding: no-such-codec\nimport os\n", 1),
    "undecodable.py": (b"# coding: ascii\nimport os\nx = 'caf\xe9'\n", 3),
}


def interpreter_reads(data):
    try:
        compile(data, "f.py", "exec")
    except (SyntaxError, ValueError):
        return False
    return True


def interpreter_text(data):
    """The text the interpreter decodes, byte-order mark kept as a character,
    split into lines as the readers split them."""
    codec, _ = tokenize.detect_encoding(io.BytesIO(data).readline)
    text = data.decode("utf-8" if codec == "utf-8-sig" else codec)
    lines = text.split("\n")
    if lines[-1] == "":
        lines.pop()
    return [line[:-1] if line.endswith("\r") else line for line in lines]


@pytest.fixture(scope="module")
def encoded(tmp_path_factory):
    files = dict(READABLE)
    files.update({name: data for name, (data, _) in UNREADABLE.items()})
    return project(tmp_path_factory.mktemp("encoded"), files)


def test_fixtures_are_what_the_interpreter_says():
    for name, data in READABLE.items():
        assert interpreter_reads(data), name
    for name, (data, _) in UNREADABLE.items():
        assert not interpreter_reads(data), name


def test_scan_indexes_the_declared_files_and_fails_the_others(encoded):
    atlas, root = encoded
    result = atlas.scan()
    failed = {os.path.basename(f["path"]): f["error"] for f in result["failed_files"]}
    assert set(failed) == set(UNREADABLE)
    assert result["files_failed"] == len(UNREADABLE)
    for name, error in failed.items():
        assert error.startswith(f"Failed to parse Python file '{os.path.join(root, name)}': Failed to read file: ")
    assert failed["after_code.py"].endswith(": Failed to read file: stream did not contain valid UTF-8")

    for name, data in READABLE.items():
        tree = ast.parse(data)
        expected = sorted(
            (node.name, node.lineno)
            for node in tree.body
            if isinstance(node, (ast.FunctionDef, ast.ClassDef))
        )
        indexed = rows(
            root,
            "SELECT symbol_name, line_start FROM artifacts WHERE file_path = ? AND kind IN ('function', 'class')",
            (name,),
        )
        assert sorted(indexed) == expected, name
    [(constant,)] = rows(root, "SELECT docstring FROM artifacts WHERE symbol_name = 'grüße'")
    assert constant is None
    [(signature,)] = rows(root, "SELECT signature FROM artifacts WHERE symbol_name = 'привет'")
    assert signature == "привет(имя)"


@pytest.mark.parametrize("name", sorted(READABLE))
def test_read_span_and_grep_give_the_decoded_lines(encoded, name):
    atlas, _ = encoded
    lines = interpreter_text(READABLE[name])
    assert atlas.read_span(name, 1, len(lines)) == "".join(line + "\n" for line in lines)
    assert atlas.read_span(name, 2, 2) == lines[1] + "\n"
    for word in {"é", "ü", "€", "и", "ï", "Ã", "import", "def "}:
        hits = atlas.grep_spans(word, 100, name)
        assert [h["line_start"] for h in hits] == [n for n, line in enumerate(lines, 1) if word in line], word


@pytest.mark.parametrize("name", sorted(UNREADABLE))
def test_read_span_and_grep_fail_on_the_line_that_does_not_decode(encoded, name):
    atlas, root = encoded
    data, line = UNREADABLE[name]
    prefix = f"Parse error in {os.path.join(root, name)}: Failed to read line {line}: "
    with pytest.raises(RuntimeError) as info:
        atlas.grep_spans("import", 10, name)
    assert str(info.value).startswith(prefix)
    with pytest.raises(RuntimeError) as info:
        atlas.read_span(name, 1, 5)
    assert str(info.value).startswith(prefix)
    if name == "after_code.py":
        assert str(info.value) == prefix + "stream did not contain valid UTF-8"
    # lines read before the one that fails still count
    if line > 1:
        first_import = next(n for n, raw in enumerate(data.split(b"\n"), 1) if b"import" in raw)
        assert [h["line_start"] for h in atlas.grep_spans("import", 1, name)] == [first_import]
        assert atlas.read_span(name, 1, line - 1) == "".join(
            raw.decode("ascii") + "\n" for raw in data.split(b"\n")[: line - 1]
        )


def test_span_search_finds_decoded_names_with_decoded_snippets(encoded):
    atlas, _ = encoded
    for query, file, first_line in [
        ("grüße", "latin1.py", "def grüße(name):"),
        ("привет", "koi8r.py", "def привет(имя):"),
        ("Käse", "latin1.py", "class Käse:"),
    ]:
        hits = atlas.search_spans(query, 5)
        top = hits[0]
        assert (top["file_path"], top["evidence_type"]) == (file, "artifact")
        assert first_line in top["snippet"].split("\n")
    # the text of a string in a declared file is found by its decoded form only
    [hit] = atlas.search_spans("€ 5 – günstig", 5)
    assert (hit["file_path"], hit["line_start"], hit["evidence_type"]) == ("cp1252.py", 5, "grep")
    assert atlas.search_spans("Ã©tÃ©", 5)[0]["file_path"] == "looks_utf8.py"
    assert [h for h in atlas.search_spans("été", 5) if h["file_path"] == "looks_utf8.py"] == []


def test_analyze_file_checks_the_imports_of_declared_files(tmp_path):
    fw = Firewall(str(tmp_path))
    source = tmp_path / "declared.py"
    source.write_bytes("#!/usr/bin/env python\n# coding: latin-1\n'''Modul für Größen.'''\nimport reqeusts\n"
                       "import módulo\n".encode("latin-1"))
    result = fw.analyze_file(str(source))
    assert result["imports_found"] == 2
    assert [(v["import"], v["line"], v["status"]) for v in result["violations"]] == [
        ("reqeusts", 4, "typosquat"),
        ("módulo", 5, "unknown"),
    ]
    for name, data in READABLE.items():
        path = tmp_path / name
        path.write_bytes(data)
        expected = [alias.name for node in ast.parse(data).body if isinstance(node, ast.Import) for alias in node.names]
        assert fw.analyze_file(str(path))["imports_found"] == len(expected), name
    for name, (data, _) in UNREADABLE.items():
        path = tmp_path / name
        path.write_bytes(data)
        with pytest.raises(RuntimeError) as info:
            fw.analyze_file(str(path))
        assert str(info.value).startswith("Failed to parse file: Cannot read file: "), name
    with pytest.raises(RuntimeError) as info:
        fw.analyze_file(str(tmp_path / "after_code.py"))
    assert str(info.value) == "Failed to parse file: Cannot read file: stream did not contain valid UTF-8"
