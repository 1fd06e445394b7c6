// tavo_core.schema.schema_generator: a pydantic model of a method's keyword inputs, made at run time.
#include "runtime/classes.h"
#include "runtime/iter.h"

#include <vector>

namespace {

using rt::Call;
using rt::FnOptions;
using rt::ParamKind;
using rt::Ref;

/// "<class_name>Params", with the class name formatted as an f-string would.
Ref model_name(PyObject* class_name) {
    Ref text = rt::format_plain(class_name);
    // For class_name "Search" this gives "SearchParams"; the `%U` conversion needs the str that
    // format_plain produced.
    return Ref::steal(PyUnicode_FromFormat("%UParams", text.get()));
}

/// `create_model(name, __config__=config, **fields)`. The model belongs to this module, as it would
/// when called from a Python body here: create_model reads the calling frame's module otherwise, and
/// native code has no frame of its own. A field named `__module__` decides, as it would there.
Ref create_model(const Call& c, PyObject* name, PyObject* config, PyObject* fields) {
    Ref create = c.global(RT_ID("create_model"));
    // The fields are copied so that adding `__module__` leaves the caller's dict untouched; null
    // fields, as the analyzer's fallback passes, start from an empty dict and give a model with no
    // fields.
    Ref kwargs = fields ? Ref::steal(PyDict_Copy(fields)) : rt::dict();
    // A `__module__` already among the fields is kept, so only a missing one is filled in from
    // this module's `__name__` global.
    if (!rt::check(PyDict_Contains(kwargs.get(), RT_ID("__module__")))) {
        Ref module = c.global(RT_ID("__name__"));
        rt::check(PyDict_SetItem(kwargs.get(), RT_ID("__module__"), module.get()));
    }
    Ref no_args = rt::tuple({});
    // The name goes positionally, every field as a keyword taken from the dict, and `__config__`
    // as one more keyword.
    return rt::call_spread(create.get(), {name}, no_args.get(), kwargs.get(), RT_ID("__config__"), config);
}

/// `ConfigDict(extra=extra, arbitrary_types_allowed=True)`.
Ref config_dict(const Call& c, PyObject* extra) {
    Ref ConfigDict = c.global(RT_ID("ConfigDict"));
    // `arbitrary_types_allowed` lets a field be typed with any class a hint names, not only types
    // pydantic can validate; `extra` is "forbid" or "allow" in this module's calls.
    return rt::call(ConfigDict.get(), {}, {{"extra", extra}, {"arbitrary_types_allowed", Py_True}});
}

bool kind_is(PyObject* param, PyObject* parameter_cls, PyObject* kind_name) {
    // The kind is compared by equality with the named `inspect.Parameter` constant, so kind_name
    // must be an attribute of parameter_cls; a failed comparison raises through rt::check.
    Ref kind = rt::getattr(param, RT_ID("kind"));
    Ref wanted = rt::getattr(parameter_cls, kind_name);
    return rt::check(PyObject_RichCompareBool(kind.get(), wanted.get(), Py_EQ)) != 0;
}

/// A parameter's name and the parameter, held while Python code runs.
struct NamedParam {
    // Both are owning references, so a name and its parameter stay valid after the items iterator
    // and its tuples are gone.
    Ref name, param;
};

std::vector<NamedParam> parameter_items(PyObject* signature) {
    Ref params = rt::getattr(signature, RT_ID("parameters"));
    Ref items = rt::call_method(params.get(), RT_ID("items"));
    // Each item as `for name, param in ...items()` takes it: a custom signature may give anything.
    std::vector<NamedParam> pairs;
    // All pairs are collected before any caller looks at them, so the callers' own Python calls
    // never run while the items iterator is open.
    Ref it = Ref::steal(PyObject_GetIter(items.get()));
    while (rt::Ref item = rt::next(it.get())) {
        // unpack takes exactly two values from each item and raises if an item gives more or
        // fewer.
        Ref pair = rt::unpack(item.get(), 2);
        pairs.push_back({Ref::borrow(PyTuple_GET_ITEM(pair.get(), 0)), Ref::borrow(PyTuple_GET_ITEM(pair.get(), 1))});
    }
    return pairs;
}

// Only the name decides: a first parameter called something else is kept as a field, and a
// parameter named "self" in any position is dropped.
bool is_self(PyObject* name) { return rt::check(PyObject_RichCompareBool(name, RT_ID("self"), Py_EQ)) != 0; }

// ---- generate_params_model ------------------------------------------------------------------------

Ref generate_params_model(Call& c) {
    PyObject* method = c[0];
    PyObject* class_name = c[1];
    Ref inspect = c.global(RT_ID("inspect"));
    Ref signature = rt::call_method(inspect.get(), RT_ID("signature"), {method});
    // Parameters other than `self`, in signature order; `*args` is kept here and counts toward the
    // size check below.
    std::vector<Ref> params;
    for (const NamedParam& item : parameter_items(signature.get()))
        if (!is_self(item.name.get())) params.push_back(item.param);
    // Only a lone `**` parameter leaves nothing to read from the signature: the body tells the keys.
    bool only_var_keyword = false;
    // `def run(self, **kwargs)` leaves one VAR_KEYWORD parameter and goes to the analyzer; `def
    // run(self, q, **kwargs)` leaves two and `def run(self)` none, and both go to the signature.
    if (params.size() == 1) {
        Ref parameter_cls = rt::getattr(inspect.get(), RT_ID("Parameter"));
        only_var_keyword = kind_is(params[0].get(), parameter_cls.get(), RT_ID("VAR_KEYWORD"));
    }
    // The strategy is looked up among the module's globals at call time, so whatever the module
    // binds under that name at that moment runs.
    Ref strategy = c.global(only_var_keyword ? RT_ID("_generate_from_analyzer") : RT_ID("_generate_from_signature"));
    return rt::call(strategy.get(), {method, class_name});
}

Ref generate_from_signature(Call& c) {
    PyObject* method = c[0];
    Ref inspect = c.global(RT_ID("inspect"));
    // The signature is read again here rather than taken from generate_params_model, since this
    // function is also callable on its own.
    Ref signature = rt::call_method(inspect.get(), RT_ID("signature"), {method});
    Ref hints;
    try {
        Ref get_type_hints = c.global(RT_ID("get_type_hints"));
        // get_type_hints raises when an annotation cannot be resolved, for instance a string
        // naming something not defined in the method's module.
        hints = rt::call(get_type_hints.get(), {method});
    } catch (rt::Error& e) {
        // Only Exception subclasses fall back; others, such as KeyboardInterrupt, propagate.
        if (!e.matches(PyExc_Exception)) throw;
        hints = rt::dict();  // every field is then `Any`
    }
    Ref Any = c.global(RT_ID("Any"));
    Ref parameter_cls = rt::getattr(inspect.get(), RT_ID("Parameter"));
    Ref empty = rt::getattr(parameter_cls.get(), RT_ID("empty"));
    // With no `**` parameter the model rejects keys that are not fields; finding one switches this
    // to "allow".
    PyObject* extra = RT_ID("forbid");
    Ref fields = rt::dict();
    for (const NamedParam& item : parameter_items(signature.get())) {
        PyObject* name = item.name.get();
        PyObject* param = item.param.get();
        if (is_self(name)) continue;
        // Variadic positional values cannot be passed by keyword, so `*args` gives no field.
        if (kind_is(param, parameter_cls.get(), RT_ID("VAR_POSITIONAL"))) continue;
        if (kind_is(param, parameter_cls.get(), RT_ID("VAR_KEYWORD"))) {
            extra = RT_ID("allow");
            continue;
        }
        // An unannotated parameter, whose name is absent from the hints, is typed `Any`.
        Ref type = rt::call_method(hints.get(), RT_ID("get"), {name, Any.get()});
        Ref def = rt::getattr(param, RT_ID("default"));
        // A parameter without default gets `...`, which create_model takes as required: for `def
        // run(self, q: str, n: int = 5)` the fields are {"q": (str, ...), "n": (int, 5)} with
        // extra "forbid".
        Ref field = rt::tuple({type.get(), def.is(empty.get()) ? Py_Ellipsis : def.get()});
        rt::check(PyDict_SetItem(fields.get(), name, field.get()));
    }
    Ref config = config_dict(c, extra);
    Ref name = model_name(c[1]);
    return create_model(c, name.get(), config.get(), fields.get());
}

/// The throw-away class whose name qualifies calls on `self` in the analysed body, made per call
/// as a local class statement would make it.
Ref mock_class(const Call& c, PyObject* method) {
    Ref module = c.global(RT_ID("__name__"));
    Ref ns = rt::dict();
    rt::check(PyDict_SetItem(ns.get(), RT_ID("__module__"), module.get()));
    // The namespace holds what a class statement inside `_generate_from_analyzer` would put there:
    // the module, the qualified name, and an empty `__static_attributes__` since nothing is
    // assigned on self.
    Ref qualname = rt::str("_generate_from_analyzer.<locals>.MockClass");
    rt::check(PyDict_SetItem(ns.get(), RT_ID("__qualname__"), qualname.get()));
    Ref no_attributes = rt::tuple({});
    rt::check(PyDict_SetItem(ns.get(), RT_ID("__static_attributes__"), no_attributes.get()));
    Ref name = rt::str("MockClass");
    Ref bases = rt::tuple({});
    // Calling `type(name, bases, ns)` makes a fresh class on each call, so nothing set on one mock
    // reaches another.
    Ref cls = rt::call((PyObject*)&PyType_Type, {name.get(), bases.get(), ns.get()});
    // The analysed method is reachable from the mock class as `_run`.
    rt::setattr(cls.get(), RT_ID("_run"), method);
    return cls;
}

Ref generate_from_analyzer(Call& c) {
    PyObject* method = c[0];
    PyObject* class_name = c[1];
    // The mock and the config are made outside the try, so a failure there propagates instead of
    // yielding the empty model.
    Ref mock = mock_class(c, method);
    Ref config = config_dict(c, RT_ID("allow"));
    try {
        Ref analyze = c.global(RT_ID("analyze_method"));
        // analyze_method receives the mock class and the method; its result must carry
        // `arg_usages` with `required` and `optional` iterables of names.
        Ref profile = rt::call(analyze.get(), {mock.get(), method});
        Ref usages = rt::getattr(profile.get(), RT_ID("arg_usages"));
        Ref Any = c.global(RT_ID("Any"));
        Ref fields = rt::dict();
        // `(Any, ...)` makes a required field, `(Any, None)` an optional one defaulting to None.
        Ref required = rt::tuple({Any.get(), Py_Ellipsis});
        Ref optional = rt::tuple({Any.get(), Py_None});
        // The optional pass runs second: a key read both ways ends optional.
        for (auto [list_name, field] :
             {std::pair{RT_ID("required"), required.get()}, {RT_ID("optional"), optional.get()}}) {
            // Assigning by key lets a later pass replace an earlier entry: a body reading both
            // `kwargs["q"]` and `kwargs.get("q")` lists q twice and ends with `(Any, None)`.
            Ref names = rt::getattr(usages.get(), list_name);
            Ref it = Ref::steal(PyObject_GetIter(names.get()));
            while (rt::Ref name = rt::next(it.get())) rt::check(PyObject_SetItem(fields.get(), name.get(), field));
        }
        Ref name = model_name(class_name);
        // The config allows extra keywords, so keys the analysis did not see are still accepted.
        return create_model(c, name.get(), config.get(), fields.get());
    } catch (rt::Error& e) {
        // The try covers the create_model call too, so a model that cannot be built from the found
        // fields also falls back to the empty model.
        if (!e.matches(PyExc_Exception)) throw;
        // No readable keys: a model without fields that accepts any keyword.
        rt::HandledScope handling(e.value());
        // While the scope lives the caught error counts as the exception being handled, as inside
        // an `except` block, so an error raised by the fallback gets it as context.
        Ref name = model_name(class_name);
        return create_model(c, name.get(), config.get(), nullptr);
    }
}

}  // namespace

RT_MODULE(tavo_core_schema_schema_generator, "tavo_core.schema.schema_generator",
          "Generates the input-parameter model of a component's main method.\n"
          "\n"
          "The model comes from the method's signature and type hints, or, for a method whose only\n"
          "parameter besides `self` is `**kwargs`, from the keys its body reads.\n") {
    // Binds `annotations` in the module namespace as the `__future__` import would.
    m.bind_from("__future__", "annotations");
    m.bind_import("inspect");
    m.bind_from("typing", "Any");
    m.bind_from("typing", "Callable");
    m.bind_from("typing", "get_type_hints");
    m.bind_from("pydantic", "BaseModel");
    m.bind_from("pydantic", "ConfigDict");
    m.bind_from("pydantic", "create_model");
    // analyze_method is bound once, at module import; the strategy functions read it from the
    // globals on each call.
    m.bind_from("tavo_core.schema.utils.analyzer", "analyze_method");

    // The lambda builds a fresh parameter list for each of the three functions, since each
    // rt::function takes its own.
    auto params = [] {
        return std::vector<rt::Param>{{"method", ParamKind::Pos, {}, rt::str("Callable")},
                                      {"class_name", ParamKind::Pos, {}, rt::str("str")}};
    };
    auto model = [] { return rt::str("type[BaseModel]"); };
    // Only this function is public; the two strategies keep underscore names and are reached
    // through the module globals.
    m.set("generate_params_model",
          rt::function(m, "generate_params_model", params(), generate_params_model,
                       FnOptions{.doc = "Generates a pydantic model of a method's keyword inputs.\n\n"
                                        "A method whose only parameter besides `self` is a `**` parameter is\n"
                                        "analysed from its source; any other method is read from its signature.\n\n"
                                        "Args:\n"
                                        "    method (Callable): The method, normally the plain function of a class.\n"
                                        "    class_name (str): The name of the class; the model is named after it\n"
                                        "        with \"Params\" appended.\n\n"
                                        "Returns:\n"
                                        "    type[BaseModel]: A new model class.",
                                 .returns = model()}));
    m.set("_generate_from_signature",
          rt::function(m, "_generate_from_signature", params(), generate_from_signature,
                       FnOptions{.doc = "Generates the model from the method's signature and type hints.\n\n"
                                        "A `**` parameter lets the model accept extra keywords; without one it\n"
                                        "forbids them. Unresolvable type hints type every field as `Any`.",
                                 .returns = model()}));
    m.set("_generate_from_analyzer",
          rt::function(m, "_generate_from_analyzer", params(), generate_from_analyzer,
                       FnOptions{.doc = "Generates the model from the keys the method's body reads from `kwargs`.\n\n"
                                        "Keys read by subscript are required, keys read with `get` default to\n"
                                        "None; the model accepts extra keywords. When the source cannot be\n"
                                        "analysed, the model has no fields.",
                                 .returns = model()}));
}
