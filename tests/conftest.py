"""Shared fixtures of the pytest suite.

The suite drives the installed `qorra_native`. The binding-layer tests also use
`_qorra_boundary_probe`, a test-only extension module that the CMake test build
puts in the directory named by QORRA_PROBE_DIR (scripts/test sets it). When the
variable is set the probe must be there: a missing probe fails those tests
instead of skipping them, so a broken test build cannot pass unnoticed.
"""
import importlib
import os
import subprocess
import sys
import textwrap

import pytest


@pytest.fixture(scope="session")
def probe():
    directory = os.environ.get("QORRA_PROBE_DIR")
    if not directory:
        pytest.skip("QORRA_PROBE_DIR is not set (scripts/test sets it after building the probe module)")
    if directory not in sys.path:
        sys.path.insert(0, directory)
    try:
        return importlib.import_module("_qorra_boundary_probe")
    except ImportError as exc:
        pytest.fail(f"QORRA_PROBE_DIR={directory} but _qorra_boundary_probe cannot be imported: {exc}")


def run_python(code, env=None, cwd=None):
    """Runs `code` in a fresh interpreter (for process-wide effects such as
    logging set-up or sub-interpreters) and returns the completed process."""
    full_env = dict(os.environ)
    full_env.pop("QORRA_LOG", None)
    if env:
        full_env.update(env)
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env=full_env,
        cwd=cwd,
        timeout=120,
    )


@pytest.fixture
def run_py():
    return run_python
