// tavo_core.schema.utils.main_method_resolver: which method of a component class is its main method.
#include "runtime/classes.h"
#include "runtime/iter.h"

#include <vector>

namespace {

using rt::Call;
using rt::FnOptions;
using rt::ParamKind;
using rt::Param;
using rt::Ref;

// An entry of one class's own namespace is a marked main method when the stored object itself is
// callable and carries `__is_main__`; wrappers are not unwrapped, so a classmethod (not callable)
// never counts while a staticmethod marked on the wrapper does.
bool is_marked(PyObject* value) {
    // Non-callable values, such as plain data attributes and classmethod objects, are rejected
    // here, so their `__is_main__` is never read.
    if (!PyCallable_Check(value)) return false;
    PyObject* marker;
    // Only whether the attribute exists counts, not its value, so even `__is_main__ = False` marks
    // the method. The call returns 1 when the attribute is found, 0 when it is missing and -1 on
    // an error.
    int found = PyObject_GetOptionalAttr(value, RT_ID("__is_main__"), &marker);
    if (found < 0) rt::throw_error();
    // The marker is NULL when the attribute is absent, hence the X variant. The new reference is
    // dropped in both cases.
    Py_XDECREF(marker);
    return found == 1;
}

/// A (name, value) entry of a class's own namespace, held while Python code runs.
struct Entry {
    Ref name, value;
};

// The (name, value) pairs of a class's own namespace, copied first: the marker look-ups may run
// arbitrary code, which must not disturb the walk.
std::vector<Entry> own_items(PyObject* cls) {
    std::vector<Entry> entries;
    // For real type objects, PyDict_Next walks the dict in insertion order, so entries come out in
    // class-body definition order.
    if (PyType_Check(cls)) {
        Ref ns = Ref::steal(PyType_GetDict((PyTypeObject*)cls));
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        entries.reserve((size_t)PyDict_GET_SIZE(ns.get()));
        while (PyDict_Next(ns.get(), &pos, &key, &value)) entries.push_back({Ref::borrow(key), Ref::borrow(value)});
        return entries;
    }
    // Other class-like objects go through the generic `__dict__.items()` protocol, so any
    // namespace object that offers `items()` works.
    Ref ns = rt::getattr(cls, RT_ID("__dict__"));
    Ref items = rt::call_method(ns.get(), RT_ID("items"));
    // `list(items)`, then each pair as `tuple(pair)` takes it, gathered before it is judged: the pair's
    // iterator runs Python code.
    for (const Ref& item : rt::items_of(items.get())) {
        std::vector<Ref> pair = rt::items_of(item.get());
        // A pair of any length other than two raises ValueError, as tuple unpacking in Python
        // would.
        if (pair.size() != 2) rt::raise(PyExc_ValueError, "expected (name, value) pairs");
        entries.push_back({std::move(pair[0]), std::move(pair[1])});
    }
    return entries;
}

/// Names of the marked methods of `cls`'s own namespace in definition order; stops after the first
/// when `first_only`.
std::vector<Ref> marked_names(PyObject* cls, bool first_only) {
    std::vector<Ref> names;
    for (const Entry& entry : own_items(cls)) {
        if (!is_marked(entry.value.get())) continue;
        names.push_back(entry.name);
        // With `first_only`, `validate_class` is not consulted, so a class body with several marks
        // yields only its first in definition order.
        if (first_only) break;
    }
    return names;
}

// Raises AttributeError when the object has no `__name__`. Every error message and logger name
// below depends on it.
Ref class_name(PyObject* cls) { return rt::getattr(cls, RT_ID("__name__")); }

/// `self._logger.warning(message, stacklevel=4)`: the record names whoever asked `get_main` for the
/// main method, which is the nearest Python frame since resolution runs natively.
void log_warning(PyObject* self, PyObject* message) {
    // Depends on `__init__` having set `_logger`; a resolver that was never initialised fails here
    // with AttributeError.
    Ref logger = rt::getattr(self, RT_ID("_logger"));
    Ref warning = rt::getattr(logger.get(), RT_ID("warning"));
    Ref level = rt::integer(rt::python_stacklevel(2));
    rt::call(warning.get(), {message}, {{"stacklevel", level.get()}});
}

// ---- MainMethodResolver ------------------------------------------------------------------------

Ref resolver_init(Call& c) {
    PyObject* self = c[0];
    PyObject* component_class = c[1];
    // Every other method reads the class back from `self.cls`, so it is set before anything that
    // can fail.
    rt::setattr(self, RT_ID("cls"), component_class);
    Ref name = class_name(component_class);
    // `%S` takes `str()` of the name, so a class named `Summarizer` gets the logger
    // `MainMethodResolver.Summarizer`.
    Ref logger_name = Ref::steal(PyUnicode_FromFormat("MainMethodResolver.%S", name.get()));
    Ref manager_cls = c.global(RT_ID("LoggerManager"));
    // A fresh `LoggerManager()` is constructed on each resolver and asked for the logger by name.
    Ref manager = rt::call(manager_cls.get());
    Ref logger = rt::call_method(manager.get(), RT_ID("get_logger"), {logger_name.get()});
    rt::setattr(self, RT_ID("_logger"), logger.get());
    return rt::none();
}

Ref resolver_validate_class(Call& c) {
    PyObject* cls = c[0];
    Ref method_name = rt::getattr_opt(cls, RT_ID("__main_method__"));
    // The check runs only when `__main_method__` is set and not None. Both look-ups follow
    // inheritance, so a named method defined on a base class passes.
    if (method_name && !method_name.is_none() && !rt::getattr_opt(cls, method_name.get())) {
        Ref name = class_name(cls);
        rt::raise(PyExc_AttributeError, "Method %R specified in __main_method__ does not exist in %S",
                  method_name.get(), name.get());
    }
    // Only the class's own namespace is scanned. A marked method in a base plus one in this class
    // is therefore not an error here; only two marks in one body are.
    std::vector<Ref> names = marked_names(cls, false);
    if (names.size() > 1) {
        Ref sep = rt::str(", ");
        // For a class `X` marking `run` and then `go`, the message reads "Multiple main methods
        // defined in X: run, go".
        Ref joined = rt::join(sep.get(), rt::list_of(std::move(names)).get());
        Ref name = class_name(cls);
        rt::raise(PyExc_TypeError, "Multiple main methods defined in %S: %U", name.get(), joined.get());
    }
    return rt::none();
}

Ref resolver_resolve(Call& c) {
    PyObject* self = c[0];
    Ref decorated = rt::call_method(self, RT_ID("_resolve_decorated"));
    // When a decorated method wins, the redundancy warning is checked, and `__main_method__` and
    // `_run` are never consulted.
    if (rt::truthy(decorated.get())) {
        rt::call_method(self, RT_ID("_warn_if_redundant_property"));
        return decorated;
    }
    Ref property_method = rt::call_method(self, RT_ID("_resolve_property"));
    if (rt::truthy(property_method.get())) return property_method;
    return rt::call_method(self, RT_ID("_resolve_legacy"));
}

Ref resolver_resolve_decorated(Call& c) {
    PyObject* self = c[0];
    Ref cls = rt::getattr(self, RT_ID("cls"));
    Ref abc_base = c.global(RT_ID("ABC"));
    Ref mro = rt::getattr(cls.get(), RT_ID("__mro__"));
    Ref it = Ref::steal(PyObject_GetIter(mro.get()));
    std::vector<Ref> found;  // the (class, method name) pairs, made a list once the walk is done
    while (rt::Ref klass = rt::next(it.get())) {
        Ref name = class_name(klass.get());
        // Classes are skipped by name equality with "Component", not by identity, so any class in
        // the MRO with that name is ignored.
        if (rt::check(PyObject_RichCompareBool(name.get(), RT_ID("Component"), Py_EQ))) continue;
        if (klass.is(abc_base.get())) continue;
        std::vector<Ref> names = marked_names(klass.get(), true);
        if (names.empty()) continue;
        // The MRO starts at `cls` itself, so `found[0]` is the most-derived class that has a
        // marked method.
        found.push_back(rt::tuple({klass.get(), names[0].get()}));
    }
    if (found.empty()) return rt::none();
    // `most_derived_class, method_name = classes_with_main[0]`, held: the list is handed to Python code.
    Ref first = found[0];
    Ref classes_with_main = rt::list_of(std::move(found));
    PyObject* most_derived_class = PyTuple_GET_ITEM(first.get(), 0);
    PyObject* method_name = PyTuple_GET_ITEM(first.get(), 1);
    // The marked name is looked up on `cls`, not on the class that marked it, so ordinary
    // attribute lookup decides. If `Base` marks `run` and `Child` defines an unmarked `run`, this
    // returns `Child.run`.
    Ref actual_method = rt::getattr(cls.get(), method_name);
    // Raises TypeError before anything is returned when the inherited marks disagree.
    rt::call_method(self, RT_ID("_validate_no_decorator_conflicts"),
                    {classes_with_main.get(), most_derived_class, actual_method.get()});
    return actual_method;
}

Ref resolver_validate_no_decorator_conflicts(Call& c) {
    PyObject* self = c[0];
    PyObject* classes_with_main = c[1];
    PyObject* most_derived_class = c[2];
    PyObject* actual_method = c[3];
    const Py_ssize_t n = PyObject_Length(classes_with_main);
    if (n < 0) rt::throw_error();
    // With zero or one marking class there is nothing to compare.
    if (n <= 1) return rt::none();
    Ref cls = rt::getattr(self, RT_ID("cls"));
    // If `cls` marks a method itself, that explicit mark overrides every inherited one.
    if (most_derived_class == cls.get()) return rt::none();
    // `for _, method_name in classes_with_main[1:]`: the look-ups may run Python code, which may
    // change the list; the walk is over the copy.
    Ref rest = Ref::steal(PySequence_GetSlice(classes_with_main, 1, PY_SSIZE_T_MAX));
    Ref it = Ref::steal(PyObject_GetIter(rest.get()));
    while (Ref pair = rt::next(it.get())) {
        Ref unpacked = rt::unpack(pair.get(), 2);
        // Each other ancestor's marked name is resolved on `cls` and compared by identity. With
        // `A` marking `run`, `B` marking `go` and `C(A, B)` unmarked, `C.go` is not `A.run`, so
        // TypeError. If both mark `run`, both names resolve to the same function and nothing is
        // raised.
        Ref method = rt::getattr(cls.get(), PyTuple_GET_ITEM(unpacked.get(), 1));
        if (!method.is(actual_method)) {
            Ref name = class_name(cls.get());
            rt::raise(PyExc_TypeError,
                      "Conflicting main methods inherited from multiple ancestors in %S. "
                      "Please explicitly override with @main decorator.",
                      name.get());
        }
    }
    return rt::none();
}

Ref resolver_resolve_property(Call& c) {
    Ref cls = rt::getattr(c[0], RT_ID("cls"));
    Ref method_name = rt::getattr_opt(cls.get(), RT_ID("__main_method__"));
    if (!method_name || method_name.is_none()) return rt::none();
    // Both look-ups tolerate absence: a missing `__main_method__`, or a name the class lacks,
    // yields None instead of an error.
    Ref method = rt::getattr_opt(cls.get(), method_name.get());
    return method ? method : rt::none();
}

Ref resolver_resolve_legacy(Call& c) {
    PyObject* self = c[0];
    Ref cls = rt::getattr(self, RT_ID("cls"));
    // `_run` is found through inheritance too, so any subclass of a class with `_run` falls back
    // to it.
    if (!rt::getattr_opt(cls.get(), RT_ID("_run"))) return rt::none();
    Ref name = class_name(cls.get());
    Ref message = Ref::steal(PyUnicode_FromFormat(
        "Using legacy _run method for %S. Consider using @main decorator to explicitly declare the main entrypoint.",
        name.get()));
    log_warning(self, message.get());
    return rt::getattr(cls.get(), RT_ID("_run"));
}

Ref resolver_warn_if_redundant_property(Call& c) {
    PyObject* self = c[0];
    Ref cls = rt::getattr(self, RT_ID("cls"));
    // Only the class's own `__dict__` is read, so an inherited `__main_method__` triggers no
    // warning, unlike the inherited look-up of `_resolve_property`.
    Ref ns = rt::getattr(cls.get(), RT_ID("__dict__"));
    PyObject* value;
    // Gives a new reference, or NULL when the key is absent; a None value counts as not set.
    if (PyMapping_GetOptionalItem(ns.get(), RT_ID("__main_method__"), &value) < 0) rt::throw_error();
    Ref held = Ref::steal_or_null(value);
    if (!held || held.is_none()) return rt::none();
    Ref name = class_name(cls.get());
    Ref message = Ref::steal(PyUnicode_FromFormat(
        "Both @main decorator and __main_method__ property are defined in %S. The @main decorator takes "
        "precedence. This redundant configuration should be resolved.",
        name.get()));
    log_warning(self, message.get());
    return rt::none();
}

}  // namespace

RT_MODULE(tavo_core_schema_utils_main_method_resolver, "tavo_core.schema.utils.main_method_resolver",
          "Resolves the main method of a component class.") {
    // These names become module globals that the methods fetch through `c.global` on each call.
    m.bind_from("abc", "ABC");
    Ref Callable = m.bind_from("typing", "Callable");
    m.bind_from("tavo_core.logging", "LoggerManager");

    Ref type_ann = Ref::borrow((PyObject*)&PyType_Type);
    // Builds the annotation `Callable | None`.
    Ref optional_callable = Ref::steal(PyNumber_Or(Callable.get(), Py_None));
    Ref pair_ann = Ref::steal(Py_GenericAlias((PyObject*)&PyTuple_Type,
                                              rt::tuple({(PyObject*)&PyType_Type, (PyObject*)&PyUnicode_Type}).get()));
    // Builds the annotation `list[tuple[type, str]]`.
    Ref pairs_ann = Ref::steal(Py_GenericAlias((PyObject*)&PyList_Type, pair_ann.get()));

    rt::ClassBuilder b(m, "MainMethodResolver");
    b.doc("Finds the main method of a component class.\n\n"
          "Precedence: the most-derived method marked with `@main`, then the attribute named by the\n"
          "class attribute `__main_method__`, then the deprecated `_run`.");
    b.method("__init__", {{"self"}, {"component_class", ParamKind::Pos, {}, type_ann}}, resolver_init,
             FnOptions{"Prepares a resolution of `component_class`."});
    // A staticmethod, so `c[0]` in `resolver_validate_class` is the class itself, with no `self`.
    b.staticmethod("validate_class", {{"component_class", ParamKind::Pos, {}, type_ann}}, resolver_validate_class,
                   FnOptions{"Checks the main-method declarations of a class when it is defined.\n\n"
                             "Raises:\n"
                             "    AttributeError: `__main_method__` names an attribute the class lacks.\n"
                             "    TypeError: The class body marks more than one method with `@main`.",
                             false,
                             {},
                             rt::none()});
    b.method("resolve", {{"self"}}, resolver_resolve,
             FnOptions{"Returns the main method of the class by precedence, or None.", false, {}, optional_callable});
    b.method("_resolve_decorated", {{"self"}}, resolver_resolve_decorated,
             FnOptions{"Returns the method marked with `@main` nearest to the class, or None.",
                       false,
                       {},
                       optional_callable});
    b.method("_validate_no_decorator_conflicts",
             {{"self"},
              {"classes_with_main", ParamKind::Pos, {}, pairs_ann},
              {"most_derived_class", ParamKind::Pos, {}, type_ann},
              {"actual_method", ParamKind::Pos, {}, Callable}},
             resolver_validate_no_decorator_conflicts,
             FnOptions{"Refuses marked methods of different names inherited from several ancestors.",
                       false,
                       {},
                       rt::none()});
    b.method("_resolve_property", {{"self"}}, resolver_resolve_property,
             FnOptions{"Returns the attribute named by `__main_method__`, or None.", false, {}, optional_callable});
    b.method("_resolve_legacy", {{"self"}}, resolver_resolve_legacy,
             FnOptions{"Returns the legacy `_run` method with a warning, or None.", false, {}, optional_callable});
    b.method("_warn_if_redundant_property", {{"self"}}, resolver_warn_if_redundant_property,
             FnOptions{"Warns when the class sets `__main_method__` although `@main` decides.", false, {}, rt::none()});
    b.build();
}
