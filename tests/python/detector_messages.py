"""Serial-format detector messages (protocol-buffer wire format of IDetector), written by hand so
that tests can hand detectors to the simulators without a serializer on the Python side."""

import struct


def _varint(v):
    v &= (1 << 64) - 1
    out = bytearray()
    while True:
        byte, v = v & 0x7F, v >> 7
        out.append(byte | 0x80 if v else byte)
        if not v:
            return bytes(out)


def _field(number, wire, payload):
    return _varint(number << 3 | wire) + payload


def _message(number, body):
    return _field(number, 2, _varint(len(body)) + body)


def ppnr(n_wires=0, max_detections=0, efficiency=1.0, name="D"):
    """IDetector.detector: a pseudo photon-number-resolving detector."""
    body = (
        _message(1, name.encode())
        + _field(2, 0, _varint(n_wires))
        + _field(3, 0, _varint(max_detections))
        + _field(4, 1, struct.pack("<d", efficiency))
    )
    return _message(2, body)


def layered(layers, reflectivity, name="L"):
    """IDetector.ppnr: a detector of beam-splitter layers."""
    body = _message(1, name.encode()) + _field(2, 0, _varint(layers)) + _field(3, 1, struct.pack("<d", reflectivity))
    return _message(1, body)


def lossy(efficiency):
    return ppnr(efficiency=efficiency)


PERFECT = ppnr()
THRESHOLD = ppnr(max_detections=1)
SATURATING = ppnr(max_detections=2)
