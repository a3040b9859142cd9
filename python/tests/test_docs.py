"""Every Python block of docs/python.md runs as written, each in a fresh namespace and directory."""

import os
import re

import pytest

DOC = os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, "docs", "python.md")


def python_blocks():
    with open(DOC) as f:
        text = f.read()
    return re.findall(r"^```python\n(.*?)^```", text, flags=re.S | re.M)


def test_the_page_has_python_blocks():
    assert len(python_blocks()) >= 3


@pytest.mark.parametrize("number", range(len(python_blocks())))
def test_block_runs(number, tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    exec(compile(python_blocks()[number], f"docs/python.md block {number + 1}", "exec"), {"__name__": "__doc__"})
    assert capsys.readouterr().out  # every block prints what it shows
