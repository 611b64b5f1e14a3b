"""Running a call on another thread, for the owner-thread rules of the bound classes."""
import threading


def run_in_thread(fn):
    """Runs fn on a new thread; returns {"value": result} or {"error": the BaseException it raised}."""
    outcome = {}

    def body():
        try:
            outcome["value"] = fn()
        except BaseException as exc:  # the owner-thread fault is not an Exception
            outcome["error"] = exc

    thread = threading.Thread(target=body)
    thread.start()
    thread.join()
    return outcome
