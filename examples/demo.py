"""A short tour of lucerna: what a user can run today."""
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
