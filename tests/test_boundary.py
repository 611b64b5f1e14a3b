"""Rules of the Python boundary, proven on the test-only probe module built from the
same binding layer as qorra_native: argument forms, receiver and owner-thread
checks, borrows (also re-entered from a Python callback), faults and the mapping
of engine errors to exceptions."""
import gc
import os
import pathlib
import sys

import pytest
from thread_helpers import run_in_thread

THREAD_NAME = "_qorra_boundary_probe::Probe"


@pytest.fixture(autouse=True)
def collect_earlier_garbage():
    # A probe object left in a reference cycle by an earlier test (an exception
    # kept with its frame) would otherwise be collected on whatever thread the
    # collector next runs, and be reported there as dropped on another thread.
    gc.collect()


@pytest.fixture
def obj(probe):
    return probe.Probe("start")


# ---- argument matching and conversion: one table ----


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class BadIndex:
    def __index__(self):
        return "7"


class Text(str):
    pass


def argument_cases(p):
    o = p.Probe("x")
    path_type = type(pathlib.Path("x")).__qualname__
    return [
        # counts and names
        (lambda: o.convert(), TypeError, "Probe.convert() missing 1 required positional argument: 'text'"),
        (lambda: p.three_required(), TypeError, "three_required() missing 3 required positional arguments: 'a', 'b', and 'c'"),
        (lambda: p.three_required(1), TypeError, "three_required() missing 2 required positional arguments: 'b' and 'c'"),
        (lambda: o.get(1), TypeError, "Probe.get() takes 0 positional arguments but 1 was given"),
        (lambda: o.set("a", "b"), TypeError, "Probe.set() takes 1 positional arguments but 2 were given"),
        (lambda: o.convert("a", 1, True, [], 5), TypeError, "Probe.convert() takes from 1 to 4 positional arguments but 5 were given"),
        (lambda: p.two_params("a", "b", "c"), TypeError, "two_params() takes from 1 to 2 positional arguments but 3 were given"),
        (lambda: o.convert("a", text="b"), TypeError, "Probe.convert() got multiple values for argument 'text'"),
        (lambda: o.convert("a", bogus=1), TypeError, "Probe.convert() got an unexpected keyword argument 'bogus'"),
        (lambda: o.options(1), TypeError, "Probe.options() takes 0 positional arguments but 1 was given"),
        (lambda: p.Probe(), TypeError, "Probe.__new__() missing 1 required positional argument: 'text'"),
        (lambda: p.Probe(text="a", other=1), TypeError, "Probe.__new__() got an unexpected keyword argument 'other'"),
        # text parameters
        (lambda: o.convert(5), TypeError, "argument 'text': 'int' object cannot be cast as 'str'"),
        (lambda: o.convert(pathlib.Path("x")), TypeError, f"argument 'text': '{path_type}' object cannot be cast as 'str'"),
        (lambda: p.Probe(None), TypeError, "argument 'text': 'NoneType' object cannot be cast as 'str'"),
        (lambda: o.convert("\udc80"), UnicodeEncodeError, None),
        # unsigned integers: TypeErrors name the parameter, OverflowErrors are the interpreter's
        (lambda: o.convert("a", "3"), TypeError, "argument 'number': 'str' object cannot be interpreted as an integer"),
        (lambda: o.convert("a", 1.5), TypeError, "argument 'number': 'float' object cannot be interpreted as an integer"),
        (lambda: o.convert("a", BadIndex()), TypeError, "argument 'number': __index__ returned non-int (type str)"),
        (lambda: o.convert("a", -1), OverflowError, "can't convert negative int to unsigned"),
        (lambda: o.convert("a", 2**64), OverflowError, "int too big to convert"),
        # booleans accept only True and False
        (lambda: o.convert("a", flag=1), TypeError, "argument 'flag': 'int' object cannot be cast as 'bool'"),
        # lists of texts
        (lambda: o.convert("a", items="abc"), TypeError, "argument 'items': Can't extract `str` to `Vec`"),
        (lambda: o.convert("a", items=5), TypeError, "argument 'items': 'int' object cannot be cast as 'Sequence'"),
        (lambda: o.convert("a", items={"a"}), TypeError, "argument 'items': 'set' object cannot be cast as 'Sequence'"),
        (lambda: o.convert("a", items=["a", 1]), TypeError, "argument 'items': 'int' object cannot be cast as 'str'"),
        # keyword readers of **kwargs methods do not name the keyword
        (lambda: o.options(s=5), TypeError, "'int' object cannot be cast as 'str'"),
        (lambda: o.options(b=1), TypeError, "'int' object cannot be cast as 'bool'"),
        (lambda: o.options(n=1.5), TypeError, "'float' object cannot be interpreted as an integer"),
        (lambda: o.options(n=-1), OverflowError, "can't convert negative int to unsigned"),
    ]


def test_argument_errors(probe):
    for call, exc_type, message in argument_cases(probe):
        with pytest.raises(exc_type) as info:
            call()
        assert type(info.value) is exc_type, message
        if message is not None:
            assert str(info.value) == message


CONVERSIONS = [
    (("a",), {}, ("a", None, None, None)),
    ((Text("sub"),), {}, ("sub", None, None, None)),
    (("a", None, None, None), {}, ("a", None, None, None)),
    (("a",), {"number": 0, "flag": False}, ("a", 0, False, None)),
    (("a", True), {}, ("a", 1, None, None)),
    (("a", Index(42)), {}, ("a", 42, None, None)),
    (("a", 2**64 - 1), {}, ("a", 2**64 - 1, None, None)),
    (("a",), {"items": ("x", Text("y"))}, ("a", None, None, ["x", "y"])),
    (("a",), {"items": []}, ("a", None, None, [])),
    ((), {"text": "kw", "items": ["é"]}, ("kw", None, None, ["é"])),
]


@pytest.mark.parametrize("args,kwargs,expected", CONVERSIONS)
def test_accepted_arguments(obj, args, kwargs, expected):
    assert obj.convert(*args, **kwargs) == expected


def test_keyword_readers(obj):
    assert obj.options() == (None, None, None)
    assert obj.options(s=None, b=None, n=None) == (None, None, None)
    assert obj.options(s=Text("t"), b=True, n=True, unknown=object()) == ("t", True, 1)


# ---- receiver, owner thread, borrows ----


@pytest.mark.parametrize("receiver", [42, "text", pathlib.Path("p")], ids=["int", "str", "path"])
def test_receiver_must_be_an_instance(probe, receiver):
    expected = f"'{type(receiver).__qualname__}' object cannot be cast as 'Probe'"
    # a method, and a property read through its descriptor
    for use in (lambda: probe.Probe.get(receiver), lambda: probe.Probe.value.__get__(receiver)):
        with pytest.raises(TypeError) as info:
            use()
        assert str(info.value) == expected


def test_argument_errors_come_before_the_receiver_check(probe):
    with pytest.raises(TypeError, match=r"^Probe.get\(\) takes 0 positional arguments but 1 was given$"):
        probe.Probe.get(42, 1)
    with pytest.raises(TypeError, match=r"^unbound method Probe.get\(\) needs an argument$"):
        probe.Probe.get()


def test_call_from_another_thread_is_an_internal_fault(probe, obj):
    for use in (obj.get, lambda: obj.set("other"), lambda: obj.value, lambda: repr(obj)):
        error = run_in_thread(use)["error"]
        assert type(error).__name__ == "PanicException"
        assert isinstance(error, BaseException) and not isinstance(error, Exception)
        assert f"{THREAD_NAME} is unsendable, but sent to another thread" in str(error)
    # The object was not touched and still works on its own thread.
    assert obj.get() == "start"
    obj.set("changed")
    assert obj.get() == "changed"


def test_owner_is_the_creating_thread_even_after_it_ended(probe):
    # The OS hands an ended thread's id to the next thread; that thread must
    # still not pass for the creator.
    import threading

    obj = run_in_thread(lambda: probe.Probe("x"))["value"]
    for _ in range(3):
        error = run_in_thread(lambda: (threading.get_ident(), obj.get()))["error"]
        assert type(error).__name__ == "PanicException"
    with pytest.raises(BaseException, match="is unsendable, but sent to another thread"):
        obj.get()
    # Its owner is gone, so wherever it is dropped it is reported, never destroyed.
    seen = []
    old_hook = sys.unraisablehook
    sys.unraisablehook = seen.append
    try:
        del obj
        gc.collect()
    finally:
        sys.unraisablehook = old_hook
    assert [str(u.exc_value) for u in seen] == [f"{THREAD_NAME} is unsendable, but is being dropped on another thread"]


def test_owner_check_comes_before_the_borrow_check(obj):
    # While the owner holds an exclusive borrow, another thread hits the owner check first.
    seen = []
    obj.call_exclusive(lambda: seen.append(run_in_thread(obj.get)["error"]))
    assert type(seen[0]).__name__ == "PanicException"


def test_drop_on_owner_thread_destroys_the_value(probe):
    gc.collect()  # objects kept alive by earlier tests' tracebacks must not go away mid-count
    before = probe.live_values()
    o = probe.Probe("x")
    assert probe.live_values() == before + 1
    del o
    gc.collect()
    assert probe.live_values() == before


def test_drop_on_another_thread_leaks_and_reports_unraisable(probe, monkeypatch):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", lambda args: reports.append((args.exc_type, str(args.exc_value))))
    gc.collect()
    before = probe.live_values()
    holder = [probe.Probe("x")]

    def drop_last_reference():
        holder.pop()

    run_in_thread(drop_last_reference)
    assert reports == [(RuntimeError, f"{THREAD_NAME} is unsendable, but is being dropped on another thread")]
    # The native value was left alive on purpose.
    assert probe.live_values() == before + 1


BORROW_CASES = [
    ("call_shared", lambda o: o.get(), None),
    ("call_shared", lambda o: o.value, None),
    ("call_shared", lambda o: o.call_shared(o.get), None),
    ("call_shared", lambda o: o.set("x"), "Already borrowed"),
    ("call_exclusive", lambda o: o.get(), "Already mutably borrowed"),
    ("call_exclusive", lambda o: o.value, "Already mutably borrowed"),
    ("call_exclusive", lambda o: repr(o), "Already mutably borrowed"),
    ("call_exclusive", lambda o: str(o), "Already mutably borrowed"),
    ("call_exclusive", lambda o: o.set("x"), "Already borrowed"),
    ("call_exclusive", lambda o: o.options(), "Already borrowed"),
    # The borrow is taken before arguments are converted.
    ("call_exclusive", lambda o: o.convert(5), "Already mutably borrowed"),
]


@pytest.mark.parametrize("outer,inner,message", BORROW_CASES)
def test_reentrant_borrows(probe, obj, outer, inner, message):
    call = getattr(obj, outer)
    if message is None:
        call(lambda: inner(obj))
    else:
        with pytest.raises(RuntimeError) as info:
            call(lambda: inner(obj))
        assert type(info.value) is RuntimeError
        assert str(info.value) == message
    # No failure leaves the object borrowed.
    assert probe.borrow_state(obj) == 0
    obj.set("after")


def test_borrow_state_during_calls(probe, obj):
    assert obj.call_shared(lambda: probe.borrow_state(obj)) == 1
    assert obj.call_shared(lambda: obj.call_shared(lambda: probe.borrow_state(obj))) == 2
    assert obj.call_exclusive(lambda: probe.borrow_state(obj)) == -1
    assert probe.borrow_state(obj) == 0


# ---- faults ----


@pytest.mark.parametrize("kind,text", [("std", "probe failure"), ("other", "Unknown panic")])
def test_cpp_exception_becomes_internal_fault(probe, obj, kind, text):
    with pytest.raises(BaseException) as info:
        obj.fail(kind)
    assert type(info.value) is probe.PanicException
    assert not isinstance(info.value, Exception)
    assert str(info.value) == text
    assert probe.borrow_state(obj) == 0
    assert obj.get() == "start"


def test_allocation_failure_is_memory_error_not_a_fault(run_py, probe):
    result = run_py(
        """
        import _qorra_boundary_probe as p
        p.init_logging("info")
        obj = p.Probe("x")
        try:
            obj.fail("memory")
        except Exception as exc:
            print(type(exc).__name__)
        print(obj.get())
        """,
        env={"PYTHONPATH": os.pathsep.join([os.path.dirname(probe.__file__), *sys.path])},
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "MemoryError\nx\n"
    assert "PANIC" not in result.stderr


def test_internal_fault_is_logged_once_logging_is_installed(run_py, probe):
    result = run_py(
        """
        import _qorra_boundary_probe as p
        p.init_logging("info")
        try:
            p.Probe("x").fail("std")
        except BaseException as exc:
            print(type(exc).__name__, exc)
        """,
        env={"PYTHONPATH": os.pathsep.join([os.path.dirname(probe.__file__), *sys.path])},
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "PanicException probe failure\n"
    assert "PANIC - This is a bug in Qorra. Please report it." in result.stderr


# ---- classes ----


def test_class_texts(probe):
    assert probe.Probe.__text_signature__ == "(text)"
    assert probe.Probe.__doc__ == "Holds a text; one member per boundary rule."
    assert probe.Probe.__module__ == "_qorra_boundary_probe"
    get = probe.Probe.get
    assert (get.__name__, get.__qualname__, get.__text_signature__, get.__doc__) == (
        "get", "Probe.get", "($self)", "The text.")
    assert probe.Probe.set.__doc__ is None  # nothing after the text signature
    assert str(__import__("inspect").signature(probe.Probe("x").convert)) == "(text, number=None, flag=None, items=None)"
    assert probe.Probe.value.__doc__ == "The text, as a property."


def test_repr_str_and_property(obj):
    assert repr(obj) == str(obj) == "Probe(text='start')"
    assert obj.value == "start"
    with pytest.raises(AttributeError):
        obj.value = "x"


def test_classes_cannot_be_subclassed_or_changed(probe):
    with pytest.raises(TypeError):
        type("Sub", (probe.Probe,), {})
    with pytest.raises(TypeError):
        probe.Probe.get = None


def test_class_without_constructor(probe):
    with pytest.raises(TypeError):
        probe.Sealed()
    assert (probe.Sealed.RED, probe.Sealed.GREEN) == ("red", "green")
    assert type(probe.Sealed.RED) is str
    # Its repr can only be called on an instance, and none can exist.
    with pytest.raises(TypeError, match=r"^'int' object cannot be cast as 'Sealed'$"):
        probe.Sealed.__repr__(42)


def test_objects_made_in_native_code_follow_the_same_rules(probe):
    made = probe.make_probe("native")
    assert type(made) is probe.Probe and made.get() == "native"
    assert type(run_in_thread(made.get)["error"]).__name__ == "PanicException"


# ---- engine errors as exceptions ----

CORE_ERRORS = [
    ("project_not_found", FileNotFoundError, "Project not found: /p"),
    ("database", RuntimeError, "Database error: /p"),
    ("parse", RuntimeError, "Parse error in f.py: /p"),
    ("io", OSError, "I/O error: /p"),
    ("invalid_argument", ValueError, "Invalid argument: /p"),
    ("other", RuntimeError, "/p"),
    ("atlas_file_not_found", FileNotFoundError, "Project not found: /p"),
]


@pytest.mark.parametrize("kind,exc_type,message", CORE_ERRORS)
def test_core_error_mapping(probe, kind, exc_type, message):
    with pytest.raises(exc_type) as info:
        probe.raise_core_error(kind, "/p")
    assert type(info.value) is exc_type
    assert info.value.args == (message,)


# ---- the module entry (shared with qorra_native) ----


def test_failed_module_body_runs_again_and_success_is_cached(run_py, probe):
    result = run_py(
        """
        import sys
        try:
            import _qorra_boundary_probe
        except RuntimeError as exc:
            print("first:", exc)
        import _qorra_boundary_probe as p
        del sys.modules["_qorra_boundary_probe"]
        import _qorra_boundary_probe as again
        print("same:", again is p, "runs:", p.body_runs())
        """,
        env={"QORRA_PROBE_FAILED_IMPORTS": "1", "PYTHONPATH": os.path.dirname(probe.__file__)},
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "first: probe body failed\nsame: True runs: 2\n"
