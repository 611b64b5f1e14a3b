"""Hostile configuration and policy files, as a freshly cloned repository may
hold them: none crashes or hangs the process, each unusable one gives the
defaults and the one WARN that says why, and no file is changed.

Every case runs in a fresh interpreter, so a crash fails its own case only."""
import json
import os

import pytest

from atlas_fixtures import lines_with, run_logged

MIB = 1 << 20
TIB = 1 << 40
DEPTH = "nest deeper than 128 levels"


def text(content):
    def make(path):
        path.write_text(content, encoding="utf-8")
    return make


def raw(content):
    def make(path):
        path.write_bytes(content)
    return make


def sparse(size):
    def make(path):
        with open(path, "wb") as f:
            f.truncate(size)
    return make


def fifo(path):
    os.mkfifo(path)


def directory(path):
    path.mkdir()


def link_to(target):
    def make(path):
        path.symlink_to(target)
    return make


def too_large(size):
    return f"the file is {size} bytes, more than the 1048576 bytes allowed"


# ---- .qorra/config.toml ----

# Were any of these files (partly) used, the index would be custom.db.
VALID = '[atlas]\ndb_filename = "custom.db"\n'

CONFIG_FILES = [
    # (id, how the file is made, what the WARN says)
    ("dotted-key-50000-parts", text(VALID + "a" + ".a" * 50000 + " = 1\n"), DEPTH),
    ("dotted-key-in-the-section", text("[atlas]\n" + "x." * 200 + "db_filename = 'custom.db'\n"), DEPTH),
    ("table-header-10000-parts", text(VALID + "[" + "a." * 10000 + "a]\nk = 1\n"), DEPTH),
    ("array-of-tables-header", text(VALID + "[[" + "a." * 10000 + "a]]\n"), DEPTH),
    ("inline-tables-10000-deep", text(VALID + "x = " + "{a = " * 10000 + "1" + "}" * 10000 + "\n"), DEPTH),
    ("dotted-keys-inside-inline-tables", text(VALID + "x = {" + "a." * 300 + "a = 1}\n"), DEPTH),
    ("arrays-100000-deep", text(VALID + "x = " + "[" * 100000 + "]" * 100000 + "\n"), DEPTH),
    ("unclosed-arrays", text(VALID + "x = " + "[" * 100000 + "\n"), DEPTH),
    ("over-the-size-cap", text(VALID + "#" + "x" * MIB + "\n"), too_large(len(VALID) + MIB + 2)),
    ("huge-sparse-file", sparse(TIB), too_large(TIB)),
    ("fifo", fifo, "not a regular file"),
    ("link-to-dev-zero", link_to("/dev/zero"), "not a regular file"),
    ("directory", directory, "Is a directory (os error 21)"),
    ("nul-bytes", text(VALID + "\0\0\0\n"), "TOML syntax error"),
    ("not-utf8", raw(VALID.encode() + b"k = '\xff\xfe'\n"), "the file is not valid UTF-8"),
    ("unterminated-multiline-string", text(VALID + 'x = """' + "a" * 1000), "TOML syntax error"),
]


@pytest.mark.parametrize("make,reason", [c[1:] for c in CONFIG_FILES], ids=[c[0] for c in CONFIG_FILES])
def test_hostile_config_gives_defaults_and_one_warning(tmp_path, make, reason):
    (tmp_path / ".qorra").mkdir()
    config = tmp_path / ".qorra" / "config.toml"
    make(config)
    proc, lines = run_logged(
        f"atlas = qorra_native.Atlas({str(tmp_path)!r})\nprint(atlas.health()['db_path'])", env={"QORRA_LOG": "warn"}
    )
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout == str(tmp_path / ".qorra" / "atlas.sqlite") + "\n"
    [warn] = lines_with(lines, " WARN ")
    assert "qorra_core: Config file could not be used; using the default configuration" in warn
    assert f"path={config} reason=" in warn
    assert reason in warn, warn
    assert "\n" not in warn


def test_a_config_near_the_depth_cap_is_used(tmp_path, run_py):
    # Deep for a configuration, yet far from harmful: read as usual.
    (tmp_path / ".qorra").mkdir()
    (tmp_path / ".qorra" / "config.toml").write_text(
        VALID + "[" + ".".join(["t"] * 30) + "]\n" + ".".join(["k"] * 30) + " = [[[[1]]]]\n"
    )
    proc = run_py(f"import qorra_native\nprint(qorra_native.Atlas({str(tmp_path)!r}).health()['db_path'])")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == str(tmp_path / ".qorra" / "custom.db") + "\n"


# ---- .qorra/firewall.yaml ----

ALLOWED = "allowed_packages: [requests]\n"
LONG_NAMES = ["a" * 100000 + c for c in "bcd"] + ["b" * 100000, "requests"]


def near_names(count, length, edits):
    """Long names a few hundred edits apart, spread over their whole length
    (no shared prefix or suffix to skip): the costliest pairs to compare."""
    import random

    rng = random.Random(3)
    base = [rng.choice("ab") for _ in range(length)]
    names = []
    for _ in range(count):
        name = list(base)
        for at in rng.sample(range(length), edits):
            name[at] = "c"
        names.append("".join(name))
    return names + ["requests"]


POLICY_FILES = [
    # (id, how the file is made, what the WARN says, or None when the file is used)
    ("flow-nesting-100000-deep", text(ALLOWED + "x: " + "[" * 100000 + "]" * 100000 + "\n"), "nesting deeper than"),
    ("flow-mappings-50000-deep", text(ALLOWED + "x: " + "{a: " * 50000 + "1" + "}" * 50000 + "\n"), "nesting deeper than"),
    ("unclosed-flow-nesting", text(ALLOWED + "x: " + "[" * 100000 + "\n"), "YAML parse error: "),
    ("over-the-size-cap", text(ALLOWED + "#" + "x" * MIB + "\n"), too_large(len(ALLOWED) + MIB + 2)),
    ("huge-sparse-file", sparse(TIB), too_large(TIB)),
    ("link-to-dev-zero", link_to("/dev/zero"), "not a regular file"),
    ("nul-bytes", text(ALLOWED + "\0\0\0\n"), "YAML parse error: "),
    ("not-utf8", raw(ALLOWED.encode() + b"x: '\xff'\n"), "stream did not contain valid UTF-8"),
    ("duplicate-key", text(ALLOWED + ALLOWED), "YAML parse error: duplicate field `allowed_packages`"),
    ("wrong-type", text("allowed_packages: {a: 1}\n"), "YAML parse error: invalid type: map"),
    ("empty-file", text(""), "No allowed packages in strict mode"),
    # Valid, if unusual: used as written, and quickly.
    ("a-few-100000-character-names", text("allowed_packages:\n" + "".join(f"  - {n}\n" for n in LONG_NAMES)), None),
    ("huge-max-edit-distance", text(ALLOWED + "typo_detection: {max_edit_distance: 18446744073709551615}\n"), None),
    (
        "near-long-names-and-a-huge-distance",
        text(
            "allowed_packages:\n"
            + "".join(f"  - {n}\n" for n in near_names(5, 190000, 200))
            + "typo_detection: {max_edit_distance: 18446744073709551615}\n"
        ),
        None,
    ),
]


@pytest.mark.parametrize("make,reason", [c[1:] for c in POLICY_FILES], ids=[c[0] for c in POLICY_FILES])
def test_hostile_policy(tmp_path, make, reason):
    (tmp_path / ".qorra").mkdir()
    policy = tmp_path / ".qorra" / "firewall.yaml"
    make(policy)
    code = f"""
        import json
        fw = qorra_native.Firewall({str(tmp_path)!r})
        info = fw.get_policy_info()
        print(json.dumps([info["version"], info["config_source"], info["config_path"], info["allowed_packages_count"],
                          fw.check_import("os.system")["status"], fw.check_import("requets")["status"]]))
    """
    proc, lines = run_logged(code, env={"QORRA_LOG": "warn"})
    assert proc.returncode == 0, proc.stderr[-2000:]
    version, source, path, allowed, os_system, requets = json.loads(proc.stdout)
    assert path == str(policy)
    assert requets == "typosquat"
    warnings = lines_with(lines, " WARN ")
    if reason is None:
        assert (version, source, warnings) == ("1.0", "file", [])
        return
    assert (version, source, allowed, os_system) == ("2.0", "production_defaults", 120, "blocked")
    [warn] = warnings
    assert f"No firewall policy found at {policy}: " in warn
    assert reason in warn, warn
    assert warn.endswith(", using production defaults")


def test_long_names_are_searched_for_typosquats(tmp_path):
    from qorra_native import Firewall

    (tmp_path / ".qorra").mkdir()
    (tmp_path / ".qorra" / "firewall.yaml").write_text(
        "allowed_packages:\n" + "".join(f"  - {n}\n" for n in LONG_NAMES)
    )
    fw = Firewall(str(tmp_path))
    near = "a" * 100000 + "x"
    assert fw.check_import(near)["reason"] == f"Possible typosquat of '{LONG_NAMES[0]}' (distance: 1)"
    assert fw.check_import(LONG_NAMES[1] + ".sub")["status"] == "allowed"
    assert fw.check_import("c" * 100000)["status"] == "unknown"


# ---- memory ----


@pytest.mark.skipif(
    "asan" in os.environ.get("LD_PRELOAD", ""),
    reason="AddressSanitizer's allocator aborts instead of failing an allocation under an address-space limit",
)
def test_running_out_of_memory_raises_memory_error(tmp_path, run_py):
    # Address space capped a little above what the interpreter uses, then a
    # file larger than that read whole: an ordinary MemoryError, which
    # `except Exception` catches, and the object still works afterwards.
    path = tmp_path / "big.py"
    sparse(512 * MIB)(path)
    code = f"""
        import resource
        import qorra_native
        fw = qorra_native.Firewall({str(tmp_path)!r})
        with open("/proc/self/statm") as f:
            used = int(f.read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (used + 128 * 1024 * 1024, resource.getrlimit(resource.RLIMIT_AS)[1]))
        try:
            fw.analyze_file({str(path)!r})
        except Exception as exc:
            print(type(exc).__name__)
        print(fw.check_import("os")["status"])
    """
    result = run_py(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "MemoryError\nallowed\n"
