"""The build backend of the Python package halofix (PEP 517), as pip calls it.

build_wheel configures the project with CMake for the Python that runs it (the one pip
installs into: its headers, its extension suffix), builds only the target halofix_python,
and packs the package folder that the build assembles, with its metadata, into a wheel.
Only the standard library is used, so the build needs nothing from a package index.

The build folder is build/pip/<interpreter>-<hash of its path> in the source tree, kept
between installs so that a second one rebuilds only what changed (the tree's build/ is
where all its builds go). CMAKE_BUILD_PARALLEL_LEVEL, when set, is the number of jobs;
otherwise every core.

No sdist and no editable install: the package is built from the source tree it sits in
(pip 21.3 and later build a local folder in place).
"""

import base64
import csv
import hashlib
import io
import os
import pathlib
import re
import subprocess
import sys
import sysconfig
import zipfile

PYTHON_DIR = pathlib.Path(__file__).resolve().parent.parent
SOURCE_DIR = PYTHON_DIR.parent


def _version():
    header = SOURCE_DIR / "include" / "halofix.h"
    if not header.is_file():
        raise RuntimeError(
            f"{header} not found: the package is built from the halofix source tree that holds "
            f"{PYTHON_DIR}. pip before 21.3 copies the folder elsewhere first: upgrade pip."
        )
    found = re.search(r'#define HALOFIX_VERSION_STRING "([0-9.]+)"', header.read_text())
    if found is None:
        raise RuntimeError(f"{header} has no HALOFIX_VERSION_STRING")
    return found.group(1)


def _tag():
    """The wheel's tag for this interpreter: cp311-cp311-linux_x86_64, say."""
    if sys.implementation.name != "cpython":
        raise RuntimeError(f"halofix's module is built for CPython, not {sys.implementation.name}")
    if sys.version_info < (3, 9):
        raise RuntimeError("halofix's module needs Python 3.9 or later")
    python = "cp%d%d" % sys.version_info[:2]
    platform = re.sub(r"[-.]", "_", sysconfig.get_platform())
    return f"{python}-{python}{sys.abiflags}-{platform}"


def _build_dir(interpreter):
    key = hashlib.sha256(interpreter.encode()).hexdigest()[:8]
    return SOURCE_DIR / "build" / "pip" / f"{_tag()}-{key}"


def _run(command):
    print("halofix_build:", " ".join(command), flush=True)
    subprocess.run(command, check=True)


def _build_module():
    """Builds the package with CMake; returns the folder that holds it and its metadata."""
    # The interpreter itself, not a virtual environment's link to it, which may be gone when
    # the kept build folder is used again.
    interpreter = os.path.realpath(sys.executable)
    build = _build_dir(interpreter)
    _run([
        "cmake", "-S", str(SOURCE_DIR), "-B", str(build),
        "-DCMAKE_BUILD_TYPE=Release",
        "-DHALOFIX_TESTS=OFF",
        "-DHALOFIX_PYTHON=ON",
        f"-DPython3_EXECUTABLE={interpreter}",
    ])
    jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 1)
    _run(["cmake", "--build", str(build), "--target", "halofix_python", "--parallel", jobs])
    return build / "python" / "module"


def _record_hash(data):
    digest = hashlib.sha256(data).digest()
    return "sha256=" + base64.urlsafe_b64encode(digest).rstrip(b"=").decode()


def get_requires_for_build_wheel(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    # The metadata without a build, so that pip checks the Python version (Requires-Python)
    # and numpy first. CMake makes the same file from METADATA.in for the package it builds.
    version = _version()
    dist_info = pathlib.Path(metadata_directory) / f"halofix-{version}.dist-info"
    dist_info.mkdir(parents=True, exist_ok=True)
    metadata = (PYTHON_DIR / "METADATA.in").read_text().replace("@PROJECT_VERSION@", version)
    (dist_info / "METADATA").write_text(metadata)
    return dist_info.name


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    version = _version()
    tag = _tag()
    module_dir = _build_module()
    dist_info = f"halofix-{version}.dist-info"
    extension = sysconfig.get_config_var("EXT_SUFFIX")

    files = {}
    for name in ("__init__.py", "dask.py", "_halofix.pyi", "py.typed", "_halofix" + extension):
        files[f"halofix/{name}"] = (module_dir / "halofix" / name).read_bytes()
    files[f"{dist_info}/METADATA"] = (module_dir / dist_info / "METADATA").read_bytes()
    files[f"{dist_info}/WHEEL"] = (
        f"Wheel-Version: 1.0\nGenerator: halofix_build\nRoot-Is-Purelib: false\nTag: {tag}\n".encode()
    )
    record = io.StringIO()
    writer = csv.writer(record, lineterminator="\n")
    for name, data in files.items():
        writer.writerow([name, _record_hash(data), len(data)])
    writer.writerow([f"{dist_info}/RECORD", "", ""])
    files[f"{dist_info}/RECORD"] = record.getvalue().encode()

    wheel_name = f"halofix-{version}-{tag}.whl"
    with zipfile.ZipFile(pathlib.Path(wheel_directory) / wheel_name, "w", zipfile.ZIP_DEFLATED) as wheel:
        for name, data in files.items():
            info = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
            info.external_attr = (0o755 if name.endswith(extension) else 0o644) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(info, data)
    return wheel_name
