"""The call-graph bonus of span search counts the callers of each scored
candidate: its distinct direct callers, and the names that reach it within
five calls, each once, never the candidate itself, however the calls loop."""
import struct

import pytest

from atlas_fixtures import project


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def _chain():
    # m0.f0 <- m1.f1 <- m2.f2 <- ... <- m6.f6, one module each; m1.f1 calls
    # m0.f0 twice, m1.g calls it too, and m0.f0 calls m1.f1 back (a loop).
    files = {"m0.py": "import m1\n\n\ndef f0():\n    return m1.f1()\n"}
    for k in range(1, 7):
        body = f"    m{k - 1}.f{k - 1}()\n" * (2 if k == 1 else 1)
        files[f"m{k}.py"] = f"import m{k - 1}\n\n\ndef f{k}():\n{body}    return {k}\n"
    files["m1.py"] += "\n\ndef g():\n    return m0.f0()\n"
    return files


@pytest.mark.parametrize(
    "query, qualified, bonus",
    [
        # direct: m1.f1 and m1.g; within five calls: those, m2.f2 .. m5.f5 (m6.f6 is six away)
        ("f0", "m0.f0", 2 * 0.1 + 6 * 0.05),
        # direct: m2.f2 and m0.f0; within five: those, m1.g (through m0.f0), m3.f3 .. m6.f6
        ("f1", "m1.f1", 2 * 0.1 + 7 * 0.05),
        # no callers at all
        ("f6", "m6.f6", 0.0),
    ],
)
def test_call_graph_bonus_counts_distinct_callers_within_five_calls(tmp_path, query, qualified, bonus):
    atlas, _ = project(tmp_path, _chain())
    module = qualified.split(".")[0]
    [hit] = [h for h in atlas.search_spans(query, 10) if h["evidence_type"] == "artifact"]
    assert (hit["file_path"], hit["kind"]) == (f"{module}.py", "function")
    # symbol equal 3.0 + qualified name contains 1.0 + first position 1.0, then the bonus
    assert hit["score"] == pytest.approx(f32(5.0 + bonus), abs=1e-6)
