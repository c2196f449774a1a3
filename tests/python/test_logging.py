import os
import re
import subprocess
import sys
import textwrap

import pytest

import lucerna as lc

# Logging is initialised once per process and for good, so every sequence that initialises it runs in
# a fresh interpreter; the tests of this process never call initialize.


def run_python(code, **env_changes):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(lc.__file__)))
    env.pop("SPDLOG_LEVEL", None)
    env.update(env_changes)
    result = subprocess.run(
        [sys.executable, "-c", "import lucerna as lc\nL = lc.logging\n" + textwrap.dedent(code)],
        env=env,
        capture_output=True,
        text=True,
    )
    assert result.returncode == 0, result.stderr
    return result.stdout.splitlines()


CONSOLE_SEQUENCE = """
    L.info("before initialize")
    L.enable_console()
    L.set_level(L.level.debug)
    L.enable_file()
    L.initialize()
    L.info("console still off")
    L.enable_file()  # no file sink: nothing happens
    L.enable_console()
    L.info("hello")
    L.debug("hidden at info")
    L.warn("{} {}")
    L.error("an error")
    L.critical("critical")
    L.info("resources", L.channel.resources)
    L.warn("user", channel=L.channel.user)
    L.set_level(L.level.debug)
    L.debug("debug on general")
    L.debug("debug not on user", L.channel.user)
    L.set_level(L.level.off, L.channel.user)
    L.critical("user is off", L.channel.user)
    L.set_level(L.level.err, L.channel.resources)
    L.warn("below err", L.channel.resources)
    L.error("at err", L.channel.resources)
    L.initialize("ignored.log", L.level.debug)
    L.disable_console()
    L.critical("console off again")
"""

CONSOLE_LINES = [
    "[info] hello",
    "[warning] {} {}",
    "[error] an error",
    "[critical] critical",
    "[info] resources",
    "[warning] user",
    "[debug] debug on general",
    "[error] at err",
    "[error] initialize was already called before, ignoring this call",
]


@pytest.mark.parametrize("spdlog_level", ["", "debug", "off", "General=trace"])
def test_console_sequence(spdlog_level, tmp_path):
    # Every channel starts at info, whatever the environment asks for.
    lines = run_python(f"import os\nos.chdir({str(tmp_path)!r})\n" + textwrap.dedent(CONSOLE_SEQUENCE),
                       SPDLOG_LEVEL=spdlog_level)
    assert lines == CONSOLE_LINES
    # The second initialize changed nothing: it made no file.
    assert not (tmp_path / "ignored.log").exists()


def test_file_sink(tmp_path):
    path = tmp_path / "lucerna.log"
    lines = run_python(
        f"""
        L.initialize({str(path)!r}, L.level.info)
        L.info("not yet")
        L.enable_file()
        L.info("on general")
        L.warn("on resources", L.channel.resources)
        L.error("on user", L.channel.user)
        L.critical("{{}} braces {{0}}")
        L.disable_file()
        L.info("file off")
        """
    )
    assert lines == []  # the console stays off
    stamp = r"\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\]"
    expected = [
        r" \[I\] on general",
        r"R\[W\] on resources",
        r"U\[E\] on user",
        r" \[C\] \{\} braces \{0\}",
    ]
    written = path.read_text().splitlines()
    assert len(written) == len(expected), written
    for line, pattern in zip(written, expected):
        assert re.fullmatch(stamp + pattern, line), line


def test_unopenable_file_raises_and_leaves_logging_uninitialised(tmp_path):
    (tmp_path / "plain").write_text("")
    lines = run_python(
        f"""
        try:
            L.initialize({str(tmp_path / "plain" / "x.log")!r})
        except RuntimeError:
            print("refused")
        L.initialize()
        L.enable_console()
        L.info("second try works")
        """
    )
    assert lines == ["refused", "[info] second try works"]


def test_calls_before_initialize_do_nothing(capfd):
    # This process never initialises logging.
    L = lc.logging
    L.info("nothing")
    L.enable_console()
    L.set_level(L.level.debug)
    L.disable_file()
    L.critical("still nothing", L.channel.user)
    out, err = capfd.readouterr()
    assert out == "" and err == ""


def test_enums():
    L = lc.logging
    assert [(m.name, int(m)) for m in L.level.__members__.values()] == [
        ("debug", 1),
        ("info", 2),
        ("warn", 3),
        ("err", 4),
        ("critical", 5),
        ("off", 6),
    ]
    assert [(m.name, m.value) for m in L.channel.__members__.values()] == [("general", 0), ("resources", 1), ("user", 2)]
    assert L.channel(2) == L.channel.user
    # The members stay in their enums: the class's own names are the functions.
    assert callable(L.info) and not hasattr(L, "err") and not hasattr(L, "general")


def test_argument_types():
    L = lc.logging
    with pytest.raises(TypeError):
        L.set_level(2)
    with pytest.raises(TypeError):
        L.info("x", 1)
    with pytest.raises(TypeError):
        L.info(3)
    with pytest.raises(TypeError):
        L.set_level(L.channel.user)
    with pytest.raises(TypeError):
        L.set_level(None)
    with pytest.raises(TypeError):
        L()


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda L: L.info("x", L.channel(7)), "Invalid logging channel: 7"),
        (lambda L: L.set_level(L.level.info, L.channel(2**32 - 1)), "Invalid logging channel: -1"),
        (lambda L: L.set_level(L.level(99)), "Invalid logging level: 99"),
        (lambda L: L.initialize("", L.level(-3)), "Invalid logging level: -3"),
    ],
)
def test_values_outside_the_enums_are_refused(call, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        call(lc.logging)


def test_docstrings():
    assert "This method must be called prior to any use of the class" in lc.logging.initialize.__doc__
