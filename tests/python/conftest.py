import os
import sys

# The tests run against the freshly built module in build/python (or in the build
# folder that LUCERNA_BUILD_DIR names, such as a sanitizer build), unless an
# installed one is asked for with LUCERNA_USE_INSTALLED=1.
if not os.environ.get("LUCERNA_USE_INSTALLED"):
    here = os.path.dirname(os.path.abspath(__file__))
    build = os.environ.get("LUCERNA_BUILD_DIR", "build")
    sys.path.insert(0, os.path.join(here, "..", "..", build, "python"))
