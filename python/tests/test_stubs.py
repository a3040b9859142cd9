"""The type stubs (__init__.pyi) against the module: the same public names, and for every function,
method and property the same parameters (names, order, keyword-only markers, defaults and types) and
result type as the signature the module's own docstring starts with."""

import ast
import inspect
import os
import re

import pytest

import ostrel_simd

STUB = os.path.join(os.path.dirname(ostrel_simd.__file__), "__init__.pyi")


def stub_tree():
    with open(STUB) as f:
        return ast.parse(f.read())


# The module's type names in the stub's spelling (the stub's aliases, a Literal as its base type).
MODULE_TYPES = [(r"numpy\.ndarray\[numpy\.float32 \| numpy\.float64 \| numpy\.int64 \| numpy\.uint64\]", "Distances"),
                (r"numpy\.ndarray\[numpy\.float32 \| numpy\.float16 \| numpy\.uint16 \| numpy\.int8 \| numpy\.uint8\]",
                 "Vectors"), (r"numpy\.ndarray\[numpy\.float32 \| numpy\.float16 \| numpy\.uint16\]", "IndexRows"),
                (r"numpy\.ndarray\[numpy\.float32 \| numpy\.int8 \| numpy\.uint8\]", "Queries"),
                (r"numpy\.ndarray\[numpy\.float32 \| numpy\.int64\]", "Scores"), (r"numpy\.ndarray\[numpy\.uint64\]", "U64"),
                (r"numpy\.ndarray\[numpy\.float32\]", "F32"), (r"numpy\.ndarray\[numpy\.uint8\]", "U8"),
                (r"numpy\.ndarray\[numpy\.uint16\]", "U16"), (r"numpy\.ndarray\[numpy\.int64\]", "I64"),
                (r"str \| os\.PathLike\[str\]", "PathArg"), (r"ostrel_simd\._native\.", "")]
STUB_TYPES = [(r"Literal\[(True|False)\]", "bool"), (r"Literal\[[^\]]*\]", "str"), (r"\bMetric\b", "str")]


def spelled(node, rules):
    if node is None:
        return None
    text = ast.unparse(node)
    for pattern, replacement in rules:
        text = re.sub(pattern, replacement, text)
    return text


def signature(fn, rules):
    """(parameters, result): (name, keyword-only, default, type) of every parameter but self."""
    args = fn.args
    positional = args.posonlyargs + args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + args.defaults
    out = [(a, False, d) for a, d in zip(positional, defaults)]
    out += [(a, True, d) for a, d in zip(args.kwonlyargs, args.kw_defaults)]
    params = [(a.arg, kw, None if d is None else ast.literal_eval(d), spelled(a.annotation, rules))
              for a, kw, d in out if a.arg != "self"]
    return params, spelled(fn.returns, rules)


def module_signature(obj):
    """The signature line the module's docstring starts with (pybind11's, or the fast calls' own)."""
    line = inspect.getdoc(obj).splitlines()[0]
    line = line[line.index("("):]
    return signature(ast.parse(f"def f{line}: ...").body[0], MODULE_TYPES)


def stub_functions(body):
    """name -> the signature of each def (a property's getter): the first overload's parameters, and
    the union of the overloads' results in their order (the module's one signature names that union)."""
    found = {}
    for node in body:
        if not isinstance(node, ast.FunctionDef):
            continue
        params, result = signature(node, STUB_TYPES)
        if node.name not in found:
            found[node.name] = (params, [result])
        elif any(ast.unparse(d) == "overload" for d in node.decorator_list):
            found[node.name][1].append(result)
    return {name: (params, results[0] if len(results) == 1 else f"Union[{', '.join(results)}]")
            for name, (params, results) in found.items()}


def same(stubbed, module):
    (stub_params, stub_result), (module_params, module_result) = stubbed, module
    assert stub_params == module_params
    assert stub_result == module_result


def test_stub_names_equal_the_modules():
    tree = stub_tree()
    names = {n.name for n in tree.body if isinstance(n, (ast.FunctionDef, ast.ClassDef))}
    assert names == set(ostrel_simd.__all__)
    assert any(isinstance(n, ast.AnnAssign) and n.target.id == "__version__" for n in tree.body)
    assert os.path.exists(os.path.join(os.path.dirname(STUB), "py.typed"))


@pytest.mark.parametrize("name", sorted(n for n in ostrel_simd.__all__ if inspect.isroutine(getattr(ostrel_simd, n))))
def test_function_signatures(name):
    same(stub_functions(stub_tree().body)[name], module_signature(getattr(ostrel_simd, name)))
    if module_signature(getattr(ostrel_simd, name))[0]:  # a NumPy-style section for the parameters
        assert "\nParameters\n----------\n" in getattr(ostrel_simd, name).__doc__


@pytest.mark.parametrize("cls", [getattr(ostrel_simd, n) for n in ostrel_simd.__all__ if n.endswith("Index")],
                         ids=lambda c: c.__name__)
def test_class_members(cls):
    [node] = [n for n in stub_tree().body if isinstance(n, ast.ClassDef) and n.name == cls.__name__]
    stubbed = stub_functions(node.body)
    public = {n for n in dir(cls) if not n.startswith("_")} | {"__init__", "__len__"}
    assert set(stubbed) == public
    for name, stub in stubbed.items():
        member = inspect.getattr_static(cls, name)
        if isinstance(member, property):
            assert stub[0] == [], name
            assert inspect.getdoc(member), name
            continue
        same(stub, module_signature(getattr(cls, name)))
        if name not in ("__init__", "__len__"):  # the class docstring describes the constructor
            assert len(inspect.getdoc(getattr(cls, name)).splitlines()) > 1, name
    assert "Parameters\n----------" in cls.__doc__
