// tavo_core.adapters.tool.google_adk: Google ADK function declarations as Tool records.
#include "runtime/function.h"

#include <vector>

namespace {

using rt::Call;
using rt::FnOptions;
using rt::ParamKind;
using rt::Ref;

/// A fresh copy of `_DEFAULT_SCHEMA` with a fresh "properties" map: no two results share a map.
Ref default_schema(PyObject* globals) {
    // The default is read from the module's globals on each call, so rebinding `_DEFAULT_SCHEMA`
    // on the module changes what later calls copy.
    Ref base = rt::load_global(globals, RT_ID("_DEFAULT_SCHEMA"));
    Ref schema = rt::dict();
    // Merging into an empty dict makes a shallow copy whose nested values are still shared with
    // the default. That is why "properties" is replaced on the next lines.
    rt::check(PyDict_Merge(schema.get(), base.get(), 1));
    Ref properties = rt::dict();
    rt::check(PyDict_SetItem(schema.get(), RT_ID("properties"), properties.get()));
    return schema;
}

/// Lower-cases the type names of a schema dumped from a declaration model ("OBJECT" -> "object"),
/// in the schema itself and in the schemas it nests (properties, items, alternatives, definitions).
void lower_type_names(PyObject* schema) {
    // A non-dict node, such as `additional_properties` holding True, is left as it is, and the
    // recursion stops there.
    if (!PyDict_Check(schema)) return;
    // The guard limits how deep the recursion goes, so a schema that contains itself cannot
    // recurse without bound.
    rt::RecursionGuard guard(" while converting a Google ADK schema");
    PyObject* type;
    // PyDict_GetItemRef gives a new reference or null when the key is absent, and a negative
    // result only on error. Each found value is taken over by a Ref so it is released on every
    // path.
    if (PyDict_GetItemRef(schema, RT_ID("type"), &type) < 0) rt::throw_error();
    if (type) {
        Ref held = Ref::steal(type);
        // Only string type names are lowered, through the value's own `lower` method. For example,
        // "ARRAY" becomes "array"; a type that is not a string is kept unchanged.
        if (PyUnicode_Check(type)) {
            Ref lowered = rt::call_method(type, RT_ID("lower"));
            rt::check(PyDict_SetItem(schema, RT_ID("type"), lowered.get()));
        }
    }
    // The "properties" and "defs" maps hold named schemas, so their values are walked, not the
    // maps themselves.
    for (PyObject* key : {RT_ID("properties"), RT_ID("defs")}) {
        PyObject* nested;
        if (PyDict_GetItemRef(schema, key, &nested) < 0) rt::throw_error();
        if (!nested) continue;
        Ref held = Ref::steal(nested);
        if (!PyDict_Check(nested)) continue;
        // The values as they are now, held here: lowering one runs code that may change the map.
        std::vector<Ref> values;
        values.reserve((size_t)PyDict_GET_SIZE(nested));
        Py_ssize_t pos = 0;
        PyObject* value;
        while (PyDict_Next(nested, &pos, nullptr, &value)) values.push_back(Ref::borrow(value));
        for (const Ref& v : values) lower_type_names(v.get());
    }
    // "items" and "additional_properties" each hold at most one schema. A value that is not a dict
    // is skipped by the check at the top of the recursive call.
    for (PyObject* key : {RT_ID("items"), RT_ID("additional_properties")}) {
        PyObject* nested;
        if (PyDict_GetItemRef(schema, key, &nested) < 0) rt::throw_error();
        if (!nested) continue;
        Ref held = Ref::steal(nested);
        lower_type_names(nested);
    }
    // "any_of" is walked only when it is a list; a tuple or any other sequence is left untouched.
    PyObject* any_of;
    if (PyDict_GetItemRef(schema, RT_ID("any_of"), &any_of) < 0) rt::throw_error();
    if (any_of) {
        Ref held = Ref::steal(any_of);
        if (PyList_Check(any_of)) {
            for (const Ref& item : rt::items_of(any_of)) lower_type_names(item.get());
        }
    }
}

// The cases are tried in this order: None, dict, declaration model, iterable, anything else. The
// result is only checked for a dict input, and only its "properties" entry.
Ref validate_and_extract_schema(Call& c) {
    PyObject* parameters = c[0];
    if (parameters == Py_None) return default_schema(c.globals());
    if (PyDict_Check(parameters)) {
        // Containment on a dict tests its keys, and the value is then read through the dict's own
        // `get`. For example, {"properties": None} raises TypeError, while {"type": "object"}
        // passes with no "properties" added.
        if (rt::check(PySequence_Contains(parameters, RT_ID("properties")))) {
            Ref properties = rt::call_method(parameters, RT_ID("get"), {RT_ID("properties")});
            if (!PyDict_Check(properties.get()))
                rt::raise(PyExc_TypeError, "Google ADK function schema 'properties' must be a dictionary.");
        }
        // The caller's own dict is returned, not a copy.
        return Ref::borrow(parameters);
    }
    // A declaration model (google-genai's Schema): its JSON form, with JSON Schema type names.
    Ref pydantic = rt::import("pydantic");
    Ref BaseModel = rt::getattr(pydantic.get(), RT_ID("BaseModel"));
    if (rt::isinstance(parameters, BaseModel.get())) {
        Ref dump = rt::getattr(parameters, RT_ID("model_dump"));
        // With mode "json" and exclude_none, unset optional fields drop out and enum fields become
        // their values. Those values are then lowered in place.
        Ref schema = rt::call(dump.get(), {}, {{"mode", RT_ID("json")}, {"exclude_none", Py_True}});
        lower_type_names(schema.get());
        return schema;
    }
    // Only the presence of `__iter__` is tested. `dict()` then needs a mapping or (key, value)
    // pairs: [("type", "object")] gives {"type": "object"}, while a list of plain strings raises
    // from `dict()`.
    if (rt::getattr_opt(parameters, RT_ID("__iter__"))) return rt::call((PyObject*)&PyDict_Type, {parameters});
    // Any other value, such as an int, falls back to a new default schema.
    return default_schema(c.globals());
}

/// `hasattr(o, name)`: only an AttributeError means absent.
bool has_attribute(PyObject* o, PyObject* name) { return bool(rt::getattr_opt(o, name)); }

Ref from_google_function(Call& c) {
    PyObject* declaration = c[0];
    PyObject* func = c[1];
    // None is rejected before the attribute checks, so it gets ValueError rather than
    // AttributeError.
    if (declaration == Py_None) rt::raise(PyExc_ValueError, "Google ADK function declaration cannot be None.");
    for (PyObject* attr : {RT_ID("name"), RT_ID("description")})
        if (!has_attribute(declaration, attr))
            rt::raise(PyExc_AttributeError, "Google ADK function declaration must have a %R attribute.", attr);
    Ref name = rt::getattr(declaration, RT_ID("name"));
    Ref description = rt::getattr(declaration, RT_ID("description"));
    // The name must be a str and non-empty, so "" is refused. The description may be None.
    if (!PyUnicode_Check(name.get()) || !rt::truthy(name.get()))
        rt::raise(PyExc_ValueError, "Google ADK function 'name' must be a non-empty string.");
    if (!description.is_none() && !PyUnicode_Check(description.get()))
        rt::raise(PyExc_TypeError, "Google ADK function 'description' must be a string when provided.");
    // A func of None is accepted and yields a Tool with no implementation.
    if (func != Py_None && !PyCallable_Check(func))
        rt::raise(PyExc_TypeError, "Google ADK tool implementation must be callable when provided.");

    // A declaration without `parameters` is treated like one whose parameters are None, which
    // gives the default schema.
    Ref parameters = rt::getattr_opt(declaration, RT_ID("parameters"));
    if (!parameters) parameters = rt::none();
    // Extraction is called through the module attribute, so replacing
    // `_validate_and_extract_schema` on the module changes every later conversion.
    Ref extract = c.global(RT_ID("_validate_and_extract_schema"));
    Ref input_schema = rt::call(extract.get(), {parameters.get()});

    // is_async stays False when no implementation is given. Otherwise it is whatever
    // asyncio.iscoroutinefunction returns for func.
    Ref is_async = rt::boolean(false);
    if (rt::truthy(func)) {
        Ref asyncio = c.global(RT_ID("asyncio"));
        is_async = rt::call_method(asyncio.get(), RT_ID("iscoroutinefunction"), {func});
    }
    // Tool is looked up in the module's globals at call time and built from keyword arguments
    // only.
    Ref Tool = c.global(RT_ID("Tool"));
    return rt::call(Tool.get(), {},
                    {{"name", name.get()},
                     {"description", description.get()},
                     {"input_schema", input_schema.get()},
                     {"func", func},
                     {"is_async", is_async.get()}});
}

}  // namespace

RT_MODULE(tavo_core_adapters_tool_google_adk, "tavo_core.adapters.tool.google_adk",
          "Google ADK tool adapter conversions.\n\n"
          "Turns a Google ADK function declaration, read by attribute, and an optional implementation into a\n"
          "Tool.") {
    m.bind_import("asyncio");
    Ref Any = m.bind_from("typing", "Any");
    Ref Callable = m.bind_from("typing", "Callable");
    Ref Tool = m.bind_from("tavo_core.schema.tool", "Tool");

    // `dict[str, Any]` serves both as the annotation of `_DEFAULT_SCHEMA` and as the declared
    // return type of the schema extractor.
    Ref dict_str_any = rt::subscript((PyObject*)&PyDict_Type, {(PyObject*)&PyUnicode_Type, Any.get()});
    {
        Ref annotations = rt::dict();
        rt::check(PyDict_SetItem(annotations.get(), RT_ID("_DEFAULT_SCHEMA"), dict_str_any.get()));
        m.set("__annotations__", annotations);
        // The stored default is {"type": "object", "properties": {}}. Callers get copies of it
        // from default_schema, never the object itself.
        Ref schema = rt::dict();
        Ref object = rt::str("object");
        Ref properties = rt::dict();
        rt::check(PyDict_SetItem(schema.get(), RT_ID("type"), object.get()));
        rt::check(PyDict_SetItem(schema.get(), RT_ID("properties"), properties.get()));
        m.set("_DEFAULT_SCHEMA", schema);
    }

    m.set("_validate_and_extract_schema",
          rt::function(m, "_validate_and_extract_schema", {{"parameters", ParamKind::Pos, {}, Any}},
                       validate_and_extract_schema,
                       FnOptions{.doc = "Makes the input schema of a tool from a declaration's parameters.\n\n"
                                        "None gives an object schema without properties; a dict is used as it is; a\n"
                                        "declaration model gives its JSON Schema; another iterable is converted to a\n"
                                        "dict; anything else gives the default schema.\n\n"
                                        "Args:\n"
                                        "    parameters (Any): The declaration's parameters.\n\n"
                                        "Returns:\n"
                                        "    dict[str, Any]: The input schema.\n\n"
                                        "Raises:\n"
                                        "    TypeError: If a dict's 'properties' entry is not a dict.",
                                 .returns = dict_str_any}));
    // `Callable | None` annotates `func`, whose default on the next lines is None.
    Ref optional_callable = rt::union_of({Callable.get(), Py_None});
    m.set("from_google_function",
          rt::function(m, "from_google_function",
                       {{"function_declaration", ParamKind::Pos, {}, Any},
                        {"func", ParamKind::Pos, rt::none(), optional_callable}},
                       from_google_function,
                       FnOptions{
                           .doc = "Converts a Google ADK function declaration into a Tool.\n\n"
                                  "Args:\n"
                                  "    function_declaration (Any): The declaration, with `name`, `description` and\n"
                                  "        optionally `parameters` attributes.\n"
                                  "    func (Callable | None): The function that implements it. Defaults to None.\n\n"
                                  "Returns:\n"
                                  "    Tool: The converted tool.\n\n"
                                  "Raises:\n"
                                  "    ValueError: If the declaration is None or its name is not a non-empty string.\n"
                                  "    AttributeError: If the declaration has no `name` or `description` attribute.\n"
                                  "    TypeError: If the description is not a string, the function is not\n"
                                  "        callable, or the parameters' 'properties' entry is not a dict.",
                           .returns = Tool}));
}
