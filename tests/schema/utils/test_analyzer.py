import ast
import inspect
import textwrap
from enum import StrEnum
from typing import Any, Callable

import pytest
from _leaks import assert_flat
from pydantic import BaseModel, ValidationError

from tavo_core.schema.utils import analyzer
from tavo_core.schema.utils.analyzer import (
    ArgUsages,
    MethodSignature,
    ParameterInfo,
    ParameterKind,
    RunAnalyzer,
    RunArgumentUsageType,
    RunProfile,
    analyze_method,
)


@pytest.fixture
def profile_of(source_module):
    """`profile_of(body)`: the profile of `MyComponent._run(self, **kwargs)` whose body is `body`."""

    def analyse(body):
        module = source_module(
            "class MyComponent:\n    async def _run(self, **kwargs):\n" + textwrap.indent(textwrap.dedent(body), " " * 8)
        )
        return analyze_method(module.MyComponent, module.MyComponent._run)

    return analyse


# ---- module, enumerations and records ----------------------------------------------------------------


def test_module_binds_its_imports_then_its_definitions_in_order():
    names = [n for n in vars(analyzer) if not n.startswith("__")]
    assert names == ["ast", "inspect", "textwrap", "StrEnum", "Any", "Callable", "BaseModel", "Field",
                     "ParameterKind", "RunArgumentUsageType", "ParameterInfo", "MethodSignature", "ArgUsages",
                     "RunProfile", "RunAnalyzer", "analyze_method"]
    assert (analyzer.ast, analyzer.StrEnum, analyzer.Callable, analyzer.BaseModel) == (ast, StrEnum, Callable, BaseModel)
    assert not hasattr(analyzer, "__all__")


def test_enumerations():
    assert [(m.name, m.value) for m in ParameterKind] == [
        ("POSITIONAL_ONLY", "positional_only"), ("POSITIONAL_OR_KEYWORD", "positional_or_keyword"),
        ("VAR_POSITIONAL", "var_positional"), ("KEYWORD_ONLY", "keyword_only"), ("VAR_KEYWORD", "var_keyword")]
    assert [(m.name, m.value) for m in RunArgumentUsageType] == [
        ("FULL_PASS", "full_pass"), ("REQUIRED", "required"), ("OPTIONAL", "optional")]
    for enum in (ParameterKind, RunArgumentUsageType):
        assert issubclass(enum, StrEnum) and enum.__module__ == "tavo_core.schema.utils.analyzer"
        assert enum.__qualname__ == enum.__name__
    assert ParameterKind("var_keyword") is ParameterKind.VAR_KEYWORD and ParameterKind.KEYWORD_ONLY == "keyword_only"


def test_records_declare_their_fields_with_evaluated_types():
    def fields(model):
        return {n: (f.annotation, f.is_required()) for n, f in model.model_fields.items()}

    assert all(m.__bases__ == (BaseModel,) for m in (ParameterInfo, MethodSignature, ArgUsages, RunProfile))
    assert fields(ParameterInfo) == {"kind": (ParameterKind, True), "default": (str | None, False),
                                     "annotation": (str | None, False)}
    assert fields(MethodSignature) == {"parameters": (dict[str, ParameterInfo], True), "is_async": (bool, True)}
    assert fields(ArgUsages) == {n: (list[str], False) for n in ("required", "optional", "unresolvable")}
    assert fields(RunProfile) == {"arg_usages": (ArgUsages, True), "full_pass_methods": (list[str], True),
                                  "method_signatures": (dict[str, MethodSignature], True)}
    assert RunProfile.model_json_schema()["required"] == ["arg_usages", "full_pass_methods", "method_signatures"]
    first, second = ArgUsages(), ArgUsages()
    assert first.required == [] and first.required is not second.required
    assert ParameterInfo(kind="var_keyword", extra=1).model_dump() == {
        "kind": ParameterKind.VAR_KEYWORD, "default": None, "annotation": None}


def test_run_profile_constructor_fills_empty_values_and_drops_unknown_keys():
    empty = RunProfile()
    assert empty.model_dump() == {"arg_usages": {"required": [], "optional": [], "unresolvable": []},
                                  "full_pass_methods": [], "method_signatures": {}}
    assert RunProfile(extra=1) == empty
    kept = RunProfile(full_pass_methods=["x"])
    assert kept.full_pass_methods == ["x"] and kept.arg_usages == ArgUsages() and kept.method_signatures == {}
    assert RunProfile(arg_usages={"required": ["a"]}).arg_usages == ArgUsages(required=["a"])
    assert RunProfile().full_pass_methods is not RunProfile().full_pass_methods
    with pytest.raises(ValidationError):
        RunProfile(arg_usages=None)
    assert list(inspect.signature(RunProfile).parameters) == ["arg_usages", "full_pass_methods", "method_signatures"]


# ---- the analysis ------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "body, required, optional, unresolvable",
    [
        ('a = kwargs["a"]\nb = kwargs.get("b", 1)\nc = kwargs.get(name)', ["a"], ["b"], ["name"]),
        ('kwargs[config.key]\nkwargs[1]\nkwargs[prefix + "x"]', [], [], ["config.key", "1", "prefix + 'x'"]),
        ('kwargs["kwargs"]\nkwargs.get("kwargs")\nkwargs[""]\nkwargs.get("")', [], [], []),
        ('kwargs["a"] = 1\ndel kwargs["a"]\nkwargs.pop("a")\nkwargs.setdefault("a", 1)\n"a" in kwargs', [], [], []),
        ('kwargs.get()\nkwargs.get(key="a")\nother.get("a")\nother["a"]', [], [], []),
        ('kwargs["a"]\nkwargs["a"]\nprint(kwargs["b"])', ["a", "a", "b"], [], []),
        # A call's own entries come before those of the expressions inside it.
        ('kwargs.get(kwargs["b"])\nkwargs.get(f"{x}")', ["b"], [], ["kwargs['b']", "f'{x}'"]),
        ('kwargs["a"]\nkwargs.get("a")', ["a"], ["a"], []),
        ("x = 1", [], [], []),
    ],
)
def test_key_reads(profile_of, body, required, optional, unresolvable):
    profile = profile_of(body)
    assert profile.arg_usages == ArgUsages(required=required, optional=optional, unresolvable=unresolvable)
    assert profile.full_pass_methods == [] and profile.method_signatures == {}


def test_full_pass_calls_in_traversal_order(profile_of):
    profile = profile_of(
        """
        self.execute(**kwargs)
        transform(**kwargs)
        client.execute(**kwargs)
        transform(**kw)
        transform(**kwargs, **kwargs)
        super().run(**kwargs)
        self.inner.step(**kwargs)
        outer(inner(**kwargs), **kwargs)
        """
    )
    assert profile.full_pass_methods == ["MyComponent.execute", "transform", "execute", "transform", "transform",
                                         "run", "step", "outer", "inner"]
    assert profile.arg_usages == ArgUsages()


def test_only_the_name_kwargs_is_recognised(source_module):
    module = source_module(
        """
        class C:
            def _run(self, **kw):
                transform(**kw)
                return kw["a"], kw.get("b")
        """
    )
    assert analyze_method(module.C, module.C._run) == RunProfile()


def test_source_is_read_anew_on_every_call(profile_of, source_module):
    module = source_module("class C:\n    def _run(self, **kwargs):\n        return kwargs['a']\n")
    first = analyze_method(module.C, module.C._run)
    second = analyze_method(module.C, module.C._run)
    assert first == second and first is not second


@pytest.mark.parametrize(
    "source, target, error",
    [
        ("class C:\n    def _run(self, **kwargs):\n        factory()(**kwargs)\n", "C._run", AttributeError),
        # The source of a lambda is its line, which need not parse on its own.
        ("handlers = dict(\n    a=lambda **kwargs: kwargs['a'])\n", "handlers['a']", SyntaxError),
    ],
)
def test_errors_reach_the_caller_unchanged(source_module, source, target, error):
    module = source_module(source)
    with pytest.raises(error):
        analyze_method(type("C", (), {}), eval(target, vars(module)))


def test_callable_without_source_raises_the_error_of_getsource():
    with pytest.raises(TypeError):
        analyze_method(type("C", (), {}), len)


# ---- RunAnalyzer -----------------------------------------------------------------------------------


def test_analyzer_state_and_accumulation():
    class Owner:
        pass

    visitor = RunAnalyzer(Owner)
    assert RunAnalyzer.__bases__ == (ast.NodeVisitor,)
    assert visitor.cls is Owner and visitor.profile == RunProfile()
    visitor.visit(ast.parse("kwargs['a']\nself.go(**kwargs)"))
    visitor.visit(ast.parse("kwargs['a']"))
    assert visitor.profile.arg_usages.required == ["a", "a"]
    assert visitor.profile.full_pass_methods == ["Owner.go"]
    assert inspect.signature(RunAnalyzer._get_key).parameters["node_arg"].annotation == ast.expr | str
    assert RunAnalyzer.visit_Call.__annotations__ == {"node": ast.Call, "return": None}


def test_native_visits_go_on_through_the_subclass():
    class Names(RunAnalyzer):
        def __init__(self, cls):
            super().__init__(cls)
            self.names = []

        def visit_Name(self, node):
            self.names.append(node.id)

    visitor = Names(object)
    visitor.visit(ast.parse("f(kwargs['a'], x[y], **kwargs)"))
    assert visitor.names == ["f", "kwargs", "x", "y", "kwargs"]
    assert visitor.profile.full_pass_methods == ["f"] and visitor.profile.arg_usages.required == ["a"]


def expr(text):
    return ast.parse(text, mode="eval").body


@pytest.mark.parametrize(
    "node, message",
    [
        (expr("1"), "Non-string constant: 1"),
        (expr("b'k'"), "Non-string constant: b'k'"),
        (expr("config.key"), "Attribute key not resolvable: key"),
        (expr("name"), "Variable key not supported: name"),
        (expr("a + 'x'"), "Unsupported AST node type for key extraction: <class 'ast.BinOp'>"),
    ],
)
def test_get_key_refuses_what_is_not_a_string_literal(node, message):
    with pytest.raises(ValueError) as caught:
        RunAnalyzer(object)._get_key(node)
    assert str(caught.value) == message and caught.value.__cause__ is None


def test_get_key_accepts_text_and_string_constants():
    visitor = RunAnalyzer(object)
    assert visitor._get_key("raw") == "raw"
    assert visitor._get_key(expr("'k'")) == "k" and visitor._get_key(expr("''")) == ""


class BadRepr:
    def __repr__(self):
        raise RuntimeError("no repr")

    def __str__(self):
        return "bad"


@pytest.mark.parametrize(
    "node, text",
    [
        (expr("a.b[c]"), "a.b[c]"),
        (ast.Name(id=5), 5),  # the fallback hands the id back as it is
        (ast.Attribute(value=None, attr="k"), "k"),
        (ast.Constant(value=BadRepr()), "bad"),
        (ast.Starred(value=None), "Starred"),
    ],
)
def test_expr_to_text_falls_back_when_unparsing_fails(node, text):
    assert RunAnalyzer(object)._expr_to_text(node) == text


def test_repeated_analysis_keeps_nothing(source_module):
    module = source_module(
        "class C:\n    def _run(self, **kwargs):\n        self.go(**kwargs)\n        return kwargs['a'], kwargs.get(b)\n"
    )
    assert_flat(lambda: analyze_method(module.C, module.C._run), watched=(module.C, module.C._run), rounds=300)
