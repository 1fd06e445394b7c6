"""The schema modules' own lists and tuples against Python code that reaches them through the collector.

Each case runs in a fresh interpreter. A callback the function runs midway (a `__hash__`, a property, a
`__getattr__`, a replaced module function) walks `gc.get_objects()`, empties every list made since the
case started and reads every tuple, so a list the function keeps for itself, or a tuple it fills while
Python code runs, would lose its items or hand on an empty slot. The outcome expected is the one the
plain Python statements give under the same callback."""

import textwrap

import pytest

from _heap_sweep import run_swept

# Lists that exist before the case's call (the interpreter's, the modules', the case's own set-up) are
# spared: only what the call makes is emptied.
PRELUDE = """
from _heap_sweep import spare_existing, sweep

spare_existing()
"""

# `for _, name, _, _ in parsed`: a name's hash empties the parsed template's list midway.
CONTEXT_CONFIG_PARSED = """
import types
import tavo_core.schema.context_config as module
from tavo_core.schema.context_config import ContextConfig

class Name(str):
    def __hash__(self):
        if self == "b":
            sweep()
        return str.__hash__(self)

class Formatter:
    def parse(self, template):
        yield from [("", Name("a"), "", None), ("", Name("b"), "", None), (" tail", None, None, None)]

module.string = types.SimpleNamespace(Formatter=Formatter)
config = ContextConfig.model_construct(fields=["a", "b"], template="{a}{b} tail")
{PRELUDE}
config._validate_context_config()
print(sorted(config._template_keys))
"""

# A signature whose parameters are made afresh for each walk: only the function's own pairs hold them.
SIGNATURE = """
import inspect

class Name(str):
    def __eq__(self, other):
        if str(self) == "x" and not fired:
            fired.append(1)
            sweep()
            # What was freed is taken by new objects of the same sizes.
            fillers.extend([Filler() for _ in range(500)] + [Name("filler") for _ in range(500)])
        return str.__eq__(self, other)
    __hash__ = str.__hash__

class Filler:
    kind = inspect.Parameter.VAR_KEYWORD
    default = None

class Param:
    def __init__(self, kind, default=inspect.Parameter.empty):
        self.kind = kind
        self.default = default

class Parameters:
    def items(self):
        yield Name("x"), Param(inspect.Parameter.POSITIONAL_OR_KEYWORD)
        yield Name("y"), Param(inspect.Parameter.KEYWORD_ONLY, 2)
    def values(self):
        return [p for _, p in self.items()]

class Sig(inspect.Signature):
    @property
    def parameters(self):
        return Parameters()

def method(x, *, y=2):
    pass

method.__signature__ = Sig()
fired, fillers = [], []
"""

SCHEMA_GENERATOR_SIGNATURE = (
    SIGNATURE
    + """
from tavo_core.schema.schema_generator import _generate_from_signature
{PRELUDE}
model = _generate_from_signature(method, "Work")
fillers.clear()
print(model.__name__, {n: (f.annotation, f.default) for n, f in model.model_fields.items()}, model.model_config["extra"])
"""
)

SCHEMA_GENERATOR_PARAMS_MODEL = (
    SIGNATURE
    + """
from tavo_core.schema import schema_generator
seen = []
schema_generator._generate_from_signature = lambda method, name: seen.append("signature")
schema_generator._generate_from_analyzer = lambda method, name: seen.append("analyzer")
{PRELUDE}
schema_generator.generate_params_model(method, "Work")
fillers.clear()
print(seen)
"""
)

# A marked callable whose class finds `__is_main__` through `__getattr__`, which empties the lists.
MAIN_METHOD_MARKED_NAMES = """
from tavo_core.schema.utils.main_method_resolver import MainMethodResolver

class Marked:
    def __call__(self):
        pass
    def __getattr__(self, name):
        if name != "__is_main__":
            raise AttributeError(name)
        if not fired:
            fired.append(1)
            sweep()
        return True

class Holder:
    first = Marked()
    second = Marked()

fired = []
{PRELUDE}
try:
    MainMethodResolver.validate_class(Holder)
except TypeError as exc:
    print(exc)
"""

# A class-like object whose namespace gives its pairs as iterables of their own, which read every tuple.
MAIN_METHOD_OWN_ITEMS = """
from tavo_core.schema.utils.main_method_resolver import MainMethodResolver

from _heap_sweep import Swept as Pair

class Namespace:
    def items(self):
        return [Pair("first", 1), Pair("second", len)]

class Holder:
    __dict__ = property(lambda self: Namespace())
{PRELUDE}
print(MainMethodResolver.validate_class(Holder()))
"""

# The parameters' names are read through a property that empties the lists at its first read.
RUN_PROFILE_SIGNATURE = """
import inspect
from tavo_core.schema import Component

class Param:
    def __init__(self, name, kind):
        self._name = name
        self.kind = kind
        self.default = inspect.Parameter.empty
        self.annotation = inspect.Parameter.empty
    @property
    def name(self):
        if not fired:
            fired.append(1)
            sweep()
        return self._name

class Parameters:
    def values(self):
        yield Param("self", inspect.Parameter.POSITIONAL_OR_KEYWORD)
        yield Param("a", inspect.Parameter.POSITIONAL_OR_KEYWORD)
        yield Param("b", inspect.Parameter.KEYWORD_ONLY)

class Sig(inspect.Signature):
    @property
    def parameters(self):
        return Parameters()

def method(self, a, *, b):
    pass

method.__signature__ = Sig()
fired = []
{PRELUDE}
signature = Component._create_method_signature(method)
print({name: info.kind.value for name, info in signature.parameters.items()})
"""

# The module's sort-key function replaced by a Python one, which the native one calls for each item.
DYNAMIC_SORT_KEYS = """
import tavo_core.schema.dynamic_component as module

own = module._canonical_sort_key

def sort_key(value):
    sweep()
    return own(value)

module._canonical_sort_key = sort_key
{PRELUDE}
print(own(("tuple", ("a", "b"))))
print(own(("x", 1, None)))
"""

# `{n: runtime_kwargs[n] for n in arg_name}` after the membership tests, whose first one empties the lists.
DYNAMIC_RESOLVER_NAMES = """
import asyncio
from tavo_core.schema import Lazy

class Kwargs(dict):
    def __contains__(self, key):
        if not fired:
            fired.append(1)
            sweep()
        return dict.__contains__(self, key)

binding = Lazy.resolver(lambda a, b: a + b, arg_name=["a", "b"])
runtime_kwargs = Kwargs(a=1, b=2, c=3)
fired = []
{PRELUDE}
value, consumed = asyncio.run(binding.resolve(runtime_kwargs))
print(value, sorted(consumed))
"""

# Payload rules given as iterables of their own, unpacked as `for type_, compatible, inferred in ...`.
EVENT_CONTRACT = """
import tavo_core.schema.event as module
from tavo_core.schema import Event

from _heap_sweep import Swept as Rule

module.PAYLOAD_TYPE_MAP = [Rule(*rule) for rule in module.PAYLOAD_TYPE_MAP]

class Refined(Event):
    def _get_value_type_contract(self, value):
        return Rule(*module.Event._get_value_type_contract(self, value))
{PRELUDE}
print(Event(value="x").value_type.value, Refined(value={"k": 1}).value_type.value)
"""

# The class-name markers a run keeps, found and spoilt through the collector before the next run.
COMPONENT_RUN_MARKERS = """
import asyncio, gc, logging
from tavo_core.event import EventEmitter
from tavo_core.event.handler.event_handler import BaseEventHandler
from tavo_core.schema import Component, main

class Echo(Component):
    @main
    async def go(self, value, event_emitter=None):
        return value

class Collect(BaseEventHandler):
    async def emit(self, event):
        seen.append(event.value)

seen = []
echo = Echo()
echo.log_level = logging.WARNING
emitter = EventEmitter(handlers=[Collect()])
asyncio.run(echo.run(value=1, event_emitter=emitter))
for o in gc.get_objects():
    if type(o) is dict and "Echo" in o and type(o["Echo"]) is tuple:
        o["Echo"] = 0
print(asyncio.run(echo.run(value=2, event_emitter=emitter)), seen[2:])
"""

CASES = {
    "context_config.validate_context_config": (CONTEXT_CONFIG_PARSED, "['a', 'b']\n"),
    "schema_generator.generate_from_signature": (
        SCHEMA_GENERATOR_SIGNATURE,
        "WorkParams {'x': (typing.Any, PydanticUndefined), 'y': (typing.Any, 2)} forbid\n",
    ),
    "schema_generator.generate_params_model": (SCHEMA_GENERATOR_PARAMS_MODEL, "['signature']\n"),
    "main_method_resolver.marked_names": (
        MAIN_METHOD_MARKED_NAMES,
        "Multiple main methods defined in Holder: first, second\n",
    ),
    "main_method_resolver.own_items": (MAIN_METHOD_OWN_ITEMS, "None\n"),
    "run_profile.create_method_signature": (
        RUN_PROFILE_SIGNATURE,
        "{'a': 'positional_or_keyword', 'b': 'keyword_only'}\n",
    ),
    "dynamic_component.sort_keys_of": (
        DYNAMIC_SORT_KEYS,
        "(6, 'tuple', ((4, 'a'), (4, 'b')))\n(7, ((4, 'x'), (2, 1), (0, 'none')))\n",
    ),
    "dynamic_component.call_resolver": (DYNAMIC_RESOLVER_NAMES, "3 ['a', 'b']\n"),
    "event.find_contract": (EVENT_CONTRACT, "text json\n"),
    "component.run_markers": (COMPONENT_RUN_MARKERS, "2 [\"[Start 'Echo']\", \"[Finished 'Echo']\"]\n"),
}


@pytest.mark.parametrize("name", list(CASES))
def test_own_scratch_out_of_reach(name):
    code, printed = CASES[name]
    proc = run_swept(textwrap.dedent(code).replace("{PRELUDE}", PRELUDE))
    assert (proc.returncode, proc.stdout) == (0, printed), proc.stderr
