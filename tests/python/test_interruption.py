"""Ctrl-C across calls, threads and fork. Each body runs in a child interpreter: a fault here
shows as a hang or a KeyboardInterrupt that would otherwise end the whole session."""
import os
import signal
import textwrap

import pytest

pytestmark = pytest.mark.threads

# A Haar-random unitary, the shared setup of the child scripts.
PRELUDE = """
import os, signal, sys, threading, time
import numpy as np
import lucerna as lc

def haar(m, seed):
    rng = np.random.default_rng(seed)
    q, r = np.linalg.qr((rng.normal(size=(m, m)) + 1j * rng.normal(size=(m, m))) / np.sqrt(2))
    return q * (np.diag(r) / abs(np.diag(r)))

def python_hears_ctrl_c():
    # Ctrl-C while this thread runs plain Python: the interpreter's own KeyboardInterrupt.
    try:
        os.kill(os.getpid(), signal.SIGINT)
        time.sleep(30)
        print("no-KeyboardInterrupt")
    except KeyboardInterrupt:
        print("KeyboardInterrupt")

def two_photon_sampler():
    b = lc.Clifford2017()
    b.set_unitary(np.eye(4))
    b.set_input_state(lc.FockState([1, 1, 0, 0]))
    return b

def pausing_callback():
    # A progress callback that holds its run at each report until let go.
    entered, release = threading.Event(), threading.Event()
    def callback(p, m):
        entered.set()
        release.wait(60)
        return False
    return callback, entered, release

def hold_in_a_run(b):
    # A strong run on another thread that holds `b` until let go; returns once it holds it.
    s = lc.StrongSimulator(b)
    s.callback_interval = 0.0
    s.progress_callback, holding, release = pausing_callback()
    def run():
        try:
            s.probs_svd(lc.Source(0.9), lc.FockState([1, 1, 1, 0, 0, 0, 0, 0]))
        except KeyboardInterrupt:
            pass  # its run was open when a Ctrl-C came
    t = threading.Thread(target=run)
    t.start()
    holding.wait()
    def let_go():
        release.set()
        t.join()
    return let_go

def ctrl_c_once(ready, delay=0.2):
    # From a thread of the child: the interpreter lock is free while the calls wait.
    def send():
        ready.wait()
        time.sleep(delay)
        os.kill(os.getpid(), signal.SIGINT)
    threading.Thread(target=send, daemon=True).start()

def ctrl_c_in(seconds):
    # A Ctrl-C that the kernel sends after `seconds` (a POSIX timer): on time however busy the
    # machine, and whether or not a call holds the interpreter lock.
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    class SigEvent(ctypes.Structure):  # struct sigevent: value, signo, notify, then padding to 64 bytes
        _fields_ = [("value", ctypes.c_void_p), ("signo", ctypes.c_int), ("notify", ctypes.c_int),
                    ("pad", ctypes.c_int * 12)]
    class TimerSpec(ctypes.Structure):  # struct itimerspec: interval, then first expiry
        _fields_ = [("interval", ctypes.c_long * 2), ("value", ctypes.c_long * 2)]
    timer = ctypes.c_void_p()
    event = SigEvent(signo=signal.SIGINT, notify=0)  # SIGEV_SIGNAL
    assert libc.timer_create(time.CLOCK_MONOTONIC, ctypes.byref(event), ctypes.byref(timer)) == 0
    spec = TimerSpec(value=(ctypes.c_long * 2)(int(seconds), int(seconds % 1 * 1e9)))
    assert libc.timer_settime(timer, 0, ctypes.byref(spec), None) == 0
"""


def run(child, *parts):
    return child(PRELUDE + "".join(textwrap.dedent(part) for part in parts)).stdout.split()


def test_runs_waiting_for_each_others_backends_end_on_ctrl_c(child):
    # Each run's callback starts a run on the other's backend: neither can ever get it.
    out = run(child, """
        src = lc.Source(emission_probability=0.9, multiphoton_component=0.02, indistinguishability=0.9, losses=0.1)
        inp = lc.FockState([1, 0] * 5 + [0, 0])
        def sim(b):
            s = lc.StrongSimulator(b)
            s.callback_interval = 0.0
            return s
        bA, bB = lc.SLOS(), lc.SLOS()
        bA.set_unitary(haar(12, 1))
        bB.set_unitary(haar(12, 1))
        sA, sB, xA, xB = sim(bA), sim(bB), sim(bA), sim(bB)
        go = threading.Barrier(2)
        both_waiting = threading.Event()
        def cross(other):
            def callback(p, m):
                go.wait()
                both_waiting.set()
                other.probs_svd(src, inp)
                return False
            return callback
        sA.progress_callback = cross(xB)
        sB.progress_callback = cross(xA)
        ended = {}
        def run_b():
            try:
                sB.probs_svd(src, inp)
                ended["B"] = "returned"
            except KeyboardInterrupt:
                ended["B"] = "KeyboardInterrupt"
        t = threading.Thread(target=run_b)
        t.start()
        ctrl_c_once(both_waiting)
        try:
            sA.probs_svd(src, inp)
            print("returned")
        except KeyboardInterrupt:
            # Its own wait, or its run once the other let go ("Cancel requested."): both hear it.
            print("KeyboardInterrupt")
        t.join()
        print(ended["B"])
    """)
    assert out == ["KeyboardInterrupt", "KeyboardInterrupt"]


@pytest.mark.parametrize("threads", [1, 8])
def test_a_ctrl_c_early_in_a_long_strong_run_stops_it_at_its_next_report(child, threads):
    # A noisy source over SLAP, 13 modes and 7 photons: most of a second of work between reports
    # of a few milliseconds each, and nothing else in its first tens of milliseconds that marks it
    # as long. A Ctrl-C 20 ms in must stop it there, in the words of the run's reporter, not be
    # left to the interpreter as the run ends. The run is made once before: a process's first run
    # reads its limits, which later ones do not.
    out = run(child, f"""
        lc.Config.compute_max_thread_count = {threads}
        b = lc.SLAP()
        b.set_unitary(haar(13, 7))
        s = lc.StrongSimulator(b)
        src, inp = lc.Source(0.9, 0.01, 0.9, 0.1), lc.FockState([1] * 7 + [0] * 6)
        s.probs_svd(src, inp)
        ctrl_c_in(0.02)
        try:
            s.probs_svd(src, inp)
            print("returned")
        except KeyboardInterrupt as e:
            print(str(e).replace(" ", "_") or "no-message")
    """)
    assert out == ["Cancel_requested."]


@pytest.mark.parametrize("backend", ["SLOS", "SLOS_V3", "SLAP"])
def test_a_call_waiting_for_a_held_backend_hears_a_ctrl_c_that_comes_meanwhile(child, backend):
    # The holder lets go only once both waits have ended: a wait that missed its Ctrl-C would
    # sit there until the 60 s release, then print "returned".
    out = run(child, f"""
        b = lc.{backend}()
        b.set_unitary(haar(8, 2))
        src, inp = lc.Source(0.9), lc.FockState([1, 1, 1, 0, 0, 0, 0, 0])
        let_go = hold_in_a_run(b)
        now = threading.Event()
        now.set()
        waits = {{"probs_svd": lambda: lc.StrongSimulator(b).probs_svd(src, inp),  # a run: it opens, then waits
                 "set_unitary": lambda: b.set_unitary(haar(8, 3))}}  # a plain call
        for name, wait in waits.items():
            ctrl_c_once(now)
            try:
                wait()
                print(name, "returned")
            except KeyboardInterrupt as e:
                print(name, str(e).replace(" ", "_"))
        let_go()
        # The backend is free again and whole.
        print(round(sum(lc.StrongSimulator(b).probs_svd(src, inp).values()), 9))
    """)
    assert out == ["probs_svd", "Process_interrupted_by_user.", "set_unitary", "Process_interrupted_by_user.", "1.0"]


def test_a_ctrl_c_stops_the_calls_open_when_it_came_and_no_later_one(child):
    # A run on another thread is open (its callback is slow) when Ctrl-C comes while the main
    # thread runs plain Python: the main thread gets Python's own KeyboardInterrupt, the open run
    # stops, and runs started afterwards, on any thread and backend, draw in full.
    out = run(child, """
        a = lc.Clifford2017()
        a.set_unitary(haar(6, 3))
        sa = lc.SamplingSimulator(a)
        sa.postselect = lc.PostSelect("[0]==3 & [1]==3")  # keeps nothing: the run goes on until stopped
        sa.callback_interval = 0.01
        sa.progress_callback, in_callback, go_on = pausing_callback()
        kept = {}
        t = threading.Thread(target=lambda: kept.update(n=len(sa.samples(lc.Source(), lc.FockState([1, 1, 1, 0, 0, 0]), 10, None))))
        t.start()
        in_callback.wait()
        python_hears_ctrl_c()
        b = two_photon_sampler()
        print([len(b.samples(1000)) for _ in range(3)])
        s = lc.SamplingSimulator(b)
        print(len(s.samples(lc.Source(0.9), lc.FockState([1, 1, 0, 0]), 1000, None)))
        go_on.set()
        t.join()
        print(kept["n"])
    """)
    assert out == ["KeyboardInterrupt", "[1000,", "1000,", "1000]", "1000", "0"]


def test_a_ctrl_c_reaches_a_call_nested_in_a_callback_of_the_call_it_stops(child):
    # The nested call starts after the Ctrl-C, but works for the call that heard it.
    out = run(child, """
        b = lc.SLOS()
        b.set_unitary(haar(6, 4))
        src, inp = lc.Source(0.9), lc.FockState([1, 1, 0, 0, 0, 0])
        outer = lc.StrongSimulator(b)
        outer.callback_interval = 0.0
        other = lc.SLOS()
        other.set_unitary(haar(6, 4))
        nested = lc.StrongSimulator(other)
        def callback(p, m):
            os.kill(os.getpid(), signal.SIGINT)
            try:
                nested.probs_svd(src, inp)
                print("nested-returned")
            except KeyboardInterrupt as e:
                print("nested-KeyboardInterrupt:" + str(e).replace(" ", "_"))
                raise
            return False
        outer.progress_callback = callback
        try:
            outer.probs_svd(src, inp)
            print("outer-returned")
        except KeyboardInterrupt as e:
            print("outer-KeyboardInterrupt:" + str(e).replace(" ", "_"))
    """)
    # The nested run's reporter hears it, though it has no callback of its own; the outer run
    # ends with the callback's KeyboardInterrupt.
    assert out == ["nested-KeyboardInterrupt:Cancel_requested.", "outer-KeyboardInterrupt:Cancel_requested."]


@pytest.mark.skipif(os.environ.get("LUCERNA_SANITIZER") == "thread",
                    reason="ThreadSanitizer ends a child of a threaded fork that starts threads")
def test_a_fork_during_a_run_leaves_the_child_clean(child):
    # What multiprocessing does on Linux: fork while another thread is inside a run.
    out = run(child, """
        b = lc.SLOS_V3()
        b.set_unitary(haar(8, 5))
        let_go = hold_in_a_run(b)
        pid = os.fork()
        if pid == 0:
            # A child that hangs ends, and says so by its status; a sanitizer's runs take longer,
            # as the child interpreter's own limit does.
            signal.alarm(240 if os.environ.get("LUCERNA_SANITIZER") else 60)
            try:
                b.set_unitary(haar(8, 6))  # the parent's run holds it; nobody does here
                print("set_unitary")
                for _ in range(2):
                    python_hears_ctrl_c()
                    print(len(two_photon_sampler().samples(1000)))
                    p = lc.StrongSimulator(b).probs_svd(lc.Source(0.9), lc.FockState([1, 1, 0, 0, 0, 0, 0, 0]))
                    print(round(sum(p.values()), 9))
                sys.stdout.flush()
            finally:
                os._exit(0)
        _, status = os.waitpid(pid, 0)
        let_go()
        print("status", status)
    """)
    assert out == ["set_unitary"] + ["KeyboardInterrupt", "1000", "1.0"] * 2 + ["status", "0"]


# The sampling runs that a Ctrl-C may reach after their last draw: a perfect and a noisy run of
# the sampling simulator, and the sampling backend's own run (with the callback that a perfect
# run leaves in it). `sampler` reports once at the start and once at the end.
SAMPLING_CALLS = """
b = two_photon_sampler()
sampler = lc.SamplingSimulator(b)
sampler.callback_interval = 10**9
report = lambda p, m: False
sampler.progress_callback = lambda p, m: report(p, m)
sampler.samples(lc.Source(), lc.FockState([1, 1, 0, 0]), 10)
calls = {
    "perfect": lambda n: sampler.samples(lc.Source(), lc.FockState([1, 1, 0, 0]), n),
    "noisy": lambda n: sampler.samples(lc.Source(0.9), lc.FockState([1, 1, 0, 0]), n),
    "Clifford2017": lambda n: b.samples(n),
}
"""


@pytest.mark.parametrize("call", ["perfect", "noisy", "Clifford2017"])
def test_a_ctrl_c_after_the_last_draw_reaches_the_program(child, call):
    # The run has drawn everything and makes no further poll: nothing in it acts on the Ctrl-C,
    # so the program does, once, at the call's end.
    out = run(child, SAMPLING_CALLS, f"""
        def report(p, m):
            if p == 1.0:
                signal.raise_signal(signal.SIGINT)
            return False
        try:
            kept = calls["{call}"](1000)
            print("no-KeyboardInterrupt")
        except KeyboardInterrupt:
            print("KeyboardInterrupt")
        heard = []
        signal.signal(signal.SIGINT, lambda *_: heard.append(1))
        kept = calls["{call}"](1000)
        print(len(kept), len(heard))
    """)
    assert out == ["KeyboardInterrupt", "1000", "1"]


@pytest.mark.timeout(120)
def test_a_ctrl_c_that_leaves_a_noisy_run_whole_reaches_the_program(child):
    # A Ctrl-C from another process late in a noisy run: a worker's look may act on it while the
    # blocks already drawn hold every sample. A call that returns whole must then raise.
    out = run(child, """
        import random, subprocess
        b = lc.Clifford2017()
        b.set_unitary(haar(12, 1))
        s = lc.SamplingSimulator(b)
        src, inp, count = lc.Source(0.9), lc.FockState([1] * 6 + [0] * 6), 200000
        start = time.monotonic()
        s.samples(src, inp, count)
        length = time.monotonic() - start
        rng = random.Random(1)
        outcomes = {"KeyboardInterrupt": 0, "short": 0, "whole": 0}
        for _ in range(40):
            sender = subprocess.Popen(["sh", "-c", f"sleep {rng.uniform(0.3, 1.0) * length:.4f}; kill -INT {os.getpid()}"])
            try:
                try:
                    kept = s.samples(src, inp, count)
                finally:
                    sender.wait()
                time.sleep(0.01)  # a Ctrl-C after the call is raised here
                outcomes["whole" if len(kept) == count else "short"] += 1
            except KeyboardInterrupt:
                outcomes["KeyboardInterrupt"] += 1
        print(outcomes["whole"])
    """)
    assert out == ["0"]


@pytest.mark.timeout(120)
def test_one_ctrl_c_is_reported_once_through_nested_sampling_calls(child):
    # An outer noisy run whose callback runs an inner one on another simulator; one Ctrl-C from
    # another process at a random moment. A short result of either call reports it, and the
    # program's handler must then not run: it runs once exactly when neither call reported it
    # (it came before or after the outer call, or it left both whole).
    out = run(child, """
        import random, subprocess
        def simulator():
            b = lc.Clifford2017()
            b.set_unitary(haar(6, 1))
            return lc.SamplingSimulator(b)
        svd = lc.Source(0.9).generate_distribution(lc.FockState([1, 1, 1, 0, 0, 0]))
        outer, inner, count, inner_count, inner_kept = simulator(), simulator(), 400000, 4000, []
        outer.callback_interval = 0.1
        outer.progress_callback = lambda p, m: inner_kept.append(len(inner.samples(svd, inner_count))) and False
        start = time.monotonic()
        outer.samples(svd, count)
        length = time.monotonic() - start
        heard = []
        signal.signal(signal.SIGINT, lambda *_: heard.append(1))
        rng = random.Random(2)
        wrong = []
        for _ in range(40):
            inner_kept.clear()
            heard.clear()
            sender = subprocess.Popen(["sh", "-c", f"sleep {rng.uniform(0.0, 1.0) * length:.4f}; kill -INT {os.getpid()}"])
            try:
                kept = outer.samples(svd, count)
            finally:
                sender.wait()
            time.sleep(0.02)  # the program's handler runs here at the latest
            reported = len(kept) < count or min(inner_kept, default=inner_count) < inner_count
            if len(heard) != (0 if reported else 1):
                wrong.append((len(kept), inner_kept[:], len(heard)))
        print(len(wrong), "trials (outer kept, inner kept, handler ran):", wrong)
    """)
    assert out[0] == "0", " ".join(out)


SIG_IGN_CALLS = {
    # A Ctrl-C at each progress report.
    "probs_svd": """
        b = lc.SLOS()
        b.set_unitary(haar(4, 7))
        s = lc.StrongSimulator(b)
        s.callback_interval = 0.0
        s.progress_callback = lambda p, m: signal.raise_signal(signal.SIGINT)
        print(round(sum(s.probs_svd(lc.Source(0.9), lc.FockState([1, 1, 0, 0])).values()), 9) == 1)
    """,
    # The call lets go of the interpreter lock: a Ctrl-C from another thread, a tenth of a second
    # into a call of about half a second.
    "sub_permanents_cx": """
        started = threading.Event()
        ctrl_c_once(started, delay=0.1)
        started.set()
        print(lc.sub_permanents_cx(np.full((27, 26), 0.1 + 0.2j)).shape == (27,))
    """,
    # A Ctrl-C at the first report, while the workers have most of the run ahead of them.
    "SamplingSimulator.samples": SAMPLING_CALLS + textwrap.dedent("""
        report = lambda p, m: signal.raise_signal(signal.SIGINT)
        print(len(calls["noisy"](100000)) == 100000)
    """),
    "Clifford2017.samples": SAMPLING_CALLS + textwrap.dedent("""
        report = lambda p, m: signal.raise_signal(signal.SIGINT)
        print(len(calls["Clifford2017"](100000)) == 100000)
    """),
}


@pytest.mark.parametrize("call", list(SIG_IGN_CALLS))
@pytest.mark.timeout(120)
def test_a_program_that_ignores_ctrl_c_keeps_its_runs_whole(child, call):
    # What pool workers set, so that only their parent hears a Ctrl-C.
    out = run(child, """
        import ctypes
        def c_handler():
            action = ctypes.create_string_buffer(256)  # struct sigaction; sa_handler comes first
            assert ctypes.CDLL(None).sigaction(signal.SIGINT, None, action) == 0
            return int.from_bytes(action.raw[:8], "little")
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        ignored = c_handler()
    """, SIG_IGN_CALLS[call], """
        print(signal.getsignal(signal.SIGINT) is signal.SIG_IGN, c_handler() == ignored)
        os.kill(os.getpid(), signal.SIGINT)
        print("ignored")
    """)
    assert out == ["True", "True", "True", "ignored"]


C_HANDLER = """
import ctypes
def c_handler():
    action = ctypes.create_string_buffer(256)  # struct sigaction; sa_handler comes first
    assert ctypes.CDLL(None).sigaction(signal.SIGINT, None, action) == 0
    return int.from_bytes(action.raw[:8], "little")
"""


@pytest.mark.parametrize("call", list(SIG_IGN_CALLS))
def test_under_sig_dfl_a_ctrl_c_during_a_call_ends_the_process(child, call):
    # What a program sets so that Ctrl-C ends it even while it is stuck in native code.
    done = child(PRELUDE + C_HANDLER + textwrap.dedent("""
        signal.signal(signal.SIGINT, signal.SIG_DFL)
        print("armed", c_handler() == 0, flush=True)
        try:
    """) + textwrap.indent(textwrap.dedent(SIG_IGN_CALLS[call]), "    ") + textwrap.dedent("""
        except KeyboardInterrupt:
            pass  # a program that catches it goes on: the call should never have returned
        print("went on")
    """), check=False)
    assert (done.returncode, done.stdout.split()) == (-signal.SIGINT, ["armed", "True"])


@pytest.mark.parametrize("disposition", ["SIG_DFL", "SIG_IGN", "handler"])
def test_a_disposition_set_during_a_call_stays(child, disposition):
    # The program changes its SIGINT disposition inside a progress callback: the call's end leaves
    # it, at the interpreter's level and at the C level alike, and it decides the next Ctrl-C.
    done = child(PRELUDE + C_HANDLER + textwrap.dedent(f"""
        heard = []
        wanted = {{"SIG_DFL": signal.SIG_DFL, "SIG_IGN": signal.SIG_IGN, "handler": lambda *_: heard.append(1)}}
        python_handler = c_handler()
        b = lc.SLOS()
        b.set_unitary(haar(4, 7))
        s = lc.StrongSimulator(b)
        s.callback_interval = 0.0
        s.progress_callback = lambda p, m: signal.signal(signal.SIGINT, wanted["{disposition}"]) and False
        s.probs_svd(lc.Source(0.9), lc.FockState([1, 1, 0, 0]))
        c_level = {{"SIG_DFL": 0, "SIG_IGN": 1, "handler": python_handler}}["{disposition}"]
        print(signal.getsignal(signal.SIGINT) is wanted["{disposition}"], c_handler() == c_level, flush=True)
        os.kill(os.getpid(), signal.SIGINT)
        time.sleep(0.1)
        print("went on", heard)
    """), check=False)
    if disposition == "SIG_DFL":
        assert (done.returncode, done.stdout.split()) == (-signal.SIGINT, ["True", "True"])
    else:
        assert (done.returncode, done.stderr) == (0, "")
        assert done.stdout.splitlines() == ["True True", f"went on {[1] if disposition == 'handler' else []}"]

