import re

import pytest

import lucerna as lc

FS = lc.FockState


def bs_count():
    return lc.BSCount({FS([k, 3 - k]): k + 1 for k in range(4)})


def bs_distribution():
    return lc.BSDistribution({FS([k, 3 - k]): 0.25 for k in range(4)})


def sv_distribution():
    return lc.SVDistribution({FS([k, 3 - k]): 0.25 for k in range(4)})


MAPS = {"BSCount": bs_count, "BSDistribution": bs_distribution, "SVDistribution": sv_distribution}


def key_of(name, state):
    return lc.StateVector(state) if name == "SVDistribution" else state


WALKS = {
    "iter": lambda d: iter(d),
    "keys": lambda d: iter(d.keys()),
    "values": lambda d: iter(d.values()),
    "items": lambda d: iter(d.items()),
}

maps = pytest.mark.parametrize("name", MAPS)
walks = pytest.mark.parametrize("walk", WALKS)


@maps
@walks
@pytest.mark.parametrize(
    "change",
    [
        pytest.param(lambda d, name, k: d.__setitem__(key_of(name, FS([9, 9])), 1), id="insert"),
        pytest.param(lambda d, name, k: d.__delitem__(k), id="delete-current"),
    ],
)
def test_size_change_during_iteration_raises(name, walk, change):
    d = MAPS[name]()
    it = WALKS[walk](d)
    next(it)
    change(d, name, next(iter(d)))
    with pytest.raises(RuntimeError, match=re.escape(f"{name} changed size during iteration")):
        next(it)
    with pytest.raises(RuntimeError):  # stays refused, as for a dict
        next(it)


@maps
@walks
def test_replaced_next_key_raises(name, walk):
    d = MAPS[name]()
    it = iter(d)
    first, second = next(it), next(it)
    walker = WALKS[walk](d)
    next(walker)  # now waits for `second`
    del d[second]
    d[key_of(name, FS([9, 9]))] = 1
    assert first in d
    with pytest.raises(RuntimeError, match=re.escape(f"{name} keys changed during iteration")):
        next(walker)


@pytest.mark.parametrize("name", ["BSDistribution", "SVDistribution"])
def test_in_place_product_during_iteration_raises(name):
    d = MAPS[name]()
    it = iter(d.items())
    next(it)
    d *= FS([1])  # same size, every key replaced by a new one
    with pytest.raises(RuntimeError, match=re.escape(f"{name} keys changed during iteration")):
        next(it)


@maps
def test_value_changes_are_seen_live(name):
    d = MAPS[name]()
    keys = list(d)
    seen = []
    for k, v in d.items():
        seen.append(v)
        for other in keys:
            d[other] = 7  # no entry added: the walk goes on and reads the new values
    assert len(seen) == 4 and seen[1:] == [7] * 3
    assert sorted(map(str, d)) == sorted(map(str, keys))


@maps
def test_exhausted_iterator_stays_exhausted(name):
    d = MAPS[name]()
    it = iter(d)
    assert len(list(it)) == 4
    d[key_of(name, FS([9, 9]))] = 1
    with pytest.raises(StopIteration):
        next(it)


@pytest.mark.parametrize(
    "walk", [lambda c: c, lambda c: c.keys(), lambda c: (k for k, _ in c.items())], ids=["iter", "keys", "items"]
)
def test_bs_count_keys_are_copies(walk):
    c = bs_count()
    for s in walk(c):
        s *= FS([1])  # changes the yielded object only
    assert all(s.m == 2 for s in c)
    assert all(FS([k, 3 - k]) in c for k in range(4)) and c.total() == 10


def test_bs_samples_iteration_follows_the_live_list():
    x = lc.BSSamples([FS([1, 0]), FS([0, 1])])
    seen = []
    for s in x:
        seen.append(s)
        if len(x) < 40:
            x.append(FS([len(x), 0]))  # regrows the vector many times
    assert seen == list(x) and len(seen) == 40
    it = iter(x)
    next(it)
    x.clear()
    with pytest.raises(StopIteration):
        next(it)
    x.append(FS([1]))
    with pytest.raises(StopIteration):  # an exhausted iterator stays exhausted
        next(it)
