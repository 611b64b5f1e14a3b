"""The class Firewall as Python sees it: answers and their exact dictionaries,
policy files of many shapes, argument errors, the owner-thread rule."""
import ast
import gc
import os
import re
import sys
import sysconfig
import threading
import warnings

import pytest
from thread_helpers import run_in_thread

import qorra_native
from qorra_native import Firewall

THREAD_NAME = "qorra_native::firewall::PyFirewall"

DEFAULT_BLOCKED = [
    ("pickle", "Arbitrary code execution via deserialization - CVE-prone", "Critical"),
    ("marshal", "Unsafe deserialization, can execute arbitrary code", "Critical"),
    ("shelve", "Uses pickle internally - same RCE risks", "Critical"),
    ("dill", "Extended pickle - same deserialization vulnerabilities", "Critical"),
    ("eval", "Arbitrary code execution from strings", "Critical"),
    ("exec", "Arbitrary code execution", "Critical"),
    ("compile", "Can compile arbitrary code for execution", "High"),
    ("__import__", "Dynamic imports can load malicious modules", "Critical"),
    ("os.system", "Shell injection vulnerability, command execution", "Critical"),
    ("os.popen", "Shell injection vulnerability", "Critical"),
    ("os.spawn", "Process spawning without proper sanitization", "High"),
    ("os.exec", "Direct process replacement", "High"),
    ("subprocess.Popen", "Prefer subprocess.run for safer defaults", "Medium"),
    ("commands", "Deprecated, shell injection risks", "Critical"),
    ("telnetlib", "Unencrypted protocol, credentials exposed", "High"),
    ("ftplib", "Unencrypted FTP, credentials exposed", "High"),
    ("smtplib", "Requires explicit TLS configuration", "Medium"),
    ("os.chmod", "Can weaken file permissions", "Medium"),
    ("os.chown", "Ownership changes can escalate privileges", "High"),
    ("xml.etree", "XML parsing vulnerable to XXE attacks by default", "Medium"),
    ("xml.dom", "XML parsing vulnerable to XXE attacks", "Medium"),
    ("xml.sax", "XML parsing vulnerable to XXE attacks", "Medium"),
    ("cgi", "Deprecated CGI module, security issues", "Medium"),
    ("crypt", "Weak cryptography, platform-dependent", "High"),
    ("md5", "MD5 is cryptographically broken", "High"),
    ("sha1", "SHA1 is cryptographically weak", "Medium"),
    ("assert", "Assertions disabled with -O flag, not for validation", "Low"),
]


def blocked_reason(package, pattern):
    reason = dict((p, r) for p, r, _ in DEFAULT_BLOCKED)[pattern]
    return f"Package '{package}' blocked by pattern '{pattern}': {reason}"


@pytest.fixture
def fw(tmp_path):
    """A firewall on a project without a policy file: the production defaults."""
    return Firewall(str(tmp_path))


def write_policy(root, text):
    path = root / ".qorra" / "firewall.yaml"
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    return path


# ---- the class itself ----


def test_firewall_is_added_last():
    assert qorra_native.__all__[-1] == "Firewall"
    assert Firewall.__module__ == "qorra_native"


def test_docs_and_text_signatures():
    assert Firewall.__text_signature__ == "(project_root)"
    assert Firewall.__doc__.splitlines()[:9] == [
        "Firewall - Python interface to the Qorra Dependency Firewall.",
        "",
        "Validates imports against security policies, detects typosquatting,",
        "and enforces dependency rules.",
        "",
        "# Example",
        "```python",
        'firewall = Firewall("/path/to/project")',
        'result = firewall.check_import("os.system")  # Returns blocked',
    ]
    members = [
        ("check_import", "($self, import_path)", "Check if a single import is allowed."),
        ("check_imports", "($self, imports)", "Check multiple imports at once."),
        ("analyze_file", "($self, file_path)", "Analyze a Python file for import violations."),
        ("check_typosquat", "($self, package_name)", "Check for typosquatting (misspelled package names)."),
        ("policy_mode", None, "Get the current policy mode."),
        ("get_blocked_patterns", "($self)", "Get the list of blocked patterns."),
        ("get_policy_info", "($self)", "Get policy information for debugging"),
        ("list_rules", "($self)", "List all firewall rules and policies."),
        ("get_allowed_packages", "($self)", "Get the list of allowed packages."),
    ]
    assert [name for name in vars(Firewall) if not name.startswith("_")] == [m[0] for m in members]
    for name, signature, first_line in members:
        member = vars(Firewall)[name]
        assert member.__doc__.splitlines()[0] == first_line, name
        if signature is None:
            assert isinstance(member, property) or not callable(member), name
        else:
            assert member.__text_signature__ == signature, name


def test_repr_keeps_the_root_as_given(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    for root in ["/tmp/p", "relative/dir", "it's", ""]:
        fw = Firewall(root)
        assert repr(fw) == f"Firewall(project_root='{root}', mode='strict')"
        assert str(fw) == repr(fw)
    write_policy(tmp_path, "mode: audit_only\n")
    assert repr(Firewall(str(tmp_path))) == f"Firewall(project_root='{tmp_path}', mode='audit_only')"


def test_cannot_be_subclassed():
    with pytest.raises(TypeError):
        type("Sub", (Firewall,), {})


# ---- checks under the production defaults ----

ALLOWED = (True, "allowed", "Import is allowed", "")
UNKNOWN = (False, "unknown", "Unknown package - not in allowed list", "")


def blocked(package, pattern):
    return (False, "blocked", blocked_reason(package, pattern), "")


def malformed(quoted, why):
    return (False, "blocked", f"Malformed import name '{quoted}': {why}", "")


NOT_A_NAME = "has a part that is not an identifier"


def typosquat(intended, distance):
    return (False, "typosquat", f"Possible typosquat of '{intended}' (distance: {distance})", intended)


CHECK_IMPORT_CASES = [
    ("os", ALLOWED),
    ("requests", ALLOWED),
    ("requests.adapters", ALLOWED),
    # Standard-library submodules are judged by their top-level name.
    ("os.path", ALLOWED),
    ("concurrent.futures", ALLOWED),
    ("xml.parsers.expat", ALLOWED),
    # A dotted allow-list entry covers its module and submodules.
    ("urllib.parse.quote", ALLOWED),
    ("os.system", blocked("os.system", "os.system")),
    ("pickle", blocked("pickle", "pickle")),
    ("pickle.loads", blocked("pickle.loads", "pickle")),
    ("os.spawnv", blocked("os.spawnv", "os.spawn")),
    ("cryptography", blocked("cryptography", "crypt")),
    ("xml.etree.ElementTree", blocked("xml.etree.ElementTree", "xml.etree")),
    ("os.system.x", ALLOWED),
    ("evaluate", UNKNOWN),
    ("app.models", UNKNOWN),
    ("lib.util", UNKNOWN),
    ("tests.unit", UNKNOWN),
    ("reqeusts", typosquat("requests", 0)),
    ("reqests.auth", typosquat("requests", 0)),
    ("requessts", typosquat("requests", 1)),
    ("tenserflow", typosquat("tensorflow", 0)),
    # A known package is never a typosquat of itself.
    ("tensorflow", UNKNOWN),
    # Relative imports have no package name to resemble.
    (".", UNKNOWN),
    (".models", UNKNOWN),
    ("..pkg.mod", UNKNOWN),
    ("zzzzzzzzzz", UNKNOWN),
    # Matching is case-sensitive: a capital letter is one edit away.
    ("Requests", typosquat("requests", 1)),
    # The empty text and bare relative dots keep their verdicts.
    ("", UNKNOWN),
    ("...", UNKNOWN),
    # Names that name no module are blocked, whatever the name they resemble,
    # with the name quoted (control characters escaped).
    ("os.system ", malformed("os.system ", "contains white space")),
    (" os", malformed(" os", "contains white space")),
    ("requests\n", malformed("requests\\n", "contains white space")),
    ("os\tpath", malformed("os\\tpath", "contains white space")),
    ("os.path\u00a0", malformed("os.path\u00a0", "contains white space")),
    ("os\u0085", malformed("os\\u{85}", "contains white space")),
    ("os.system\x00", malformed("os.system\\0", "contains a control character")),
    ("os\x1b[31m", malformed("os\\u{1b}[31m", "contains a control character")),
    ("os\x7f", malformed("os\\u{7f}", "contains a control character")),
    ("os\u009b", malformed("os\\u{9b}", "contains a control character")),
    ("os..system", malformed("os..system", "has an empty part")),
    ("os.system.", malformed("os.system.", "has an empty part")),
    ("requests.", malformed("requests.", "has an empty part")),
    (".models.", malformed(".models.", "has an empty part")),
    ("..a..b", malformed("..a..b", "has an empty part")),
    # A blocked pattern that matches still gives its own reason.
    ("pickle ", blocked("pickle ", "pickle")),
    # Every dotted part must be an identifier as str.isidentifier says, or
    # identifier characters joined by '-' (distribution names).
    ("os.system#", malformed("os.system#", NOT_A_NAME)),
    ("os.system;x", malformed("os.system;x", NOT_A_NAME)),
    ("subprocess.Popen#", malformed("subprocess.Popen#", NOT_A_NAME)),
    ("os.\u200bsystem", malformed("os.\u200bsystem", NOT_A_NAME)),  # a zero-width space
    ("os!", malformed("os!", NOT_A_NAME)),
    ("os/path", malformed("os/path", NOT_A_NAME)),
    ("3d", malformed("3d", NOT_A_NAME)),
    ("x.3d", malformed("x.3d", NOT_A_NAME)),
    ("\u00b7x", malformed("\u00b7x", NOT_A_NAME)),  # may continue a name, not begin one
    ("a-", malformed("a-", NOT_A_NAME)),
    ("-a", malformed("-a", NOT_A_NAME)),
    ("a--b", malformed("a--b", NOT_A_NAME)),
    (".models#", malformed(".models#", NOT_A_NAME)),
    ("python-dateutil", ALLOWED),
    ("scikit-learn", ALLOWED),
    ("scikit-learn.utils", ALLOWED),
    ("caf\u00e9", UNKNOWN),
    ("caf\u00e9.x\u00b7y", UNKNOWN),
    ("\u00e9t\u00e9.Stra\u00dfe", UNKNOWN),
    ("my_pkg-x-1.mod", UNKNOWN),
    # Keywords are identifiers too: a pattern still blocks them.
    ("assert", blocked("assert", "assert")),
]


@pytest.mark.parametrize("text,expected", CHECK_IMPORT_CASES)
def test_check_import(fw, text, expected):
    allowed, status, reason, suggestion = expected
    assert fw.check_import(text) == {"allowed": allowed, "status": status, "reason": reason, "suggestion": suggestion}
    assert list(fw.check_import(text)) == ["allowed", "status", "reason", "suggestion"]


def test_malformed_names_get_the_same_verdict_everywhere(fw, tmp_path):
    names = ["os.system ", "os..system", "os.system."]
    reasons = [fw.check_import(n)["reason"] for n in names]
    assert [(e["status"], e["reason"]) for e in fw.check_imports(names)] == [("blocked", r) for r in reasons]
    source = tmp_path / "m.py"
    source.write_text("import os..system\nfrom os.system. import x\n")
    assert [(v["import"], v["status"], v["reason"]) for v in fw.analyze_file(str(source))["violations"]] == [
        ("os..system", "blocked", reasons[1]),
        ("os.system.", "blocked", reasons[2]),
    ]


def test_check_imports_gives_short_reasons_in_input_order(fw):
    texts = ["requests", "os.system", "reqeusts", "app.x", "os", "requests"]
    assert fw.check_imports(texts) == [
        {"import": "requests", "allowed": True, "status": "allowed", "reason": "Import is allowed"},
        {"import": "os.system", "allowed": False, "status": "blocked", "reason": blocked_reason("os.system", "os.system")},
        {"import": "reqeusts", "allowed": False, "status": "typosquat", "reason": "Possible typosquat of 'requests'"},
        {"import": "app.x", "allowed": False, "status": "unknown", "reason": "Unknown package"},
        {"import": "os", "allowed": True, "status": "allowed", "reason": "Import is allowed"},
        {"import": "requests", "allowed": True, "status": "allowed", "reason": "Import is allowed"},
    ]
    assert [list(d) for d in fw.check_imports(texts[:1])] == [["import", "allowed", "status", "reason"]]


class StrSub(str):
    pass


@pytest.mark.parametrize(
    "imports",
    [("requests", "os"), ["requests", "os"], [StrSub("requests"), "os"], type("Seq", (), {
        "__len__": lambda self: 2,
        "__getitem__": lambda self, i: ["requests", "os"][i],
    })()],
    ids=["tuple", "list", "str-subclass-items", "custom-sequence"],
)
def test_check_imports_takes_any_sequence_of_str(fw, imports):
    assert [d["import"] for d in fw.check_imports(imports)] == ["requests", "os"]
    assert all(type(d["import"]) is str for d in fw.check_imports(imports))


def test_check_imports_empty(fw):
    assert fw.check_imports([]) == []
    assert fw.check_imports(()) == []


@pytest.mark.parametrize(
    "imports,message",
    [
        ("requests", "argument 'imports': Can't extract `str` to `Vec`"),
        (StrSub("requests"), "argument 'imports': Can't extract `str` to `Vec`"),
        (5, "argument 'imports': 'int' object cannot be cast as 'Sequence'"),
        ({"requests": 1}, "argument 'imports': 'dict' object cannot be cast as 'Sequence'"),
        ((x for x in ["requests"]), "argument 'imports': 'generator' object cannot be cast as 'Sequence'"),
        (None, "argument 'imports': 'NoneType' object cannot be cast as 'Sequence'"),
        (["requests", 3], "argument 'imports': 'int' object cannot be cast as 'str'"),
        (b"ab", "argument 'imports': 'int' object cannot be cast as 'str'"),
        (["requests", b"os"], "argument 'imports': 'bytes' object cannot be cast as 'str'"),
    ],
)
def test_check_imports_argument_errors(fw, imports, message):
    with pytest.raises(TypeError) as info:
        fw.check_imports(imports)
    assert str(info.value) == message


# ---- analyze_file ----


def test_analyze_file_reports_violations_in_line_order(fw, tmp_path):
    source = tmp_path / "mod.py"
    source.write_text(
        "import os, yaml\n"
        "from os import system\n"
        "\n"
        "# import pickle\n"
        "import pickle.x as p\n"
        "def f():\n"
        "    import reqeusts\n"
        "from .models import User\n"
        "from app.db import (\n"
        "    session,\n"
        ")\n"
        "import requests  # comment\n"
    )
    assert fw.analyze_file(str(source)) == {
        "file_path": str(source),
        "imports_found": 8,
        "violations": [
            {"import": "pickle.x", "line": 5, "status": "blocked", "reason": blocked_reason("pickle.x", "pickle")},
            {
                "import": "reqeusts",
                "line": 7,
                "status": "typosquat",
                "reason": "Possible typosquat of 'requests' (distance: 0)",
                "suggestion": "requests",
            },
            {"import": ".models", "line": 8, "status": "unknown", "reason": "Unknown package - not in allowed list"},
            {"import": "app.db", "line": 9, "status": "unknown", "reason": "Unknown package - not in allowed list"},
            # A trailing comment is no part of the name ("requests", allowed).
        ],
        "passed": False,
    }
    result = fw.analyze_file(str(source))
    assert list(result) == ["file_path", "imports_found", "violations", "passed"]
    assert [list(v) for v in result["violations"][:2]] == [
        ["import", "line", "status", "reason"],
        ["import", "line", "status", "reason", "suggestion"],
    ]


def test_analyze_file_reads_the_import_behind_a_byte_order_mark(fw, tmp_path):
    # The interpreter runs a marked first line's import: the check must see it too.
    source = tmp_path / "marked.py"
    source.write_bytes(b"\xef\xbb\xbfimport reqeusts\nimport os\n")
    result = fw.analyze_file(str(source))
    assert result["imports_found"] == 2
    assert [(v["import"], v["line"], v["status"]) for v in result["violations"]] == [("reqeusts", 1, "typosquat")]
    assert result["passed"] is False


@pytest.mark.parametrize(
    "text,found",
    [("", 0), ("x = 1\n", 0), ("import os\r\nimport json\r\n", 2), ("from os import system", 1)],
)
def test_analyze_file_passes_clean_files(fw, tmp_path, text, found):
    source = tmp_path / "clean.py"
    source.write_bytes(text.encode())
    assert fw.analyze_file(str(source)) == {
        "file_path": str(source),
        "imports_found": found,
        "violations": [],
        "passed": True,
    }


def test_analyze_file_takes_relative_paths_from_the_working_directory(tmp_path, monkeypatch):
    project = tmp_path / "project"
    project.mkdir()
    (project / "mod.py").write_text("import pickle\n")
    (tmp_path / "mod.py").write_text("import os\n")
    monkeypatch.chdir(tmp_path)
    assert Firewall(str(project)).analyze_file("mod.py")["passed"] is True


@pytest.mark.parametrize("kind", ["missing", "directory", "invalid-utf8", "fifo"])
def test_analyze_file_unreadable(fw, tmp_path, kind):
    path = tmp_path / "target.py"
    if kind == "directory":
        path.mkdir()
    elif kind == "invalid-utf8":
        path.write_bytes(b"import os\n\xff\xfe\n")
    elif kind == "fifo":
        os.mkfifo(path)  # nothing ever writes to it: reading it would never end
    with pytest.raises(RuntimeError) as info:
        fw.analyze_file(str(path))
    assert str(info.value).startswith("Failed to parse file: Cannot read file: ")
    if kind == "missing":
        assert str(info.value) == "Failed to parse file: Cannot read file: No such file or directory (os error 2)"
    if kind == "fifo":
        assert str(info.value) == "Failed to parse file: Cannot read file: not a regular file"


# ---- analyze_file reads imports as the interpreter does ----


@pytest.fixture
def report_all(tmp_path):
    """A firewall whose policy blocks every import: analyze_file then lists
    each import it found, with its line."""
    project = tmp_path / "report-all"
    write_policy(project, "mode: audit_only\nblocked_patterns:\n  - {pattern: '', reason: all, is_prefix_match: true}\n")
    return Firewall(str(project))


def found_imports(fw, path):
    return [(v["import"], v["line"]) for v in fw.analyze_file(str(path))["violations"]]


def ast_imports(source):
    """(module, line) of each import statement, as analyze_file reports them:
    one per name of a plain import, one per from-import (its leading dots and
    module)."""
    found = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # invalid escapes in old sources
        tree = ast.parse(source)
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            found += [((node.lineno, node.col_offset), (alias.name, node.lineno)) for alias in node.names]
        elif isinstance(node, ast.ImportFrom):
            found.append(((node.lineno, node.col_offset), ("." * node.level + (node.module or ""), node.lineno)))
    found.sort(key=lambda item: item[0])
    return [record for _, record in found]


SOURCES_AS_THE_INTERPRETER_READS_THEM = {
    "trailing-comment": "import os  # noqa\nimport json, sys  # a, b\nfrom x import (a,  # import b\n    c)\n",
    "docstring": '"""Example:\n\nimport shelve\nfrom os import system\n"""\nimport json\n',
    "function-docstring": "def f():\n    '''\n    import pickle\n    '''\n    import json\n",
    "strings-of-each-kind": (
        "a = 'import a'; b = \"from b import c\"\n"
        "c = r'\\'; import c'\n"
        "d = b'\\\\'; import d\n"
        "e = 'e\\\nimport e'\n"
        "f = Rb\"\"\"\\\"\"\"\nimport f\"\"\"\n"
        "g = '''x''' '''\nimport g'''\n"
        "import real\n"
    ),
    "f-strings": (
        "a = f\"{d['k']}; import a\"; import b\n"
        "c = rf'''{x!r:>{w}}\nimport c'''\n"
        "e = f\"{{import e}}\"; import f\n"
    ),
    "semicolons": "import sys; import json\nx = 1; import os\n'doc'; from a import b; import c;\n",
    "backslash-continuation": "import a, \\\n    b\nfrom x \\\n  import y\nx = 1; \\\nimport os\n",
    "parentheses": "from x import (\n    a,\n    b as c,\n)\nimport d\ny = [\n  1, # import e\n  2]; import f\n",
    "compound-statements": "if x: import y\ntry: import a\nexcept ImportError: from b import a\nclass C: from . import d\n",
    "raise-from": "raise E from err; import os\n",
    "crlf": "import a\r\nif x:\r\n    from .b import (c,\r\n        d)\r\n",
}


@pytest.mark.parametrize("name", list(SOURCES_AS_THE_INTERPRETER_READS_THEM))
def test_analyze_file_finds_the_interpreters_imports(report_all, tmp_path, name):
    source = SOURCES_AS_THE_INTERPRETER_READS_THEM[name]
    path = tmp_path / "mod.py"
    path.write_bytes(source.encode())
    expected = ast_imports(source)
    assert expected, "each source holds imports"
    assert found_imports(report_all, path) == expected


@pytest.mark.slow
def test_analyze_file_finds_the_imports_of_the_standard_library(report_all):
    # Every file of the standard library that the interpreter accepts: the
    # modules and lines found are those of its import statements.
    root = sysconfig.get_paths()["stdlib"]
    checked = statements = 0
    mismatched = []
    for directory, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d not in ("site-packages", "dist-packages", "__pycache__"))
        for name in sorted(files):
            if not name.endswith(".py"):
                continue
            path = os.path.join(directory, name)
            with open(path, "rb") as f:
                data = f.read()
            try:
                expected = ast_imports(data)
            except (SyntaxError, ValueError):
                continue
            checked += 1
            statements += len(expected)
            if found_imports(report_all, path) != expected:
                mismatched.append(path)
    assert checked > 300 and statements > 2000  # a system interpreter may come without its test suite
    assert mismatched == []


# ---- check_typosquat ----


@pytest.mark.parametrize(
    "name,expected",
    [
        ("numpi", (True, "numpy", 0.8)),
        ("requets", (True, "requests", 0.875)),
        ("flsk", (True, "flask", 0.8)),
        ("REQUETS", (True, "requests", 0.875)),
        ("Requests", (False, "", 0.0)),
        ("requests", (False, "", 0.0)),
        ("reqeusts", (False, "", 0.0)),
        (".numpy", (False, "", 0.0)),
        ("", (False, "", 0.0)),
        ("totally-unrelated", (False, "", 0.0)),
        # The full Unicode mapping: 'İ' lowers to 'i' and a combining dot.
        ("NUMPİ", (False, "", 0.0)),
        ("nümpy", (True, "numpy", 0.8333333333333334)),
    ],
)
def test_check_typosquat(fw, name, expected):
    result = fw.check_typosquat(name)
    assert result == dict(zip(["is_typosquat", "intended_package", "similarity"], expected))
    assert list(result) == ["is_typosquat", "intended_package", "similarity"]
    assert type(result["similarity"]) is float


def test_check_typosquat_uses_the_base_lower(fw):
    class Shouting(str):
        def lower(self):
            return "numpi"

    assert fw.check_typosquat(Shouting("Requests"))["is_typosquat"] is False


# ---- reports under the production defaults ----


def test_reports_of_the_production_defaults(fw):
    patterns = [{"pattern": p, "reason": r, "severity": s} for p, r, s in DEFAULT_BLOCKED]
    assert fw.get_blocked_patterns() == patterns
    allowed = fw.get_allowed_packages()
    assert len(allowed) == 120
    assert allowed[:3] == ["abc", "asyncio", "base64"] and allowed[-2:] == ["more-itertools", "toolz"]
    assert fw.policy_mode == "strict"
    assert fw.get_policy_info() == {
        "version": "2.0",
        "mode": "Strict",
        "allowed_packages_count": 120,
        "blocked_patterns_count": 27,
        "internal_prefixes_count": 3,
        "typo_detection_enabled": True,
        "atlas_enabled": True,
        "config_source": "production_defaults",
        "config_path": "",
    }
    rules = fw.list_rules()
    assert list(rules) == [
        "allowed_packages",
        "blocked_patterns",
        "internal_prefixes",
        "policy_mode",
        "typo_detection_enabled",
        "atlas_enabled",
        "version",
        "config_source",
        "config_path",
    ]
    assert rules == {
        "allowed_packages": allowed,
        "blocked_patterns": patterns,
        "internal_prefixes": ["app.", "src.", "lib."],
        "policy_mode": "strict",
        "typo_detection_enabled": True,
        "atlas_enabled": True,
        "version": "2.0",
        "config_source": "production_defaults",
        "config_path": "",
    }


def source(fw):
    info, rules = fw.get_policy_info(), fw.list_rules()
    assert (info["config_source"], info["config_path"]) == (rules["config_source"], rules["config_path"])
    return info["config_source"], info["config_path"]


def test_config_source_is_looked_up_at_each_call(tmp_path):
    fw = Firewall(str(tmp_path))
    assert source(fw) == ("production_defaults", "")
    path = write_policy(tmp_path, "allowed_packages: [requests]\n")
    # The policy stays the one read at construction (the defaults): a file
    # created later is named but not reported as the source.
    assert fw.get_policy_info()["version"] == "2.0"
    assert source(fw) == ("production_defaults", str(path))

    loaded = Firewall(str(tmp_path))
    assert source(loaded) == ("file", str(path))
    path.unlink()
    assert source(loaded) == ("production_defaults", "")


# ---- policy files ----

class Rejected(str):
    """A policy file that falls back to the defaults; the text is what the warning says about it."""

DEFAULT_INFO = {
    "version": "2.0",
    "mode": "Strict",
    "allowed_packages_count": 120,
    "blocked_patterns_count": 27,
    "internal_prefixes_count": 3,
    "typo_detection_enabled": True,
    "atlas_enabled": True,
}


def info(version="1.0", mode="Strict", allowed=0, blocked=0, prefixes=0, typo=True, atlas=True):
    return {
        "version": version,
        "mode": mode,
        "allowed_packages_count": allowed,
        "blocked_patterns_count": blocked,
        "internal_prefixes_count": prefixes,
        "typo_detection_enabled": typo,
        "atlas_enabled": atlas,
    }


ALIAS_BOMB = "a: &a [x, x, x, x, x, x, x, x, x, x]\n" + "".join(
    f"{chr(ord('b') + i)}: &{chr(ord('b') + i)} [" + ", ".join([f"*{chr(ord('a') + i)}"] * 10) + "]\n"
    for i in range(8)
) + "allowed_packages: [requests]\n"

POLICY_FILES = [
    # (id, text, expected policy info or Rejected(why), expected allowed packages)
    ("only-allowed", "allowed_packages: [requests]\n", info(allowed=1), ["requests"]),
    (
        "full",
        "version: '3.1'\n"
        "mode: audit_only\n"
        "allowed_packages:\n  - requests>=2.31\n  - '  numpy  '\n  - uvicorn[standard]\n"
        "blocked_patterns:\n"
        "  - pattern: yaml.load\n    reason: Unsafe loader\n    severity: High\n    alternatives: [yaml.safe_load]\n"
        "  - {pattern: telnetlib, reason: Cleartext, is_prefix_match: true}\n"
        "allowed_internal_patterns: ['app.*']\n"
        "typo_detection:\n  enabled: false\n  max_edit_distance: 1\n"
        "  known_typos:\n    - actual: requests\n      typos: [reqeusts]\n"
        "atlas: {enabled: false, db_path: idx.sqlite, cache_ttl: 10, fail_open: false}\n"
        "internal_prefixes: ['app.', 'core.']\n",
        info(version="3.1", mode="AuditOnly", allowed=3, blocked=2, prefixes=2, typo=False, atlas=False),
        ["requests>=2.31", "  numpy  ", "uvicorn[standard]"],
    ),
    ("version-plain-number", "version: 2.10\nallowed_packages: [requests]\n", info(version="2.10", allowed=1), ["requests"]),
    ("audit-only-without-packages", "mode: audit_only\n", info(mode="AuditOnly"), []),
    ("disabled-without-packages", "mode: disabled\nallowed_packages:\n", info(mode="Disabled"), []),
    (
        "records-without-values",
        "allowed_packages: [requests]\ntypo_detection:\natlas:\n",
        info(allowed=1),
        ["requests"],
    ),
    (
        "unknown-keys-ignored",
        "comment: hello\nallowed_packages: [requests]\n"
        "blocked_patterns:\n  - {pattern: x, reason: y, owner: me}\n",
        info(allowed=1, blocked=1),
        ["requests"],
    ),
    ("version-marker-first", "allowed_packages: ['>=1.0']\n", info(allowed=1), [">=1.0"]),
    ("duplicate-patterns-listed-twice", "mode: disabled\nblocked_patterns: [{pattern: a, reason: r1}, {pattern: a, reason: r2}]\n", info(mode="Disabled", blocked=2), []),
    ("aliases", "base: &pk [requests, numpy]\nallowed_packages: *pk\n", info(allowed=2), ["requests", "numpy"]),
    ("empty-file", "", Rejected("Policy error in 'config': No allowed packages in strict mode"), None),
    ("comments-only", "# nothing here\n", Rejected("Policy error in 'config': No allowed packages in strict mode"), None),
    ("strict-without-packages", "mode: strict\nallowed_packages: []\n", Rejected("Policy error in 'config': No allowed packages in strict mode"), None),
    ("strict-empty-list-value", "allowed_packages:\n", Rejected("Policy error in 'config': No allowed packages in strict mode"), None),
    ("blank-entry", "allowed_packages: [requests, '   ']\n", Rejected("Policy error in 'config': allowed_packages contains empty or invalid entries"), None),
    ("mode-wrong-case", "mode: Strict\nallowed_packages: [requests]\n", Rejected('YAML parse error: unknown variant `Strict`'), None),
    ("severity-wrong-case", "allowed_packages: [requests]\nblocked_patterns: [{pattern: a, reason: b, severity: high}]\n", Rejected('YAML parse error: unknown variant `high`'), None),
    ("duplicate-key", "mode: strict\nmode: audit_only\nallowed_packages: [requests]\n", Rejected('YAML parse error: duplicate field `mode`'), None),
    ("duplicate-nested-key", "allowed_packages: [requests]\natlas: {enabled: true, enabled: false}\n", Rejected('YAML parse error: duplicate field `enabled`'), None),
    ("pattern-without-reason", "allowed_packages: [requests]\nblocked_patterns: [{pattern: a}]\n", Rejected('YAML parse error: missing field `reason`'), None),
    ("known-typo-without-typos", "allowed_packages: [requests]\ntypo_detection: {known_typos: [{actual: requests}]}\n", Rejected('YAML parse error: missing field `typos`'), None),
    ("list-where-record", "allowed_packages: [requests]\natlas: [1, 2]\n", Rejected('YAML parse error: invalid type: sequence, expected struct AtlasConfig'), None),
    ("scalar-where-list", "allowed_packages: requests\n", Rejected('YAML parse error: invalid type: string "requests", expected a sequence'), None),
    ("not-a-mapping", "- requests\n", Rejected('YAML parse error: invalid type: sequence, expected struct Policy'), None),
    ("bad-boolean", "allowed_packages: [requests]\natlas: {enabled: maybe}\n", Rejected('YAML parse error: invalid type: string "maybe", expected a boolean'), None),
    ("negative-ttl", "allowed_packages: [requests]\natlas: {cache_ttl: -1}\n", Rejected('YAML parse error: invalid value: integer `-1`'), None),
    ("syntax-error", "allowed_packages: [requests\n", Rejected("YAML parse error: did not find expected ',' or ']'"), None),
    ("alias-bomb", ALIAS_BOMB, Rejected('YAML parse error: aliases expand to more than'), None),
    ("deep-nesting", "allowed_packages: " + "[" * 5000 + "]" * 5000 + "\n", Rejected('YAML parse error: nesting deeper than'), None),
]


@pytest.mark.parametrize(
    "text,expected,allowed", [case[1:] for case in POLICY_FILES], ids=[case[0] for case in POLICY_FILES]
)
def test_policy_file(tmp_path, text, expected, allowed):
    path = write_policy(tmp_path, text)
    fw = Firewall(str(tmp_path))
    got = fw.get_policy_info()
    # A rejected file is still named, but the defaults are reported as the source.
    source = "production_defaults" if isinstance(expected, Rejected) else "file"
    assert (got.pop("config_source"), got.pop("config_path")) == (source, str(path))
    assert (fw.list_rules()["config_source"], fw.list_rules()["config_path"]) == (source, str(path))
    if isinstance(expected, Rejected):
        assert got == DEFAULT_INFO
        assert fw.check_import("os.system")["status"] == "blocked"
    else:
        assert got == expected
        assert fw.get_allowed_packages() == allowed


def test_rejected_policy_files_say_why(tmp_path, run_py):
    rejected = [(case[0], case[1], case[2]) for case in POLICY_FILES if isinstance(case[2], Rejected)]
    for name, text, _ in rejected:
        write_policy(tmp_path / name, text)
    code = f"""
        import qorra_native
        qorra_native.init_logging("warn")
        for name in {[name for name, _, _ in rejected]!r}:
            qorra_native.Firewall({str(tmp_path)!r} + "/" + name)
    """
    result = run_py(code)
    assert result.returncode == 0, result.stderr
    warnings = result.stderr.splitlines()
    assert len(warnings) == len(rejected)
    for (name, _, why), line in zip(rejected, warnings):
        path = tmp_path / name / ".qorra" / "firewall.yaml"
        assert f"No firewall policy found at {path}: {why}" in line, name
        assert line.endswith(", using production defaults"), name


@pytest.mark.parametrize("kind", ["directory", "fifo"])
def test_policy_path_that_is_not_a_file_falls_back(tmp_path, kind):
    path = tmp_path / ".qorra" / "firewall.yaml"
    if kind == "directory":
        path.mkdir(parents=True)
    else:
        path.parent.mkdir(parents=True)
        os.mkfifo(path)  # must not hang the constructor
    fw = Firewall(str(tmp_path))
    assert fw.get_policy_info()["version"] == "2.0"
    assert fw.list_rules()["config_source"] == "production_defaults"
    assert fw.list_rules()["config_path"] == str(path)


def test_answers_under_a_policy_file(tmp_path):
    write_policy(
        tmp_path,
        "allowed_packages: ['requests>=2.0', 'os.path', 'acme.tools']\n"
        "blocked_patterns:\n"
        "  - {pattern: yaml.load, reason: Unsafe loader, severity: High}\n"
        "  - {pattern: a, reason: first, is_prefix_match: true}\n"
        "  - {pattern: a, reason: second}\n"
        "internal_prefixes: ['app.']\n"
        "typo_detection:\n  known_typos: [{actual: tensorflow, typos: [tenserflow]}]\n",
    )
    fw = Firewall(str(tmp_path))
    expected = {
        "requests.adapters": ("allowed", "Import is allowed"),
        "acme.tools.x": ("allowed", "Import is allowed"),
        "acme": ("unknown", "Unknown package - not in allowed list"),
        "yaml.load": ("blocked", "Package 'yaml.load' blocked by pattern 'yaml.load': Unsafe loader"),
        "yaml": ("unknown", "Unknown package - not in allowed list"),
        # The later entry with the same text replaces the earlier one (no longer a prefix).
        "a": ("blocked", "Package 'a' blocked by pattern 'a': second"),
        "ab": ("unknown", "Unknown package - not in allowed list"),
        "app.models": ("unknown", "Unknown package - not in allowed list"),
        "tenserflow": ("typosquat", "Possible typosquat of 'tensorflow' (distance: 0)"),
        "tensorflow": ("unknown", "Unknown package - not in allowed list"),
        "requets": ("typosquat", "Possible typosquat of 'requests' (distance: 1)"),
    }
    assert {t: (fw.check_import(t)["status"], fw.check_import(t)["reason"]) for t in expected} == expected
    assert fw.get_blocked_patterns() == [
        {"pattern": "yaml.load", "reason": "Unsafe loader", "severity": "High"},
        {"pattern": "a", "reason": "first", "severity": "Medium"},
        {"pattern": "a", "reason": "second", "severity": "Medium"},
    ]


def test_constructor_log_events(tmp_path, run_py):
    rejected = tmp_path / "rejected"
    write_policy(rejected, "mode: Strict\n")
    code = f"""
        import qorra_native
        qorra_native.init_logging("debug")
        fw = qorra_native.Firewall({str(tmp_path / 'missing')!r})
        fw.check_import("pickle")
        qorra_native.Firewall({str(rejected)!r})
        fw.analyze_file({str(rejected / '.qorra' / 'firewall.yaml')!r})
    """
    result = run_py(code)
    assert result.returncode == 0, result.stderr
    lines = [re.sub(r"\x1b\[[0-9;]*m", "", line).split(" ", 1)[1] for line in result.stderr.splitlines()]
    missing = tmp_path / "missing" / ".qorra" / "firewall.yaml"
    rejected_path = rejected / ".qorra" / "firewall.yaml"
    assert lines[0] == (
        f" WARN qorra_native::firewall: No firewall policy found at {missing}: Policy error in '{missing}': "
        "No such file or directory (os error 2), using production defaults"
    )
    assert lines[1] == f" INFO qorra_native::firewall: Firewall initialized project={tmp_path / 'missing'}"
    assert lines[2] == "DEBUG qorra_native::firewall: Import checked import=pickle allowed=false"
    assert lines[3].startswith(f" WARN qorra_native::firewall: No firewall policy found at {rejected_path}: YAML parse error: ")
    assert lines[3].endswith(", using production defaults")
    assert lines[4] == f" INFO qorra_native::firewall: Firewall initialized project={rejected}"
    assert lines[5] == f" INFO qorra_native::firewall: File analyzed file={rejected_path} violations=0"
    assert len(lines) == 6


# ---- argument, receiver and thread rules ----


@pytest.mark.parametrize(
    "call,exc,message",
    [
        (lambda fw: Firewall(), TypeError, "Firewall.__new__() missing 1 required positional argument: 'project_root'"),
        (lambda fw: Firewall(5), TypeError, "argument 'project_root': 'int' object cannot be cast as 'str'"),
        (lambda fw: Firewall("a", "b"), TypeError, "Firewall.__new__() takes 1 positional arguments but 2 were given"),
        (lambda fw: Firewall(root="x"), TypeError, "Firewall.__new__() got an unexpected keyword argument 'root'"),
        (
            lambda fw: fw.check_import(),
            TypeError,
            "Firewall.check_import() missing 1 required positional argument: 'import_path'",
        ),
        (lambda fw: fw.check_import(b"os"), TypeError, "argument 'import_path': 'bytes' object cannot be cast as 'str'"),
        (lambda fw: fw.analyze_file(None), TypeError, "argument 'file_path': 'NoneType' object cannot be cast as 'str'"),
        (lambda fw: fw.check_typosquat(1), TypeError, "argument 'package_name': 'int' object cannot be cast as 'str'"),
        (
            lambda fw: fw.check_import("os", import_path="os"),
            TypeError,
            "Firewall.check_import() got multiple values for argument 'import_path'",
        ),
        (
            lambda fw: fw.get_allowed_packages(1),
            TypeError,
            "Firewall.get_allowed_packages() takes 0 positional arguments but 1 was given",
        ),
        (lambda fw: Firewall.list_rules(42), TypeError, "'int' object cannot be cast as 'Firewall'"),
        (lambda fw: Firewall.check_import("os", "os"), TypeError, "'str' object cannot be cast as 'Firewall'"),
    ],
)
def test_argument_errors(fw, call, exc, message):
    with pytest.raises(exc) as info:
        call(fw)
    assert str(info.value) == message


def test_keywords_and_unencodable_text(fw):
    assert fw.check_import(import_path="os")["allowed"] is True
    assert fw.check_imports(imports=["os"])[0]["allowed"] is True
    with pytest.raises(UnicodeEncodeError):
        fw.check_import("\ud800")
    with pytest.raises(UnicodeEncodeError):
        fw.check_imports(["os", "\ud800"])


def test_use_from_another_thread_is_a_fault(fw):
    for use in [lambda: fw.check_import("os"), lambda: fw.policy_mode, lambda: repr(fw), fw.list_rules]:
        error = run_in_thread(use)["error"]
        assert isinstance(error, BaseException) and not isinstance(error, Exception)
        assert f"{THREAD_NAME} is unsendable, but sent to another thread" in str(error)
    # Untouched: it still works on its own thread.
    assert fw.check_import("os")["allowed"] is True


def test_drop_on_another_thread_is_reported(tmp_path, monkeypatch):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook",
                        lambda u: reports.append((threading.get_ident(), u.exc_type, str(u.exc_value))))
    holder = [Firewall(str(tmp_path))]
    dropper = []

    def drop():
        dropper.append(threading.get_ident())
        holder.pop()

    # The other thread drops the last reference to this object and nothing
    # else: no collection runs meanwhile (it could drop other tests' objects
    # there too), and only what that thread reports counts.
    collecting = gc.isenabled()
    gc.disable()
    try:
        run_in_thread(drop)
    finally:
        if collecting:
            gc.enable()
    assert [(kind, text) for ident, kind, text in reports if ident == dropper[0]] == [
        (RuntimeError, f"{THREAD_NAME} is unsendable, but is being dropped on another thread")]
