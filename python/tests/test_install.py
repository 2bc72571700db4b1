"""The package installed into a temporary prefix imports with nothing but PYTHONPATH; the Debian
package python3-mirto holds it where Debian's python3 finds it."""

from __future__ import annotations

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import SOURCE_DIR, ports_env

PYTHON = os.environ.get("MIRTO_PYTHON", sys.executable)
BUILD_DIR = Path(os.environ.get("MIRTO_BUILD_DIR", SOURCE_DIR / "build"))
CMAKE = os.environ.get("MIRTO_CMAKE", "cmake")
CPACK = os.environ.get("MIRTO_CPACK", "cpack")
# The build's own tools run without a sanitized build's preloaded runtime, which is for the module.
TOOL_ENV = {name: value for name, value in os.environ.items() if name not in ("LD_PRELOAD", "ASAN_OPTIONS")}


def run_python(code: str) -> str:
    return subprocess.run([PYTHON, "-c", code], capture_output=True, text=True, check=True, env=TOOL_ENV).stdout


def test_installed_package_imports_with_only_pythonpath(sim, tmp_path):
    prefix = tmp_path / "prefix"
    install = subprocess.run(
        [CMAKE, "--install", str(BUILD_DIR), "--component", "python", "--prefix", str(prefix)],
        capture_output=True, text=True, timeout=120, env=TOOL_ENV,
    )
    assert install.returncode == 0, install.stdout + install.stderr
    # Outside /usr, Debian's python3 looks in PREFIX/lib/python3.X/dist-packages.
    packages = sorted(prefix.glob("lib/python3.*/dist-packages"))
    assert len(packages) == 1, list(prefix.rglob("*"))
    assert packages[0].parent.name == "python%d.%d" % tuple(map(int, run_python("import sys; print(*sys.version_info[:2])").split()))
    installed = packages[0] / "mirto"
    assert {p.name for p in installed.iterdir()} >= {"__init__.py", "_types.py", "_mirto.pyi", "py.typed"}
    assert len(list(installed.glob("_mirto.cpython-*.so"))) == 1
    script = (
        "import sys, mirto\n"
        "print(mirto.__file__)\n"
        "print(mirto.__version__, len(mirto.codes()))\n"
        "print(mirto.Device(sys.argv[1]).execute(0x11, 30).ok)\n"
    )
    # Only PYTHONPATH, and the ports and lock directory that every run of a test gets (and, in a
    # sanitized build, the sanitizer's runtime).
    env = {"PYTHONPATH": str(packages[0]), **ports_env(tmp_path)}
    env.update({name: os.environ[name] for name in ("LD_PRELOAD", "ASAN_OPTIONS") if name in os.environ})
    run = subprocess.run([PYTHON, "-c", script, sim.path], capture_output=True, text=True, timeout=60,
                         env=env, cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    where, version, ok = run.stdout.splitlines()
    assert Path(where).is_relative_to(prefix)
    assert ok == "True"


def have(tool: str) -> bool:
    return subprocess.run(["sh", "-c", f"command -v {tool}"], capture_output=True, env=TOOL_ENV).returncode == 0


@pytest.mark.skipif(not (have("dpkg-deb") and have("dpkg-shlibdeps")), reason="dpkg-dev is not installed")
def test_debian_package_python3_mirto(tmp_path):
    out = tmp_path / "package"
    pack = subprocess.run(
        [CPACK, "-G", "DEB", "--config", str(BUILD_DIR / "CPackConfig.cmake"), "-B", str(out),
         "-D", "CPACK_DEB_COMPONENT_INSTALL=ON", "-D", "CPACK_COMPONENTS_ALL=python"],
        capture_output=True, text=True, timeout=300, cwd=tmp_path, env=TOOL_ENV,
    )
    assert pack.returncode == 0, pack.stdout + pack.stderr
    debs = list(out.glob("*.deb"))
    assert len(debs) == 1, pack.stdout
    deb = str(debs[0])

    def field(name: str) -> str:
        return subprocess.run(["dpkg-deb", "-f", deb, name], capture_output=True, text=True, check=True,
                              env=TOOL_ENV).stdout

    assert field("Package") == "python3-mirto\n"
    depends = field("Depends")
    assert re.search(r"python3 \(>= 3\.\d+\)", depends) and "libc6" in depends, depends
    contents = subprocess.run(["dpkg-deb", "-c", deb], capture_output=True, text=True, check=True,
                              env=TOOL_ENV).stdout
    paths = [line.split()[-1] for line in contents.splitlines()]
    # Under /usr, the folder that Debian's packages use for every Python 3.
    module = [p for p in paths if re.fullmatch(r"\./usr/lib/python3/dist-packages/mirto/_mirto\.cpython-.*\.so", p)]
    assert len(module) == 1, contents
    assert module[0].rsplit("/", 1)[0] + "/__init__.py" in paths
    assert not any(p.startswith("./usr/local") or p.endswith("/bin/mirto") for p in paths), contents
