#!/usr/bin/env python3
"""Derives the shape tables of the SLAP Steiner walker and writes src/backend/slap/steiner_shapes.inc.

The Steiner walk reaches an output state of n photons through a chain of shapes (partitions of 1, 2, ..., n
photons), each one part grown by one photon. Every state of a shape mu is visited exactly once on m modes, so a
shape costs w(mu) = m! / ((m - parts)! prod_k c_k!) nodes, c_k being the number of parts of size k. A table is a
tree in Young's lattice from the empty shape that reaches every partition of n once; the cheapest one is a
minimum node-weighted Steiner arborescence with the partitions of n as terminals. It is found here exactly, as a
0/1 linear programme (scipy's HiGHS), with the weights of m = n modes, then among the cheapest trees the one
with the fewest shapes:

    minimise   sum_mu w(mu) x_mu                       over the shapes mu of 1 .. n-1 photons
    subject to sum_{p parent of t} y_{p,t} = 1          for every partition t of n
               sum_{p parent of mu} y_{p,mu} = x_mu     for every shape mu of fewer photons
               y_{p,q} <= x_p                           for every edge whose parent is not the empty shape

Each kept shape then takes its cheapest kept parent (ties to the lower shape rank), and lists the levels of its
children in increasing order; a level b grows a part of b - 1 photons (b = 1: a new part).

Run from the repository root: .venv/bin/python scripts/derive_steiner_table.py
"""

import math
import os
import textwrap

import numpy as np
from scipy.optimize import Bounds, LinearConstraint, milp
from scipy.sparse import coo_matrix

N_MIN, N_MAX = 2, 14
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src", "backend", "slap", "steiner_shapes.inc")


def partitions(n, largest=None):
    """Partitions of n as non-increasing tuples, the largest first part first."""
    largest = n if largest is None else largest
    if n == 0:
        yield ()
        return
    for k in range(min(n, largest), 0, -1):
        for rest in partitions(n - k, k):
            yield (k,) + rest


def weight(shape, m):
    """States of this shape on m modes."""
    if len(shape) > m:
        return 0
    w = math.perm(m, len(shape))
    for k in set(shape):
        w //= math.factorial(shape.count(k))
    return w


def parents(shape):
    """(parent, level): the shapes one photon smaller, and the level that grows the parent into this shape."""
    out = {}
    for i, k in enumerate(shape):
        p = list(shape)
        p[i] -= 1
        out[tuple(sorted((x for x in p if x > 0), reverse=True))] = k
    return sorted(out.items())


def rank(shape):
    """Position among the partitions of the same size when they are listed from (1, ..., 1) up to (size,)."""
    order = list(reversed(list(partitions(sum(shape)))))
    return order.index(shape)


def derive(n):
    m = n
    inner = [s for size in range(1, n) for s in partitions(size)]
    index = {s: i for i, s in enumerate(inner)}
    terminals = list(partitions(n))
    edges = [(p, q) for size in range(1, n + 1) for q in partitions(size) for p, _ in parents(q)]
    nx, ne = len(inner), len(edges)
    cost = np.zeros(nx + ne)
    for s, i in index.items():
        cost[i] = weight(s, m)

    rows, cols, vals, lo, hi = [], [], [], [], []
    row_of_target = {t: r for r, t in enumerate(terminals + inner)}
    for j, (p, q) in enumerate(edges):  # sum of incoming edges
        rows.append(row_of_target[q])
        cols.append(nx + j)
        vals.append(1.0)
    for s in inner:
        rows.append(row_of_target[s])
        cols.append(index[s])
        vals.append(-1.0)
    lo += [1.0] * len(terminals) + [0.0] * nx
    hi += [1.0] * len(terminals) + [0.0] * nx
    r = len(terminals) + nx
    for j, (p, q) in enumerate(edges):  # an edge needs its parent
        if p == ():
            continue
        rows += [r, r]
        cols += [nx + j, index[p]]
        vals += [1.0, -1.0]
        lo.append(-np.inf)
        hi.append(0.0)
        r += 1
    a = coo_matrix((vals, (rows, cols)), shape=(r, nx + ne)).tocsr()
    exact = {"mip_rel_gap": 0.0}
    integral, box = np.ones(nx + ne), Bounds(0, 1)
    best = milp(cost, constraints=LinearConstraint(a, lo, hi), integrality=integral, bounds=box, options=exact)
    if not best.success:
        raise RuntimeError(f"n = {n}: {best.message}")
    # Among the cheapest trees, the one with the fewest shapes.
    optimum = round(best.fun)
    fewest = milp(np.concatenate([np.ones(nx), np.zeros(ne)]),
                  constraints=[LinearConstraint(a, lo, hi), LinearConstraint(cost.reshape(1, -1), -np.inf, optimum + 0.5)],
                  integrality=integral, bounds=box, options=exact)
    if not fewest.success:
        raise RuntimeError(f"n = {n}: {fewest.message}")
    kept = {()} | {s for s in inner if fewest.x[index[s]] > 0.5}

    children = {s: [] for s in kept}
    for size in range(1, n + 1):
        for q in partitions(size):
            if q not in kept and size < n:
                continue
            options = [(weight(p, m), rank(p), p, level) for p, level in parents(q) if p in kept]
            _, _, p, level = min(options)
            children[p].append(level)
    blocks = [(s, sorted(children[s])) for s in sorted(kept, key=lambda s: (sum(s), -rank(s)))]
    nodes = sum(weight(s, m) for s in kept if s) + sum(weight(t, m) for t in terminals)
    return blocks, nodes


def main():
    lines = [
        "// Generated by scripts/derive_steiner_table.py: do not edit.",
        "// Per photon count n = 2 .. 14, the shapes of the Steiner walk (their parts) and the levels that grow",
        "// them, a minimum node-weighted Steiner tree of Young's lattice for n modes.",
    ]
    for n in range(N_MIN, N_MAX + 1):
        blocks, nodes = derive(n)
        lines.append(f"// n = {n}: {len(blocks)} shapes, {nodes} nodes on {n} modes")
        text = ", ".join("{{" + ", ".join(map(str, s)) + "}, {" + ", ".join(map(str, lv)) + "}}" for s, lv in blocks)
        wrapped = textwrap.wrap(text, width=116, break_long_words=False, break_on_hyphens=False)
        lines += ["{" + wrapped[0]] + ["  " + w for w in wrapped[1:]]
        lines[-1] += "},"
        print(f"n = {n}: {len(blocks)} shapes, {nodes} nodes on {n} modes")
    with open(OUT, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
