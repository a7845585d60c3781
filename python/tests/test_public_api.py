"""The public face of the package: every public name explains itself, star-imports are safe,
and the library file name fits the platform."""
from __future__ import annotations

import inspect

import pytest

import krosdk
from krosdk import _loader


def _public_members(obj):
    for name, member in vars(obj).items():
        if name.startswith("_") and name not in ("__init__", "__enter__", "__exit__"):
            continue
        yield name, member


def _functions_to_check():
    """(qualified name, function or property) for every public function, method and property."""
    for name in krosdk.__all__:
        obj = getattr(krosdk, name)
        if inspect.ismodule(obj) or not callable(obj):
            continue
        yield name, obj
        if inspect.isclass(obj):
            for cls in obj.__mro__:
                if cls.__module__.split(".")[0] != "krosdk":
                    continue
                for mname, member in _public_members(cls):
                    if isinstance(member, (staticmethod, classmethod)):
                        member = member.__func__
                    if isinstance(member, property) or inspect.isfunction(member):
                        yield f"{name}.{mname}", member


def test_every_public_name_has_a_docstring():
    missing = [name for name, obj in _functions_to_check() if not (inspect.getdoc(obj) or "").strip()]
    for name in krosdk.__all__:
        obj = getattr(krosdk, name)
        if inspect.ismodule(obj) and not (obj.__doc__ or "").strip():
            missing.append(name)
    assert missing == []
    # Events explain their fields, not just their name.
    for ev in (krosdk.Event, krosdk.Trigger, krosdk.PacketLoss):
        assert len(inspect.getdoc(ev).splitlines()) > 1 or len(inspect.getdoc(ev)) > 60, ev


def test_every_public_function_and_property_has_type_hints():
    missing = []
    for name, obj in _functions_to_check():
        fn = obj.fget if isinstance(obj, property) else obj
        if inspect.isclass(fn):
            continue
        ann = getattr(fn, "__annotations__", {})
        if "return" not in ann:
            missing.append(f"{name} -> ?")
        for p in inspect.signature(fn).parameters.values():
            if p.name in ("self", "cls"):
                continue
            if p.name not in ann:
                missing.append(f"{name}({p.name})")
    assert missing == []


def test_channel_parameters_come_from_one_table():
    for name, getter, kind, doc in krosdk.CHANNEL_PARAMETERS:
        prop = getattr(krosdk.Box, name)
        assert isinstance(prop, property) and prop.__doc__ == doc
        assert prop.fget.__annotations__["return"] is kind
        assert getter.startswith("kro_sdk_get_")


def test_star_import_leaves_the_builtin_open_alone():
    scope = {}
    exec("from krosdk import *", scope)
    assert "open" not in scope
    assert krosdk.open is not open and callable(krosdk.open)


@pytest.mark.parametrize("system, name", [
    ("Windows", "KroSDK.dll"),
    ("CYGWIN_NT-10.0", "KroSDK.dll"),
    ("Darwin", "liblibKroSDK.dylib"),
    ("Linux", "liblibKroSDK.so"),
    ("FreeBSD", "liblibKroSDK.so"),
])
def test_the_library_name_follows_the_platform(system, name, monkeypatch, tmp_path):
    assert _loader.library_name(system) == name
    monkeypatch.delenv(_loader.ENV_VAR, raising=False)
    monkeypatch.setenv("PATH", str(tmp_path))
    places = _loader.candidates(system)
    assert places[0] == ("beside the package", str(_loader.Path(_loader.__file__).resolve().parent / name))
    assert all(p.endswith(name) for _, p in places)
    # Windows looks on PATH (Python no longer does for DLLs); the others under the install prefixes.
    on_path = [p for w, p in places if w == "PATH"]
    assert on_path == ([str(tmp_path / name)] if name.endswith(".dll") else [])


def _package_imports():
    """{module: modules of the package it imports}, counting imports inside functions and
    TYPE_CHECKING blocks too: a cycle there still ties the two modules together."""
    import ast
    import pathlib

    pkg = pathlib.Path(krosdk.__file__).parent
    graph = {}
    for path in pkg.glob("*.py"):
        deps = set()
        for node in ast.walk(ast.parse(path.read_text())):
            if isinstance(node, ast.ImportFrom) and node.level == 1:
                if node.module:
                    deps.add(node.module.split(".")[0])
                else:
                    deps.update(a.name for a in node.names)
        graph[path.stem] = deps
    return graph


def test_the_package_modules_import_without_cycles():
    graph = _package_imports()
    state = {}

    def visit(mod, path):
        if state.get(mod) == "done":
            return
        assert state.get(mod) != "open", "import cycle: " + " -> ".join(path + [mod])
        state[mod] = "open"
        for dep in sorted(graph.get(mod, ())):
            if dep in graph:
                visit(dep, path + [mod])
        state[mod] = "done"

    for mod in sorted(graph):
        visit(mod, [])
