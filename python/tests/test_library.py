"""Finding libDromvelQeb: a file under its name that cannot serve is
reported by name, and the next place is tried."""
import os
import shutil
import subprocess
import sys
import zipfile

import pytest

from conftest import SOURCE_DIR
import dromvel_qeb
from dromvel_qeb import LibraryNotFound
from dromvel_qeb import _library

LIB_DIR = os.environ.get("DROMVEL_QEB_LIB_DIR", os.path.join(SOURCE_DIR, "build", "lib"))


def shared_library(folder, name, source):
    cc = shutil.which("cc")
    if cc is None:
        pytest.skip("no C compiler (cc) to build a shared library with")
    c_file = os.path.join(folder, name + ".c")
    with open(c_file, "w") as f:
        f.write(source)
    path = os.path.join(folder, name)
    subprocess.run([cc, "-shared", "-fPIC", "-o", path, c_file], check=True)
    return path


def empty(folder, name):
    open(os.path.join(folder, name), "wb").close()


def not_a_library(folder, name):
    with open(os.path.join(folder, name), "w") as f:
        f.write("this is no shared object\n")


def lacking_our_functions(folder, name):
    shared_library(folder, name, "int something_else(void) { return 1; }\n")


def another_major_version(folder, name):
    # Every function the package declares, and a version 2.0.0.
    source = "int dq_version(void) { return 20000; }\n" + "".join(
        "void %s(void) {}\n" % f for f in _library.FUNCTIONS if f != "dq_version")
    shared_library(folder, name, source)


BROKEN = {  # what stands under the library's name, and a word of what the error says of it
    "empty file": (empty, "libDromvelQeb.so.1"),
    "not a shared object": (not_a_library, "libDromvelQeb.so.1"),
    "a library lacking our functions": (lacking_our_functions, "dq_version"),
    "another major version": (another_major_version, "version 2"),
}


@pytest.fixture
def fresh_load(monkeypatch, tmp_path):
    """library() looks again, in tmp_path (as DROMVEL_QEB_LIB_DIR)."""
    monkeypatch.setattr(_library, "_loaded", None)
    monkeypatch.setenv("DROMVEL_QEB_LIB_DIR", str(tmp_path))
    return str(tmp_path)


@pytest.mark.parametrize("broken", BROKEN)
def test_a_broken_file_is_named_and_the_next_place_tried(broken, fresh_load):
    make, _ = BROKEN[broken]
    make(fresh_load, "libDromvelQeb.so.1")
    os.symlink(os.path.join(os.path.abspath(LIB_DIR), "libDromvelQeb.so.1"),
               os.path.join(fresh_load, "libDromvelQeb.so"))
    lib = _library.library()
    assert lib._name == os.path.join(fresh_load, "libDromvelQeb.so")
    assert lib.dq_version() // 10000 == 1


@pytest.mark.parametrize("broken", BROKEN)
def test_no_file_that_serves_is_the_packages_error_naming_each(broken, fresh_load):
    make, says = BROKEN[broken]
    make(fresh_load, "libDromvelQeb.so.1")
    with pytest.raises(LibraryNotFound) as error:
        _library.library()
    text = str(error.value)
    assert os.path.join(fresh_load, "libDromvelQeb.so.1") in text and says in text, text
    assert os.path.join(fresh_load, "libDromvelQeb.so") in text, text
    assert "DROMVEL_QEB_LIB_DIR" in text, text


def test_the_package_has_the_version_of_the_library_it_was_made_with(tmp_path):
    """One version, in __init__.py, for the package and its wheel; its
    major and minor numbers are the library's."""
    sys.path.insert(0, os.path.join(SOURCE_DIR, "python", "backend"))
    try:
        import wheel_backend
    finally:
        sys.path.pop(0)
    wheel = wheel_backend.build_wheel(str(tmp_path))
    with zipfile.ZipFile(os.path.join(str(tmp_path), wheel)) as built:
        metadata = built.read("dromvel_qeb-%s.dist-info/METADATA" % dromvel_qeb.__version__).decode()
    assert "\nVersion: %s\n" % dromvel_qeb.__version__ in metadata, metadata
    version = _library.library().dq_version()
    assert dromvel_qeb.__version__.split(".")[:2] == [str(version // 10000), str(version // 100 % 100)]
