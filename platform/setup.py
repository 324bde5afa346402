"""Builds the stand-in platform's wheel: the SDK `vantorel`, the local
platform server `vantorel_platform`, and the API package `vantorel_grpc`,
generated from proto/ with protoc and grpc_python_plugin as the CMake build
does. Metadata lives in pyproject.toml.
"""
import pathlib
import re
import shutil
import subprocess

from setuptools import find_packages, setup
from setuptools.command.build_py import build_py

HERE = pathlib.Path(__file__).resolve().parent
PROTO_ROOT = HERE / "proto"
API_PACKAGE = "vantorel_grpc"
SERVICE = re.compile(r"^\s*service\s+\w+", re.MULTILINE)


def _tool(name):
    path = shutil.which(name) or shutil.which(name, path="/usr/bin")
    if path is None:
        raise RuntimeError(f"{name} not found: run scripts/install-deps.sh")
    return path


def _well_known_types_dir():
    for base in ("/usr/include", "/usr/local/include"):
        if (pathlib.Path(base) / "google/protobuf/struct.proto").is_file():
            return base
    raise RuntimeError("google/protobuf/struct.proto not found: run scripts/install-deps.sh")


def _generated_packages():
    """The dotted names of the API package's folders, each a regular package."""
    root = PROTO_ROOT / API_PACKAGE
    return [API_PACKAGE] + sorted(
        ".".join((API_PACKAGE, *path.relative_to(root).parts))
        for path in root.rglob("*") if path.is_dir())


class BuildWithApiPackage(build_py):
    """Copies the hand-written packages, then generates the API package."""

    def run(self):
        out = pathlib.Path(self.build_lib).resolve()
        # setuptools only adds to its build folder: a module since deleted from
        # the sources would still ship. Start from an empty one (ours only).
        if out.is_relative_to(HERE / "build"):
            shutil.rmtree(out, ignore_errors=True)
        super().run()
        protos = sorted(str(p.relative_to(PROTO_ROOT)) for p in PROTO_ROOT.rglob("*.proto"))
        services = [p for p in protos if SERVICE.search((PROTO_ROOT / p).read_text())]
        includes = [f"-I{PROTO_ROOT}", f"-I{_well_known_types_dir()}"]
        protoc = _tool("protoc")
        subprocess.run([protoc, *includes, f"--python_out={out}", *protos],
                       cwd=PROTO_ROOT, check=True)
        # Only files with a service get stubs; the plugin would emit empty modules for the rest.
        subprocess.run([protoc, *includes,
                        f"--plugin=protoc-gen-grpc_python={_tool('grpc_python_plugin')}",
                        f"--grpc_python_out={out}", *services],
                       cwd=PROTO_ROOT, check=True)
        for package in _generated_packages():
            init = out.joinpath(*package.split("."), "__init__.py")
            init.parent.mkdir(parents=True, exist_ok=True)
            init.touch()

    def check_package(self, package, package_dir):
        # The API package's __init__ files are generated, not in proto/.
        if package.split(".")[0] == API_PACKAGE:
            return None
        return super().check_package(package, package_dir)


setup(
    packages=find_packages(include=["vantorel", "vantorel.*", "vantorel_platform",
                                    "vantorel_platform.*"]) + _generated_packages(),
    package_dir={API_PACKAGE: f"proto/{API_PACKAGE}"},
    cmdclass={"build_py": BuildWithApiPackage},
)
