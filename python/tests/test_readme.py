"""The README's example runs as written, with the virtual register's path for the device."""

from __future__ import annotations

import os
import re
import subprocess
import sys

from conftest import SOURCE_DIR, ports_env

PYTHON = os.environ.get("MIRTO_PYTHON", sys.executable)


def readme_example() -> str:
    readme = (SOURCE_DIR / "README.md").read_text()
    section = re.search(r"^## Python\n(.*?)(?=^## )", readme + "\n## ", re.S | re.M)
    assert section, "README has no section Python"
    code = re.search(r"```python\n(.*?)```", section.group(1), re.S)
    assert code, "the section Python has no example"
    return code.group(1)


def test_readme_example_runs_against_the_register(start_sim, tmp_path):
    example = readme_example()
    sim = start_sim(speed=int(re.search(r"speed=(\d)", example).group(1)))
    assert len(example.strip().splitlines()) == 5
    assert "/dev/ttyUSB0" in example
    env = dict(os.environ, **ports_env(tmp_path))
    work = tmp_path / "work"
    work.mkdir()
    run = subprocess.run(
        [PYTHON, "-c", example.replace("/dev/ttyUSB0", sim.path)],
        capture_output=True, text=True, timeout=60, cwd=work, env=env,
    )
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip(), "the example printed nothing"
    assert "failed" not in run.stdout
    assert list(work.iterdir()) == []  # nothing written to the current directory
