"""Running a call on another thread, for the owner-thread rules of the bound classes."""
import gc
import threading


def run_in_thread(fn):
    """Runs fn on a new thread; returns {"value": result} or {"error": the BaseException it raised}.

    No garbage collection runs meanwhile: it could collect other tests' objects
    on that thread, where they must not be dropped."""
    outcome = {}

    def body():
        try:
            outcome["value"] = fn()
        except BaseException as exc:  # the owner-thread fault is not an Exception
            outcome["error"] = exc

    collecting = gc.isenabled()
    gc.disable()
    try:
        thread = threading.Thread(target=body)
        thread.start()
        thread.join()
    finally:
        if collecting:
            gc.enable()
    return outcome
