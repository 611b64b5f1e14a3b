"""The module as Python sees it: contents, texts, import rules and the module functions."""
import inspect
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

import qorra_native

# The order in which the module body adds its contents; the classes appear as they are built.
FULL_ORDER = ["__version__", "Atlas", "ArtifactKind", "version", "init_logging", "compute_file_hash", "Firewall"]
ALWAYS_PRESENT = ["__version__", "version", "init_logging", "compute_file_hash"]

BLAKE3_EMPTY = "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"


def test_version_texts_agree():
    assert qorra_native.__version__ == qorra_native.version() == "0.1.3"


def test_all_lists_contents_in_body_order():
    present = [name for name in FULL_ORDER if hasattr(qorra_native, name)]
    assert qorra_native.__all__ == present
    assert set(ALWAYS_PRESENT) <= set(present)
    # Nothing beyond the listed contents is exported.
    assert all(name in FULL_ORDER for name in qorra_native.__all__)


def test_module_doc():
    assert qorra_native.__doc__ == (
        "Python module definition.\n\nExposes:\n- Atlas: Main class for codebase indexing\n"
        "- ArtifactKind: Enumeration of artifact types\n- version(): Get module version\n"
        "- init_logging(): Initialize logging"
    )


FUNCTION_TEXTS = [
    ("version", "()", "Get the version of the qorra_native module."),
    (
        "init_logging",
        "(level=None)",
        'Initialize logging for the Qorra library.\n\nArgs:\n    level: Log level ("trace", "debug", '
        '"info", "warn", "error").\n           Default is "info".',
    ),
    (
        "compute_file_hash",
        "(file_path)",
        "Compute the blake3 hash of a file.\n\nArgs:\n    file_path: Path to the file to hash.\n\n"
        "Returns:\n    Hex-encoded blake3 hash of the file contents.\n\nRaises:\n    IOError: If the file cannot be read.",
    ),
]


@pytest.mark.parametrize("name,signature,doc", FUNCTION_TEXTS)
def test_function_signature_and_doc(name, signature, doc):
    fn = getattr(qorra_native, name)
    assert fn.__text_signature__ == signature
    assert str(inspect.signature(fn)) == signature
    assert fn.__doc__ == doc
    assert fn.__name__ == name
    assert fn.__module__ == "qorra_native"
    assert fn.__self__ is qorra_native


def test_reimport_returns_same_module_object():
    original = sys.modules.pop("qorra_native")
    try:
        import qorra_native as again

        assert again is original
        assert again.version is original.version  # the body did not run again
        assert again.__all__ is original.__all__
    finally:
        sys.modules["qorra_native"] = original


def test_import_from_sub_interpreter_is_refused(run_py):
    result = run_py(
        """
        import _xxsubinterpreters as interpreters
        import qorra_native
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, "import qorra_native")
        except interpreters.RunFailedError as exc:
            print("refused:", exc)
        else:
            print("imported")
        print(qorra_native.version())
        """
    )
    assert result.returncode == 0, result.stderr
    assert "refused: <class 'ImportError'>" in result.stdout
    assert "sub-interpreters" in result.stdout
    assert result.stdout.rstrip().endswith("0.1.3")  # the first interpreter keeps the module


def test_import_does_nothing_else(run_py, tmp_path):
    # No logging installed, nothing written, no thread started by importing.
    result = run_py(
        """
        import threading
        before = threading.active_count()
        import qorra_native
        assert threading.active_count() == before
        print("ok")
        """,
        env={"QORRA_LOG": "trace"},
        cwd=tmp_path,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "ok\n"
    assert result.stderr == ""
    assert list(tmp_path.iterdir()) == []


# ---- compute_file_hash ----


def b3sum(path):
    out = subprocess.run(["b3sum", "--no-names", str(path)], capture_output=True, text=True, check=True)
    return out.stdout.strip()


def test_hash_of_empty_file(tmp_path):
    path = tmp_path / "empty"
    path.write_bytes(b"")
    assert qorra_native.compute_file_hash(str(path)) == BLAKE3_EMPTY


@pytest.mark.skipif(shutil.which("b3sum") is None, reason="b3sum is not installed (scripts/install-deps installs it)")
@pytest.mark.parametrize("size", [0, 1, 1023, 1024, 1025, 2048, 64 * 1024 + 1, 5 * 1024 * 1024 + 3])
def test_hash_matches_b3sum(tmp_path, size):
    path = tmp_path / f"data-{size}"
    # Bytes that are not periodic at chunk sizes, so a misplaced chunk would show.
    path.write_bytes(bytes((i * 7 + i // 251) % 256 for i in range(size)))
    digest = qorra_native.compute_file_hash(str(path))
    assert digest == b3sum(path)
    assert len(digest) == 64 and digest == digest.lower()


def test_hash_accepts_str_subclass_and_relative_path(tmp_path, monkeypatch):
    class Text(str):
        pass

    (tmp_path / "rel.txt").write_bytes(b"")
    monkeypatch.chdir(tmp_path)
    assert qorra_native.compute_file_hash(Text("rel.txt")) == BLAKE3_EMPTY


@pytest.mark.parametrize(
    "make_path,error",
    [
        (lambda d: str(d / "missing.txt"), "No such file or directory (os error 2)"),
        (lambda d: str(d), "Is a directory (os error 21)"),
        (lambda d: "missing-relative.txt", "No such file or directory (os error 2)"),
        # Neither may block or run forever: refused before the first read.
        (lambda d: (os.mkfifo(d / "fifo"), str(d / "fifo"))[1], "not a regular file"),
        (lambda d: "/dev/zero", "not a regular file"),
        (lambda d: "/dev/null", "not a regular file"),
    ],
    ids=["missing", "directory", "relative-missing", "fifo", "dev-zero", "dev-null"],
)
def test_hash_read_failure_is_oserror_with_path_as_passed(tmp_path, monkeypatch, make_path, error):
    monkeypatch.chdir(tmp_path)
    path = make_path(tmp_path)
    with pytest.raises(OSError) as info:
        qorra_native.compute_file_hash(path)
    assert type(info.value) is OSError  # not FileNotFoundError or another errno subclass
    assert str(info.value) == f"Failed to read {path}: {error}"


def test_hash_of_unreadable_file(tmp_path):
    if os.geteuid() == 0:
        pytest.skip("root can read any file")
    path = tmp_path / "secret"
    path.write_bytes(b"x")
    path.chmod(0)
    with pytest.raises(OSError, match=r"^Failed to read .*: Permission denied \(os error 13\)$"):
        qorra_native.compute_file_hash(str(path))


def sparse_file(path, size):
    with open(path, "wb") as f:
        f.truncate(size)
    return str(path)


def test_hash_lets_other_threads_run(tmp_path):
    # While a large file is hashed on one thread, another keeps running: its
    # longest pause is a small part of the hash (holding the interpreter lock
    # throughout, the pause would be the whole hash).
    import threading
    import time

    path = sparse_file(tmp_path / "big", 256 << 20)
    span = {}

    def hash_it():
        span["start"] = time.monotonic()
        qorra_native.compute_file_hash(path)
        span["end"] = time.monotonic()

    worker = threading.Thread(target=hash_it)
    worker.start()
    ticks = []
    while worker.is_alive():
        ticks.append(time.monotonic())
    worker.join()
    during = [t for t in ticks if span["start"] <= t <= span["end"]]
    points = [span["start"], *during, span["end"]]
    longest_pause = max(b - a for a, b in zip(points, points[1:]))
    assert longest_pause < (span["end"] - span["start"]) / 2


def test_ctrl_c_stops_a_long_hash(tmp_path, run_py):
    # 1 TiB of zeros would take many minutes; SIGINT must end it quickly with
    # KeyboardInterrupt, like any other Python code.
    path = sparse_file(tmp_path / "huge", 1 << 40)
    code = f"""
        import os, signal, threading, time
        import qorra_native
        threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
        start = time.monotonic()
        try:
            qorra_native.compute_file_hash({path!r})
        except KeyboardInterrupt:
            print("interrupted", time.monotonic() - start < 30)
    """
    result = run_py(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "interrupted True\n"


# ---- argument errors of the module functions ----

ARGUMENT_ERRORS = [
    (lambda: qorra_native.compute_file_hash(123), TypeError, "argument 'file_path': 'int' object cannot be cast as 'str'"),
    (
        lambda: qorra_native.compute_file_hash(pathlib.Path("x")),
        TypeError,
        f"argument 'file_path': '{type(pathlib.Path('x')).__qualname__}' object cannot be cast as 'str'",
    ),
    (lambda: qorra_native.compute_file_hash(None), TypeError, "argument 'file_path': 'NoneType' object cannot be cast as 'str'"),
    (lambda: qorra_native.compute_file_hash(), TypeError, "compute_file_hash() missing 1 required positional argument: 'file_path'"),
    (lambda: qorra_native.compute_file_hash("a", "b"), TypeError, "compute_file_hash() takes 1 positional arguments but 2 were given"),
    (lambda: qorra_native.compute_file_hash("a", file_path="b"), TypeError, "compute_file_hash() got multiple values for argument 'file_path'"),
    (lambda: qorra_native.compute_file_hash(path="a"), TypeError, "compute_file_hash() got an unexpected keyword argument 'path'"),
    (lambda: qorra_native.init_logging(5), TypeError, "argument 'level': 'int' object cannot be cast as 'str'"),
    (lambda: qorra_native.init_logging(level=b"info"), TypeError, "argument 'level': 'bytes' object cannot be cast as 'str'"),
    (lambda: qorra_native.init_logging("info", "debug"), TypeError, "init_logging() takes from 0 to 1 positional arguments but 2 were given"),
    (lambda: qorra_native.init_logging(levels="info"), TypeError, "init_logging() got an unexpected keyword argument 'levels'"),
    (lambda: qorra_native.version(1), TypeError, "qorra_native.version() takes no arguments (1 given)"),
    (lambda: qorra_native.version(x=1), TypeError, "qorra_native.version() takes no keyword arguments"),
]


@pytest.mark.parametrize("call,exc_type,message", ARGUMENT_ERRORS)
def test_module_function_argument_errors(call, exc_type, message):
    with pytest.raises(exc_type) as info:
        call()
    assert type(info.value) is exc_type
    assert str(info.value) == message


def test_lone_surrogate_raises_interpreters_encoding_error():
    with pytest.raises(UnicodeEncodeError, match="surrogates not allowed"):
        qorra_native.compute_file_hash("\udc80")
    with pytest.raises(UnicodeEncodeError):
        qorra_native.init_logging("\ud800")


def test_init_logging_accepts_none_omitted_and_text(run_py):
    for call in ("init_logging()", "init_logging(None)", "init_logging(level=None)", "init_logging('debug')",
                 "init_logging('not a level')"):
        result = run_py(f"import qorra_native; print(repr(qorra_native.{call})); print(qorra_native.init_logging('trace'))")
        assert result.returncode == 0, (call, result.stderr)
        assert result.stdout == "None\nNone\n", call
