"""Builds the runner's wheel through the project's own CMake build:

    /usr/bin/python3 -m pip wheel --no-build-isolation --no-index --no-deps -w dist .

The extension is built in build/, the tree that `make` builds and the tests
import, as its own target only; the wheel gets that very file with its debug
information stripped (the code itself is byte for byte the one tested).
Metadata lives in pyproject.toml.
"""
import os
import re
import subprocess
import sysconfig

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))
BUILD_DIR = os.path.join(ROOT, "build")
# The interpreter the Makefile configures for: the wheel shares its build tree.
PYTHON = "/usr/bin/python3"
TARGET = "vantorel_protocol"
# Build types whose code may ship: optimised, assertions off. CMake reads a
# build type without regard to case (`release` takes CMAKE_CXX_FLAGS_RELEASE);
# an empty one is CMakeLists.txt's default, RelWithDebInfo.
SHIPPED_BUILD_TYPES = ("", "relwithdebinfo", "release", "minsizerel")
# The flags that a build's compile and link lines take from the cache, each
# also in its build type's variant (CMAKE_CXX_FLAGS_RELEASE, ...).
FLAG_VARIABLES = ("CMAKE_CXX_FLAGS", "CMAKE_EXE_LINKER_FLAGS", "CMAKE_SHARED_LINKER_FLAGS",
                  "CMAKE_MODULE_LINKER_FLAGS")
# Instrumentation that the tested build has not: a wheel built with it needs
# its run-time library first in the process (a sanitizer's) or writes files
# wherever it runs (coverage, profiling).
INSTRUMENTING = re.compile(r"-fsanitize=.*|--coverage|-fprofile-(arcs|generate|instr-generate)\b.*"
                           r"|-ftest-coverage|-fcoverage-mapping|-pg|-finstrument-functions\b.*"
                           r"|-l(asan|tsan|ubsan|lsan|hwasan|gcov)|-static-lib(asan|tsan|ubsan|lsan)")
CLEAN_BUILD = ("remove it (rm -rf {}) and run the pip wheel command again, which configures "
               "a clean one")


def read_cache(build_dir):
    """{name: value} of a CMake cache."""
    values = {}
    with open(os.path.join(build_dir, "CMakeCache.txt"), encoding="utf-8") as cache:
        for line in cache:
            if line.startswith(("#", "//")) or "=" not in line:
                continue
            key, value = line.rstrip("\n").split("=", 1)
            values[key.split(":", 1)[0]] = value
    return values


def refusal(build_dir, cache):
    """Why the build configured in `cache` must not ship, or None when it may:
    only the tested release build ships, whatever flags a local build took."""
    clean = CLEAN_BUILD.format(build_dir)
    build_type = cache.get("CMAKE_BUILD_TYPE", "")
    if build_type.lower() not in SHIPPED_BUILD_TYPES:
        return (f"{build_dir} is configured as {build_type}; a wheel ships RelWithDebInfo, "
                f"Release or MinSizeRel: {clean}")
    suffix = "_" + (build_type or "RelWithDebInfo").upper()
    for name in FLAG_VARIABLES:
        for variable in (name, name + suffix):
            found = [flag for flag in cache.get(variable, "").split()
                     if INSTRUMENTING.fullmatch(flag)]
            if found:
                return (f"{build_dir} is configured with {' '.join(found)} in {variable}, "
                        f"which the tested release build has not; {clean} (and keep such "
                        "flags out of CXXFLAGS and LDFLAGS)")
    return None


class CMakeExtension(build_ext):
    """Builds the extension with CMake instead of compiling sources itself."""

    def build_extension(self, ext):
        subprocess.run(["cmake", "-S", ROOT, "-B", BUILD_DIR, f"-DPython3_EXECUTABLE={PYTHON}"],
                       check=True)
        cache = read_cache(BUILD_DIR)
        # Judged before anything compiles: a refused build costs nothing.
        refused = refusal(BUILD_DIR, cache)
        if refused:
            raise RuntimeError(refused)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(len(os.sched_getaffinity(0)))
        subprocess.run(["cmake", "--build", BUILD_DIR, "--target", TARGET, "-j", jobs],
                       check=True)
        built = os.path.join(BUILD_DIR, "python", TARGET + sysconfig.get_config_var("EXT_SUFFIX"))
        if not os.path.isfile(built):
            raise RuntimeError(f"{built} was not built: the extension is built for {PYTHON}, "
                               "so build the wheel with that interpreter")
        target = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(target) or ".", exist_ok=True)
        strip = cache.get("CMAKE_STRIP") or "strip"
        subprocess.run([strip, "--strip-debug", "-o", target, built], check=True)


setup(
    # No sources: CMake compiles; the Extension only makes the wheel platform-specific.
    ext_modules=[Extension(TARGET, sources=[])],
    cmdclass={"build_ext": CMakeExtension},
    # setuptools' own staging stays out of CMake's files in build/.
    options={"build": {"build_base": os.path.join("build", "wheel")}},
)
