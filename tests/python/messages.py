"""How the module's messages show a text that can be long (an argument's, a missing key's)."""

import lucerna as lc


def shown(text):
    """The whole text up to 203 characters, else its first and last 100 joined by three scissors."""
    return text if len(text) <= 203 else text[:100] + "✄✄✄" + text[-100:]


def long_superposition(photons=20):
    """A two-mode state vector of photons + 1 components, whose text runs past 203 characters."""
    v = lc.StateVector(lc.FockState([0, photons]))
    for k in range(1, photons + 1):
        v = v + lc.StateVector(lc.FockState([k, photons - k]))
    return v
