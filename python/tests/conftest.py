# The tests import the module that the build made (HALOFIX_MODULE_DIR, set by CTest), never
# an installed one.
import os
import sys

module_dir = os.environ.get("HALOFIX_MODULE_DIR")
if module_dir:
    sys.path.insert(0, module_dir)
