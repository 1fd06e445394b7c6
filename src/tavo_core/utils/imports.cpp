// tavo_core.utils.imports: the `deprecated` decorator and the optional-package check.
#include "runtime/classes.h"
#include "runtime/iter.h"

#include <vector>

namespace {

using rt::Call;
using rt::ParamKind;
using rt::Param;
using rt::Ref;

using rt::join;

// ---- check_optional_packages --------------------------------------------------------------------

Ref check_optional_packages(Call& c) {
    // Each name is looked up with `importlib.util.find_spec`, which locates a module without
    // importing it. Every name with no spec is collected, and only after the whole walk is one
    // ImportError raised naming them all. Returns None when every package is found, which includes
    // an empty `packages`.
    PyObject* packages = c[0];
    PyObject* error_message = c[1];
    PyObject* install_instructions = c[2];
    PyObject* extras = c[3];

    // Read afresh on each call from the module's global `importlib`.
    Ref importlib = c.global(RT_ID("importlib"));
    Ref util = rt::getattr(importlib.get(), RT_ID("util"));
    Ref find_spec = rt::getattr(util.get(), RT_ID("find_spec"));

    // Scratch held here, out of reach of the code the look-ups and the names' __format__ run.
    std::vector<Ref> missing;
    // Names are kept in the order they are found, duplicates included, so a name given twice is
    // reported twice.
    auto look_up = [&](Ref name) {
        Ref spec;
        try {
            spec = rt::call(find_spec.get(), {name.get()});
        } catch (rt::Error& e) {
            // A missing parent package, or a module without a spec, means the package cannot be
            // imported: report it with the others rather than leak the look-up's own error.
            if (!e.matches(PyExc_ModuleNotFoundError) && !e.matches(PyExc_ValueError)) throw;
            spec = rt::none();
        }
        if (spec.is_none()) missing.push_back(std::move(name));
    };
    // A lone text is taken as one name rather than walked letter by letter, since a text is itself
    // iterable.
    if (PyUnicode_Check(packages)) {
        look_up(Ref::borrow(packages));
    } else {
        Ref it = Ref::steal(PyObject_GetIter(packages));
        while (rt::Ref name = rt::next(it.get())) look_up(std::move(name));
    }
    if (missing.empty()) return rt::none();

    Ref first;
    // Any truthy `error_message` replaces the generated first line whole; an empty text falls back
    // to the generated one.
    if (rt::truthy(error_message)) {
        first = Ref::borrow(error_message);
    } else {
        std::vector<Ref> quoted;
        quoted.reserve(missing.size());
        // Each name is turned to text and quoted: missing a and b give "The following packages are
        // missing: 'a', 'b'".
        for (const Ref& name : missing) {
            Ref text = rt::format_plain(name.get());
            quoted.push_back(Ref::steal(PyUnicode_FromFormat("'%U'", text.get())));
        }
        Ref joined = join(RT_ID(", "), rt::list_of(std::move(quoted)).get());
        first = Ref::steal(PyUnicode_FromFormat("The following packages are missing: %U", joined.get()));
    }

    Ref second;
    // Tested against None, not for truth, so an empty text is kept and gives an empty second line,
    // unlike `error_message`.
    if (install_instructions != Py_None) {
        second = Ref::borrow(install_instructions);
    } else if (rt::truthy(extras)) {
        std::vector<Ref> flags;
        auto add_flag = [&](PyObject* extra) {
            Ref text = rt::format_plain(extra);
            flags.push_back(Ref::steal(PyUnicode_FromFormat("--extra %U", text.get())));
        };
        // As with `packages`, a lone text is one extra; a list ['x', 'y'] gives '--extra x --extra
        // y' inside the suggested command.
        if (PyUnicode_Check(extras)) {
            add_flag(extras);
        } else {
            Ref eit = Ref::steal(PyObject_GetIter(extras));
            while (rt::Ref extra = rt::next(eit.get())) add_flag(extra.get());
        }
        Ref joined = join(RT_ID(" "), rt::list_of(std::move(flags)).get());
        second = Ref::steal(PyUnicode_FromFormat("Please install the required extras with 'uv sync %U'", joined.get()));
    } else {
        second = rt::str("Please update your environment with 'uv sync' or install the required extras with "
                         "'uv sync --extra <extras>'");
    }

    Ref first_text = rt::format_plain(first.get());
    Ref second_text = rt::format_plain(second.get());
    // The two parts are joined by a period and a line break: first 'Missing a' and second 'Install
    // b' give 'Missing a.' on one line and 'Install b' on the next.
    Ref message = Ref::steal(PyUnicode_FromFormat("%U.\n%U", first_text.get(), second_text.get()));
    Ref error = rt::call(PyExc_ImportError, {message.get()});
    rt::raise_exc(error.get());
}

// ---- deprecated ---------------------------------------------------------------------------------

Ref deprecated_class_marker(Call&) { return rt::none(); }

/// What the `__new__` of a decorated class keeps.
struct DeprecatedNew : rt::State<DeprecatedNew> {
    // `emit_warning` is the deprecation-wrapped marker function, whose call emits the warning;
    // `original_new` is the `__new__` the class had before decoration.
    Ref emit_warning, original_new;
    auto refs() { return std::tie(emit_warning, original_new); }
};

/// `__new__` of a decorated class: warn first, then make the instance as the class did before.
Ref wrapped_new(Call& c) {
    PyObject* cls = c[0];
    PyObject* args = c[1];
    PyObject* kwargs = c[2];
    // Held across the warning, which runs Python code: the state lives only as long as whoever called this
    // function keeps the function.
    DeprecatedNew& s = c.state<DeprecatedNew>();
    Ref emit_warning = s.emit_warning;
    Ref held_new = s.original_new;
    PyObject* original_new = held_new.get();

    rt::call(emit_warning.get());

    // Looked up once and kept for the life of the process; it is compared by identity below.
    static PyObject* object_new = nullptr;  // object.__new__ never changes
    if (!object_new) object_new = rt::getattr((PyObject*)&PyBaseObject_Type, RT_ID("__new__")).release();
    // The class now has its own `__new__`, so object.__new__ given the constructor's arguments
    // would raise TypeError; it gets the class alone and only `__init__` sees the arguments.
    if (original_new == object_new) return rt::call(object_new, {cls});

    // A `__new__` of the class's own is called with the class prepended: for C(1, 2) the call is
    // original_new(C, 1, 2).
    const Py_ssize_t n = PyTuple_GET_SIZE(args);
    Ref full = Ref::steal(PyTuple_New(n + 1));
    PyTuple_SET_ITEM(full.get(), 0, Py_NewRef(cls));
    for (Py_ssize_t i = 0; i < n; i++) PyTuple_SET_ITEM(full.get(), i + 1, Py_NewRef(PyTuple_GET_ITEM(args, i)));
    // An empty keyword dictionary is passed as NULL, which the call treats as no keywords.
    return Ref::steal(PyObject_Call(original_new, full.get(), PyDict_GET_SIZE(kwargs) ? kwargs : nullptr));
}

// Anything `inspect.isclass` rejects goes straight to the shared function decorator, and that
// decorator's result is returned. A class is changed in place and returned as the same object: its
// `__new__` is replaced by `wrapped_new` and the marker attribute is set to True, so a second
// decoration returns at the check below.
Ref decorator(Call& c) {
    PyObject* obj = c[0];
    PyObject* function_decorator = c.closure();

    Ref inspect = c.global(RT_ID("inspect"));
    Ref is_class = rt::call_method(inspect.get(), RT_ID("isclass"), {obj});
    if (!rt::truthy(is_class.get())) return rt::call(function_decorator, {obj});

    // Only the class's own dictionary counts: a subclass of a decorated class is not marked.
    Ref marker_attr = c.global(RT_ID("_DEPRECATED_MARKER_ATTR"));
    Ref own = rt::getattr(obj, RT_ID("__dict__"));
    Ref mark = rt::call_method(own.get(), RT_ID("get"), {marker_attr.get()});
    if (rt::truthy(mark.get())) return Ref::borrow(obj);

    // A do-nothing function given the class's name and docstring by `update_wrapper`, with
    // `updated=()` so that the class's `__dict__` is not merged into it; decorating it yields a
    // callable whose every call emits the class's warning.
    Ref marker = rt::function(c, "deprecated.<locals>.decorator.<locals>.deprecated_class_marker", {},
                              deprecated_class_marker, rt::FnOptions{.returns = rt::none()});
    Ref functools = c.global(RT_ID("functools"));
    Ref no_updates = Ref::steal(PyTuple_New(0));
    rt::call(rt::getattr(functools.get(), RT_ID("update_wrapper")).get(), {marker.get(), obj},
             {{"updated", no_updates.get()}});
    Ref emit_warning = rt::call(function_decorator, {marker.get()});

    // Read before `__new__` is replaced, so the wrapper calls what the class or its bases had, not
    // itself.
    Ref original_new = rt::getattr(obj, RT_ID("__new__"));
    Ref Any = c.global(RT_ID("Any"));
    rt::FnOptions opts;
    opts.closure = rt::make_state<DeprecatedNew>();
    rt::state<DeprecatedNew>(opts.closure.get()).emit_warning = emit_warning;
    rt::state<DeprecatedNew>(opts.closure.get()).original_new = original_new;
    opts.returns = Any;
    Ref new_fn = rt::function(c, "deprecated.<locals>.decorator.<locals>.wrapped_new",
                              {{"cls", ParamKind::Pos, {}, Ref::borrow((PyObject*)&PyType_Type)},
                               {"args", ParamKind::VarArgs, {}, Any},
                               {"kwargs", ParamKind::VarKw, {}, Any}},
                              wrapped_new, std::move(opts));
    // Wrapped as a staticmethod, the form Python gives `__new__`, so the class is passed
    // explicitly as `cls` when an instance is made.
    Ref as_static = Ref::steal(PyStaticMethod_New(new_fn.get()));
    rt::setattr(obj, RT_ID("__new__"), as_static.get());
    rt::setattr(obj, marker_attr.get(), Py_True);
    return Ref::borrow(obj);
}

// `_deprecated` is the `deprecation` package's decorator, bound under this name at import; it is
// called once here with all four arguments by keyword, and the returned `decorator` keeps its
// result as closure.
Ref deprecated(Call& c) {
    Ref factory = c.global(RT_ID("_deprecated"));
    // Made at once, and shared by every object the returned decorator is applied to.
    Ref function_decorator = rt::call(factory.get(), {},
                                      {{"deprecated_in", c[0]},
                                       {"removed_in", c[1]},
                                       {"current_version", c[2]},
                                       {"details", c[3]}});
    rt::FnOptions opts;
    opts.closure = std::move(function_decorator);
    return rt::function(c, "deprecated.<locals>.decorator", {{"obj"}}, decorator, std::move(opts));
}

Ref overload_stub(Call&) { return rt::none(); }

const char* const kDeprecatedDoc =
    "Mark a function or a class as deprecated.\n"
    "\n"
    "A decorated function warns on every call. A decorated class stays the same class object and\n"
    "warns on every instantiation, including one that bypasses ``__init__``; decorating it again\n"
    "changes nothing.\n"
    "\n"
    "Args:\n"
    "    deprecated_in: The version in which the object was deprecated.\n"
    "    removed_in: The version in which it will be removed.\n"
    "    current_version: The current version of the package.\n"
    "    details: Further text for the warning.\n"
    "\n"
    "Returns:\n"
    "    The decorator.\n";

const char* const kCheckDoc =
    "Check that optional packages can be found.\n"
    "\n"
    "Args:\n"
    "    packages: One import name or several.\n"
    "    error_message: Replaces the first line of the error text.\n"
    "    install_instructions: The second line of the error text; built from ``extras`` when None.\n"
    "    extras: Names of installation extras for the built hint.\n"
    "\n"
    "Raises:\n"
    "    ImportError: If a package cannot be found; the text names every missing one.\n";

}  // namespace

RT_MODULE(tavo_core_utils_imports, "tavo_core.utils.imports", "Utilities for handling package imports.") {
    m.bind_import("functools");
    m.bind_import("importlib.util");
    m.bind_import("inspect");
    Ref Any = m.bind_from("typing", "Any");
    Ref Callable = m.bind_from("typing", "Callable");
    Ref TypeVar = m.bind_from("typing", "TypeVar");
    Ref overload = m.bind_from("typing", "overload");
    m.bind_from("deprecation", "deprecated", "_deprecated");

    PyObject* str_t = (PyObject*)&PyUnicode_Type;
    Ref str_ann = Ref::borrow(str_t);
    Ref list_str = Ref::steal(PyObject_GetItem((PyObject*)&PyList_Type, str_t));
    Ref str_or_list = Ref::steal(PyNumber_Or(str_t, list_str.get()));
    Ref optional_str = Ref::steal(PyNumber_Or(str_t, Py_None));
    Ref optional_extras = Ref::steal(PyNumber_Or(str_or_list.get(), Py_None));
    m.set("check_optional_packages",
          rt::function(m, "check_optional_packages",
                       {{"packages", ParamKind::Pos, {}, str_or_list},
                        {"error_message", ParamKind::Pos, rt::none(), optional_str},
                        {"install_instructions", ParamKind::Pos, rt::none(), optional_str},
                        {"extras", ParamKind::Pos, rt::none(), optional_extras}},
                       check_optional_packages, rt::FnOptions{.doc = kCheckDoc, .returns = rt::none()}));

    // `_T` is bound to Callable[..., Any] and `_C` is unbound; the overload stubs use them to say
    // the decorator returns the same kind of object it was given.
    Ref any_callable = Ref::steal(PyObject_GetItem(Callable.get(), rt::tuple({Py_Ellipsis, Any.get()}).get()));
    Ref T = rt::call(TypeVar.get(), {RT_ID("_T")}, {{"bound", any_callable.get()}});
    m.set("_T", T);
    Ref C = rt::call(TypeVar.get(), {RT_ID("_C")});
    m.set("_C", C);
    // The attribute written on decorated classes; `decorator` looks for it only in the class's own
    // `__dict__`.
    m.set("_DEPRECATED_MARKER_ATTR", rt::str("__tavo_deprecated_wrapped__"));

    // Two overloads for type checkers (class -> same class, callable -> same callable), then the
    // implementation.
    auto stub_params = [&]() -> std::vector<Param> {
        return {{"deprecated_in", ParamKind::Pos, {}, str_ann},
                {"removed_in", ParamKind::Pos, {}, str_ann},
                {"current_version", ParamKind::Pos, Ref::borrow(Py_Ellipsis), optional_str},
                {"details", ParamKind::Pos, Ref::borrow(Py_Ellipsis), str_ann}};
    };
    // `typing.overload` records each stub by module, qualified name and first line number, so the
    // distinct `firstlineno` values keep both stubs. The last `m.set` then replaces them on the
    // module with the implementation, which is what runs.
    PyObject* typevars[] = {C.get(), T.get()};
    for (int i = 0; i < 2; i++) {
        Ref returns = Ref::steal(PyObject_GetItem(Callable.get(),
                                                  rt::tuple({rt::list({typevars[i]}).get(), typevars[i]}).get()));
        Ref stub = rt::function(m, "deprecated", stub_params(), overload_stub,
                                rt::FnOptions{.returns = returns, .firstlineno = i + 1});
        m.set("deprecated", rt::call(overload.get(), {stub.get()}));
    }
    m.set("deprecated", rt::function(m, "deprecated",
                                     {{"deprecated_in", ParamKind::Pos, {}, str_ann},
                                      {"removed_in", ParamKind::Pos, {}, str_ann},
                                      {"current_version", ParamKind::Pos, rt::none(), optional_str},
                                      {"details", ParamKind::Pos, rt::str(""), str_ann}},
                                     deprecated, rt::FnOptions{.doc = kDeprecatedDoc, .firstlineno = 3}));
}
