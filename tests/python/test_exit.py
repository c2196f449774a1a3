"""The program ends with its own exit code while daemon threads are inside the module's calls:
waiting for a backend, computing a permanent without the interpreter lock, or running a progress
callback. Each scenario runs in child interpreters, several times, since the timing differs."""
import textwrap

import pytest

pytestmark = pytest.mark.threads

PRELUDE = """
import atexit, sys, threading, time

# Registered before the module's own atexit callback, these run after it: once the program's end
# has begun for the module.
last_words = []
atexit.register(lambda: [say() for say in last_words])

import numpy as np
import lucerna as lc

def haar(m, seed):
    rng = np.random.default_rng(seed)
    q, r = np.linalg.qr((rng.normal(size=(m, m)) + 1j * rng.normal(size=(m, m))) / np.sqrt(2))
    return q * (np.diag(r) / abs(np.diag(r)))

def daemon(target):
    threading.Thread(target=target, daemon=True).start()

def until_stopped(call):
    # A daemon thread's loop, until a stop ends its call: threads still busy with plain Python
    # while the interpreter ends are the interpreter's business, not the module's.
    def loop():
        try:
            while True:
                call()
        except KeyboardInterrupt:
            pass
    daemon(loop)

def sleeping_callback(seconds):
    def callback(p, m):
        time.sleep(seconds)
        return False
    return callback

def strong_run(b, callback=None):
    s = lc.StrongSimulator(b)
    s.callback_interval = 0.0
    s.progress_callback = callback
    return lambda: s.probs_svd(lc.Source(0.9), lc.FockState([1, 1, 1, 0, 0, 0, 0, 0]))

def noisy_run(callback):
    c = lc.Clifford2017()
    c.set_unitary(haar(6, 7))
    s = lc.SamplingSimulator(c)
    s.postselect = lc.PostSelect("[0]==3 & [1]==3")  # keeps nothing: the run goes on until stopped
    s.callback_interval = 0.0
    s.progress_callback = callback
    return lambda: s.samples(lc.Source(0.9), lc.FockState([1, 1, 1, 0, 0, 0]), 10, None)
"""

# (script, the program's own exit code)
SCENARIOS = {
    # The main thread's run holds a backend that daemon threads wait for, one in a plain call and
    # one in a run; the run's callback ends the program.
    "a callback exits while threads wait for its backend": ("""
        b = lc.SLOS()
        b.set_unitary(haar(8, 1))
        waiting = threading.Barrier(3)
        def wait_then(call):
            def first():
                waiting.wait()
                call()
            return first
        def callback(p, m):
            daemon(wait_then(lambda: b.set_unitary(haar(8, 2))))
            daemon(wait_then(strong_run(b, sleeping_callback(0.01))))
            waiting.wait()
            time.sleep(0.05)
            sys.exit(3)
        strong_run(b, callback)()
    """, 3),
    # A permanent of order 23, computed again and again without the lock.
    "the program exits while a thread computes permanents": ("""
        m = haar(23, 3)
        until_stopped(lambda: lc.permanent_cx(m))  # never stopped
        time.sleep(0.5)
        sys.exit(3)
    """, 3),
    # Runs whose callbacks sleep, and sub-permanents, when an exception ends the program.
    "an uncaught exception ends the program while threads run": ("""
        for seed in range(2):
            b = lc.SLOS_V2()
            b.set_unitary(haar(8, seed))
            until_stopped(strong_run(b, sleeping_callback(0.05)))
            daemon(noisy_run(sleeping_callback(0.05)))  # it returns once stopped
        m = haar(24, 4)[:, :23]
        until_stopped(lambda: lc.sub_permanents_cx(m))
        time.sleep(0.5)
        raise RuntimeError("the program's own end")
    """, 1),
}


@pytest.mark.parametrize("name", SCENARIOS)
def test_the_program_ends_with_its_own_exit_code(child, name):
    script, code = SCENARIOS[name]
    for _ in range(5):
        done = child(PRELUDE + textwrap.dedent(script), check=False)
        assert done.returncode == code, done.stderr


# Scripts whose other threads are inside calls of the module when the program ends; each must
# end with exit code 3 and write nothing to stderr: no traceback, no fatal error.
QUIET_ENDS = {
    # An atexit callback of a library imported first joins a thread that is inside a call: it runs
    # after anything the module registered at its import, and the call must still come back.
    "an atexit callback joins a thread inside a permanent": """
        import atexit, threading
        joined = []
        atexit.register(lambda: [t.join() for t in joined])
        import sys, time
        import numpy as np
        import lucerna as lc
        m = np.random.default_rng(1).normal(size=(29, 29)) * 0.3
        joined.append(threading.Thread(target=lambda: lc.permanent_fl(m, "glynn"), daemon=True))
        joined[0].start()
        time.sleep(0.2)
        sys.exit(3)
    """,
    "an atexit callback joins threads that take turns on a backend": """
        import atexit, threading
        joined = []
        atexit.register(lambda: [t.join() for t in joined])
        import sys, time
        import numpy as np
        import lucerna as lc
        b = lc.SLOS_V3()
        b.set_unitary(np.eye(8))
        s = lc.StrongSimulator(b)
        s.callback_interval = 0.0
        s.progress_callback = lambda p, m: time.sleep(0.001)  # lets the interpreter lock go
        def runs():
            for _ in range(10):
                s.probs_svd(lc.Source(0.9), lc.FockState([1, 1, 1, 0, 0, 0, 0, 0]))
        def waits():
            for _ in range(10):
                b.set_input_state(lc.FockState([1, 1, 0, 0, 0, 0, 0, 0]))
                b.all_probabilities()
        joined.extend(threading.Thread(target=f, daemon=True) for f in (runs, waits))
        [t.start() for t in joined]
        time.sleep(0.05)
        sys.exit(3)
    """,
    # An atexit callback registered after the import waits for a backend that a daemon thread
    # takes again and again: it gets it when the run under way ends.
    "an atexit callback waits for a backend that a thread keeps busy": """
        import atexit, sys, threading, time
        import numpy as np
        import lucerna as lc
        b = lc.SLOS()
        b.set_unitary(np.eye(6))
        s = lc.StrongSimulator(b)
        s.callback_interval = 0.0
        s.progress_callback = lambda p, m: time.sleep(0.005)
        def loop():
            while True:
                s.probs_svd(lc.Source(0.9), lc.FockState([1, 1, 1, 0, 0, 0]))
        threading.Thread(target=loop, daemon=True).start()
        atexit.register(b.all_probabilities)
        time.sleep(0.2)
        sys.exit(3)
    """,
    # A daemon thread is inside Python code that an argument's conversion runs (an index's
    # __index__) as the interpreter finalizes; the array converted before it is held by the call
    # alone, which must not let it go once the thread no longer holds the interpreter lock.
    "a thread is inside Python code that converts an argument": """
        import os, sys, threading, time
        import numpy as np
        import lucerna as lc
        ending = []
        class Held(np.ndarray):
            def __del__(self, ending=ending, write=os.write):  # bound now: the module is torn down
                if ending:
                    write(2, b"let go without the interpreter lock\\n")
        class Matrix:
            def __array__(self, dtype=None, copy=None):
                held = Held((3, 3), dtype=complex)  # owns its data: the call's array is a view of it
                held[...] = np.eye(3)
                return held
        converting = threading.Event()
        class Iterations:
            def __index__(self):
                converting.set()
                while True:
                    time.sleep(0.001)  # takes the lock back again and again
        threading.Thread(target=lambda: lc.estimate_permanent_cx(Matrix(), Iterations()), daemon=True).start()
        converting.wait(60)
        ending.append(True)
        sys.exit(3)
    """,
    # Daemon threads that catch nothing, inside runs with progress callbacks, sampling whose
    # callback computes sub-permanents, and sub-permanents: the program's end raises nothing there.
    "daemon threads loop over runs, sampling and sub-permanents": """
        import sys, threading, time
        import numpy as np
        import lucerna as lc
        def daemon(target):
            def loop():
                while True:
                    target()
            threading.Thread(target=loop, daemon=True).start()
        b = lc.SLOS_V2()
        b.set_unitary(np.eye(8))
        s = lc.StrongSimulator(b)
        s.callback_interval = 0.0
        s.progress_callback = lambda p, m: False
        daemon(lambda: s.probs_svd(lc.Source(0.9), lc.FockState([1, 1, 1, 0, 0, 0, 0, 0])))
        c = lc.Clifford2017()
        c.set_unitary(np.eye(6))
        ss = lc.SamplingSimulator(c)
        ss.postselect = lc.PostSelect("[0]==3 & [1]==3")  # keeps nothing: the run goes on
        ss.callback_interval = 0.0
        m = np.random.default_rng(2).normal(size=(13, 12))
        ss.progress_callback = lambda p, t: lc.sub_permanents_cx(m) is None
        daemon(lambda: ss.samples(lc.Source(0.9), lc.FockState([1, 1, 1, 0, 0, 0]), 10, None))
        daemon(lambda: lc.sub_permanents_cx(np.random.default_rng(3).normal(size=(20, 19))))
        time.sleep(0.5)
        sys.exit(3)
    """,
}


@pytest.mark.parametrize("name", QUIET_ENDS)
@pytest.mark.timeout(180)
def test_the_program_ends_quietly_beside_threads_in_calls(child, name):
    for _ in range(6):
        done = child(QUIET_ENDS[name], check=False)
        assert (done.returncode, done.stderr) == (3, "")


def test_until_the_interpreter_finalizes_other_threads_calls_run_as_usual(child):
    # The program's atexit callbacks run after the module's import registered anything of its own:
    # a daemon thread's runs, callbacks, permanents and sub-permanents go on as before meanwhile.
    out = child(PRELUDE + textwrap.dedent("""
        b = lc.SLOS()
        b.set_unitary(haar(8, 1))
        started, done, outcomes, reports = threading.Event(), threading.Event(), [], []
        def outcome(call):
            try:
                result = call()
                outcomes.append(result if isinstance(result, str) else "returned")
            except KeyboardInterrupt as e:
                outcomes.append(str(e))
        def thread():
            started.wait()
            outcome(strong_run(b, lambda p, m: reports.append(p)))
            outcome(noisy_run(lambda p, m: reports.append(p) or len(reports) > 50))
            outcome(lambda: repr(lc.permanent_fl(np.ones((4, 4)))))
            outcome(lambda: repr(lc.sub_permanents_fl(np.ones((4, 3)))))
            done.set()
        daemon(thread)
        last_words.append(lambda: (started.set(), print(done.wait(10), outcomes, len(reports) > 1)))
        sys.exit(3)
    """), check=False)
    assert (out.returncode, out.stderr) == (3, "")
    assert out.stdout.splitlines() == ["True ['returned', 'returned', '24.0', 'array([6., 6., 6., 6.])'] True"]


def test_the_thread_that_ends_the_program_computes_as_before(child):
    # An atexit callback of the program runs once the module's end has begun; another thread
    # still computes permanents meanwhile.
    out = child(PRELUDE + textwrap.dedent("""
        b = lc.SLOS()
        b.set_unitary(haar(8, 1))
        until_stopped(lambda: lc.permanent_cx(haar(20, 2)))
        def at_the_end():
            strong, noisy = [], []
            p = strong_run(b, lambda p, m: strong.append(p))()
            s = noisy_run(lambda p, m: noisy.append(p) or True)()  # stops at its first report
            print(round(sum(p.values()), 9), len(strong) > 1, len(s), len(noisy) > 1)
            print(lc.permanent_cx(np.ones((5, 5))), lc.sub_permanents_fl(np.ones((4, 3))))
        last_words.append(at_the_end)
        time.sleep(0.2)
    """), check=False)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["1.0 True 0 True", "(120+0j) [6. 6. 6. 6.]"]


@pytest.mark.parametrize("call", [pytest.param("b.set_unitary(haar(6, 2))", id="a call"),
                                  pytest.param("strong_run(b)()", id="a run")])
def test_once_the_interpreter_finalizes_a_held_backend_is_refused_at_once(child, call):
    # A daemon thread's run holds the backend while its callback blocks for good (a progress bar
    # waiting on a queue that nobody feeds any more): it can never come back. An object in a
    # reference cycle, collected as the interpreter finalizes, then uses that backend.
    done = child(PRELUDE + textwrap.dedent(f"""
        import gc
        b = lc.SLOS()
        b.set_unitary(haar(6, 1))
        holding = threading.Event()
        def blocks(p, m):
            holding.set()
            threading.Event().wait()
        daemon(strong_run(b, blocks))
        holding.wait()
        class Cycle:
            def __init__(self):
                self.me = self
            def __del__(self):
                try:
                    {call}
                    print("returned")
                except RuntimeError as e:
                    print(e)
        gc.disable()  # collected only as the interpreter finalizes
        Cycle()
        sys.exit(3)
    """), check=False)
    assert (done.returncode, done.stderr) == (3, "")
    assert done.stdout.splitlines() == ["SLOS is in use by a running simulation"]
