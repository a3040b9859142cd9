"""Every code block of docs/python.md runs as written: the Python blocks each in a fresh namespace and
directory; the shell blocks in order, in one copy of the checkout, when the wheel install test runs this
suite (it sets OSTREL_SIMD_TEST_CHECKOUT and OSTREL_SIMD_TEST_PYTHON). A `text` block is shown output.
A block that cannot run here is marked, on the line before its fence, with
`<!-- not run by the tests: REASON -->`, and its test is skipped naming that reason."""

import collections
import os
import re
import shutil
import subprocess

import pytest

DOC = os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, "docs", "python.md")
KINDS = ("python", "sh", "text")
NOT_RUN = re.compile(r"<!-- not run by the tests: (\S.*?) -->\n\Z")

Block = collections.namedtuple("Block", "line kind code not_run")


def read_blocks():
    with open(DOC) as f:
        text = f.read()
    found = []
    for m in re.finditer(r"^```([^\n]*)\n(.*?)^```$", text, flags=re.S | re.M):
        before = text[: m.start()]
        line = before.count("\n") + 1
        last = before[before.rfind("\n", 0, len(before) - 1) + 1:]  # the line before the fence
        note = NOT_RUN.search(last)
        assert note or "<!--" not in last, f"docs/python.md line {line - 1}: not the form {NOT_RUN.pattern!r}"
        found.append(Block(line, m.group(1).strip(), m.group(2), note and note.group(1)))
    return found


BLOCKS = read_blocks()
PYTHON = [b for b in BLOCKS if b.kind == "python"]
SHELL = [b for b in BLOCKS if b.kind == "sh"]


def test_every_block_says_what_it_is():
    assert len(PYTHON) >= 3 and len(SHELL) >= 3
    for b in BLOCKS:
        assert b.kind in KINDS, f"docs/python.md line {b.line}: fence info {b.kind!r}, expected one of {KINDS}"
        assert b.kind != "text" or not b.not_run, f"docs/python.md line {b.line}: output is never run"


@pytest.mark.parametrize("block", PYTHON, ids=[f"line{b.line}" for b in PYTHON])
def test_python_block_runs(block, tmp_path, monkeypatch, capsys):
    if block.not_run:
        pytest.skip(f"docs/python.md line {block.line} not run: {block.not_run}")
    monkeypatch.chdir(tmp_path)
    exec(compile(block.code, f"docs/python.md line {block.line}", "exec"), {"__name__": "__doc__"})
    assert capsys.readouterr().out  # every block prints what it shows


@pytest.fixture(scope="module")
def shell_runs(tmp_path_factory):
    """block line -> the finished process of each runnable shell block, run in order until one fails.
    The blocks name Debian's /usr/bin/python3; it is replaced by the interpreter under test. The wheel
    build reuses the tested build tree through setup.py's OSTREL_SIMD_CMAKE_BUILD_DIR (set by the
    install test), so the wheel the blocks install is built from the same files as the tested one."""
    checkout, python = os.environ.get("OSTREL_SIMD_TEST_CHECKOUT"), os.environ.get("OSTREL_SIMD_TEST_PYTHON")
    if not checkout or not python:
        pytest.skip("the shell blocks install a wheel: the test python_wheel_install runs them "
                    "(OSTREL_SIMD_TEST_CHECKOUT and OSTREL_SIMD_TEST_PYTHON unset)")
    scratch = tmp_path_factory.mktemp("docs") / "checkout"
    shutil.copytree(checkout, scratch, ignore=shutil.ignore_patterns("build", "dist", "*.egg-info"))
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    runs = {}
    for b in SHELL:
        if b.not_run:
            continue
        code = b.code.replace("/usr/bin/python3", python)
        runs[b.line] = subprocess.run(["bash", "-euo", "pipefail", "-c", code], cwd=scratch, env=env,
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if runs[b.line].returncode:
            break
    return runs


@pytest.mark.parametrize("block", SHELL, ids=[f"line{b.line}" for b in SHELL])
def test_shell_block_runs(block, request):
    if block.not_run:
        pytest.skip(f"docs/python.md line {block.line} not run: {block.not_run}")
    runs = request.getfixturevalue("shell_runs")
    assert block.line in runs, f"docs/python.md line {block.line}: not reached (an earlier block failed)"
    run = runs[block.line]
    assert run.returncode == 0, f"docs/python.md line {block.line}, exit {run.returncode}:\n{block.code}\n{run.stdout}"
    assert run.stdout
