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
import signal

import pytest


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


def run_in_child(script, *, address_space=None, timeout=120, check=True):
    """Runs `script` (dedented) in a child interpreter that imports the module under test, and
    returns the finished process. Faults that would end this session (an abort, a signal, an
    escaping KeyboardInterrupt, a hang) end only the child there; a hang fails at `timeout`.
    `address_space` caps the child's address space, in bytes. With `check`, a non-zero exit
    fails the test with what the child wrote to stderr."""
    import subprocess
    import textwrap

    import lucerna

    header = ""
    if address_space is not None:
        header = f"import resource\nresource.setrlimit(resource.RLIMIT_AS, ({address_space}, resource.RLIM_INFINITY))\n"
    env = dict(os.environ, PYTHONPATH=os.path.dirname(lucerna.__file__))
    try:
        done = subprocess.run([sys.executable, "-c", header + textwrap.dedent(script)], capture_output=True,
                              text=True, env=env, timeout=timeout)
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"the child did not end within {timeout} s; it wrote:\n{e.stdout}\n{e.stderr}")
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
    machine would be (or at `address_space` bytes), and returns what it printed. A size that is
    refused late dies there, where Python cannot catch it; one refused before allocating prints
    its MemoryError."""
    if os.environ.get("LUCERNA_SANITIZER"):
        pytest.skip("the sanitizer reserves address space of its own")
    return lambda script, address_space=4 << 30: run_in_child(script, address_space=address_space).stdout.splitlines()
