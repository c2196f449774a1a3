"""A short tour of lucerna: what a user can run today."""
import lucerna as lc

print(f"lucerna {lc.__version__}: {lc.__doc__}")
lc.set_seed(137)
print("seeded the random generator with 137")
