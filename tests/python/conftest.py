import os
import sys

# The tests run against the freshly built module in build/python, unless an
# installed one is asked for with LUCERNA_USE_INSTALLED=1.
if not os.environ.get("LUCERNA_USE_INSTALLED"):
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, os.path.join(here, "..", "..", "build", "python"))
