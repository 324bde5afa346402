"""The wheels a team installs into its own image.

Both are built once, with the README's command, from a clean clone of this
checkout's HEAD (committed files only), then installed into a fresh venv
beside Debian's packages. The build's guards are tried in the same clone,
after that build, on configurations that nothing compiles. The clone is
removed before anything runs: the runner and the stand-in then run from a
folder outside any tree, with no PYTHONPATH. Slow: the extension is
compiled once more, in the clone.
"""
import email.parser
import json
import os
import pathlib
import queue
import re
import shutil
import signal
import subprocess
import threading
import zipfile

import pytest

from childproc import PYTHON

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXTENSION = "vantorel_protocol.cpython-311-x86_64-linux-gnu.so"
# The build compiles the extension with every core; on a machine of 2 it takes minutes.
BUILD_TIMEOUT = 2400
STEP_TIMEOUT = 180
WHEEL_SIZE_LIMIT = 10 * 1000 * 1000
TOKEN = "wheel-test-token"
# The README's commands: build both wheels, install them by name (the newest
# version that the folder holds).
BUILD_WHEELS = ["-m", "pip", "wheel", "--no-build-isolation", "--no-index", "--no-deps", "-w"]
INSTALL = ["-m", "pip", "install", "--upgrade", "--no-index", "--find-links"]
PROJECTS = ["vantorel_protocol", "vantorel_platform"]


def run(command, timeout=STEP_TIMEOUT, **kwargs):
    """Runs a command to its end; past `timeout` its whole process group (a
    build's compilers too) is killed and the test fails."""
    process = subprocess.Popen([str(part) for part in command], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, start_new_session=True,
                               **kwargs)
    try:
        out, err = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.communicate()
        raise AssertionError(f"{command} did not end within {timeout} s") from None
    assert process.returncode == 0, (
        f"{command} exited with {process.returncode}\n{out[-4000:]}\n{err[-4000:]}")
    return subprocess.CompletedProcess(process.args, process.returncode, out, err)


def outside_env():
    """The environment of a process that knows nothing of the repository."""
    env = {key: value for key, value in os.environ.items()
           if key not in ("PYTHONPATH", "VANTOREL_BUILD_DIR")}
    env.pop("PYTHONHOME", None)
    env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
    return env


def make_venv(path):
    run([PYTHON, "-m", "venv", "--system-site-packages", path])
    return pathlib.Path(path, "bin", "python")


def site_packages(python):
    return pathlib.Path(run([python, "-c", "import sysconfig; print(sysconfig.get_path('purelib'))"],
                            env=outside_env()).stdout.strip())


class Installed:
    def __init__(self, dist, python, elsewhere, stripped_build_output, guards):
        self.dist = dist
        self.python = python
        self.elsewhere = elsewhere
        self.stripped_build_output = stripped_build_output
        self.guards = guards

    def wheel(self, name):
        (path,) = self.dist.glob(f"{name}-*.whl")
        return path

    def pip(self, *args, **kwargs):
        return run([self.python, "-m", "pip", *args], env=outside_env(), cwd=self.elsewhere,
                   **kwargs)


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    base = tmp_path_factory.mktemp("wheels")
    clone, dist, elsewhere = base / "clone", base / "dist", base / "elsewhere"
    elsewhere.mkdir()
    head = run(["git", "-C", ROOT, "rev-parse", "HEAD"]).stdout.strip()
    try:
        run(["git", "clone", "--quiet", "--no-checkout", ROOT, clone])
        run(["git", "-C", clone, "checkout", "--quiet", "--detach", head])
        run([PYTHON, *BUILD_WHEELS, dist, ".", "platform/"], cwd=clone, env=outside_env(),
            timeout=BUILD_TIMEOUT)
        # What the wheel must hold: the clone's own build output, without its debug information.
        stripped = base / EXTENSION
        run(["objcopy", "--strip-debug", clone / "build" / "python" / EXTENSION, stripped])
        guards = try_the_guards(clone, base)

        python = make_venv(base / "venv")
        run([python, *INSTALL, dist, *PROJECTS], env=outside_env(), cwd=elsewhere)
        # A model team's code beside the image: the example runner and its work items.
        for name in ("example_runner.py", "items.jsonl"):
            shutil.copy(clone / "examples" / name, elsewhere)
    finally:
        # Nothing of the repository is left to run from (nor a build tree to fill the disk).
        shutil.rmtree(clone, ignore_errors=True)
    return Installed(dist, python, elsewhere, stripped.read_bytes(), guards)


def try_the_guards(clone, base):
    """What a second wheel build in the built clone gives (1) after a module
    has been left in the platform's build folder, as one deleted from the
    sources since the last build would be, and (2) with the clone's build/
    reconfigured with a lower-case build type and a sanitizer flag, which must
    be refused before anything compiles."""
    stale = clone / "platform" / "build" / "lib" / "vantorel_platform" / "stale_module.py"
    assert stale.parent.is_dir()
    stale.write_text("DELETED = True\n")
    rebuilt = base / "rebuilt"
    run([PYTHON, *BUILD_WHEELS, rebuilt, "platform/"], cwd=clone, env=outside_env())
    (platform,) = rebuilt.glob("*.whl")
    with zipfile.ZipFile(platform) as archive:
        platform_names = set(archive.namelist())

    built = clone / "build" / "python" / EXTENSION
    before = built.stat().st_mtime_ns
    run(["cmake", "-S", clone, "-B", clone / "build", "-DCMAKE_BUILD_TYPE=release",
         "-DCMAKE_CXX_FLAGS=-fsanitize=address"], env=outside_env())
    refused = subprocess.run([PYTHON, *BUILD_WHEELS, base / "refused", "."], cwd=clone,
                             env=outside_env(), capture_output=True, text=True,
                             timeout=STEP_TIMEOUT)
    return {"platform_names": platform_names, "refused": refused,
            "recompiled": built.stat().st_mtime_ns != before,
            "refused_wheels": list((base / "refused").glob("*.whl"))}


def metadata(wheel):
    with zipfile.ZipFile(wheel) as archive:
        (name,) = [n for n in archive.namelist() if n.endswith(".dist-info/METADATA")]
        return email.parser.Parser().parsestr(archive.read(name).decode())


def requirements(wheel):
    """{(distribution, extra or None)} of the wheel's Requires-Dist, versions left out."""
    found = set()
    for line in metadata(wheel).get_all("Requires-Dist") or []:
        extra = re.search(r"""extra\s*==\s*["']([^"']+)["']""", line)
        found.add((re.match(r"[A-Za-z0-9_.-]+", line).group(0).lower(),
                   extra.group(1) if extra else None))
    return found


def test_wheels_are_tagged_sized_and_hold_what_they_should(installed):
    runner, platform = installed.wheel("vantorel_protocol"), installed.wheel("vantorel_platform")
    version = metadata(runner)["Version"]
    assert version and metadata(runner)["Summary"]
    assert runner.name == f"vantorel_protocol-{version}-cp311-cp311-linux_x86_64.whl"
    assert re.fullmatch(r"vantorel_platform-[0-9.]+-py3-none-any\.whl", platform.name)
    assert runner.stat().st_size < WHEEL_SIZE_LIMIT, runner.stat().st_size

    with zipfile.ZipFile(runner) as archive:
        assert [n for n in archive.namelist() if ".dist-info/" not in n] == [EXTENSION]
        # The very code that the clone's build made and its tests would import.
        assert archive.read(EXTENSION) == installed.stripped_build_output
    with zipfile.ZipFile(platform) as archive:
        names = set(archive.namelist())
    assert {"vantorel/client/base.py", "vantorel/client/input.py", "vantorel/utils/logging.py",
            "vantorel_grpc/__init__.py", "vantorel_grpc/grpc/api/resources_pb2.py",
            "vantorel_grpc/grpc/api/service_pb2.py", "vantorel_grpc/grpc/api/service_pb2_grpc.py",
            "vantorel_grpc/grpc/api/status/status_code_pb2.py",
            "vantorel_grpc/grpc/api/utils/time_pb2.py", "vantorel_platform/__main__.py",
            "vantorel_platform/server.py"} <= names
    assert not [n for n in names if n.endswith((".so", ".proto", ".pyc"))]

    assert requirements(runner) == {("grpcio", None), ("protobuf", None), ("psutil", None),
                                    ("av", "tasks"), ("shapely", "tasks")}
    assert requirements(platform) == {("grpcio", None), ("protobuf", None)}


def test_the_build_ships_only_what_the_sources_and_a_release_build_give(installed):
    guards = installed.guards
    assert "vantorel_platform/server.py" in guards["platform_names"]
    assert "vantorel_platform/stale_module.py" not in guards["platform_names"]
    # `release` passes the build type's check (CMake reads it as Release): the
    # refusal is the sanitizer's, given before anything compiled.
    refused = guards["refused"]
    output = refused.stdout + refused.stderr
    assert refused.returncode != 0 and not guards["refused_wheels"], output
    assert re.search(r"configured with -fsanitize=address in CMAKE_CXX_FLAGS, which the tested "
                     r"release build has not; remove it \(rm -rf \S+build\)", output), output
    assert not guards["recompiled"]


def test_debians_packages_satisfy_the_requirements_offline(installed):
    show = installed.pip("show", "vantorel_protocol").stdout
    assert re.search(r"^Requires: grpcio, protobuf, psutil$", show, re.MULTILINE), show
    # pip check also judges the machine's other Debian packages: read only our lines.
    check = subprocess.run([installed.python, "-m", "pip", "check"], env=outside_env(),
                           capture_output=True, text=True, timeout=STEP_TIMEOUT)
    assert not [line for line in check.stdout.splitlines()
                if line.lower().startswith("vantorel")], check.stdout
    # The tasks' extra resolves offline too, from Debian's PyAV and shapely.
    extra = installed.pip("install", "--no-index", "--find-links", installed.dist,
                          "vantorel_protocol[tasks]").stdout
    assert "Requirement already satisfied: av" in extra and "shapely" in extra


# Each module's file, as the venv's interpreter imports it from outside any tree.
ORIGINS = """
import json, vantorel, vantorel_grpc.grpc.api.service_pb2 as api, vantorel_platform, vantorel_protocol
from vantorel_protocol.base_runner import BaseRunner
print(json.dumps([m.__file__ for m in (vantorel, api, vantorel_platform, vantorel_protocol)]))
"""
# The outputs that examples/items.jsonl's items get from the example runner:
# one for predict, one per word of "one two three" for generate, one for stream.
OUTPUTS = {"predict-1": 1, "generate-1": 3, "stream-1": 1}


class Child:
    """A process of the venv's interpreter, started in the folder outside the
    tree; its standard output read line by line with bounded waits, its
    standard error collected (both drained, so that neither pipe fills)."""

    def __init__(self, installed, *args, env):
        self.process = subprocess.Popen([str(installed.python), *map(str, args)],
                                        cwd=installed.elsewhere, env=env, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        self._lines = queue.Queue()
        self._err = []
        self._readers = [
            threading.Thread(target=lambda: [self._lines.put(line.rstrip("\n"))
                                             for line in self.process.stdout], daemon=True),
            threading.Thread(target=lambda: self._err.extend(self.process.stderr), daemon=True)]
        for reader in self._readers:
            reader.start()

    def next(self, timeout=STEP_TIMEOUT):
        try:
            return self._lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"no line within {timeout} s; stderr:\n{self.err()}") from None

    def until(self, prefix):
        while not (line := self.next()).startswith(prefix):
            pass
        return line

    def err(self):
        return "".join(self._err)[-4000:]

    def stop(self):
        """SIGTERM, then the exit status once the process and its pipes have ended."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        status = self.process.wait(timeout=STEP_TIMEOUT)
        for reader in self._readers:
            reader.join(timeout=STEP_TIMEOUT)
        return status

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


def test_installed_runner_serves_its_items_from_anywhere(installed):
    where = site_packages(installed.python)
    origins = json.loads(run([installed.python, "-c", ORIGINS], env=outside_env(),
                             cwd=installed.elsewhere).stdout)
    assert all(pathlib.Path(path).is_relative_to(where) for path in origins), origins
    assert origins[-1] == str(where / EXTENSION)

    env = dict(outside_env(), VANTOREL_PLATFORM_TOKEN=TOKEN, VANTOREL_PAT=TOKEN)
    children = [Child(installed, "-m", "vantorel_platform", "--port", "0", "--items",
                      "items.jsonl", env=env)]
    try:
        platform = children[0]
        port = int(platform.next())
        children.append(Child(installed, "example_runner.py", "--base-url",
                              f"http://127.0.0.1:{port}", "--polls", "1", env=env))
        runner = children[1]
        assert runner.next().endswith("connected: True")
        outputs = {}
        while {item: len(lines) for item, lines in outputs.items()} != OUTPUTS:
            line = platform.until("output ")
            outputs.setdefault(re.search(r" item=(\S+) ", line).group(1), []).append(line)
        for lines in outputs.values():
            assert all("status=SUCCESS results=SUCCESS" in line for line in lines), lines
        assert runner.stop() == 0, runner.err()
        assert platform.stop() == 0, platform.err()
    finally:
        for child in children:
            child.kill()


def rebuilt_as(wheel, version, out):
    """A copy of `wheel` under another version, as a later release would be."""
    unpacked = out / "unpacked"
    run([PYTHON, "-m", "wheel", "unpack", "-d", unpacked, wheel])
    (folder,) = unpacked.iterdir()
    (info,) = folder.glob("*.dist-info")
    name = info.name.split("-")[0]
    text = (info / "METADATA").read_text()
    (info / "METADATA").write_text(re.sub(r"(?m)^Version: .*$", f"Version: {version}", text))
    info.rename(folder / f"{name}-{version}.dist-info")
    run([PYTHON, "-m", "wheel", "pack", "-d", out, folder])
    shutil.rmtree(unpacked)
    (packed,) = out.glob(f"{name}-{version}-*.whl")
    return packed


def test_upgrade_and_uninstall_leave_nothing_behind(installed, tmp_path):
    python = make_venv(tmp_path / "venv")
    where = site_packages(python)
    before = set(os.listdir(where))
    dist = tmp_path / "dist"
    shutil.copytree(installed.dist, dist)
    pip = [python, "-m", "pip"]
    run([python, *INSTALL, dist, *PROJECTS], env=outside_env())

    # A later release built into the same folder, which now holds both
    # versions: the README's install command, run again, takes the newer.
    for wheel in sorted(installed.dist.glob("*.whl")):
        rebuilt_as(wheel, "99.0.0", dist)
    run([python, *INSTALL, dist, *PROJECTS], env=outside_env())
    show = run([*pip, "show", "vantorel_protocol", "vantorel_platform"], env=outside_env()).stdout
    assert re.findall(r"^Version: (.*)$", show, re.MULTILINE) == ["99.0.0", "99.0.0"]
    probe = "import vantorel_protocol.base_runner, vantorel_platform.server; print('ok')"
    assert run([python, "-c", probe], env=outside_env(), cwd=tmp_path).stdout == "ok\n"

    run([*pip, "uninstall", "--yes", "vantorel_protocol", "vantorel_platform"], env=outside_env())
    assert set(os.listdir(where)) - {"__pycache__"} == before - {"__pycache__"}
    gone = subprocess.run([python, "-c", "import vantorel_protocol"], env=outside_env(),
                          cwd=tmp_path, capture_output=True, text=True, timeout=STEP_TIMEOUT)
    assert gone.returncode != 0 and "No module named 'vantorel_protocol'" in gone.stderr
