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
