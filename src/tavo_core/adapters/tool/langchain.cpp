// tavo_core.adapters.tool.langchain: LangChain tools as Tool records.
#include "runtime/classes.h"
#include "runtime/iter.h"

namespace {

using rt::Call;
using rt::FnOptions;
using rt::ParamKind;
using rt::Ref;

/// `LangChainToolKeys.<key>`, read at call time.
Ref key(Call& c, PyObject* name) {
    // Both the class and its attribute are looked up on each call, so rebinding
    // `LangChainToolKeys` or one of its constants changes which key is read.
    Ref keys = c.global(RT_ID("LangChainToolKeys"));
    return rt::getattr(keys.get(), name);
}

// Every read goes through the module's `_extract_attribute`, so replacing that function changes
// how name, description, function and schema are all read.
Ref extract(Call& c, PyObject* tool, PyObject* attr_name) {
    Ref fn = c.global(RT_ID("_extract_attribute"));
    return rt::call(fn.get(), {tool, attr_name});
}

Ref extract_attribute(Call& c) {
    PyObject* tool = c[0];
    PyObject* attr_name = c[1];
    // The attribute wins over the key, even when it holds None.
    if (rt::getattr_opt(tool, attr_name)) return rt::getattr(tool, attr_name);
    // A dict-like tool is read through its `get` method. For example, {"name": "search"} has no
    // `name` attribute, so `get("name")` returns "search", and a missing key gives `get`'s own
    // result.
    if (rt::getattr_opt(tool, RT_ID("get"))) return rt::call_method(tool, RT_ID("get"), {attr_name});
    // With neither the attribute nor a `get` method, the value counts as absent.
    return rt::none();
}

// The candidates are tried in tuple order: func, coroutine, _run, _arun. The first callable wins,
// and a non-callable value such as None is passed over. For example, func=None with an async
// coroutine returns the coroutine.
Ref get_langchain_tool_func(Call& c) {
    PyObject* tool = c[0];
    Ref attrs = c.global(RT_ID("LANGCHAIN_FUNCTION_ATTRS"));
    Ref it = Ref::steal(PyObject_GetIter(attrs.get()));
    while (rt::Ref attr = rt::next(it.get())) {
        Ref value = extract(c, tool, attr.get());
        if (PyCallable_Check(value.get())) return value;
    }
    return rt::none();
}

// A non-None `args_schema` is returned as it is, whatever its type. Otherwise a new empty object
// schema is built per call, so no two tools share one.
Ref get_input_schema(Call& c) {
    Ref attr = key(c, RT_ID("ARGS_SCHEMA"));
    Ref schema = extract(c, c[0], attr.get());
    if (!schema.is_none()) return schema;
    Ref fresh = rt::dict();
    Ref object = rt::str("object");
    Ref properties = rt::dict();
    rt::check(PyDict_SetItem(fresh.get(), RT_ID("type"), object.get()));
    rt::check(PyDict_SetItem(fresh.get(), RT_ID("properties"), properties.get()));
    return fresh;
}

Ref from_langchain_tool(Call& c) {
    PyObject* tool = c[0];
    Ref name_key = key(c, RT_ID("NAME"));
    Ref name = extract(c, tool, name_key.get());
    // The name and description must be truthy, so an empty string is rejected like a missing one.
    // The name is checked before the description is read.
    if (!rt::truthy(name.get())) rt::raise(PyExc_ValueError, "LangChain tool must have a 'name' attribute or key.");
    Ref description_key = key(c, RT_ID("DESCRIPTION"));
    Ref description = extract(c, tool, description_key.get());
    if (!rt::truthy(description.get()))
        rt::raise(PyExc_ValueError, "LangChain tool must have a 'description' attribute or key.");
    Ref get_func = c.global(RT_ID("_get_langchain_tool_func"));
    Ref func = rt::call(get_func.get(), {tool});
    Ref get_schema = c.global(RT_ID("_get_input_schema"));
    Ref input_schema = rt::call(get_schema.get(), {tool});
    Ref is_async = rt::boolean(false);
    // is_async reflects the callable that was found. A tool whose `_run` is found before `_arun`
    // is therefore marked synchronous.
    if (!func.is_none()) {
        Ref asyncio = c.global(RT_ID("asyncio"));
        is_async = rt::call_method(asyncio.get(), RT_ID("iscoroutinefunction"), {func.get()});
    }
    Ref Tool = c.global(RT_ID("Tool"));
    return rt::call(Tool.get(), {},
                    {{"name", name.get()},
                     {"description", description.get()},
                     {"input_schema", input_schema.get()},
                     {"func", func.get()},
                     {"is_async", is_async.get()}});
}

}  // namespace

RT_MODULE(tavo_core_adapters_tool_langchain, "tavo_core.adapters.tool.langchain",
          "LangChain tool adapter conversions.\n\n"
          "Turns a LangChain tool, read by attribute or by key, into a Tool; no LangChain package is needed.") {
    m.bind_import("asyncio");
    Ref Any = m.bind_from("typing", "Any");
    Ref Callable = m.bind_from("typing", "Callable");
    Ref Tool = m.bind_from("tavo_core.schema.tool", "Tool");

    // The class carries only string constants: the attribute names, which double as dict keys.
    rt::ClassBuilder keys(m, "LangChainToolKeys");
    keys.doc("Constants for LangChain tool attribute keys.");
    static const std::pair<const char*, const char*> kKeys[] = {{"FUNC", "func"},
                                                                {"COROUTINE", "coroutine"},
                                                                {"RUN", "_run"},
                                                                {"ARUN", "_arun"},
                                                                {"NAME", "name"},
                                                                {"DESCRIPTION", "description"},
                                                                {"ARGS_SCHEMA", "args_schema"}};
    // Each constant is stored as a str, e.g. ARGS_SCHEMA = "args_schema".
    for (auto [attr, value] : kKeys) keys.attr(attr, rt::str(value));
    Ref LangChainToolKeys = keys.build();
    {
        // The constants are read back from the built class. The tuple's order sets the lookup
        // priority used by `_get_langchain_tool_func`.
        Ref f = rt::getattr(LangChainToolKeys.get(), "FUNC");
        Ref co = rt::getattr(LangChainToolKeys.get(), "COROUTINE");
        Ref run = rt::getattr(LangChainToolKeys.get(), "RUN");
        Ref arun = rt::getattr(LangChainToolKeys.get(), "ARUN");
        m.set("LANGCHAIN_FUNCTION_ATTRS", rt::tuple({f.get(), co.get(), run.get(), arun.get()}));
    }

    Ref str_t = Ref::borrow((PyObject*)&PyUnicode_Type);
    Ref optional_any = rt::union_of({Any.get(), Py_None});
    Ref optional_callable = rt::union_of({Callable.get(), Py_None});
    Ref dict_str_any = rt::subscript((PyObject*)&PyDict_Type, {(PyObject*)&PyUnicode_Type, Any.get()});
    // The schema helper's return is annotated `dict[str, Any] | Any` because `args_schema` is
    // passed through with whatever type it has.
    Ref schema_type = rt::union_of({dict_str_any.get(), Any.get()});

    m.set("_extract_attribute",
          rt::function(m, "_extract_attribute",
                       {{"tool", ParamKind::Pos, {}, Any}, {"attr_name", ParamKind::Pos, {}, str_t}}, extract_attribute,
                       FnOptions{.doc = "Reads a value of a LangChain tool by attribute, else by key.\n\n"
                                        "Args:\n"
                                        "    tool (Any): The tool, as an object or a dict-like value.\n"
                                        "    attr_name (str): The attribute name, also used as the key.\n\n"
                                        "Returns:\n"
                                        "    Any | None: The attribute's value, else the key's value, else None.",
                                 .returns = optional_any}));
    m.set("_get_langchain_tool_func",
          rt::function(m, "_get_langchain_tool_func", {{"tool", ParamKind::Pos, {}, Any}}, get_langchain_tool_func,
                       FnOptions{.doc = "Finds the function that implements a LangChain tool.\n\n"
                                        "Args:\n"
                                        "    tool (Any): The tool.\n\n"
                                        "Returns:\n"
                                        "    Callable | None: The first callable of `func`, `coroutine`, `_run` and\n"
                                        "        `_arun`, or None.",
                                 .returns = optional_callable}));
    m.set("_get_input_schema",
          rt::function(m, "_get_input_schema", {{"tool", ParamKind::Pos, {}, Any}}, get_input_schema,
                       FnOptions{.doc = "Reads the input schema of a LangChain tool.\n\n"
                                        "Args:\n"
                                        "    tool (Any): The tool.\n\n"
                                        "Returns:\n"
                                        "    dict[str, Any] | Any: Its `args_schema`, or a new empty object schema.",
                                 .returns = schema_type}));
    m.set("from_langchain_tool",
          rt::function(m, "from_langchain_tool", {{"langchain_tool", ParamKind::Pos, {}, Any}}, from_langchain_tool,
                       FnOptions{.doc = "Converts a LangChain tool into a Tool.\n\n"
                                        "Args:\n"
                                        "    langchain_tool (Any): The tool, as an object or a dict-like value.\n\n"
                                        "Returns:\n"
                                        "    Tool: The converted tool.\n\n"
                                        "Raises:\n"
                                        "    ValueError: If the tool has no name or no description.",
                                 .returns = Tool}));
}
