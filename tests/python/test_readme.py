import contextlib
import io
import os
import pathlib
import re
import shutil
import subprocess
import sys

import numpy as np
import pytest

import lucerna as lc

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
SCHEMA = README.parent / "src" / "serial" / "circuit.proto"


def examples(language):
    """Each code block of `language` that the README follows with "prints" and the shown output."""
    block = r"((?:(?!```).)*)```"  # up to the block's own closing fence
    pattern = rf"```{language}\n{block}\n\nprints\n\n```\n{block}"
    return re.findall(pattern, README.read_text(), re.S)


def test_python_examples_print_what_the_readme_shows():
    found = examples("python")
    assert len(found) >= 2, "the first example and the precision example, each with its output"
    for code, shown in found:
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            exec(compile(code, str(README), "exec"), {})
        assert out.getvalue() == shown


def test_the_schema_sits_beside_the_module():
    beside = pathlib.Path(lc.__file__).with_name("circuit.proto")
    assert beside.read_bytes() == SCHEMA.read_bytes()


@pytest.mark.skipif(shutil.which("protoc") is None, reason="protoc builds the module; a wheel may lack it")
def test_protoc_reads_and_writes_the_bytes_as_the_readme_shows(tmp_path):
    [(script, shown)] = examples("sh")
    env = dict(os.environ, PATH=f"{pathlib.Path(sys.executable).parent}{os.pathsep}{os.environ['PATH']}",
               PYTHONPATH=str(pathlib.Path(lc.__file__).parent))
    run = subprocess.run(["bash", "-eo", "pipefail", "-c", script], cwd=tmp_path, env=env, capture_output=True,
                         text=True, check=True)
    assert run.stdout == shown
    # The detector written from text sees each photon with probability 0.5.
    backend = lc.SLOS_V3()
    backend.set_unitary(np.eye(2))
    sim = lc.StrongSimulator(backend)
    sim.set_detectors([(tmp_path / "half.bin").read_bytes(), b""])
    result = {tuple(s): p for s, p in sim.probs_svd(lc.SVDistribution({lc.StateVector([1, 1]): 1.0})).items()}
    assert result == pytest.approx({(0, 1): 0.5, (1, 1): 0.5})
