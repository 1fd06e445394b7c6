// tavo_core.schema.tool: the Tool record, the `tool` decorator and the loading of MCP tools.
#include "runtime/async_method.h"
#include "runtime/classes.h"
#include "runtime/state.h"
#include "runtime/type_cache.h"
#include "runtime/iter.h"

#include <optional>
#include <vector>

namespace {

using rt::Call;
using rt::FnOptions;
using rt::ParamKind;
using rt::Param;
using rt::FrameRef;
using rt::Ref;

// Annotations below are plain strings, as they are under the `from __future__ import annotations`
// the module binds.
Ref text(const char* s) { return rt::str(s); }

/// `f(**kwargs)`.
Ref call_kwargs(PyObject* f, PyObject* kwargs) {
    // No positional arguments; each entry of kwargs becomes a keyword argument.
    Ref no_args = rt::tuple({});
    return rt::call_spread(f, {}, no_args.get(), kwargs);
}

// ---- logging ------------------------------------------------------------------------------------

constexpr int kInfo = 20;   // logging.INFO
constexpr int kError = 40;  // logging.ERROR

bool enabled_for(PyObject* logger, int level) {
    // Asks `logger.isEnabledFor(level)`, so callers can skip building a message that would be
    // dropped.
    Ref lv = rt::integer(level);
    Ref yes = rt::call_method(logger, RT_ID("isEnabledFor"), {lv.get()});
    return rt::truthy(yes.get());
}

// The message is the only argument, so logging applies no %-formatting and a "%" in a name or
// result is logged as it is.
void log_at(PyObject* logger, PyObject* method, PyObject* message) { rt::call_method(logger, method, {message}); }

// ---- docstring grammar and field definitions -----------------------------------------------------

/// Whether the text starts with one of the texts of a tuple (str.startswith with a tuple).
bool starts_with_any(PyObject* s, PyObject* prefixes) {
    // With a tuple this is true when any prefix matches; the callers also pass a single str, which
    // is then the only prefix.
    Ref yes = rt::call_method(s, RT_ID("startswith"), {prefixes});
    return rt::truthy(yes.get());
}

Ref extract_param_doc(PyObject* globals, PyObject* docstring, PyObject* param_name) {
    // None or an empty docstring gives None without scanning.
    if (!rt::truthy(docstring)) return rt::none();
    // The section words are read from the module globals on each call.
    Ref arguments = rt::load_global(globals, RT_ID("ARGUMENTS_FIELDS"));
    Ref terminating = rt::load_global(globals, RT_ID("TERMINATING_FIELDS"));
    // The name as an f-string renders it, whatever its type.
    Ref empty = rt::str("");
    Ref shown = Ref::steal(PyObject_Format(param_name, empty.get()));
    // For "query" the two accepted forms are "query:" and "query (".
    Ref colon_form = Ref::steal(PyUnicode_FromFormat("%U:", shown.get()));
    Ref paren_form = Ref::steal(PyUnicode_FromFormat("%U (", shown.get()));
    Ref newline = rt::str("\n");
    Ref lines = rt::call_method(docstring, RT_ID("split"), {newline.get()});
    Ref it = Ref::steal(PyObject_GetIter(lines.get()));
    bool in_section = false;
    Ref found;
    while (rt::Ref raw = rt::next(it.get())) {
        // Lines are stripped, so indentation does not matter; the header tests use the lowercased
        // copy.
        Ref line = rt::call_method(raw.get(), RT_ID("strip"));
        Ref lowered = rt::call_method(line.get(), RT_ID("lower"));
        // A line beginning with "args", "arguments" or "parameters" in any case opens the section;
        // it is tested first, so a header line never yields a description.
        if (starts_with_any(lowered.get(), arguments.get())) {
            in_section = true;
            continue;
        }
        if (!in_section) continue;
        // A "Returns:", "Raises:" or similar line after the section closes it, so a name
        // documented only past it is not found.
        if (starts_with_any(lowered.get(), terminating.get())) break;
        // The parameter forms are matched against the original line, so the name's case must match
        // exactly.
        if (starts_with_any(line.get(), colon_form.get())) {
            // Everything after "name:" is the description: "limit: Max hits." gives " Max hits.",
            // stripped to "Max hits.".
            Ref rest = Ref::steal(PySequence_GetSlice(line.get(), PyUnicode_GET_LENGTH(colon_form.get()),
                                                      PY_SSIZE_T_MAX));
            found = rt::call_method(rest.get(), RT_ID("strip"));
            break;
        }
        if (starts_with_any(line.get(), paren_form.get())) {
            Ref closing = rt::str(")");
            Ref one = rt::integer(1);
            // Splits once at the first ")": "query (str): The text." gives ["query (str", ": The
            // text."], and the last part is kept.
            Ref parts = rt::call_method(line.get(), RT_ID("split"), {closing.get(), one.get()});
            Ref rest = Ref::steal(PySequence_GetItem(parts.get(), -1));
            found = rt::call_method(rest.get(), RT_ID("strip"));
            break;
        }
    }
    if (!found) return rt::none();
    Ref colon = rt::str(":");
    // Drops the colon left after the type in the parenthesised form, then the space, so ": The
    // text." ends as "The text."; only the matched line is used.
    Ref trimmed = rt::call_method(found.get(), RT_ID("lstrip"), {colon.get()});
    return rt::call_method(trimmed.get(), RT_ID("strip"));
}

// Exposes the search to Python as `_extract_param_doc(docstring, param_name)`, passing this
// module's globals along.
Ref extract_param_doc_fn(Call& c) { return extract_param_doc(c.globals(), c[0], c[1]); }

Ref build_field_definitions(Call& c) {
    PyObject* params = c[0];
    PyObject* type_hints = c[1];
    PyObject* tool_description = c[2];
    Ref inspect = c.global(RT_ID("inspect"));
    Ref parameter_cls = rt::getattr(inspect.get(), RT_ID("Parameter"));
    Ref var_positional = rt::getattr(parameter_cls.get(), RT_ID("VAR_POSITIONAL"));
    Ref var_keyword = rt::getattr(parameter_cls.get(), RT_ID("VAR_KEYWORD"));
    Ref empty = rt::getattr(parameter_cls.get(), RT_ID("empty"));
    Ref Any = c.global(RT_ID("Any"));
    Ref Field = c.global(RT_ID("Field"));
    const bool described = rt::truthy(tool_description);

    Ref definitions = rt::dict();
    // params is a mapping such as `Signature.parameters`; its items are taken in their order,
    // which becomes the field order.
    Ref items = rt::call_method(params, RT_ID("items"));
    Ref it = Ref::steal(PyObject_GetIter(items.get()));
    while (rt::Ref item = rt::next(it.get())) {
        Ref pair = rt::unpack(item.get(), 2);
        PyObject* param_name = PyTuple_GET_ITEM(pair.get(), 0);
        PyObject* param = PyTuple_GET_ITEM(pair.get(), 1);
        Ref kind = rt::getattr(param, RT_ID("kind"));
        // Kinds are compared by identity with the enum members; `*args` and `**kwargs` give no
        // field.
        if (kind.is(var_positional.get()) || kind.is(var_keyword.get())) continue;

        // A parameter absent from type_hints, as an unannotated one is, is typed `Any`.
        Ref type_hint = rt::call_method(type_hints, RT_ID("get"), {param_name, Any.get()});
        Ref default_value = rt::getattr(param, RT_ID("default"));
        // `...` as Field's default marks the field required.
        if (default_value.is(empty.get())) default_value = Ref::borrow(Py_Ellipsis);

        Ref param_doc;
        if (described) {
            // Looked up among the module globals for each parameter, and only when a description
            // exists.
            Ref extract = c.global(RT_ID("_extract_param_doc"));
            param_doc = rt::call(extract.get(), {tool_description, param_name});
        }
        // An undocumented parameter, or one with an empty description, gets a Field with only a
        // default: `limit: int = 5` documented as "limit: Max hits." gives (int, Field(default=5,
        // description="Max hits.")).
        Ref field = param_doc && rt::truthy(param_doc.get())
                        ? rt::call(Field.get(), {},
                                   {{"default", default_value.get()}, {"description", param_doc.get()}})
                        : rt::call(Field.get(), {}, {{"default", default_value.get()}});
        Ref definition = rt::tuple({type_hint.get(), field.get()});
        // Insertion order keeps the signature order in the returned dict.
        rt::check(PyObject_SetItem(definitions.get(), param_name, definition.get()));
    }
    return definitions;
}

// ---- the tool decorator --------------------------------------------------------------------------

/// `create_model(model_name, __module__=<this module>, **fields)`: the module is given so that the
/// model is made in this module, as a call written here would make it.
Ref create_model(PyObject* globals, PyObject* model_name, PyObject* fields) {
    Ref factory = rt::load_global(globals, RT_ID("create_model"));
    Ref module_name = rt::load_global(globals, RT_ID("__name__"));
    Ref no_more = rt::tuple({});
    // The model name is positional, the fields are spread as keywords, and `__module__` is passed
    // as one more keyword.
    return rt::call_spread(factory.get(), {model_name}, no_more.get(), fields, RT_ID("__module__"), module_name.get());
}

/// What the decorator closes over: the arguments of the `tool` call.
struct DecoratorState : rt::State<DecoratorState> {
    // The three keyword arguments of the `tool` call, held for every later call of the decorator
    // it returns.
    Ref name, description, title;
    DecoratorState(PyObject* n, PyObject* d, PyObject* t)
        : name(Ref::borrow(n)), description(Ref::borrow(d)), title(Ref::borrow(t)) {}
    // Lists the held references for the runtime's state handling.
    auto refs() { return std::tie(name, description, title); }
};

Ref tool_decorator(Call& c) {
    PyObject* func = c[0];
    // The state that tool_factory attached as the decorator's closure.
    DecoratorState& own = c.state<DecoratorState>();
    PyObject* name = own.name.get();
    PyObject* description = own.description.get();
    PyObject* title = own.title.get();
    PyObject* globals = c.globals();

    // A falsy name, None or "", falls back to the function's `__name__`.
    Ref tool_name = rt::truthy(name) ? Ref::borrow(name) : rt::getattr(func, RT_ID("__name__"));
    Ref tool_description = Ref::borrow(description);
    // Only None triggers the docstring fallback, so an explicit "" stays the description; with no
    // docstring it stays None.
    if (tool_description.is_none()) {
        Ref doc = rt::getattr(func, RT_ID("__doc__"));
        if (rt::truthy(doc.get())) {
            Ref inspect = rt::load_global(globals, RT_ID("inspect"));
            tool_description = rt::call_method(inspect.get(), RT_ID("cleandoc"), {doc.get()});
        }
    }
    Ref asyncio = rt::load_global(globals, RT_ID("asyncio"));
    // Decided once here; invoke later reads the stored flag.
    Ref is_async = rt::call_method(asyncio.get(), RT_ID("iscoroutinefunction"), {func});
    Ref inspect = rt::load_global(globals, RT_ID("inspect"));
    Ref signature = rt::call_method(inspect.get(), RT_ID("signature"), {func});
    Ref params = rt::getattr(signature.get(), RT_ID("parameters"));
    Ref get_type_hints = rt::load_global(globals, RT_ID("get_type_hints"));
    // Not guarded: an unresolvable annotation makes the decoration itself raise.
    Ref type_hints = rt::call(get_type_hints.get(), {func});

    Ref build = rt::load_global(globals, RT_ID("_build_field_definitions"));
    // The description also supplies the per-parameter descriptions found in its argument section.
    Ref fields = rt::call(build.get(), {params.get(), type_hints.get(), tool_description.get()});
    Ref func_name = rt::getattr(func, RT_ID("__name__"));
    // Both model names derive from the function's `__name__`, not the tool name: `def search`
    // gives "search_input" and "search_output" even under `@tool(name="find")`.
    Ref input_name = Ref::steal(PyUnicode_FromFormat("%S_input", func_name.get()));
    Ref input_model = create_model(globals, input_name.get(), fields.get());

    Ref output_model = rt::none();
    Ref return_key = rt::load_global(globals, RT_ID("TYPE_HINT_RETURN"));
    // get_type_hints keys the return annotation under "return"; a function without one gets no
    // output model.
    if (rt::check(PySequence_Contains(type_hints.get(), return_key.get()))) {
        Ref return_type = Ref::steal(PyObject_GetItem(type_hints.get(), return_key.get()));
        // get_type_hints reports `-> None` as NoneType, which also gives no output model.
        if (!return_type.is((PyObject*)Py_TYPE(Py_None))) {
            Ref output_name = Ref::steal(PyUnicode_FromFormat("%S_output", func_name.get()));
            // The output model has one required field `result` of the return type: `-> list[str]`
            // gives search_output with result: list[str].
            Ref result_field = rt::tuple({return_type.get(), Py_Ellipsis});
            Ref output_fields = rt::dict();
            rt::check(PyDict_SetItem(output_fields.get(), RT_ID("result"), result_field.get()));
            output_model = create_model(globals, output_name.get(), output_fields.get());
        }
    }

    Ref Tool = rt::load_global(globals, RT_ID("Tool"));
    // Keywords use field names, which validate_by_name allows despite the aliases; the
    // before-validators turn both model classes into JSON Schema dicts.
    Ref record = rt::call(Tool.get(), {},
                          {{"name", tool_name.get()},
                           {"description", tool_description.get()},
                           {"title", title},
                           {"input_schema", input_model.get()},
                           {"output_schema", output_model.get()},
                           {"func", func},
                           {"is_async", is_async.get()}});

    // Past the model's own attribute handling, which refuses names that are not fields.
    Ref module_name = rt::load_global(globals, RT_ID("__name__"));
    for (auto [attr, fallback] : {std::pair{RT_ID("__name__"), tool_name.get()},
                                  {RT_ID("__qualname__"), tool_name.get()},
                                  {RT_ID("__module__"), module_name.get()},
                                  {RT_ID("__doc__"), tool_description.get()},
                                  {RT_ID("__wrapped__"), func}}) {
        // Each attribute is taken from the function when it has one; the fallback serves only when
        // it lacks it, so `__name__` stays the function's name even under `@tool(name="find")`.
        Ref value = rt::getattr_opt(func, attr);
        rt::check(PyObject_GenericSetAttr(record.get(), attr, value ? value.get() : fallback));
    }
    return record;
}

Ref tool_factory(Call& c) {
    // c[0] is `_func`; c[1] to c[3] are name, description and title, captured in the decorator's
    // state.
    PyObject* func = c[0];
    Ref decorator =
        rt::function(c, "tool.<locals>.decorator", {{"func", ParamKind::Pos, {}, text("Callable[P, R]")}},
                     tool_decorator,
                     FnOptions{.doc = "Builds the Tool record of a function.\n\n"
                                      "Args:\n"
                                      "    func (Callable[P, R]): The function that implements the tool.\n\n"
                                      "Returns:\n"
                                      "    Callable[P, R]: The Tool record, callable like the function.",
                               .closure = rt::make_state<DecoratorState>(c[1], c[2], c[3]),
                               .returns = text("Callable[P, R]")});
    // `@tool(name=...)` leaves `_func` None and gets the decorator; `@tool` and `tool(f)` build
    // the record at once.
    if (func == Py_None) return decorator;
    return rt::call(decorator.get(), {func});
}

// ---- Tool ---------------------------------------------------------------------------------------

/// `from tavo_core.adapters.tool import <converter>` at the moment of the call.
Ref converter(Call& c, const char* name) { return rt::import_from(c.globals(), "tavo_core.adapters.tool", name); }

Ref tool_from_langchain(Call& c) {
    // c[0] is the class and is not passed on; c[1] is the LangChain tool.
    Ref convert = converter(c, "from_langchain_tool");
    return rt::call(convert.get(), {c[1]});
}

Ref tool_from_google_adk(Call& c) {
    Ref convert = converter(c, "from_google_function");
    // The implementation goes as the `func` keyword, None when not given.
    return rt::call(convert.get(), {c[1]}, {{"func", c[2]}});
}

Ref tool_from_mcp(Call& c) {
    Ref convert = converter(c, "from_mcp_tool");
    // The session and the MCP tool go positionally.
    return rt::call(convert.get(), {c[1], c[2]});
}

/// The before-validators: a dict stays, a model class gives its JSON Schema.
Ref schema_of(PyObject* globals, PyObject* v, const char* refusal) {
    // Any dict, including a dict subclass, is kept as it is.
    if (PyDict_Check(v)) return Ref::borrow(v);
    // Only a class that subclasses BaseModel is converted; a model instance or any other value
    // reaches the ValueError.
    if (PyType_Check(v)) {
        Ref BaseModel = rt::load_global(globals, RT_ID("BaseModel"));
        if (rt::check(PyObject_IsSubclass(v, BaseModel.get()))) return rt::call_method(v, RT_ID("model_json_schema"));
    }
    // rt::raise throws, so this path returns no value.
    rt::raise(PyExc_ValueError, "%s", refusal);
}

Ref tool_validate_input_schema(Call& c) {
    // c[0] is the class the validator is bound to; c[1] is the incoming value.
    return schema_of(c.globals(), c[1], "input_schema must be a dict or Pydantic model");
}

Ref tool_validate_output_schema(Call& c) {
    // None passes through, leaving the record without an output schema.
    if (c[1] == Py_None) return rt::none();
    return schema_of(c.globals(), c[1], "output_schema must be None, a dict, or Pydantic model");
}

/// The record's private attributes (`__pydantic_private__`), or null when it has none yet.
Ref private_attributes(PyObject* self) {
    // Private storage that is missing or not a dict, as before pydantic has set it, gives null.
    Ref priv = rt::getattr_opt(self, RT_ID("__pydantic_private__"));
    if (priv && PyDict_Check(priv.get())) return priv;
    return nullptr;
}

/// `self._logger_instance`, from the private attributes when the record has them (null when they lack it).
Ref logger_instance(PyObject* self) {
    if (Ref priv = private_attributes(self)) {
        PyObject* v;
        // PyDict_GetItemRef gives 1 with a new reference, 0 with NULL when the key is absent, and
        // -1 on error, which is raised.
        if (PyDict_GetItemRef(priv.get(), RT_ID("_logger_instance"), &v) < 0) rt::throw_error();
        return Ref::steal_or_null(v);
    }
    // Without private storage the attribute goes through normal lookup, which may raise.
    return rt::attr(self, RT_ID("_logger_instance"));
}

Ref tool_logger(Call& c) {
    PyObject* self = c[0];
    Ref current = logger_instance(self);
    // A missing or falsy logger is made: a fresh LoggerManager is asked for a logger named after
    // the record's class, so a record of a subclass MyTool logs as "MyTool".
    if (!current || !rt::truthy(current.get())) {
        Ref manager_cls = c.global(RT_ID("LoggerManager"));
        Ref manager = rt::call(manager_cls.get());
        Ref name = rt::getattr((PyObject*)Py_TYPE(self), RT_ID("__name__"));
        Ref logger = rt::call_method(manager.get(), RT_ID("get_logger"), {name.get()});
        // Assigned through the model's attribute handling, which stores underscore names as
        // private attributes.
        rt::setattr(self, RT_ID("_logger_instance"), logger.get());
    }
    // Read again, as `return self._logger_instance` does: the truth test or the assignment ran code.
    Ref logger = logger_instance(self);
    // Without private storage, or when the key has vanished, the normal attribute read decides and
    // raises if the attribute is gone.
    if (!logger) return rt::attr(self, RT_ID("_logger_instance"));
    return logger;
}

Ref tool_call(Call& c) {
    PyObject* self = c[0];
    // Read at each call, so a later change of `func` takes effect.
    Ref func = rt::attr(self, RT_ID("func"));
    if (func.is_none()) {
        Ref name = rt::attr(self, RT_ID("name"));
        rt::raise(PyExc_ValueError, "Tool '%S' has no implementation function defined.", name.get());
    }
    // c[1] is the positional tuple and c[2] the keyword dict, forwarded unchanged.
    return rt::call_spread(func.get(), {}, c[1], c[2]);
}

Ref tool_signature(Call& c) {
    Ref func = rt::attr(c[0], RT_ID("func"));
    Ref inspect = c.global(RT_ID("inspect"));
    // A falsy func, such as None, gives `inspect.Signature()` with no parameters.
    if (rt::truthy(func.get())) return rt::call_method(inspect.get(), RT_ID("signature"), {func.get()});
    Ref signature_cls = rt::getattr(inspect.get(), RT_ID("Signature"));
    return rt::call(signature_cls.get());
}

/// What the signature hooks need: the descriptor class, the record-side getter, and `Tool` for `super()`
/// (empty while `Tool` itself is being made).
struct SignatureHooks : rt::State<SignatureHooks> {
    // getter is the record-side `__signature__` function that every descriptor wraps; tool_cls
    // stays empty until Tool is built.
    Ref descriptor_cls, getter, tool_cls;
    auto refs() { return std::tie(descriptor_cls, getter, tool_cls); }
};

/// `__get__` of the descriptor that stands for `__signature__` on `Tool` and on each subclass: the model
/// signature of the class on the class (pydantic's class-only attribute, which the descriptor replaced
/// and keeps), the function's signature on a record.
Ref signature_descriptor_get(Call& c) {
    PyObject* self = c[0];
    PyObject* instance = c[1];
    PyObject* owner = c[2];
    // The property's own slot reads the property's fields: refused on anything else, as
    // `property.__get__` refuses it.
    if (!PyObject_TypeCheck(self, &PyProperty_Type))
        rt::raise(PyExc_TypeError, "descriptor '__get__' requires a 'property' object but received a '%s'",
                  Py_TYPE(self)->tp_name);
    // On class access with a stored class signature, that object is bound to the owner through its
    // own `__get__`, or returned as is when it has none.
    if (instance == Py_None) {
        Ref on_class = rt::getattr_opt(self, RT_ID("_class_signature"));
        if (on_class) {
            descrgetfunc get = Py_TYPE(on_class.get())->tp_descr_get;
            if (!get) return on_class;
            // instance goes as NULL, the C form of an access through the class.
            return Ref::steal(get(on_class.get(), nullptr, owner == Py_None ? nullptr : owner));
        }
    }
    // Otherwise property's own `__get__` runs: on a record it calls the getter and gives the
    // function's signature; on the class with nothing stored it returns the descriptor itself.
    descrgetfunc get = PyProperty_Type.tp_descr_get;
    return Ref::steal(get(self, instance == Py_None ? nullptr : instance, owner == Py_None ? nullptr : owner));
}

/// pydantic's metaclass gives every model class its own class-only `__signature__`, which would hide the
/// record-side signature: the class gets the descriptor in its place, keeping pydantic's for the class.
void own_signature(SignatureHooks& h, PyObject* cls) {
    // Non-class arguments are ignored.
    if (!PyType_Check(cls)) return;
    // Only the class's own dict is read, so a `__signature__` inherited from a base never triggers
    // a replacement.
    Ref dict = Ref::steal(PyType_GetDict((PyTypeObject*)cls));
    PyObject* current;
    if (PyDict_GetItemRef(dict.get(), RT_ID("__signature__"), &current) < 0) rt::throw_error();
    Ref on_class = Ref::steal_or_null(current);
    // Nothing of the class's own, or the descriptor already in place, leaves the class as it is,
    // so repeated calls from the hooks and model_rebuild change nothing.
    if (!on_class || PyObject_TypeCheck(on_class.get(), (PyTypeObject*)h.descriptor_cls.get())) return;
    // Each class gets its own descriptor so that it can keep that class's own pydantic signature.
    Ref descriptor = rt::call(h.descriptor_cls.get(), {h.getter.get()});
    rt::setattr(descriptor.get(), RT_ID("_class_signature"), on_class.get());
    // Replaces the entry in the class dict through normal type attribute setting.
    rt::setattr(cls, RT_ID("__signature__"), descriptor.get());
}

/// `super(Tool, cls)`; `cls` itself while `Tool` is being made (only `Tool` can be `cls` then).
Ref tool_super(SignatureHooks& h, PyObject* cls) { return rt::super(h.tool_cls ? h.tool_cls.get() : cls, cls); }

Ref tool_init_subclass(Call& c) {
    SignatureHooks& h = c.state<SignatureHooks>();
    // The descriptor is put in place before pydantic's parent hook runs.
    own_signature(h, c[0]);
    Ref parent = tool_super(h, c[0]);
    Ref hook = rt::getattr(parent.get(), RT_ID("__pydantic_init_subclass__"));
    Ref no_args = rt::tuple({});
    // c[1] holds the class keyword arguments, passed on as keywords.
    return Ref::steal(PyObject_Call(hook.get(), no_args.get(), c[1]));
}

Ref tool_on_complete(Call& c) {
    SignatureHooks& h = c.state<SignatureHooks>();
    // As in tool_init_subclass, for the completion hook, which takes no arguments.
    own_signature(h, c[0]);
    Ref parent = tool_super(h, c[0]);
    return rt::call_method(parent.get(), RT_ID("__pydantic_on_complete__"));
}

/// pydantic's `model_rebuild`, then the descriptor back: a forced rebuild of a complete class gives it a
/// new class-only signature without calling the completion hook (and pydantic before 2.12, which has no
/// such hook, completes a class late only here).
Ref tool_model_rebuild(Call& c) {
    SignatureHooks& h = c.state<SignatureHooks>();
    Ref parent = tool_super(h, c[0]);
    Ref rebuild = rt::getattr(parent.get(), RT_ID("model_rebuild"));
    Ref no_args = rt::tuple({});
    // c[1] holds the keyword arguments, such as a force flag, passed on unchanged.
    Ref result = Ref::steal(PyObject_Call(rebuild.get(), no_args.get(), c[1]));
    // Runs only once the rebuild has returned; a raising rebuild propagates and skips it.
    own_signature(h, c[0]);
    return result;
}

// ---- invoke --------------------------------------------------------------------------------------

/// One call of a record's function in the executor: the record and the keyword arguments.
struct WorkerCall : rt::State<WorkerCall> {
    Ref record, kwargs;
    // Both references are moved in and owned by the state.
    WorkerCall(Ref r, Ref k) : record(std::move(r)), kwargs(std::move(k)) {}
    auto refs() { return std::tie(record, kwargs); }
};

/// Runs on a worker thread: reads the record's function at that moment and calls it.
Ref run_func_in_worker(Call& c) {
    WorkerCall& job = c.state<WorkerCall>();
    // `func` is read when the worker runs, not when invoke scheduled it.
    Ref func = rt::attr(job.record.get(), RT_ID("func"));
    return call_kwargs(func.get(), job.kwargs.get());
}

/// The text of an MCP tool-call result that reports an error, or null for any other result. Such a
/// result is returned as it comes, but it is no success.
Ref mcp_error_text(PyObject* result) {
    // Instances of built-in types cannot be CallToolResult, so they skip the module lookup.
    if (!PyType_HasFeature(Py_TYPE(result), Py_TPFLAGS_HEAPTYPE)) return nullptr;  // built-in values
    // Looks the module up in sys.modules without importing it; absent means the result is no MCP
    // error.
    Ref types = Ref::steal_or_null(PyImport_GetModule(RT_ID("mcp.types")));
    if (!types) {
        if (PyErr_Occurred()) rt::throw_error();
        return nullptr;
    }
    Ref result_cls = rt::getattr_opt(types.get(), RT_ID("CallToolResult"));
    // A missing class, or a result of another type, means no MCP error.
    if (!result_cls || !rt::isinstance(result, result_cls.get())) return nullptr;
    Ref is_error = rt::getattr(result, RT_ID("isError"));
    // A falsy `isError` marks success.
    if (!rt::truthy(is_error.get())) return nullptr;
    std::vector<Ref> texts;  // held out of the reach of the items' code until they are joined
    Ref content = rt::getattr(result, RT_ID("content"));
    Ref it = Ref::steal(PyObject_GetIter(content.get()));
    while (rt::Ref item = rt::next(it.get())) {
        Ref item_text = rt::getattr_opt(item.get(), RT_ID("text"));
        // Only str `text` attributes are kept; items without text are skipped.
        if (item_text && PyUnicode_Check(item_text.get())) texts.push_back(std::move(item_text));
    }
    // With no text at all, the result's str stands for the error.
    if (texts.empty()) return rt::pystr(result);
    Ref newline = rt::str("\n");
    // Texts are joined one per line: ["bad input", "retry"] gives "bad input\nretry".
    return Ref::steal(PyUnicode_Join(newline.get(), rt::list_of(std::move(texts)).get()));
}

/// `self._logger.info(...)` of the invocation's first line; the text is made only when it is logged.
void log_invoking(PyObject* self, PyObject* kwargs) {
    Ref logger = rt::attr(self, RT_ID("_logger"));
    // The INFO check comes first, so kwargs are formatted only when the line would be emitted.
    if (!enabled_for(logger.get(), kInfo)) return;
    Ref name = rt::attr(self, RT_ID("name"));
    // %R shows the name's repr, such as 'search' in quotes, and %S the str of kwargs.
    Ref message = Ref::steal(PyUnicode_FromFormat("Invoking tool %R with params: %S", name.get(), kwargs));
    log_at(logger.get(), RT_ID("info"), message.get());
}

/// The closing line of a call that returned `result`: an MCP error result at ERROR, else INFO.
void log_result(PyObject* self, PyObject* result) {
    Ref logger = rt::attr(self, RT_ID("_logger"));
    // The error check runs first and its line goes to `error` without an enabled check; an error
    // result is logged, not raised.
    if (Ref error_text = mcp_error_text(result)) {
        Ref name = rt::attr(self, RT_ID("name"));
        Ref message = Ref::steal(PyUnicode_FromFormat("Tool %R failed with error: %U", name.get(), error_text.get()));
        log_at(logger.get(), RT_ID("error"), message.get());
    } else if (enabled_for(logger.get(), kInfo)) {
        Ref name = rt::attr(self, RT_ID("name"));
        Ref message = Ref::steal(PyUnicode_FromFormat("Tool %R completed successfully with result: %S", name.get(),
                                                      result));
        log_at(logger.get(), RT_ID("info"), message.get());
    }
}

// Every line reads `_logger`, and the call reads `func`, when it happens, as `self._logger.info(...)` and
// `await self.func(**kwargs)` do: a log call runs the handlers' code, which may change the record.
rt::Async tool_invoke(rt::Args c) {
    const Ref& self = c.ref(0);
    const Ref& kwargs = c.ref(1);
    {
        // Checked before any logging; the inner scope drops this reference, so the call later
        // reads `func` afresh.
        Ref func = rt::attr(self.get(), RT_ID("func"));
        if (func.is_none()) {
            Ref name = rt::attr(self.get(), RT_ID("name"));
            rt::raise(PyExc_ValueError, "Tool %R has no implementation function defined.", name.get());
        }
    }
    // Logged before the try, so a failure of this line propagates without the ERROR line.
    log_invoking(self.get(), kwargs.get());

    // The failure is kept and handled after the try, where the logging runs under a HandledScope.
    std::optional<rt::Error> failure;
    FrameRef result;
    try {
        FrameRef is_async = rt::attr(self.get(), RT_ID("is_async"));
        // The flag is read from the record at call time.
        if (rt::truthy(is_async.get())) {
            FrameRef func = rt::attr(self.get(), RT_ID("func"));
            // Whatever the function returns is awaited as it is.
            FrameRef pending = call_kwargs(func.get(), kwargs.get());
            result = co_await pending;
        } else {
            FrameRef asyncio = c.global(RT_ID("asyncio"));
            // get_running_loop raises RuntimeError when no loop runs; inside the try, that is
            // logged as a failure.
            FrameRef loop = rt::call_method(asyncio.get(), RT_ID("get_running_loop"));
            FrameRef module_name = c.global(RT_ID("__name__"));
            FrameRef job = rt::function(module_name.get(), c.globals(), "Tool.invoke.<locals>.<lambda>", {},
                                        run_func_in_worker,
                                        FnOptions{.closure = rt::make_state<WorkerCall>(self, kwargs)});
            // None picks the loop's default executor; awaiting the future gives the function's
            // return value or raises its exception.
            FrameRef pending = rt::call_method(loop.get(), RT_ID("run_in_executor"), {Py_None, job.get()});
            result = co_await pending;
            // A synchronous-looking function that gave a coroutine has not run yet: it runs here.
            FrameRef is_coroutine = rt::call_method(asyncio.get(), RT_ID("iscoroutine"), {result.get()});
            if (rt::truthy(is_coroutine.get())) {
                // The coroutine is moved out of result before result is reassigned with its
                // awaited value.
                FrameRef coroutine = std::move(result);
                result = co_await coroutine;
            }
        }
        // Logging the result sits inside the try, so an error raised by that logging is itself
        // caught and logged at ERROR.
        log_result(self.get(), result.get());
    } catch (rt::Error& e) {
        // Only Exception subclasses are logged; others, such as asyncio.CancelledError, pass
        // through unlogged.
        if (!e.matches(PyExc_Exception)) throw;
        failure = e;
    }
    if (failure) {
        // Logged as an `except` block would: the failure is the exception being handled meanwhile.
        rt::HandledScope handled(failure->value());
        Ref logger = rt::attr(self.get(), RT_ID("_logger"));
        Ref name = rt::attr(self.get(), RT_ID("name"));
        // %S gives the str of the exception.
        Ref message = Ref::steal(PyUnicode_FromFormat("Tool %R failed with error: %S", name.get(), failure->value()));
        log_at(logger.get(), RT_ID("error"), message.get());
        // The same error is raised again after its log line.
        throw *failure;
    }
    co_return result;
}

// ---- load_mcp_tools ------------------------------------------------------------------------------

/// Appends `Tool.from_mcp(session, item)` for each listed tool of one page.
void convert_page(PyObject* globals, PyObject* session, PyObject* listing, PyObject* tools) {
    Ref listed = rt::getattr(listing, RT_ID("tools"));
    Ref it = Ref::steal(PyObject_GetIter(listed.get()));
    while (rt::Ref item = rt::next(it.get())) {
        // Tool is read from the module globals for each item, so the module's current binding
        // makes the records.
        Ref Tool = rt::load_global(globals, RT_ID("Tool"));
        // Each record comes from `Tool.from_mcp(session, item)` and is appended in listing order.
        Ref record = rt::call_method(Tool.get(), RT_ID("from_mcp"), {session, item.get()});
        rt::check(PyList_Append(tools, record.get()));
    }
}

rt::Async load_mcp_tools(rt::Args c) {
    PyObject* session = c[0];
    PyObject* globals = c.globals();
    FrameRef tools = rt::list();
    // The first page is requested without a cursor.
    FrameRef pending = rt::call_method(session, RT_ID("list_tools"));
    FrameRef listing = co_await pending;
    convert_page(globals, session, listing.get(), tools.get());
    // A paginated listing: every page, in order, until the server gives no further cursor. A cursor given
    // twice would make the listing go round for ever: it ends the loading, nothing is returned.
    FrameRef seen = Ref::steal(PySet_New(nullptr));
    for (;;) {
        FrameRef cursor = rt::getattr_opt(listing.get(), RT_ID("nextCursor"));
        // A missing, None or empty nextCursor ends the listing.
        if (!cursor || !rt::truthy(cursor.get())) break;
        // PySet_Contains gives -1 on error, such as an unhashable cursor.
        int repeated = PySet_Contains(seen.get(), cursor.get());
        if (repeated < 0) rt::throw_error();
        // Cursors "a", "b", then "a" again raise here on the third page, discarding the tools
        // gathered so far.
        if (repeated) rt::raise(PyExc_ValueError, "The MCP tool listing repeated the cursor %R.", cursor.get());
        rt::check(PySet_Add(seen.get(), cursor.get()));
        FrameRef list_tools = rt::getattr(session, RT_ID("list_tools"));
        // Later pages pass the cursor as the `cursor` keyword.
        pending = rt::call(list_tools.get(), {}, {{"cursor", cursor.get()}});
        listing = co_await pending;
        convert_page(globals, session, listing.get(), tools.get());
    }
    co_return tools;
}

}  // namespace

RT_MODULE(tavo_core_schema_tool, "tavo_core.schema.tool",
          "Defines the Tool class for LM tools in the Model Context Protocol standard.\n\n"
          "A Tool carries the MCP tool definition (name, schemas, annotations) together with the callable that\n"
          "implements it. Records are made with the `tool` decorator, from MCP client sessions with\n"
          "`load_mcp_tools`, from components with `Component.as_tool`, and from LangChain, Google ADK and MCP\n"
          "tool definitions through the `Tool.from_*` class methods.") {
    m.bind_from("__future__", "annotations");
    m.bind_import("asyncio");
    m.bind_import("inspect");
    m.bind_from("logging", "Logger");
    m.bind_from("typing", "Any");
    m.bind_from("typing", "Callable");
    Ref ParamSpec = m.bind_from("typing", "ParamSpec");
    Ref TypeVar = m.bind_from("typing", "TypeVar");
    m.bind_from("typing", "get_type_hints");
    m.bind_from("mcp.client.session", "ClientSession");
    // mcp.types.Tool is bound as MCPTool, since this module's own class takes the name Tool.
    m.bind_from("mcp.types", "Tool", "MCPTool");
    m.bind_from("pydantic", "BaseModel");
    Ref ConfigDict = m.bind_from("pydantic", "ConfigDict");
    Ref Field = m.bind_from("pydantic", "Field");
    m.bind_from("pydantic", "create_model");
    Ref field_validator = m.bind_from("pydantic", "field_validator");
    m.bind_from("tavo_core.logging", "LoggerManager");

    // P and R are named by the annotation strings of `tool` and its decorator.
    m.set("P", rt::call(ParamSpec.get(), {RT_ID("P")}));
    m.set("R", rt::call(TypeVar.get(), {RT_ID("R")}));
    // The key under which get_type_hints reports a return annotation.
    m.set("TYPE_HINT_RETURN", rt::str("return"));
    // Lowercase prefixes, matched against lowercased docstring lines.
    m.set("ARGUMENTS_FIELDS",
          rt::tuple({rt::str("args").get(), rt::str("arguments").get(), rt::str("parameters").get()}));
    {
        Ref words[] = {rt::str("returns"),    rt::str("yields"),   rt::str("raises"),
                       rt::str("attributes"), rt::str("examples"), rt::str("notes")};
        m.set("TERMINATING_FIELDS", rt::tuple({words[0].get(), words[1].get(), words[2].get(), words[3].get(),
                                               words[4].get(), words[5].get()}));
    }

    m.set("_build_field_definitions",
          rt::function(m, "_build_field_definitions",
                       {{"params", ParamKind::Pos, {}, text("dict[str, inspect.Parameter]")},
                        {"type_hints", ParamKind::Pos, {}, text("dict[str, Any]")},
                        {"tool_description", ParamKind::Pos, rt::none(), text("str | None")}},
                       build_field_definitions,
                       FnOptions{.doc = "Builds the field definitions of a function's input model.\n\n"
                                        "Variadic parameters are left out; a parameter without annotation is typed\n"
                                        "`Any`, one without default is required, and a parameter documented in the\n"
                                        "argument section of the tool description gets that text as description.\n\n"
                                        "Args:\n"
                                        "    params (dict[str, inspect.Parameter]): The parameters of the function's\n"
                                        "        signature.\n"
                                        "    type_hints (dict[str, Any]): The function's resolved type hints.\n"
                                        "    tool_description (str | None): The tool description. Defaults to None.\n\n"
                                        "Returns:\n"
                                        "    dict[str, tuple[Any, Field]]: The definitions by parameter name, in\n"
                                        "        signature order, as `create_model` takes them.",
                                 .returns = text("dict[str, tuple[Any, Field]]")}));
    m.set("_extract_param_doc",
          rt::function(m, "_extract_param_doc",
                       {{"docstring", ParamKind::Pos, {}, text("str")},
                        {"param_name", ParamKind::Pos, {}, text("str")}},
                       extract_param_doc_fn,
                       FnOptions{.doc = "Finds the description of one parameter in a Google-style docstring.\n\n"
                                        "Only the first line of the description is returned.\n\n"
                                        "Args:\n"
                                        "    docstring (str): The docstring to search.\n"
                                        "    param_name (str): The name of the parameter.\n\n"
                                        "Returns:\n"
                                        "    str | None: The description, or None when the parameter is not\n"
                                        "        documented in the argument section.",
                                 .returns = text("str | None")}));
    // `_func` is positional and the rest keyword-only, so both `tool(f, name=...)` and
    // `@tool(name=...)` work.
    m.set("tool",
          rt::function(m, "tool",
                       {{"_func", ParamKind::Pos, rt::none(), text("Callable[P, R] | None")},
                        {"name", ParamKind::KwOnly, rt::none(), text("str | None")},
                        {"description", ParamKind::KwOnly, rt::none(), text("str | None")},
                        {"title", ParamKind::KwOnly, rt::none(), text("str | None")}},
                       tool_factory,
                       FnOptions{.doc =
                                     "Turns a function into a Tool.\n\n"
                                     "Used bare (`@tool`), with keyword arguments (`@tool(name=...)`), or called on\n"
                                     "a function. The input schema comes from the function's parameters and\n"
                                     "type hints, with parameter descriptions from the argument section of the\n"
                                     "description; the output schema from its return type.\n\n"
                                     "Args:\n"
                                     "    _func (Callable[P, R] | None): The function to convert. Defaults to None.\n"
                                     "    name (str | None): The tool name. Defaults to the function's name.\n"
                                     "    description (str | None): The tool description. Defaults to the\n"
                                     "        function's cleaned docstring.\n"
                                     "    title (str | None): The display name of the tool. Defaults to None.\n\n"
                                     "Returns:\n"
                                     "    Callable[[Callable[P, R]], Callable[P, R]] | Callable[P, R]: The decorator,\n"
                                     "        or the Tool when a function is given.",
                                 .returns = text("Callable[[Callable[P, R]], Callable[P, R]] | Callable[P, R]")}));

    rt::ClassBuilder b(m, "Tool", {m.get("BaseModel").get()});
    b.doc("Model Context Protocol (MCP)-style Tool definition, with the function that implements it.\n\n"
          "Attributes:\n"
          "    name (str): The identifier of the tool, used for programmatic access.\n"
          "    input_schema (dict[str, Any]): The JSON Schema of the tool's parameters (wire name\n"
          "        \"inputSchema\"). A Pydantic model class is turned into its JSON Schema.\n"
          "    description (str | None): What the tool does. Defaults to None.\n"
          "    title (str | None): The display name of the tool. Defaults to None.\n"
          "    output_schema (dict[str, Any] | None): The JSON Schema of the tool's output (wire name\n"
          "        \"outputSchema\"). A Pydantic model class is turned into its JSON Schema. Defaults to None.\n"
          "    annotations (dict[str, Any] | None): Additional tool information for clients. Defaults to None.\n"
          "    meta (dict[str, Any] | None): Private metadata not meant for end users (wire name \"_meta\").\n"
          "        Defaults to None.\n"
          "    func (Callable | None): The callable that implements the tool. Defaults to None.\n"
          "    is_async (bool): Whether `invoke` awaits the function (True) or runs it in a worker thread\n"
          "        (False). Defaults to False.");
    auto field_with = [&](std::initializer_list<rt::KW> kw) { return rt::call(Field.get(), {}, kw); };
    // Annotated without default, so name is required.
    b.annotate("name", text("str"));
    // Also required; with validate_by_name both "inputSchema" and "input_schema" are accepted on
    // input.
    b.field("input_schema", text("dict[str, Any] | type[BaseModel]"), field_with({{"alias", RT_ID("inputSchema")}}));
    b.field("description", text("str | None"), rt::none());
    b.field("title", text("str | None"), rt::none());
    b.field("output_schema", text("dict[str, Any] | type[BaseModel] | None"),
            field_with({{"default", Py_None}, {"alias", RT_ID("outputSchema")}}));
    b.field("annotations", text("dict[str, Any] | None"), rt::none());
    // The field is named meta but read from "_meta" by alias.
    b.field("meta", text("dict[str, Any] | None"), field_with({{"default", Py_None}, {"alias", RT_ID("_meta")}}));
    b.field("func", text("Callable | None"), field_with({{"default", Py_None}}));
    b.field("is_async", text("bool"), field_with({{"default", Py_False}}));
    // validate_by_name lets tool_decorator pass field names despite the aliases;
    // arbitrary_types_allowed permits annotations naming classes pydantic has no schema for, such
    // as Logger.
    b.attr("model_config",
           rt::call(ConfigDict.get(), {}, {{"validate_by_name", Py_True}, {"arbitrary_types_allowed", Py_True}}));
    // The leading underscore makes pydantic keep this as a private attribute in
    // `__pydantic_private__`, which private_attributes and logger_instance read.
    b.field("_logger_instance", text("Logger | None"), rt::none());

    b.classmethod("from_langchain", {{"cls"}, {"langchain_tool", ParamKind::Pos, {}, text("Any")}}, tool_from_langchain,
                  FnOptions{.doc =
                                "Converts a LangChain tool into a Tool.\n\n"
                                "Args:\n"
                                "    langchain_tool (Any): The LangChain tool, as an object or a dict-like value.\n\n"
                                "Returns:\n"
                                "    Tool: The converted tool.",
                            .returns = text("Tool")});
    b.classmethod("from_google_adk",
                  {{"cls"},
                   {"function_declaration", ParamKind::Pos, {}, text("Any")},
                   {"func", ParamKind::Pos, rt::none(), text("Callable | None")}},
                  tool_from_google_adk,
                  FnOptions{.doc = "Converts a Google ADK function declaration into a Tool.\n\n"
                                   "Args:\n"
                                   "    function_declaration (Any): The function declaration.\n"
                                   "    func (Callable | None): The function that implements it. Defaults to None.\n\n"
                                   "Returns:\n"
                                   "    Tool: The converted tool.",
                            .returns = text("Tool")});
    b.classmethod("from_mcp",
                  {{"cls"},
                   {"session", ParamKind::Pos, {}, text("ClientSession")},
                   {"mcp_tool", ParamKind::Pos, {}, text("MCPTool")}},
                  tool_from_mcp,
                  FnOptions{.doc = "Converts a tool listed by an MCP client session into a Tool.\n\n"
                                   "The Tool's function calls the MCP tool through the session.\n\n"
                                   "Args:\n"
                                   "    session (ClientSession): The MCP client session.\n"
                                   "    mcp_tool (MCPTool): The MCP tool.\n\n"
                                   "Returns:\n"
                                   "    Tool: The converted tool.",
                            .returns = text("Tool")});

    // mode "before" runs the validator ahead of type validation, so a model class can still reach
    // a dict-typed field.
    Ref before_input = rt::call(field_validator.get(), {RT_ID("input_schema")}, {{"mode", RT_ID("before")}});
    Ref validate_input =
        b.fn("validate_input_schema", {{"cls"}, {"v", ParamKind::Pos, {}, text("Any")}}, tool_validate_input_schema,
             FnOptions{.doc = "Turns a Pydantic model class given as input schema into its JSON Schema.\n\n"
                              "Raises:\n"
                              "    ValueError: If the value is neither a dict nor a Pydantic model class.",
                       .returns = text("dict[str, Any]")});
    // The function is wrapped in classmethod first, matching `@field_validator(...)` placed over
    // `@classmethod`.
    b.attr("validate_input_schema",
           rt::call(before_input.get(), {Ref::steal(PyClassMethod_New(validate_input.get())).get()}));
    Ref before_output = rt::call(field_validator.get(), {RT_ID("output_schema")}, {{"mode", RT_ID("before")}});
    Ref validate_output =
        b.fn("validate_output_schema", {{"cls"}, {"v", ParamKind::Pos, {}, text("Any")}}, tool_validate_output_schema,
             FnOptions{.doc = "Turns a Pydantic model class given as output schema into its JSON Schema.\n\n"
                              "Raises:\n"
                              "    ValueError: If the value is neither None, a dict nor a Pydantic model\n"
                              "        class.",
                       .returns = text("dict[str, Any] | None")});
    b.attr("validate_output_schema",
           rt::call(before_output.get(), {Ref::steal(PyClassMethod_New(validate_output.get())).get()}));

    {
        Ref fget = b.fn("_logger", {{"self"}}, tool_logger,
                        FnOptions{.doc = "The logger of the record, named after its class and made on first use.",
                                  .returns = text("Logger")});
        // `_logger` is a read-only property over tool_logger.
        b.attr("_logger", rt::call((PyObject*)&PyProperty_Type, {fget.get()}));
    }
    // Makes a record callable like the function it wraps.
    b.method("__call__",
             {{"self"}, {"args", ParamKind::VarArgs, {}, text("Any")}, {"kwargs", ParamKind::VarKw, {}, text("Any")}},
             tool_call,
             FnOptions{.doc = "Calls the tool's function with the given arguments and returns what it returns.\n\n"
                              "The result of an asynchronous function is its coroutine, not yet awaited.\n\n"
                              "Raises:\n"
                              "    ValueError: If the tool has no function.",
                       .returns = text("Any")});
    Ref signature_getter = b.fn("__signature__", {{"self"}}, tool_signature,
                                FnOptions{.doc = "The signature of the tool's function; an empty one without function.",
                                          .returns = text("inspect.Signature")});
    // A plain property at first; pydantic's metaclass replaces it, and the hooks below put the
    // descriptor back.
    b.attr("__signature__", rt::call((PyObject*)&PyProperty_Type, {signature_getter.get()}));
    // One state shared by the three hook classmethods and by the call made after the class is
    // built.
    Ref hooks = rt::make_state<SignatureHooks>();
    {
        SignatureHooks& h = rt::state<SignatureHooks>(hooks.get());
        h.getter = signature_getter;
        // Subclassing property lets the descriptor reuse property's getter handling and pass its
        // own type check in `__get__`.
        rt::ClassBuilder d(m, "Tool._SignatureDescriptor", {(PyObject*)&PyProperty_Type});
        d.doc("The signature of the model on the class, of the tool's function on a record.");
        d.method("__get__",
                 {{"self"},
                  {"instance", ParamKind::Pos, {}, text("Any")},
                  {"owner", ParamKind::Pos, rt::none(), text("Any")}},
                 signature_descriptor_get, FnOptions{.returns = text("Any")});
        // Built before Tool, so own_signature can test for and create instances of it.
        h.descriptor_cls = d.build();
        // tool_cls stays empty until Tool exists, so tool_super uses cls itself while the class is
        // being created.
        b.class_slot(hooks, h.tool_cls);
    }
    // Subclasses keep the record-side signature: each gets the descriptor once pydantic has made it.
    b.classmethod("__pydantic_init_subclass__", {{"cls"}, {"kwargs", ParamKind::VarKw, {}, text("Any")}},
                  tool_init_subclass,
                  FnOptions{.doc = "Gives a subclass the signature descriptor in place of pydantic's class-only one.",
                            .closure = hooks,
                            .returns = text("None")});
    b.classmethod("__pydantic_on_complete__", {{"cls"}}, tool_on_complete,
                  FnOptions{.doc = "Gives a class completed late (a deferred annotation) the signature descriptor.",
                            .closure = hooks,
                            .returns = text("None")});
    b.classmethod("model_rebuild", {{"cls"}, {"kwargs", ParamKind::VarKw, {}, text("Any")}}, tool_model_rebuild,
                  FnOptions{.doc = "Rebuilds the model as `BaseModel.model_rebuild` does, keeping the signature "
                                   "descriptor.\n\n"
                                   "A forced rebuild gives the class a new class-only signature without calling the "
                                   "completion hook.",
                            .closure = hooks,
                            .returns = text("bool | None")});
    // invoke is an async method whose body is tool_invoke.
    b.after("invoke",
            b.fn("invoke", {{"self"}, {"kwargs", ParamKind::VarKw, {}, text("Any")}}, rt::async_method<tool_invoke>,
                 FnOptions{.doc = "Invokes the tool's function with the keyword arguments and returns its result.\n\n"
                                  "An asynchronous function (`is_async`) is awaited; any other runs in the running\n"
                                  "event loop's default executor. The call and its result are logged at INFO, and a\n"
                                  "failure at ERROR before it is raised again.\n\n"
                                  "Args:\n"
                                  "    **kwargs (Any): The arguments of the function.\n\n"
                                  "Returns:\n"
                                  "    Any: The function's result.\n\n"
                                  "Raises:\n"
                                  "    ValueError: If the tool has no function.",
                           .is_async = true,
                           .returns = text("Any")}));
    // What the compiler records for a class body: the `self.<name>` its methods assign. Stays last.
    b.attr("__static_attributes__", rt::tuple({RT_ID("_logger_instance")}));
    // Building the class runs pydantic's metaclass, which replaces `__signature__`.
    Ref Tool = b.build();

    // pydantic's metaclass replaced the property by a class-only model signature (the completion hook
    // has put the descriptor back already where pydantic calls it).
    own_signature(rt::state<SignatureHooks>(hooks.get()), Tool.get());

    // Awaiting load_mcp_tools returns the list of records.
    m.set("load_mcp_tools",
          rt::function(m, "load_mcp_tools", {{"session", ParamKind::Pos, {}, text("ClientSession")}},
                       rt::async_method<load_mcp_tools>,
                       FnOptions{.doc =
                                     "Loads the tools of an MCP client session as Tools.\n\n"
                                     "Every page of the session's tool listing is read, in order; each Tool calls its\n"
                                     "MCP tool through the session.\n\n"
                                     "Args:\n"
                                     "    session (ClientSession): The initialised MCP client session.\n\n"
                                     "Returns:\n"
                                     "    list[Tool]: The tools, in the order of the listing.\n\n"
                                     "Raises:\n"
                                     "    ValueError: If the listing gives a cursor it gave before.",
                                 .is_async = true,
                                 .returns = text("list[Tool]")}));
}
