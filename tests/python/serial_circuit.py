"""Circuits in the module's serial format, written and read in plain Python.

A small protocol-buffer codec for the `Circuit` message, enough to hand the
optimiser templates and to rebuild the unitaries of the circuits it returns.
Parameters are floats (fixed), strings (free, named) or None (free, anonymous).
"""

import itertools
import struct
from dataclasses import dataclass, field

import numpy as np

CONVENTIONS = ("Rx", "Ry", "H")


@dataclass
class PS:
    phi: object


@dataclass
class BS:
    theta: object
    convention: str = "Rx"
    phases: tuple = (0.0, 0.0, 0.0, 0.0)  # tl, bl, tr, br


@dataclass
class Unitary:
    matrix: np.ndarray
    name: str = "U"


@dataclass
class Perm:
    perm: list


@dataclass
class Barrier:
    m: int
    visible: bool = True


@dataclass
class Circuit:
    m: int
    components: list = field(default_factory=list)  # (starting mode, component)
    name: str = ""

    def add(self, start, component):
        self.components.append((start, component))
        return self


def modes(c):
    if isinstance(c, PS):
        return 1
    if isinstance(c, BS):
        return 2
    if isinstance(c, Unitary):
        return len(c.matrix)
    if isinstance(c, Perm):
        return len(c.perm)
    return c.m


# ---- encoding -------------------------------------------------------------

_anonymous = itertools.count()


def _varint(value):
    value &= (1 << 64) - 1
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def _key(number, wire):
    return _varint(number << 3 | wire)


def _int(number, value):
    return _key(number, 0) + _varint(value) if value else b""


def _double(number, value):
    return _key(number, 1) + struct.pack("<d", value)


def _bytes(number, payload):
    return _key(number, 2) + _varint(len(payload)) + payload


def _string(number, text):
    return _bytes(number, text.encode()) if text else b""


def _parameter(value):
    if value is None:
        name = f"__{next(_anonymous)}"
        return _string(2, name) + _string(4, name)
    if isinstance(value, str):
        return _string(2, value) + _string(4, value)
    return _double(1, float(value))


def _component_body(c):
    if isinstance(c, PS):
        return _bytes(11, _bytes(1, _parameter(c.phi)))
    if isinstance(c, BS):
        body = _int(1, CONVENTIONS.index(c.convention)) + _bytes(2, _parameter(c.theta))
        for number, phase in zip((3, 4, 5, 6), c.phases):
            body += _bytes(number, _parameter(phase))
        return _bytes(12, body)
    if isinstance(c, Unitary):
        u = np.asarray(c.matrix, dtype=complex)
        data = b"".join(_bytes(1, _double(1, z.real) + _double(2, z.imag)) for z in u.ravel())
        matrix = _int(1, u.shape[0]) + _int(2, u.shape[1]) + _bytes(3, data)
        return _bytes(15, _bytes(1, matrix) + _string(2, c.name))
    if isinstance(c, Perm):
        return _bytes(14, _bytes(1, b"".join(_varint(p) for p in c.perm)))
    if isinstance(c, Barrier):
        return _bytes(22, _int(1, int(c.visible)))
    return _bytes(10, _circuit_body(c))


def _circuit_body(c):
    body = _string(1, c.name) + _int(2, c.m)
    for start, component in c.components:
        body += _bytes(4, _int(1, start) + _int(2, modes(component)) + _component_body(component))
    return body


def encode(circuit):
    """The serial-format bytes of a `Circuit`."""
    return _circuit_body(circuit)


# ---- decoding -------------------------------------------------------------


def _fields(data):
    """(field number, wire type, value) of every field of one message."""
    i = 0
    while i < len(data):
        key, i = _read_varint(data, i)
        number, wire = key >> 3, key & 7
        if wire == 0:
            value, i = _read_varint(data, i)
        elif wire == 1:
            value, i = struct.unpack_from("<d", data, i)[0], i + 8
        elif wire == 2:
            length, i = _read_varint(data, i)
            value, i = data[i : i + length], i + length
        elif wire == 5:
            value, i = data[i : i + 4], i + 4
        else:
            raise ValueError(f"wire type {wire}")
        yield number, wire, value


def _read_varint(data, i):
    shift = value = 0
    while True:
        byte = data[i]
        i += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            return value, i


def _read_parameter(data):
    value = None
    for number, _, v in _fields(data):
        if number == 1:
            value = v
        elif number == 2 and value is None:
            value = v.decode()
    return value


def _read_component(data):
    start = 0
    n_mode = 0
    component = None
    for number, wire, v in _fields(data):
        if number == 1:
            start = v
        elif number == 2:
            n_mode = v
        elif number == 10:
            component = _read_circuit(v)
        elif number == 11:
            component = PS(dict((n, _read_parameter(x)) for n, _, x in _fields(v)).get(1, 0.0))
        elif number == 12:
            f = {n: x for n, _, x in _fields(v)}
            params = [_read_parameter(f[n]) if n in f else None for n in (2, 3, 4, 5, 6)]
            component = BS(params[0], CONVENTIONS[f.get(1, 0)], tuple(params[1:]))
        elif number == 14:
            perm = []
            for n, w, x in _fields(v):
                if w == 2:
                    j = 0
                    while j < len(x):
                        p, j = _read_varint(x, j)
                        perm.append(p)
                else:
                    perm.append(x)
            component = Perm(perm)
        elif number == 15:
            f = {n: x for n, _, x in _fields(v)}
            mat = {n: x for n, _, x in _fields(f[1])}
            rows, cols = mat.get(1, 0), mat.get(2, 0)
            entries = []
            for _, _, z in _fields(mat.get(3, b"")):
                parts = {n: x for n, _, x in _fields(z)}
                entries.append(complex(parts.get(1, 0.0), parts.get(2, 0.0)))
            component = Unitary(np.array(entries).reshape(rows, cols), f.get(2, b"").decode())
        elif number == 22:
            component = Barrier(n_mode, bool({n: x for n, _, x in _fields(v)}.get(1, 0)))
    return start, component


def _read_circuit(data):
    circuit = Circuit(0)
    for number, _, v in _fields(data):
        if number == 1:
            circuit.name = v.decode()
        elif number == 2:
            circuit.m = v
        elif number == 4:
            circuit.components.append(_read_component(v))
    return circuit


def decode(data):
    """The `Circuit` held by serial-format bytes."""
    return _read_circuit(bytes(data))


# ---- unitaries ------------------------------------------------------------


def core(convention, theta):
    c, s = np.cos(theta / 2), np.sin(theta / 2)
    if convention == "Rx":
        return np.array([[c, 1j * s], [1j * s, c]])
    if convention == "Ry":
        return np.array([[c, -s], [s, c]], dtype=complex)
    return np.array([[c, s], [s, -c]], dtype=complex)


def unitary(c):
    """The unitary of a component whose parameters all hold values."""
    if isinstance(c, PS):
        return np.array([[np.exp(1j * c.phi)]])
    if isinstance(c, BS):
        tl, bl, tr, br = c.phases
        return np.diag(np.exp(1j * np.array([tr, br]))) @ core(c.convention, c.theta) @ np.diag(
            np.exp(1j * np.array([tl, bl]))
        )
    if isinstance(c, Unitary):
        return np.asarray(c.matrix, dtype=complex)
    if isinstance(c, Perm):
        p = np.zeros((len(c.perm), len(c.perm)), dtype=complex)
        p[np.arange(len(c.perm)), c.perm] = 1
        return p
    if isinstance(c, Barrier):
        return np.eye(c.m, dtype=complex)
    u = np.eye(c.m, dtype=complex)
    for start, component in c.components:
        k = modes(component)
        u[start : start + k, :] = unitary(component) @ u[start : start + k, :]
    return u


def leaves(c):
    """The leaf components of a circuit, depth first."""
    for _, component in c.components:
        if isinstance(component, Circuit):
            yield from leaves(component)
        else:
            yield component
