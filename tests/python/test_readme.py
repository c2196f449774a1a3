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


def checkout(folder):
    """`folder` laid out as the repository is after `make build`, for the README's shell lines:
    `build/python` holds the module under test and `.venv` is the running environment. On the
    PATH, `python` and `python3` stand for a shell's own interpreters, which cannot load it."""
    (folder / "build").mkdir()
    (folder / "build" / "python").symlink_to(pathlib.Path(lc.__file__).parent, target_is_directory=True)
    (folder / ".venv").symlink_to(sys.prefix, target_is_directory=True)
    shell_bin = folder / "shell-bin"
    shell_bin.mkdir()
    for name in ("python", "python3"):
        (shell_bin / name).write_text("#!/bin/sh\necho 'No module named lucerna' >&2\nexit 1\n")
        (shell_bin / name).chmod(0o755)
    env = {key: value for key, value in os.environ.items() if key != "PYTHONPATH"}
    env["PATH"] = f"{shell_bin}{os.pathsep}{env['PATH']}"
    return env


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
    env = checkout(tmp_path)
    run = subprocess.run(["bash", "-eo", "pipefail", "-c", script], cwd=tmp_path, env=env, capture_output=True,
                         text=True)
    assert run.returncode == 0, run.stderr
    assert run.stdout == shown
    # The detector written from text sees each photon with probability 0.5.
    backend = lc.SLOS_V3()
    backend.set_unitary(np.eye(2))
    sim = lc.StrongSimulator(backend)
    sim.set_detectors([(tmp_path / "half.bin").read_bytes(), b""])
    result = {tuple(s): p for s, p in sim.probs_svd(lc.SVDistribution({lc.StateVector([1, 1]): 1.0})).items()}
    assert result == pytest.approx({(0, 1): 0.5, (1, 1): 0.5})


def test_own_scripts_run_as_the_readme_shows(tmp_path):
    blocks = re.findall(r"```sh\n(.*?)```", README.read_text(), re.S)
    commands = [line for block in blocks for line in block.splitlines() if line.startswith("PYTHONPATH=")]
    assert any("my_script.py" in command for command in commands)
    env = checkout(tmp_path)
    (tmp_path / "my_script.py").write_text("import numpy, lucerna\nprint(lucerna.FockState([1, 0]))\n")
    for command in commands:
        run = subprocess.run(["bash", "-eo", "pipefail", "-c", command], cwd=tmp_path, env=env, capture_output=True,
                             text=True)
        assert (run.returncode, run.stderr, run.stdout) == (0, "", "|1,0>\n"), command
