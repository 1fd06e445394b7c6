// Module objects as seen by a native module body, and the self-registration of bodies.
#include "module.h"
#include <cstring>

namespace rt {

namespace {

// Head of an intrusive list of registrations, newest first. A namespace-scope pointer set to
// nullptr is constant-initialised, so it is null before any registration's constructor runs,
// whatever order the translation units initialise in.
BodyRegistration* g_bodies = nullptr;

// The package's nominal root and the prefix it is loaded under (plain C++ data).
struct PackageNames {
    std::string root;
    std::string prefix;
};
PackageNames g_names;

}  // namespace

// ---- module bodies -----------------------------------------------------------------------------

BodyRegistration::BodyRegistration(const char* d, const char* doc_, BodyFn f) noexcept
    : dotted(d), doc(doc_), fn(f), next(g_bodies) {
    // Each registration is pushed at the front, so the list holds registrations in reverse order
    // of construction.
    g_bodies = this;
}

// A linear walk that compares nominal dotted names; where a name is registered twice, the
// registration constructed last is found.
const BodyRegistration* find_body(std::string_view nominal) noexcept {
    for (const BodyRegistration* b = g_bodies; b; b = b->next)
        if (nominal == b->dotted) return b;
    return nullptr;
}

void set_package_names(std::string root, std::string prefix) {
    g_names.root = std::move(root);
    g_names.prefix = std::move(prefix);
}

// Example with root "pkg" and prefix "outer.": "pkg" and "pkg.sub" become "outer.pkg" and
// "outer.pkg.sub". "pkgx" comes back unchanged, because the character after the root must end the
// name or be a dot. With an empty prefix every name comes back unchanged.
std::string package_name(const char* nominal) {
    const std::string& root = g_names.root;
    if (!g_names.prefix.empty() && std::strncmp(nominal, root.c_str(), root.size()) == 0 &&
        (nominal[root.size()] == '\0' || nominal[root.size()] == '.'))
        return g_names.prefix + nominal;
    return nominal;
}

// ---- Module ------------------------------------------------------------------------------------

Module::Module(PyObject* mod) : mod_(Ref::borrow(mod)) {
    PyObject* d = PyModule_GetDict(mod);  // borrowed; null with an error set for a non-module
    if (!d) throw_error();
    dict_ = Ref::borrow(d);
    // The name comes from the module's __name__ attribute; to_string throws TypeError when that is
    // not a str.
    Ref n = getattr(mod, "__name__");
    name_ = to_string(n.get());
}

Ref Module::import(const char* dotted) {
    Ref name = str(package_name(dotted));
    // With an empty fromlist this returns the top-level package of a dotted name rather than the
    // module itself, which is why sys.modules is read next.
    Ref top = Ref::steal(PyImport_ImportModuleLevelObject(name.get(), dict_.get(), nullptr, nullptr, 0));
    Ref mod = Ref::steal_or_null(PyImport_GetModule(name.get()));  // null, no error: not in sys.modules
    if (!mod && PyErr_Occurred()) throw_error();
    return mod ? mod : top;
}

Ref Module::from(const char* module, const char* name) { return import_from(dict_.get(), module, name); }

Ref import_from(PyObject* globals, const char* module, const char* name) {
    Ref modname = str(package_name(module));
    Ref attr = str(name);
    Ref fromlist = tuple({attr.get()});
    // A non-empty fromlist makes the import return the named module itself, and for a package it
    // lets the import system load a submodule of that name.
    Ref mod = Ref::steal(PyImport_ImportModuleLevelObject(modname.get(), globals, nullptr, fromlist.get(), 0));
    Ref v = getattr_opt(mod.get(), attr.get());
    if (v) return v;
    // A module that replaces itself in sys.modules (collections.abc does) hands a thread that waited
    // for its first import the object it replaced: the module is taken from sys.modules again.
    {
        Ref current = Ref::steal_or_null(PyImport_GetModule(modname.get()));
        if (!current && PyErr_Occurred()) throw_error();
        if (current && !current.is(mod.get())) {
            if ((v = getattr_opt(current.get(), attr.get()))) return v;
        }
    }
    // A submodule that is still initialising is not yet an attribute of its parent.
    Ref full = Ref::steal(PyUnicode_FromFormat("%U.%U", modname.get(), attr.get()));
    Ref sub = Ref::steal_or_null(PyImport_GetModule(full.get()));
    if (!sub && PyErr_Occurred()) throw_error();
    if (sub) return sub;
    Ref file = getattr_opt(mod.get(), RT_ID("__file__"));
    Ref where = file ? file : str("unknown location");
    // Worded as the interpreter's own ImportError for a failed from-import, with the module name
    // and, when known, its file set on the exception.
    Ref msg = Ref::steal(PyUnicode_FromFormat("cannot import name %R from %R (%S)", attr.get(), modname.get(),
                                              where.get()));
    PyErr_SetImportError(msg.get(), modname.get(), file ? file.get() : nullptr);
    throw_error();
}

Ref Module::bind_from(const char* module, const char* name, const char* as) {
    Ref v = from(module, name);
    set(as ? as : name, v.get());
    return v;
}

// A failure stops the loop; names bound before it stay bound.
void Module::bind_from(const char* module, std::initializer_list<const char*> names) {
    for (const char* name : names) bind_from(module, name);
}

Ref Module::bind_import(const char* dotted, const char* as) {
    Ref mod = import(dotted);
    // With `as`, the named module itself is bound, as `import a.b as x` binds a.b. Without it, the
    // top-level module is bound under the first component of the nominal name, while the deepest
    // module is still what is returned.
    if (as) {
        set(as, mod.get());
        return mod;
    }
    std::string full = package_name(dotted);
    size_t dot = full.find('.');
    if (dot == std::string::npos) {
        set(full.c_str(), mod.get());
        return mod;
    }
    std::string top = full.substr(0, dot);
    Ref topmod = Ref::steal(PyImport_GetModule(str(top).get()));
    set(std::string(dotted).substr(0, std::string(dotted).find('.')).c_str(), topmod.get());
    return mod;
}

void Module::set(const char* name, PyObject* value) { check(PyDict_SetItem(dict_.get(), intern(name), value)); }

void Module::set_all(std::initializer_list<const char*> names) {
    Ref all = Ref::steal(PyList_New((Py_ssize_t)names.size()));
    Py_ssize_t i = 0;
    for (const char* name : names) PyList_SET_ITEM(all.get(), i++, Py_NewRef(intern(name)));
    set("__all__", all);
}

Ref Module::get(const char* name) const { return load_global(dict_.get(), intern(name)); }

Ref load_global(PyObject* globals, PyObject* name) {
    PyObject* v;
    // PyDict_GetItemRef gives a strong reference when the name is found, leaves `v` null when it
    // is missing, and returns -1 only on an error such as an unhashable name.
    if (PyDict_GetItemRef(globals, name, &v) < 0) throw_error();
    if (v) return Ref::steal(v);
    PyObject* builtins = PyEval_GetBuiltins();  // borrowed
    if (builtins) {
        if (PyDict_GetItemRef(builtins, name, &v) < 0) throw_error();
        if (v) return Ref::steal(v);
    }
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    throw_error();
}

}  // namespace rt
