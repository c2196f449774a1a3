"""A short tour of lucerna: what a user can run today."""
import numpy as np

import lucerna as lc

print(f"lucerna {lc.__version__}: {lc.__doc__}")
lc.set_seed(137)
print("seeded the random generator with 137")

# Fock states: photon counts per mode, from a list or from the basic-state text.
a = lc.FockState([1, 0, 1])
b = lc.FockState("|0,2>")
print(f"{a} has {a.n} photons in {a.m} modes; {b} reads back as {list(b)}")
print(f"tensor product {a} * {b} = {a * b}, and {b} ** 2 = {b ** 2}")
print(f"{a * b} without its first mode is {(a * b)[1:]}; merging {a} with itself gives {a.merge(a)}")
print(f"{b} split into groups of 1 photon: {[str(w) for w in b.partition([1, 1])]}")

# Superpositions: states of any kind combine into a StateVector with complex amplitudes.
sv = lc.StateVector("|1,0>") + 1j * lc.FockState([0, 1])
print(f"{sv} over {sv.m} modes; normalised: {', '.join(f'{a:.3f} {s}' for s, a in sv)}")
noisy = lc.NoisyFockState(a, [0, 1])
print(f"{noisy} splits by noise tag into {noisy.split_state()}; {noisy} + {a} = {noisy + a}")
for detection, (p, rest) in (lc.StateVector("|0,1,1>") + lc.StateVector("|1,1,0>")).measure([0]).items():
    print(f"measuring mode 0 of |0,1,1>+|1,1,0> gives {detection} with probability {p:.3f}, leaving {rest}")

# Strong simulation: |1,1> through a 50:50 beam splitter never leaves one photon per mode (Hong-Ou-Mandel).
backend = lc.SLOS_V3()
backend.set_unitary(np.array([[1, 1], [1, -1]]) / np.sqrt(2))
backend.set_input_state(lc.FockState([1, 1]))
outputs = ", ".join(f"{s}: {p:.3f}" for s, p in sorted(backend.distribution().items(), key=str))
print(f"|1,1> through a 50:50 beam splitter gives {outputs}, and never |1,1>")

# Permanents: the amplitude above is a permanent of a 2x2 block; all-ones n x n has permanent n!.
print(f"permanent of the beam splitter: {lc.permanent_cx(np.array([[1, 1], [1, -1]], dtype=complex) / 2):.3f}; "
      f"of the 6x6 all-ones matrix: {lc.permanent_fl(np.ones((6, 6))):.0f} = 6!")

# The main job: a noisy source feeds a small circuit, heralds and a post-selection pick the
# useful outputs. The strong simulator gives the exact output distribution; the sampling
# simulator draws shots as an experiment would, and its counts come out alike.
import os  # noqa: E402
import time  # noqa: E402


def beam_splitter(m, a, b, theta=np.pi / 4):
    u = np.eye(m, dtype=complex)
    u[np.ix_([a, b], [a, b])] = [[np.cos(theta), 1j * np.sin(theta)], [1j * np.sin(theta), np.cos(theta)]]
    return u


def phase(m, k, phi):
    u = np.eye(m, dtype=complex)
    u[k, k] = np.exp(1j * phi)
    return u


# Four modes, two layers of beam splitters with phases between them, read right to left.
circuit = (beam_splitter(4, 0, 1) @ beam_splitter(4, 2, 3, np.pi / 3) @ phase(4, 1, 0.7) @ phase(4, 2, 1.9)
           @ beam_splitter(4, 1, 2, np.pi / 5) @ beam_splitter(4, 0, 1, np.pi / 6) @ beam_splitter(4, 2, 3))
source = lc.Source(emission_probability=0.95, multiphoton_component=0.03, indistinguishability=0.9, losses=0.1)
expected_input = lc.FockState([1, 1, 1, 0])
heralds = {3: 0}
condition = "[0] < 2"


def configure(simulator):
    simulator.heralds = heralds
    simulator.keep_heralds = False
    simulator.postselect = lc.PostSelect(condition)
    simulator.min_photons_filter = 3  # every expected photon detected
    simulator.differentiate_perf = True  # each figure exact, not only their product
    return simulator


slos = lc.SLOS_V3()
slos.set_unitary(circuit)
strong = configure(lc.StrongSimulator(slos))
start = time.perf_counter()
exact = strong.probs_svd(source, expected_input)
strong_ms = (time.perf_counter() - start) * 1e3

clifford = lc.Clifford2017()
clifford.set_unitary(circuit)
sampling = configure(lc.SamplingSimulator(clifford))
shots = 200_000
start = time.perf_counter()
samples = sampling.samples(source, expected_input, 10**9, shots)
sampling_s = time.perf_counter() - start
counts = {}
for s in samples:
    counts[str(s)] = counts.get(str(s), 0) + 1

print(f"\n{source.emission_probability:.2f}-bright source, g2 {source.multiphoton_component}, "
      f"indistinguishability {source.indistinguishability}, losses {source.losses} on {expected_input} "
      f"through a 4-mode circuit; heralds {heralds} (left out), post-selection {condition}:")
print(f"{'state':>10} {'exact':>8} {'sampled':>8}")
distance = 0.0
exact_by_text = {str(k): p for k, p in exact.items()}
distance, rare_exact, rare_sampled = 0.0, 0.0, 0.0
for state in sorted(exact_by_text.keys() | counts.keys(), key=lambda s: -exact_by_text.get(s, 0)):
    p, f = exact_by_text.get(state, 0.0), counts.get(state, 0) / len(samples)
    distance += abs(p - f) / 2
    if p >= 0.005:
        print(f"{state:>10} {p:8.4f} {f:8.4f}")
    else:
        rare_exact, rare_sampled = rare_exact + p, rare_sampled + f
print(f"{'the rest':>10} {rare_exact:8.4f} {rare_sampled:8.4f}")
print(f"total variation distance {distance:.4f} over {len(samples)} samples")
print(f"{'perf':>10} {'exact':>8} {'sampled':>8}")
for name, a, b in [("physical", strong.get_physical_perf(), sampling.get_physical_perf()),
                   ("logical", strong.get_logical_perf(), sampling.get_logical_perf()),
                   ("global", strong.get_physical_perf() * strong.get_logical_perf(),
                    sampling.get_physical_perf() * sampling.get_logical_perf())]:
    print(f"{name:>10} {a:8.4f} {b:8.4f}")
# With a photon minimum above 1 the shot limit counts the shots that bring any photon at all.
print(f"StrongSimulator: {strong_ms:.1f} ms; SamplingSimulator: a limit of {shots} shots in {sampling_s * 1e3:.0f} ms "
      f"({shots / sampling_s:,.0f} shots/s on {lc.Config.compute_max_thread_count or os.cpu_count()} threads)")
