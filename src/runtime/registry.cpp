// Module registry: meta-path finder and loader, enumeration path hook, module bodies.
#include "registry.h"
#include <string>
#include <unordered_map>
#include <vector>

namespace rt {

namespace {

struct Row {
    std::string nominal;  // name without the rename prefix
    bool is_package;
};

// Process-wide registry state; plain C++ data (no Python objects with destructors).
struct State {
    bool started = false;
    std::string root;     // the root package's nominal name
    std::string prefix;   // put in front of every row when loaded under a longer dotted name
    std::string finder_type_name, entry_type_name;
    std::string libdir;   // directory holding the shared library
    std::vector<Row> rows;
    std::unordered_map<std::string, size_t> by_name;  // actual dotted name -> row
    PyObject* finder = nullptr;        // lives in sys.meta_path for the life of the process
    PyTypeObject* entry_type = nullptr;
};
State g;

const Row* lookup(std::string_view actual) {
    auto it = g.by_name.find(std::string(actual));
    return it == g.by_name.end() ? nullptr : &g.rows[it->second];
}

const Row* lookup(PyObject* name) {
    if (!PyUnicode_Check(name)) return nullptr;
    Py_ssize_t n;
    const char* s = PyUnicode_AsUTF8AndSize(name, &n);
    if (!s) {
        // A name with no UTF-8 form (a lone surrogate) is none of ours: other finders get their turn.
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw_error();
        PyErr_Clear();
        return nullptr;
    }
    return lookup(std::string_view(s, (size_t)n));
}

std::string actual_name(const Row& r) { return g.prefix + r.nominal; }

// Nominal directory of a package: the library's directory, then one directory per name component.
std::string nominal_dir(const std::string& dotted) {
    std::string d = g.libdir;
    size_t start = 0;
    while (true) {
        size_t dot = dotted.find('.', start);
        d += '/';
        d += dotted.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return d;
}

std::string nominal_file(const Row& r) {
    if (r.is_package) return nominal_dir(r.nominal) + "/__init__.py";
    size_t dot = r.nominal.rfind('.');
    return nominal_dir(r.nominal.substr(0, dot)) + "/" + r.nominal.substr(dot + 1) + ".py";
}

Ref make_spec(const Row& r) {
    static PyObject* ModuleSpec = nullptr;  // importlib's own class: its identity never changes
    if (!ModuleSpec) {
        Ref cls = getattr(import("importlib.machinery").get(), "ModuleSpec");
        if (!ModuleSpec) ModuleSpec = cls.release();  // another thread may have got here first
    }
    Ref name = str(actual_name(r));
    Ref origin = str(nominal_file(r));
    Ref spec = call(ModuleSpec, {name.get(), g.finder},
                    {{"origin", origin.get()}, {"is_package", r.is_package ? Py_True : Py_False}});
    setattr(spec.get(), "has_location", Py_True);
    if (r.is_package) {
        Ref locs = getattr(spec.get(), "submodule_search_locations");
        Ref dir = str(nominal_dir(r.nominal));
        check(PyList_Append(locs.get(), dir.get()));
    }
    return spec;
}

// Sets what importlib does not: __cached__ None and the docstring; runs the body.
void init_module(PyObject* module, const Row& r) {
    Ref name = str(actual_name(r));
    setattr(module, "__cached__", Py_None);
    const BodyRegistration* body = find_body(r.nominal);
    if (body && body->doc) {
        Ref doc = str(body->doc);
        setattr(module, "__doc__", doc.get());
    } else {
        setattr(module, "__doc__", Py_None);
    }
    if (!body) {
        if (r.nominal == g.root) return;
        Ref msg = Ref::steal(PyUnicode_FromFormat("module %R is not available in this build", name.get()));
        PyErr_SetImportError(msg.get(), name.get(), nullptr);
        throw_error();
    }
    Module m(module);
    body->fn(m);
}

// ---- finder / loader ---------------------------------------------------------------------------

PyObject* finder_find_spec(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    return boundary([&]() -> Ref {
        if (nargs < 1 || nargs > 3) raise(PyExc_TypeError, "find_spec() takes from 1 to 3 positional arguments");
        const Row* r = lookup(args[0]);
        if (!r) return none();
        return make_spec(*r);
    });
}

PyObject* finder_create_module(PyObject*, PyObject* spec) noexcept {
    return boundary([&]() -> Ref {
        Ref name = getattr(spec, "name");
        return Ref::steal(PyModule_NewObject(name.get()));
    });
}

PyObject* finder_exec_module(PyObject*, PyObject* module) noexcept {
    return boundary([&]() -> Ref {
        if (!PyModule_Check(module))
            raise(PyExc_TypeError, "exec_module() expects a module, not %.200s", Py_TYPE(module)->tp_name);
        Ref name = getattr(module, "__name__");
        const Row* r = lookup(name.get());
        if (!r) {
            PyErr_Format(PyExc_ImportError, "%R is not a module of this package", name.get());
            throw_error();
        }
        init_module(module, *r);
        return none();
    });
}

PyObject* finder_is_package(PyObject*, PyObject* fullname) noexcept {
    return boundary([&]() -> Ref {
        const Row* r = lookup(fullname);
        if (!r) return none();
        return boolean(r->is_package);
    });
}

PyObject* finder_invalidate_caches(PyObject*, PyObject*) noexcept { Py_RETURN_NONE; }

// ---- path hook and its entry objects -----------------------------------------------------------

struct Entry {
    PyObject_HEAD
    PyObject* package;  // actual dotted name of the package (str)
};

void entry_dealloc(PyObject* self) noexcept {
    PyTypeObject* tp = Py_TYPE(self);
    Py_CLEAR(((Entry*)self)->package);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject* entry_iter_modules(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
    return boundary([&]() -> Ref {
        Ref prefix = nargs > 0 ? Ref::borrow(args[0]) : str("");
        if (!PyUnicode_Check(prefix.get())) raise(PyExc_TypeError, "prefix must be str");
        std::string pkg = to_string(((Entry*)self)->package) + ".";
        Ref out = list();
        for (const Row& r : g.rows) {
            std::string actual = actual_name(r);
            if (actual.size() <= pkg.size() || actual.compare(0, pkg.size(), pkg) != 0) continue;
            std::string rest = actual.substr(pkg.size());
            if (rest.find('.') != std::string::npos) continue;
            Ref tail = str(rest);
            Ref full = Ref::steal(PyUnicode_Concat(prefix.get(), tail.get()));
            Ref pair = tuple({full.get(), r.is_package ? Py_True : Py_False});
            check(PyList_Append(out.get(), pair.get()));
        }
        check(PyList_Sort(out.get()));
        return Ref::steal(PyObject_GetIter(out.get()));
    });
}

PyObject* entry_find_spec(PyObject*, PyObject* const*, Py_ssize_t) noexcept { Py_RETURN_NONE; }

PyObject* entry_repr(PyObject* self) noexcept {
    return PyUnicode_FromFormat("<%s package entry %R>", g.root.c_str(), ((Entry*)self)->package);
}

PyMethodDef entry_methods[] = {
    {"iter_modules", (PyCFunction)(void (*)())entry_iter_modules, METH_FASTCALL, nullptr},
    {"find_spec", (PyCFunction)(void (*)())entry_find_spec, METH_FASTCALL, nullptr},
    {"invalidate_caches", (PyCFunction)finder_invalidate_caches, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot entry_slots[] = {
    {Py_tp_dealloc, (void*)entry_dealloc},
    {Py_tp_methods, entry_methods},
    {Py_tp_repr, (void*)entry_repr},
    {0, nullptr},
};
PyType_Spec entry_spec = {nullptr, sizeof(Entry), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                          entry_slots};  // named at start-up, after the root

PyObject* finder_path_hook(PyObject*, PyObject* path) noexcept {
    return boundary([&]() -> Ref {
        if (PyUnicode_Check(path)) {
            Ref abspath = getattr(import("os.path").get(), "abspath");
            Ref abs = call(abspath.get(), {path});
            Py_ssize_t n = 0;
            const char* utf8 = PyUnicode_Check(abs.get()) ? PyUnicode_AsUTF8AndSize(abs.get(), &n) : nullptr;
            if (!utf8) PyErr_Clear();  // no UTF-8 form (a lone surrogate): not one of our directories
            std::string_view p(utf8 ? utf8 : "", (size_t)n);
            for (const Row& r : g.rows) {
                if (!utf8 || !r.is_package || nominal_dir(r.nominal) != p) continue;
                Entry* e = PyObject_New(Entry, g.entry_type);  // takes its reference to the type
                if (!e) throw_error();
                e->package = nullptr;
                Ref entry = Ref::steal((PyObject*)e);
                e->package = str(actual_name(r)).release();
                return entry;
            }
        }
        PyErr_Format(PyExc_ImportError, "only directories of %s packages are supported", g.root.c_str());
        throw_error();
    });
}

PyObject* finder_repr(PyObject*) noexcept { return PyUnicode_FromFormat("<%s module finder>", g.root.c_str()); }

PyMethodDef finder_methods[] = {
    {"find_spec", (PyCFunction)(void (*)())finder_find_spec, METH_FASTCALL, nullptr},
    {"create_module", (PyCFunction)finder_create_module, METH_O, nullptr},
    {"exec_module", (PyCFunction)finder_exec_module, METH_O, nullptr},
    {"is_package", (PyCFunction)finder_is_package, METH_O, nullptr},
    {"invalidate_caches", (PyCFunction)finder_invalidate_caches, METH_NOARGS, nullptr},
    {"path_hook", (PyCFunction)finder_path_hook, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot finder_slots[] = {
    {Py_tp_methods, finder_methods},
    {Py_tp_repr, (void*)finder_repr},
    {0, nullptr},
};
PyType_Spec finder_spec = {nullptr, sizeof(PyObject), 0, Py_TPFLAGS_DEFAULT, finder_slots};  // named at start-up

// `name` and `file`: the root's dotted name and the shared library's path, from its spec.
void start_up(PyObject* name_obj, PyObject* file, const Registry& registry) {
    std::string name = to_string(name_obj);
    size_t dot = name.rfind('.');
    g.root = registry.root;
    g.prefix = dot == std::string::npos ? std::string() : name.substr(0, dot + 1);
    set_package_names(g.root, g.prefix);
    g.finder_type_name = g.root + "._ModuleFinder";
    g.entry_type_name = g.root + "._PackageEntry";
    finder_spec.name = g.finder_type_name.c_str();
    entry_spec.name = g.entry_type_name.c_str();
    const RegistryRow* rows = registry.rows;
    const size_t count = registry.count;

    Ref dirname = getattr(import("os.path").get(), "dirname");
    Ref abspath = getattr(import("os.path").get(), "abspath");
    Ref dir = call(dirname.get(), {call(abspath.get(), {file}).get()});
    g.libdir = to_string(dir.get());

    // A row found by lookup() is used across Python code (a spec made, a module body run), which may
    // start up again after a failed start-up: the rows are made once and never move.
    if (g.rows.empty())
        for (size_t i = 0; i < count; i++) g.rows.push_back(Row{rows[i].name, rows[i].is_package});
    g.by_name.clear();
    for (size_t i = 0; i < g.rows.size(); i++) g.by_name.emplace(g.prefix + g.rows[i].nominal, i);

    PyTypeObject* finder_type = (PyTypeObject*)PyType_FromSpec(&finder_spec);
    if (!finder_type) throw_error();
    Ref finder_type_ref = Ref::steal((PyObject*)finder_type);
    if (!g.entry_type) {  // kept from an earlier, failed start-up
        g.entry_type = (PyTypeObject*)PyType_FromSpec(&entry_spec);
        if (!g.entry_type) throw_error();
    }
    Ref finder = Ref::steal(PyType_GenericAlloc(finder_type, 0));

    Ref meta_path = Ref::borrow(PySys_GetObject("meta_path"));
    Ref path_hooks = Ref::borrow(PySys_GetObject("path_hooks"));
    if (!meta_path || !PyList_Check(meta_path.get()) || !path_hooks || !PyList_Check(path_hooks.get()))
        raise(PyExc_ImportError, "sys.meta_path and sys.path_hooks must be lists");
    // Published before sys.meta_path can reach it: a find_spec of another thread makes specs with it.
    Py_XSETREF(g.finder, Py_NewRef(finder.get()));
    Ref hook = getattr(finder.get(), "path_hook");
    check(PyList_Append(path_hooks.get(), hook.get()));
    if (PyList_GET_SIZE(meta_path.get()) < 2) check(PyList_Append(meta_path.get(), finder.get()));
    else check(PyList_Insert(meta_path.get(), 2, finder.get()));
    g.started = true;
}

void init_root(PyObject* module) {
    const Row& r = *lookup(g.prefix + g.root);
    Ref spec = getattr(module, "__spec__");
    Ref origin = str(nominal_file(r));
    Ref locs = list({str(nominal_dir(r.nominal)).get()});
    if (!spec.is_none()) {
        setattr(spec.get(), "loader", g.finder);
        setattr(spec.get(), "origin", origin.get());
        setattr(spec.get(), "submodule_search_locations", locs.get());
        setattr(spec.get(), "has_location", Py_True);
    }
    setattr(module, "__loader__", g.finder);
    setattr(module, "__file__", origin.get());
    setattr(module, "__path__", locs.get());
    Ref name = str(actual_name(r));
    setattr(module, "__package__", name.get());
    init_module(module, r);
}

}  // namespace

namespace {
void refuse_subinterpreters(const Registry& registry) {
    // The registry, the finder and the native types are process-wide: one interpreter only.
    if (PyInterpreterState_Get() != PyInterpreterState_Main())
        raise(PyExc_ImportError, "module %s does not support loading in subinterpreters", registry.root);
}
}  // namespace

PyObject* create_root(PyObject* spec, const Registry& registry) noexcept {
    return boundary([&]() -> Ref {
        refuse_subinterpreters(registry);
        Ref name = getattr(spec, "name");
        if (!g.started) {
            Ref origin = getattr(spec, "origin");
            start_up(name.get(), origin.get(), registry);
        }
        // The root is in sys.modules from the end of this step on, and a thread importing a submodule
        // meanwhile uses it as it finds it: it must be a package served by the finder already.
        Ref module = Ref::steal(PyModule_NewObject(name.get()));
        Ref locs = list({str(nominal_dir(lookup(g.prefix + g.root)->nominal)).get()});
        setattr(module.get(), "__path__", locs.get());
        return module;
    });
}

int exec_root(PyObject* module, const Registry& registry) noexcept {
    return boundary_status([&] {
        refuse_subinterpreters(registry);
        if (!g.started) {
            Ref name = getattr(module, "__name__");
            Ref spec = getattr(module, "__spec__");
            Ref origin = getattr(spec.get(), "origin");
            start_up(name.get(), origin.get(), registry);
        }
        init_root(module);
    });
}

}  // namespace rt
