import math
import os
import re
import subprocess
import sys
import threading

import numpy as np
import pytest

import lucerna as lc

DEFAULTS = {"compute_max_thread_count": 0, "use_single_precision": False, "unitary_check_precision": 1e-6}


@pytest.fixture(autouse=True)
def restore_defaults():
    yield
    for name, value in DEFAULTS.items():
        setattr(lc.Config, name, value)


def test_defaults_in_a_fresh_process():
    code = (
        "import lucerna as lc; "
        "print(lc.Config.compute_max_thread_count, lc.Config.use_single_precision, lc.Config.unitary_check_precision)"
    )
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(lc.__file__)))
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True).stdout
    assert out.split() == ["0", "False", "1e-06"]


@pytest.mark.parametrize("count", [3, 1, 0, 2**31 - 1])
def test_thread_count_reads_back(count):
    lc.Config.compute_max_thread_count = count
    assert lc.Config.compute_max_thread_count == count
    assert type(lc.Config.compute_max_thread_count) is int


@pytest.mark.parametrize("bad", [2.0, "3", None, 2**31])
def test_thread_count_refuses_what_is_not_a_32_bit_int(bad):
    lc.Config.compute_max_thread_count = 5
    with pytest.raises(TypeError):
        lc.Config.compute_max_thread_count = bad
    assert lc.Config.compute_max_thread_count == 5


def test_negative_thread_count_is_refused():
    lc.Config.compute_max_thread_count = 5
    with pytest.raises(ValueError, match=re.escape("compute_max_thread_count must be 0 or positive (here is -1)")):
        lc.Config.compute_max_thread_count = -1
    assert lc.Config.compute_max_thread_count == 5


def test_thread_count_index_objects():
    lc.Config.compute_max_thread_count = np.int64(4)
    assert lc.Config.compute_max_thread_count == 4


@pytest.mark.parametrize("threads", [1, 2, 3, 0])
def test_permanents_agree_whatever_the_thread_count(threads):
    # The permanent of the n x n all-ones matrix is n!, whichever algorithm the thread count selects.
    lc.Config.compute_max_thread_count = threads
    assert lc.permanent_fl(np.ones((7, 7))) == pytest.approx(math.factorial(7))


@pytest.mark.parametrize(
    "value, expected", [(True, True), (False, False), (1, True), (0, False), (np.bool_(True), True), (None, False)]
)
def test_single_precision_flag(value, expected):
    lc.Config.use_single_precision = not expected
    lc.Config.use_single_precision = value
    assert lc.Config.use_single_precision is expected


def test_single_precision_flag_refuses_texts():
    with pytest.raises(TypeError):
        lc.Config.use_single_precision = "yes"
    assert lc.Config.use_single_precision is False


@pytest.mark.parametrize("value", [1e-4, 0.0, 0, 1, 1e-12])
def test_unitary_check_precision(value):
    lc.Config.unitary_check_precision = value
    assert lc.Config.unitary_check_precision == value
    assert type(lc.Config.unitary_check_precision) is float


def test_unitary_check_precision_refuses_texts():
    with pytest.raises(TypeError):
        lc.Config.unitary_check_precision = "1e-4"
    assert lc.Config.unitary_check_precision == 1e-6


def test_no_instance():
    with pytest.raises(TypeError, match=re.escape(": No constructor defined!")):
        lc.Config()


def test_docstring_example():
    assert "lc.Config.unitary_check_precision = 1e-4" in lc.Config.__doc__


@pytest.mark.threads
def test_thread_count_changes_while_permanents_run_elsewhere():
    # The permanents read the configuration without the interpreter lock; a setter running
    # meanwhile on another thread must not race with them (a ThreadSanitizer build checks it).
    a = np.arange(144, dtype=np.int64).reshape(12, 12) % 5 - 2
    expected = lc.permanent_in(a, "ryser")
    stop = threading.Event()

    def flip():
        count = 0
        while not stop.is_set():
            lc.Config.compute_max_thread_count = count % 4
            lc.Config.unitary_check_precision = 1e-6 * (1 + count % 3)
            count += 1

    flipper = threading.Thread(target=flip)
    flipper.start()
    try:
        results = {lc.permanent_in(a, "ryser") for _ in range(60)}
        estimates = {lc.estimate_permanent_fl(np.eye(3), 10)[0] for _ in range(20)}
    finally:
        stop.set()
        flipper.join()
    assert results == {expected}
    assert estimates == {1.0}
