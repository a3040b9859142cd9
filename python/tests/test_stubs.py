"""The type stubs (__init__.pyi) against the module: the same public names, and for every function,
method and property the same parameters (names, order, keyword-only markers, defaults) as the
signature pybind11 gives the module's own docstring."""

import ast
import inspect
import os

import pytest

import ostrel_simd

STUB = os.path.join(os.path.dirname(ostrel_simd.__file__), "__init__.pyi")


def stub_tree():
    with open(STUB) as f:
        return ast.parse(f.read())


def parameters(args):
    """(name, keyword-only, default source) of every parameter but self."""
    positional = args.posonlyargs + args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + args.defaults
    out = [(a.arg, False, d) for a, d in zip(positional, defaults)]
    out += [(a.arg, True, d) for a, d in zip(args.kwonlyargs, args.kw_defaults)]
    return [(name, kw, None if d is None else ast.literal_eval(d)) for name, kw, d in out if name != "self"]


def module_signature(obj):
    """The parameters of the first signature line pybind11 writes into a docstring."""
    line = inspect.getdoc(obj).splitlines()[0]
    line = line[line.index("("):line.rindex(")") + 1]
    return parameters(ast.parse(f"def f{line}: ...").body[0].args)


def stub_functions(body):
    """name -> the parameters of each def (the first overload; a property's getter)."""
    found = {}
    for node in body:
        if isinstance(node, ast.FunctionDef) and node.name not in found:
            found[node.name] = parameters(node.args)
    return found


def test_stub_names_equal_the_modules():
    tree = stub_tree()
    names = {n.name for n in tree.body if isinstance(n, (ast.FunctionDef, ast.ClassDef))}
    assert names == set(ostrel_simd.__all__)
    assert any(isinstance(n, ast.AnnAssign) and n.target.id == "__version__" for n in tree.body)
    assert os.path.exists(os.path.join(os.path.dirname(STUB), "py.typed"))


@pytest.mark.parametrize("name", sorted(n for n in ostrel_simd.__all__ if inspect.isroutine(getattr(ostrel_simd, n))))
def test_function_signatures(name):
    assert stub_functions(stub_tree().body)[name] == module_signature(getattr(ostrel_simd, name))


@pytest.mark.parametrize("cls", [ostrel_simd.FlatIndex, ostrel_simd.PQIndex], ids=lambda c: c.__name__)
def test_class_members(cls):
    [node] = [n for n in stub_tree().body if isinstance(n, ast.ClassDef) and n.name == cls.__name__]
    stubbed = stub_functions(node.body)
    public = {n for n in dir(cls) if not n.startswith("_")} | {"__init__", "__len__"}
    assert set(stubbed) == public
    for name, params in stubbed.items():
        member = inspect.getattr_static(cls, name)
        if isinstance(member, property):
            assert params == [], name
            assert inspect.getdoc(member), name
            continue
        assert module_signature(getattr(cls, name)) == params, name
        if name not in ("__init__", "__len__"):  # the class docstring describes the constructor
            assert len(inspect.getdoc(getattr(cls, name)).splitlines()) > 1, name
    assert "Parameters\n----------" in cls.__doc__
