import os
import re

import numpy as np
import pytest

import lucerna as lc
from oracles import haar_unitary
from serial_circuit import BS, PS, Barrier, Circuit, Perm, Unitary, decode, encode, leaves, unitary

pytestmark = pytest.mark.threads  # trials run on worker threads

NO_TRIAL = "Circuit optimizer: No trial converged."


def mesh(m, theta=None):
    """A universal template: m layers of (free PS, free Rx) blocks, then a free PS per mode."""
    c = Circuit(m, name="mesh")
    for layer in range(m):
        for mode in range(layer % 2, m - 1, 2):
            c.add(mode, PS(None)).add(mode, BS(theta))
    for mode in range(m):
        c.add(mode, PS(None))
    return c


def fidelity(u, target, kept=None):
    kept = list(range(len(target))) if kept is None else kept
    t = np.sum(np.conj(target[:, kept]) * u[:, kept])
    return abs(t) ** 2 / len(kept) ** 2


@pytest.fixture(autouse=True)
def restore_config():
    yield
    lc.Config.compute_max_thread_count = 0
    lc.Config.unitary_check_precision = 1e-6


# ---- RectangularDecomposer ------------------------------------------------


@pytest.mark.parametrize("n", [1, 2, 3, 4, 7, 16])
def test_decomposition_rebuilds_haar_unitaries(n):
    u = haar_unitary(n, 100 + n)
    data = lc.RectangularDecomposer().decompose(u, True)
    circuit = decode(data)
    assert circuit.name == "Rectangular interferometer with phase correction"
    assert circuit.m == n
    assert len(circuit.components) == 2 * n * (n - 1) + n
    assert np.abs(unitary(circuit) - u).max() < 1e-10
    # Blocks PS, Rx(pi/2), PS, Rx(pi/2) on one pair of modes, then one phase per mode.
    blocks = circuit.components[: 2 * n * (n - 1)]
    for i in range(0, len(blocks), 4):
        (a, ps1), (b, bs1), (c, ps2), (d, bs2) = blocks[i : i + 4]
        assert a == b == c == d
        assert isinstance(ps1, PS) and isinstance(ps2, PS)
        for bs in (bs1, bs2):
            assert bs.convention == "Rx" and bs.theta == pytest.approx(np.pi / 2) and bs.phases == (0, 0, 0, 0)
    assert [(start, type(ps)) for start, ps in circuit.components[2 * n * (n - 1) :]] == [(i, PS) for i in range(n)]


def test_mesh_alone_is_right_up_to_output_phases():
    u = haar_unitary(6, 7)
    d = lc.RectangularDecomposer()
    data = d.decompose(u)
    circuit = decode(data)
    assert circuit.name == "Rectangular interferometer"
    assert len(circuit.components) == 2 * 6 * 5
    phases = u @ unitary(circuit).conj().T
    assert np.allclose(np.abs(np.diag(phases)), 1, atol=1e-12)
    assert d.get_interferometer() == data
    assert d.get_interferometer(add_phase_correction=True) == d.decompose(u, add_phase_correction=True)


def test_decomposer_accepts_real_arrays_and_reports_its_precision():
    d = lc.RectangularDecomposer(precision=1e-8)
    assert d.get_precision() == 1e-8
    d.set_precision(1)  # an int is a float here
    assert d.get_precision() == 1.0
    assert lc.RectangularDecomposer().get_precision() == 1e-6
    perm = np.array([[0.0, 1.0, 0.0], [0.0, 0.0, 1.0], [1.0, 0.0, 0.0]])
    assert np.abs(unitary(decode(d.decompose(perm, True))) - perm).max() < 1e-12
    fortran = np.asfortranarray(haar_unitary(4, 3))
    assert np.abs(unitary(decode(d.decompose(fortran, True))) - fortran).max() < 1e-12


@pytest.mark.parametrize(
    "matrix",
    [np.ones((2, 3)), np.ones((2, 2)), np.array([1.0, 0.0]), 1.001 * np.eye(3)],
    ids=["not-square", "not-unitary", "one-dimensional", "beyond-tolerance"],
)
def test_decomposer_refuses_what_is_not_unitary(matrix):
    with pytest.raises(RuntimeError, match=re.escape("Rectangular decomposition only works for unitary matrices")):
        lc.RectangularDecomposer().decompose(matrix)


def test_decomposer_failures_keep_the_last_result():
    d = lc.RectangularDecomposer()
    with pytest.raises(RuntimeError, match=re.escape(
            "RectangularDecomposer must be computed before giving the resulting interferometer")):
        d.get_interferometer()
    u = haar_unitary(3, 1)
    kept = d.decompose(u, True)
    d.set_precision(0.0)
    with pytest.raises(RuntimeError, match=re.escape("RectangularDecomposer: decomposition failed")):
        d.decompose(haar_unitary(5, 2))
    assert d.get_interferometer(True) == kept
    with pytest.raises(TypeError):
        d.decompose("not a matrix")


# ---- CircuitOptimizer -----------------------------------------------------


def test_three_mode_mesh_reaches_haar_targets():
    for seed in range(3):
        target = haar_unitary(3, seed)
        opt = lc.CircuitOptimizer(target, encode(mesh(3)))
        assert opt.fidelity == 0.0
        lc.set_seed(seed)
        best = decode(opt.optimize(8))
        assert opt.fidelity >= 1 - 1e-6
        assert all(not isinstance(p, str) and p is not None for c in leaves(best) for p in [getattr(c, "phi", 0)])
        assert fidelity(unitary(best), target) == pytest.approx(opt.fidelity, abs=1e-12)
        # The template keeps its free parameters: a second run works as the first.
        again = decode(opt.optimize())
        assert opt.fidelity >= 1 - 1e-6
        assert fidelity(unitary(again), target) >= 1 - 1e-6


def test_nested_templates_with_fixed_parts_and_empty_modes():
    target = haar_unitary(4, 9)
    inner = mesh(3)
    c = Circuit(4).add(0, Perm([1, 3, 0, 2])).add(1, inner).add(0, Barrier(4)).add(0, BS(0.3, "H"))
    c.add(2, Unitary(haar_unitary(2, 5))).add(0, mesh(4))
    opt = lc.CircuitOptimizer(target, encode(c), [1, 3, 3, 9])
    lc.set_seed(5)
    best = decode(opt.optimize(6))
    assert opt.fidelity >= 1 - 1e-6
    assert fidelity(unitary(best), target, kept=[0, 2]) >= 1 - 1e-6


def test_an_unreachable_target_still_returns_the_best_circuit():
    opt = lc.CircuitOptimizer(haar_unitary(2, 4), encode(Circuit(2).add(0, PS(None))))
    best = decode(opt.optimize(2))
    assert 0 < opt.fidelity < 0.99
    assert fidelity(unitary(best), haar_unitary(2, 4)) == pytest.approx(opt.fidelity, abs=1e-12)


def test_first_guess_and_trial_counts():
    target = haar_unitary(2, 8)
    opt = lc.CircuitOptimizer(target, bytearray(encode(mesh(2))))
    lc.set_seed(1)
    best = decode(opt.optimize([0.1, 0.2, 0.3, 0.4]))
    assert fidelity(unitary(best), target) == pytest.approx(opt.fidelity, abs=1e-12)
    assert opt.fidelity >= 1 - 1e-6
    for call in (lambda: opt.optimize([]), lambda: opt.optimize(0), lambda: opt.optimize(first_guess=[])):
        with pytest.raises(RuntimeError, match=re.escape(NO_TRIAL)):
            call()
    with pytest.raises(RuntimeError, match=re.escape("First guess size does not match the number of parameters")):
        opt.optimize([0.1, 0.2])
    opt.set_max_eval_per_trial(1)
    opt.set_threshold(-1.0)
    with pytest.raises(RuntimeError, match=re.escape(NO_TRIAL)):
        opt.optimize(3)
    opt.set_max_eval_per_trial(2**32 - 1)
    opt.set_max_time_per_trial(30.0)
    opt.optimize(1)
    for bad in (-1, 2.0, 2**32):
        with pytest.raises(TypeError):
            opt.set_max_eval_per_trial(bad)
    with pytest.raises(TypeError):
        opt.optimize(-1)


def test_bytes_and_bytearray_build_the_same_optimiser():
    target, data = haar_unitary(3, 2), encode(mesh(3))
    results = []
    for serial in (data, bytearray(data)):
        lc.set_seed(77)
        lc.Config.compute_max_thread_count = 2
        opt = lc.CircuitOptimizer(target, serial)
        results.append(unitary(decode(opt.optimize(2))))
    assert np.abs(results[0] - results[1]).max() < 1e-9


TEMPLATE_ERRORS = [
    (haar_unitary(3, 1)[:, :2], mesh(3), "Reference must be a unitary matrix"),
    (haar_unitary(3, 1), mesh(4), "Template interferometer and reference unitary size mismatch!"),
    (np.eye(2), Circuit(2).add(0, BS(None, phases=(0.0, None, 0.0, 0.0))),
     "Cannot process beam splitter with variable phases"),
    (np.eye(2), Circuit(2).add(0, BS(0.5, phases=(0.0, "p", 0.0, 0.0))), "Parameter has no value"),
    (np.eye(2), Circuit(2).add(0, PS("a")).add(1, PS("a")), "Cannot process parameter shared by several components"),
]


@pytest.mark.parametrize("target, template, message", TEMPLATE_ERRORS,
                         ids=["not-square", "size", "free-phase", "fixed-theta-free-phase", "shared"])
def test_templates_refused(target, template, message):
    with pytest.raises(RuntimeError, match=re.escape(message)):
        lc.CircuitOptimizer(target, encode(template))


def test_other_refusals():
    with pytest.raises(RuntimeError, match=re.escape("Cannot optimise a circuit whose modes are all empty")):
        lc.CircuitOptimizer(np.eye(2), encode(mesh(2)), [0, 1])
    with pytest.raises(RuntimeError, match=re.escape("Could not parse serialized content")):
        lc.CircuitOptimizer(np.eye(2), b"\xff\xff\xff")
    with pytest.raises(TypeError):
        lc.CircuitOptimizer(np.eye(2), encode(mesh(2)), ["a"])


def test_ctrl_c_interrupts_and_the_next_run_starts_clean(child):
    # In a child: a Ctrl-C that came after the call would end this session.
    out = child("""
        import os, re, signal, subprocess
        import lucerna as lc
        from oracles import haar_unitary
        from test_optimizer import encode, mesh
        lc.Config.compute_max_thread_count = 2
        opt = lc.CircuitOptimizer(haar_unitary(10, 3), encode(mesh(10)))
        opt.set_threshold(-1.0)  # never reached: the run goes on until interrupted
        opt.set_max_time_per_trial(1.0)
        previous = signal.getsignal(signal.SIGINT)
        # Sent from another process: no Python thread runs while the call holds the interpreter lock.
        ctrl_c = subprocess.Popen(["sh", "-c", f"sleep 0.3; kill -INT {os.getpid()}"])
        try:
            opt.optimize(256)
            print("returned")
        except KeyboardInterrupt as e:
            print(str(e).replace(" ", "_"))
        ctrl_c.wait()
        print(signal.getsignal(signal.SIGINT) is previous)
        # That Ctrl-C does not stop the next run.
        small = lc.CircuitOptimizer(haar_unitary(2, 1), encode(mesh(2)))
        small.optimize(1)
        print(small.fidelity >= 1 - 1e-6)
    """).stdout.split()
    assert out == ["Process_interrupted_by_user.", "True", "True"]


def test_docstrings():
    assert lc.CircuitOptimizer.__doc__.startswith("Fits a unitary matrix on an interferometer")
    assert lc.CircuitOptimizer.fidelity.__doc__ == ":return: The computed fidelity for the latest optimisation"
    assert "max_trials" in lc.CircuitOptimizer.optimize.__doc__
    assert "first_guess" in lc.CircuitOptimizer.optimize.__doc__


@pytest.mark.skipif(bool(os.environ.get("LUCERNA_SANITIZER")), reason="the sanitizer reserves address space of its own")
@pytest.mark.parametrize("room", [20, 60, 120], ids=lambda r: f"{r}MiB")
def test_trials_run_on_the_calling_thread_where_no_worker_fits(child, room):
    # Every other call kind computed on the calling thread where no worker fitted under an
    # address-space cap; the optimizer raised "Not enough memory for a worker thread". Its trials
    # run there in turn, and reach the target.
    out = child(f"""
        import resource
        import lucerna as lc
        from oracles import haar_unitary
        from test_optimizer import encode, mesh
        def status(key):
            for line in open("/proc/self/status"):
                if line.startswith(key):
                    return int(line.split()[1]) * 1024
        lc.Config.compute_max_thread_count = 4
        opt = lc.CircuitOptimizer(haar_unitary(3, 1), encode(mesh(3)))
        resource.setrlimit(resource.RLIMIT_AS, (status("VmSize") + ({room} << 20), resource.RLIM_INFINITY))
        opt.optimize(8)
        print(opt.fidelity >= 1 - 1e-6)
    """).stdout.split()
    assert out == ["True"]


# One seeded run of 4-mode trials; with `room`, under a cap of that many MiB beside what is mapped,
# where no worker fits. Prints the resources warnings, then the fidelity and the best circuit.
SEEDED_RUN = """
    import resource
    import lucerna as lc
    from oracles import haar_unitary
    from test_optimizer import encode, mesh
    def status(key):
        for line in open("/proc/self/status"):
            if line.startswith(key):
                return int(line.split()[1]) * 1024
    lc.logging.initialize()
    lc.logging.enable_console()
    lc.Config.compute_max_thread_count = {threads}
    opt = lc.CircuitOptimizer(haar_unitary(4, 7), encode(mesh(4)))
    if {room} is not None:
        resource.setrlimit(resource.RLIMIT_AS, (status("VmSize") + ({room} << 20), resource.RLIM_INFINITY))
    lc.set_seed(21)
    best = opt.optimize({trials})
    print(repr(opt.fidelity), bytes(best).hex(), flush=True)
"""


@pytest.mark.skipif(bool(os.environ.get("LUCERNA_SANITIZER")), reason="the sanitizer reserves address space of its own")
@pytest.mark.parametrize("trials", [6, 20])
def test_the_calling_thread_runs_the_same_trials_as_one_worker(child, trials):
    # One trial at a time on a worker launches the next before it looks at the threshold; the
    # calling thread looked right after each trial, ran one trial fewer and gave another circuit
    # (fidelity 0.9999990253932308 against 0.9999998208546442), with 1 thread or 4. It also read
    # the room for workers twice, and warned twice.
    def run(threads, room):
        lines = child(SEEDED_RUN.format(threads=threads, room=room, trials=trials)).stdout.splitlines()
        return lines[:-1], lines[-1]

    _, on_a_worker = run(1, None)
    for threads in (1, 4):
        warnings, here = run(threads, 60)
        assert here == on_a_worker, threads
        assert [re.search(r"\[warning\] Starting at most 0 of [0-9]+ worker threads: ", w) is not None
                for w in warnings] == [True], warnings
