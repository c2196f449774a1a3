"""Every ``>>>`` example in the module's docstrings runs and prints what it shows."""
import doctest
import inspect

import pytest

import lucerna as lc


def docstrings():
    """{qualified name: docstring} of the module, its functions, its classes and their members:
    methods (one docstring holds every overload's), properties and static properties."""
    found = {}
    seen = set()

    def visit(name, obj):
        if id(obj) in seen:
            return
        seen.add(id(obj))
        if isinstance(getattr(obj, "__doc__", None), str):
            found[name] = obj.__doc__
        if obj is lc or inspect.isclass(obj):
            for key, member in vars(obj).items():
                if inspect.isclass(member) and member.__module__ != lc.__name__:
                    continue
                if inspect.isclass(member) or callable(member) or isinstance(member, property):
                    visit(f"{name}.{key}", member)

    visit(lc.__name__, lc)
    return found


def doctests():
    parser = doctest.DocTestParser()
    found = []
    for name, doc in docstrings().items():
        # Each docstring runs in globals of its own: its examples import what they use.
        test = parser.get_doctest(doc, {}, name, None, None)
        if test.examples:
            found.append(test)
    return found


@pytest.fixture(autouse=True)
def restore_config():
    """The Config example sets a global; put everything back for the tests that follow."""
    saved = {key: getattr(lc.Config, key) for key in
             ("compute_max_thread_count", "use_single_precision", "unitary_check_precision")}
    yield
    for key, value in saved.items():
        setattr(lc.Config, key, value)


def test_the_collector_reaches_every_kind_of_docstring():
    names = {test.name for test in doctests()}
    # Class docstrings, methods, an overloaded method's, and a static property's class.
    for name in ("lucerna.NoisyFockState", "lucerna.NoisyFockState.separate_state",
                 "lucerna.NoisyFockState.split_state", "lucerna.StateVector.__iter__",
                 "lucerna.StateVector.unnormalized_iterator", "lucerna.StateVector.m", "lucerna.SourceSampler",
                 "lucerna.FSMask.match", "lucerna.Config", "lucerna.PostSelect"):
        assert name in names
    # Docstrings without examples are collected too: the module's, a function's, a property's.
    every = docstrings()
    for name in ("lucerna", "lucerna.permanent_fl", "lucerna.SamplingSimulator.callback_interval",
                 "lucerna.CircuitOptimizer.optimize"):
        assert name in every
    assert "Overloaded function." in every["lucerna.CircuitOptimizer.optimize"]


@pytest.mark.parametrize("test", doctests(), ids=lambda test: test.name)
def test_examples_print_what_they_show(test):
    report = []
    runner = doctest.DocTestRunner(verbose=False)
    runner.run(test, out=report.append)
    assert runner.failures == 0, "".join(report)
