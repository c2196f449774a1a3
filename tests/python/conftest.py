import os
import sys

# The tests run against the freshly built module in build/python (or in the build
# folder that LUCERNA_BUILD_DIR names, such as a sanitizer build), unless an
# installed one is asked for with LUCERNA_USE_INSTALLED=1.
if not os.environ.get("LUCERNA_USE_INSTALLED"):
    here = os.path.dirname(os.path.abspath(__file__))
    build = os.environ.get("LUCERNA_BUILD_DIR", "build")
    sys.path.insert(0, os.path.join(here, "..", "..", build, "python"))


import ctypes
import faulthandler
import signal
import subprocess
import time

import pytest
import pytest_timeout


# --- time limits ---
# A limit is there to catch a stall, not to measure the machine. A stall shows as minutes; the work
# of a test takes seconds, and many times that on a busy machine, which a limit set as a multiple of
# it does not keep up with. The default limit (pyproject: `timeout`) is for tests whose work takes a
# moment; a test whose children compute for seconds has a `timeout` marker of several minutes, so
# that no load of the machine comes near it. A fault that makes work slow rather than stuck (a
# crawl) is shown by what the work does, such as its page faults: a limit that a busy machine never
# reaches misses it on an idle one. A test's children get what is left of its limit (see
# `child_limit`), not a number of their own.
# pytest-timeout (method "signal") fails a test that overruns its limit as soon as the main thread
# runs Python again, and the session goes on. A test stuck in C++ never does: neither SIGALRM's
# handler nor the plugin's "thread" method (a Python thread, which needs the interpreter lock that
# a run may hold) can end it. Behind the plugin's limit, faulthandler's watchdog, a C thread, then
# prints every thread's stack and ends the process, a quarter of the limit later: the run fails
# there rather than at CI's limit.


_stderr_key = pytest.StashKey[int]()


def pytest_configure(config):
    # The terminal's stderr as it is now: during a test, fd 2 goes to the capture.
    try:
        stderr = sys.stderr.fileno()
    except (AttributeError, ValueError):  # --capture=sys has put a file without one in its place
        stderr = sys.__stderr__.fileno()
    config.stash[_stderr_key] = os.dup(stderr)
    config.pluginmanager.register(InChild(), "lucerna-in-child")


# The running test's limit and when it runs out (time.monotonic), for its children.
_running = {"limit": 0.0, "deadline": None}


@pytest.hookimpl(tryfirst=True)
def pytest_timeout_set_timer(item, settings):
    if os.environ.get(InChild.node) == item.nodeid and InChild.limit in os.environ:
        settings = settings._replace(timeout=float(os.environ[InChild.limit]))
    elif SANITIZED and item.get_closest_marker("timeout") is not None:
        settings = settings._replace(timeout=time_limit(item))
    _running.update(limit=settings.timeout, deadline=time.monotonic() + settings.timeout)
    faulthandler.dump_traceback_later(settings.timeout * 1.25, exit=True, file=item.config.stash[_stderr_key])
    return pytest_timeout.pytest_timeout_set_timer(item, settings)  # the plugin's own timer


@pytest.hookimpl(tryfirst=True)
def pytest_timeout_cancel_timer(item):
    _running.update(limit=0.0, deadline=None)
    faulthandler.cancel_dump_traceback_later()


def child_limit():
    """The time limit of a child process of the running test, in seconds: what is left of the test's
    limit until three quarters of it, so that a child that stalls is ended, and its output comes
    back in the report, before the test's own limit. None where the test has no limit."""
    if _running["deadline"] is None:
        return None
    return max(_running["deadline"] - _running["limit"] / 4 - time.monotonic(), 1.0)


# Instrumented code runs several times slower: under a sanitizer, a test's own limit (its marker)
# is ten times as long, as the command line makes the others' (make sanitize, sanitize-thread).
SANITIZED = bool(os.environ.get("LUCERNA_SANITIZER"))
SANITIZED_SLOWDOWN = 10


def time_limit(item):
    """The test's limit in seconds, as pytest-timeout reads it: marker, command line, ini; a marker's
    stretched under a sanitizer."""
    marker = item.get_closest_marker("timeout")
    if marker is not None:
        limit = float(marker.kwargs.get("timeout", marker.args[0] if marker.args else 0))
        return limit * SANITIZED_SLOWDOWN if SANITIZED else limit
    value = item.config.getoption("timeout") or os.environ.get("PYTEST_TIMEOUT") or item.config.getini("timeout")
    return float(value or 0)


# --- tests whose fault would end the session ---


@pytest.hookimpl(wrapper=True)
def pytest_pyfunc_call(pyfuncitem):
    """`stops`: a KeyboardInterrupt that escapes the test (a stop or Ctrl-C that a run let out)
    fails it; left alone, pytest would end the whole session there. Unmarked tests keep the
    usual meaning of Ctrl-C."""
    if pyfuncitem.get_closest_marker("stops") is None:
        return (yield)
    try:
        return (yield)
    except KeyboardInterrupt as e:
        pytest.fail(f"KeyboardInterrupt escaped the test: {e!r}")


class InChild:
    """`in_child`: the test runs in a child pytest of its own, so that an abort, a crash or a
    hang in C++ fails this test only. The child has half the test's time limit, so that its own
    report, stacks included, comes back before the limit here."""

    node = "LUCERNA_TEST_IN_CHILD"  # the node id that the child runs itself
    limit = "LUCERNA_TEST_CHILD_LIMIT"  # and its time limit, whatever its markers say

    @pytest.hookimpl(tryfirst=True)
    def pytest_pyfunc_call(self, pyfuncitem):
        item = pyfuncitem
        if item.get_closest_marker("in_child") is None or os.environ.get(self.node) == item.nodeid:
            return None
        command = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "--no-header", "-rfE", item.nodeid]
        env = dict(os.environ, **{self.node: item.nodeid})
        limit = time_limit(item)
        if limit > 0:
            env[self.limit] = str(limit / 2)
        else:
            command.append("--timeout=0")  # none here, none there
        done = subprocess.run(command, cwd=item.config.rootpath, capture_output=True, text=True, env=env)
        output = f"{done.stdout}\n{done.stderr}".strip()
        if done.returncode == 0 and " passed" in done.stdout:
            return True
        if done.returncode == 0 and " skipped" in done.stdout:
            pytest.skip(f"in the child: {output.splitlines()[-1]}")
        pytest.fail(f"the child pytest ended with {done.returncode}:\n{output}", pytrace=False)


@pytest.fixture
def installed_sigint_handler():
    """Reads the address of the process's SIGINT handler as the C library holds it, which is
    where the module arms its own (signal.getsignal only sees the interpreter's table)."""
    libc = ctypes.CDLL(None, use_errno=True)

    def read():
        action = ctypes.create_string_buffer(256)  # struct sigaction; sa_handler comes first
        assert libc.sigaction(signal.SIGINT, None, action) == 0
        return int.from_bytes(action.raw[:8], "little")

    return read


def run_in_child(script, *, address_space=None, check=True):
    """Runs `script` (dedented) in a child interpreter that imports the module under test, and
    returns the finished process. Faults that would end this session (an abort, a signal, an
    escaping KeyboardInterrupt, a hang) end only the child there; a hang fails at the child's
    limit (`child_limit`). `address_space` caps the child's address space, in bytes. With `check`,
    a non-zero exit fails the test with what the child wrote to stderr."""
    import subprocess
    import textwrap

    import lucerna

    header = ""
    if address_space is not None:
        header = f"import resource\nresource.setrlimit(resource.RLIMIT_AS, ({address_space}, resource.RLIM_INFINITY))\n"
    # The module under test, and this folder's helpers (oracles) for the script to import.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(lucerna.__file__), os.path.dirname(__file__)]))
    timeout = child_limit()
    try:
        done = subprocess.run([sys.executable, "-c", header + textwrap.dedent(script)], capture_output=True,
                              text=True, env=env, timeout=timeout)
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"the child did not end within {timeout:.0f} s; it wrote:\n{e.stdout}\n{e.stderr}")
    if check:
        assert done.returncode == 0, done.stderr
    return done


@pytest.fixture
def child():
    """run_in_child, as a fixture."""
    return run_in_child


@pytest.fixture
def capped_run():
    """Runs a script in a child interpreter whose address space is capped at 4 GiB, as a small
    machine would be (or at `address_space` bytes, or not at all for a script that sets its own
    cap), and returns what it printed. A size that is
    refused late dies there, where Python cannot catch it; one refused before allocating prints
    its MemoryError."""
    if os.environ.get("LUCERNA_SANITIZER"):
        pytest.skip("the sanitizer reserves address space of its own")
    return lambda script, address_space=4 << 30: run_in_child(script, address_space=address_space).stdout.splitlines()

