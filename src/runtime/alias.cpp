// Deprecated alias modules: an old import path whose names are served from their new home.
#include "alias.h"
#include "dict_walk.h"
#include "function.h"

namespace rt {

namespace {

struct AliasState : State<AliasState> {
    Ref names;    // name -> object of the home module, in binding order
    Ref message;
    bool used = false;
    AliasState(Ref n, Ref msg) : names(std::move(n)), message(std::move(msg)) {}
    auto refs() { return std::tie(names, message); }
};

/// The first use: the warning at the user's line, then every name bound, so it is issued once. A warning
/// turned into an error leaves the names unbound, and the next use fails the same way.
void first_use(AliasState& s, PyObject* globals) {
    warn(PyExc_DeprecationWarning, s.message.get(), 2);
    s.used = true;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(s.names.get(), &pos, &key, &value)) {
        // Held while bound: a colliding key's `__eq__` in the module's dict runs Python code.
        Ref k = Ref::borrow(key), v = Ref::borrow(value);
        if (PyDict_SetDefaultRef(globals, k.get(), v.get(), nullptr) < 0) throw_error();
    }
}

Ref alias_getattr(Call& c) {
    AliasState& s = c.state<AliasState>();
    PyObject* name = c[0];
    PyObject* value;
    if (PyDict_GetItemRef(s.names.get(), name, &value) < 0) throw_error();
    Ref found = Ref::steal_or_null(value);
    // A star import asks for `__all__` before it reads the namespace: a module without one lets it see
    // the names it serves.
    bool star = !found && PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "__all__") == 0;
    if ((found || star) && !s.used) first_use(s, c.globals());
    if (found) return found;
    Ref modname = load_global(c.globals(), RT_ID("__name__"));
    raise(PyExc_AttributeError, "module %R has no attribute %R", modname.get(), name);
}

Ref alias_dir(Call& c) {
    AliasState& s = c.state<AliasState>();
    // `list(globals())` plus the names served and not bound yet, gathered before the list is made: the
    // look-ups run Python code (a colliding key's `__eq__`).
    std::vector<Ref> names;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(c.globals(), &pos, &key, &value)) names.push_back(Ref::borrow(key));
    // The served names walked as a comprehension walks them: a look-up that changes them is the
    // iterator's to report.
    Ref served = s.names;
    walk_dict(served.get(), [&](PyObject* name, PyObject*) {
        if (!check(PyDict_Contains(c.globals(), name))) names.push_back(Ref::borrow(name));
        return true;
    });
    return list_of(std::move(names));
}

}  // namespace

void deprecated_alias(Module& m, const char* home, std::initializer_list<const char*> names, const char* message) {
    Ref served = dict();
    for (const char* name : names) {
        Ref v = m.from(home, name);
        check(PyDict_SetItem(served.get(), intern(name), v.get()));
    }
    Ref state = make_state<AliasState>(served, str(message));
    m.set("__getattr__",
          function(m, "__getattr__", {{"name"}}, alias_getattr,
                   FnOptions{.doc = "Serves the names that moved, warning at their first use.", .closure = state}));
    m.set("__dir__", function(m, "__dir__", {}, alias_dir,
                              FnOptions{.doc = "The module's names, with those it serves.", .closure = state}));
}

}  // namespace rt
