// Native function type: Python function semantics for C++ implementations.
#include "function.h"
#include "traceback.h"
#include <cstring>
#include <string>

namespace rt {

namespace {

struct ParamInfo {
    PyObject* name;  // interned, immortal
    ParamKind kind;
    PyObject* def;   // owned or null (required)
    PyObject* annotation;  // owned or null
};

struct FnData {
    std::vector<ParamInfo> params;
    Py_ssize_t n_posonly = 0;  // positional-only
    Py_ssize_t n_pos = 0;      // positional (positional-only included)
    Py_ssize_t n_kwonly = 0;
    Py_ssize_t varargs = -1;   // slot of *args, or -1
    Py_ssize_t varkw = -1;     // slot of **kwargs, or -1
    Py_ssize_t first_kwonly = 0;
    Py_ssize_t n_pos_defaults = 0;
    bool simple = true;        // positional parameters only (no *args, keyword-only or **kwargs)
    bool plain = true;         // no *args or **kwargs: binding builds nothing
    int firstlineno = 0;
    Impl eager = nullptr;      // body of an async function that never suspends (FnOptions::eager)
};

}  // namespace

struct Function {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    Impl impl;
    FnData* data;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* dict;
    PyObject* globals;
    PyObject* closure;
    PyObject* annotations;  // dict
    PyObject* code;         // the code object, made on first use, or null
    PyObject* type_params;  // a tuple, or null for none
    PyObject* weakreflist;
};

PyObject* Call::closure() const noexcept { return fn->closure; }
PyObject* Call::globals() const noexcept { return fn->globals; }
size_t Call::size() const noexcept { return fn->data->params.size(); }
PyObject* closure_of(PyObject* fn) noexcept { return reinterpret_cast<Function*>(fn)->closure; }
PyObject* globals_of(PyObject* fn) noexcept { return reinterpret_cast<Function*>(fn)->globals; }
PyObject* Call::name() const noexcept { return fn->name; }
PyObject* Call::qualname() const noexcept { return fn->qualname; }
Ref Call::global(PyObject* name) const { return load_global(fn->globals, name); }

namespace {

PyTypeObject* g_type = nullptr;

constexpr Py_ssize_t kStack = 12;

/// Holds the bound argument vector of one call: borrowed values plus the owned *args / **kwargs.
struct BoundArgs {
    PyObject* stack[kStack];
    PyObject** a;
    Py_ssize_t n;
    Ref varargs, varkw;
    explicit BoundArgs(Py_ssize_t count) : a(count <= kStack ? stack : new PyObject*[count]), n(count) {
        for (Py_ssize_t i = 0; i < count; i++) a[i] = nullptr;
    }
    ~BoundArgs() {
        if (a != stack) delete[] a;
    }
    BoundArgs(const BoundArgs&) = delete;
    BoundArgs& operator=(const BoundArgs&) = delete;
};

Ref join_names(const std::vector<PyObject*>& names) {
    // 'a'; 'a' and 'b'; 'a', 'b', and 'c' -- the interpreter's wording
    std::string out;
    for (size_t i = 0; i < names.size(); i++) {
        if (i > 0) {
            if (names.size() == 2) out += " and ";
            else if (i == names.size() - 1) out += ", and ";
            else out += ", ";
        }
        out += repr_string(names[i]);
    }
    return str(out);
}

[[noreturn]] void missing(Function* f, const std::vector<PyObject*>& names, const char* kind) {
    Ref joined = join_names(names);
    raise(PyExc_TypeError, "%U() missing %zd required %s argument%s: %U", f->qualname, (Py_ssize_t)names.size(), kind,
          names.size() == 1 ? "" : "s", joined.get());
}

[[noreturn]] void too_many_positional(Function* f, Py_ssize_t given, PyObject* const* bound) {
    FnData& d = *f->data;
    Py_ssize_t kwonly_given = 0;
    for (Py_ssize_t i = 0; i < (Py_ssize_t)d.params.size(); i++)
        if (d.params[i].kind == ParamKind::KwOnly && bound[i]) kwonly_given++;
    Ref sig;
    bool plural;
    if (d.n_pos_defaults) {
        sig = Ref::steal(PyUnicode_FromFormat("from %zd to %zd", d.n_pos - d.n_pos_defaults, d.n_pos));
        plural = true;
    } else {
        sig = Ref::steal(PyUnicode_FromFormat("%zd", d.n_pos));
        plural = d.n_pos != 1;
    }
    Ref kwonly_sig;
    if (kwonly_given)
        kwonly_sig = Ref::steal(PyUnicode_FromFormat(" positional argument%s (and %zd keyword-only argument%s)",
                                                     given != 1 ? "s" : "", kwonly_given,
                                                     kwonly_given != 1 ? "s" : ""));
    else kwonly_sig = str("");
    raise(PyExc_TypeError, "%U() takes %U positional argument%s but %zd%U %s given", f->qualname, sig.get(),
          plural ? "s" : "", given, kwonly_sig.get(), given == 1 && !kwonly_given ? "was" : "were");
}

// The interpreter's matching: by identity first, then by `==` with the keyword on the left, so a str
// subclass's own __eq__ decides (it may run any Python code; nothing here is kept across it but the
// function's own parameter table, which never changes).
Py_ssize_t find_keyword(FnData& d, PyObject* key, Py_ssize_t from) {
    const Py_ssize_t n = (Py_ssize_t)d.params.size();
    for (Py_ssize_t i = from; i < n; i++) {
        const ParamInfo& p = d.params[i];
        if (p.name == key && p.kind != ParamKind::VarArgs && p.kind != ParamKind::VarKw) return i;
    }
    // Parameter names are interned, and equal interned strings are one object: an interned key
    // that matched no name by identity matches none.
    if (PyUnicode_CHECK_INTERNED(key)) return -1;
    for (Py_ssize_t i = from; i < n; i++) {
        const ParamInfo& p = d.params[i];
        if (p.kind == ParamKind::VarArgs || p.kind == ParamKind::VarKw) continue;
        const int eq = PyObject_RichCompareBool(key, p.name, Py_EQ);
        if (eq > 0) return i;
        if (eq < 0) throw_error();
    }
    return -1;
}

// At the first keyword that names no parameter, the interpreter first reports any keyword that
// names a positional-only parameter (in parameter order, compared as it compares them), then the
// unknown keyword itself. The keywords found are kept out of reach of the comparisons' Python code.
void posonly_passed_as_keyword(Function* f, PyObject* kwnames) {
    FnData& d = *f->data;
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    std::vector<Ref> given;
    for (Py_ssize_t i = 0; i < d.n_posonly; i++) {
        PyObject* name = d.params[i].name;
        for (Py_ssize_t k = 0; k < nkw; k++) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);  // the caller's tuple holds it
            if (key != name && !check(PyObject_RichCompareBool(name, key, Py_EQ))) continue;
            given.push_back(Ref::borrow(key));
        }
    }
    if (given.empty()) return;
    Ref comma = str(", ");
    Ref joined = Ref::steal(PyUnicode_Join(comma.get(), list_of(std::move(given)).get()));
    raise(PyExc_TypeError, "%U() got some positional-only arguments passed as keyword arguments: '%U'", f->qualname,
          joined.get());
}

// General binding, following the interpreter's order of checks and its messages.
void bind(Function* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, BoundArgs& fr) {
    FnData& d = *f->data;
    PyObject** a = fr.a;
    const Py_ssize_t npos_take = nargs < d.n_pos ? nargs : d.n_pos;
    // Positional slots are the first n_pos params in declaration order.
    for (Py_ssize_t i = 0; i < npos_take; i++) a[i] = args[i];
    if (d.varargs >= 0) {
        Py_ssize_t extra = nargs - npos_take;
        fr.varargs = Ref::steal(PyTuple_New(extra));
        for (Py_ssize_t i = 0; i < extra; i++) PyTuple_SET_ITEM(fr.varargs.get(), i, Py_NewRef(args[npos_take + i]));
        a[d.varargs] = fr.varargs.get();
    }
    if (d.varkw >= 0) {
        fr.varkw = dict();
        a[d.varkw] = fr.varkw.get();
    }
    if (kwnames) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; k++) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            PyObject* value = args[nargs + k];
            if (!PyUnicode_Check(key)) raise(PyExc_TypeError, "%U() keywords must be strings", f->qualname);
            Py_ssize_t idx = find_keyword(d, key, d.n_posonly);
            if (idx < 0) {
                if (d.varkw >= 0) {
                    check(PyDict_SetItem(fr.varkw.get(), key, value));
                    continue;
                }
                if (d.n_posonly) posonly_passed_as_keyword(f, kwnames);
                raise(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", f->qualname, key);
            }
            if (a[idx]) raise(PyExc_TypeError, "%U() got multiple values for argument '%S'", f->qualname, key);
            a[idx] = value;
        }
    }
    if (nargs > d.n_pos && d.varargs < 0) too_many_positional(f, nargs, a);
    // Defaults, then missing required arguments.
    std::vector<PyObject*> miss;
    for (Py_ssize_t i = 0; i < d.n_pos; i++) {
        if (a[i]) continue;
        if (d.params[i].def) a[i] = d.params[i].def;
        else miss.push_back(d.params[i].name);
    }
    if (!miss.empty()) missing(f, miss, "positional");
    for (Py_ssize_t i = d.first_kwonly; i < (Py_ssize_t)d.params.size(); i++) {
        const ParamInfo& p = d.params[i];
        if (p.kind != ParamKind::KwOnly || a[i]) continue;
        if (p.def) a[i] = p.def;
        else miss.push_back(p.name);
    }
    if (!miss.empty()) missing(f, miss, "keyword-only");
}

/// Keeps the function alive for its call, as a Python frame keeps its function: a caller may reach it
/// only through something the call itself can drop (a property's getter, a class attribute), and the
/// binding, the body (its defaults, closure, globals) and the error boundary all read it.
struct KeepAlive {
    PyObject* self;
    explicit KeepAlive(PyObject* o) noexcept : self(Py_NewRef(o)) {}
    ~KeepAlive() { Py_DECREF(self); }
    KeepAlive(const KeepAlive&) = delete;
    KeepAlive& operator=(const KeepAlive&) = delete;
};

/// Runs the body; `running` tells the boundary that an error came from the body, not from binding
/// (which a Python function reports in its caller, without a frame of its own).
PyObject* run(Function* f, PyObject* const* a, bool& running) {
    running = true;
    Call c{a, f};
    return f->impl(c).release();
}

/// The boundary of a call, inside its catch block: the C++ exception becomes the set error, and one
/// that left the body names the function in its traceback where that is wanted (rt::traced).
PyObject* fail(Function* f, bool running) noexcept {
    set_error_from_current_exception();
    if (running) trace_raised((PyObject*)f);
    return nullptr;
}

// Binds a call of a function without *args or **kwargs into `a` (kStack slots) without building
// anything. Returns false, keeping nothing, when the call needs the general path (errors included).
[[gnu::hot]] bool bind_plain(FnData& d, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** a) {
    const Py_ssize_t n = (Py_ssize_t)d.params.size();
    if (nargs > d.n_pos || n > kStack) return false;
    for (Py_ssize_t i = 0; i < nargs; i++) a[i] = args[i];
    for (Py_ssize_t i = nargs; i < n; i++) a[i] = nullptr;
    if (kwnames) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; k++) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            Py_ssize_t j = d.n_posonly;
            while (j < n && d.params[j].name != key) j++;
            if (j == n || a[j]) return false;
            a[j] = args[nargs + k];
        }
    }
    for (Py_ssize_t i = nargs; i < n; i++)
        if (!a[i] && !(a[i] = d.params[i].def)) return false;
    return true;
}

PyObject* call_general(Function* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, bool& running) {
    BoundArgs fr((Py_ssize_t)f->data->params.size());
    bind(f, args, nargs, kwnames, fr);
    return run(f, fr.a, running);
}

// Calls are split by the shape of the parameter list, so the common shapes pay for nothing else.

// Positional parameters only: all given positionally is the argument vector itself.
[[gnu::hot]] PyObject* vectorcall_positional(PyObject* self, PyObject* const* args, size_t nargsf,
                                             PyObject* kwnames) noexcept {
    Function* f = (Function*)self;
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    KeepAlive keep(self);
    bool running = false;
    try {
        if (!kwnames && nargs == (Py_ssize_t)f->data->params.size()) return run(f, args, running);
        PyObject* a[kStack];
        if (bind_plain(*f->data, args, nargs, kwnames, a)) return run(f, a, running);
        return call_general(f, args, nargs, kwnames, running);
    } catch (...) {
        return fail(f, running);
    }
}

// Keyword-only parameters, no *args or **kwargs.
PyObject* vectorcall_plain(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
    Function* f = (Function*)self;
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    KeepAlive keep(self);
    bool running = false;
    try {
        PyObject* a[kStack];
        if (bind_plain(*f->data, args, nargs, kwnames, a)) return run(f, a, running);
        return call_general(f, args, nargs, kwnames, running);
    } catch (...) {
        return fail(f, running);
    }
}

// *args or **kwargs: they are built for every call.
PyObject* vectorcall_general(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
    KeepAlive keep(self);
    bool running = false;
    try {
        return call_general((Function*)self, args, PyVectorcall_NARGS(nargsf), kwnames, running);
    } catch (...) {
        return fail((Function*)self, running);
    }
}

PyObject* fn_descr_get(PyObject* self, PyObject* obj, PyObject*) noexcept {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

int fn_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    Function* f = (Function*)self;
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->name);      // may be a str subclass whose instance dict refers back to the function
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->dict);
    Py_VISIT(f->globals);
    Py_VISIT(f->closure);
    Py_VISIT(f->annotations);
    Py_VISIT(f->code);
    Py_VISIT(f->type_params);
    if (f->data)
        for (auto& p : f->data->params) {
            Py_VISIT(p.def);
            Py_VISIT(p.annotation);
        }
    return 0;
}

int fn_clear(PyObject* self) noexcept {
    Function* f = (Function*)self;
    // Name and qualname are read without checks (repr, error messages): empty rather than null, as
    // CPython clears a function's.
    PyObject* empty = Py_GetConstantBorrowed(Py_CONSTANT_EMPTY_STR);
    if (f->name != empty) Py_XSETREF(f->name, Py_NewRef(empty));
    if (f->qualname != empty) Py_XSETREF(f->qualname, Py_NewRef(empty));
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->closure);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->code);
    Py_CLEAR(f->type_params);
    if (f->data)
        for (auto& p : f->data->params) {
            Py_CLEAR(p.def);
            Py_CLEAR(p.annotation);
        }
    return 0;
}

void fn_dealloc(PyObject* self) noexcept {
    Function* f = (Function*)self;
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (f->weakreflist) PyObject_ClearWeakRefs(self);
    fn_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    delete f->data;
    f->data = nullptr;
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject* fn_repr(PyObject* self) noexcept {
    Function* f = (Function*)self;
    return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

// ---- attributes ----------------------------------------------------------------------------------

int set_str_attr(PyObject** slot, PyObject* v, const char* what) noexcept {
    if (!v || !PyUnicode_Check(v)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_XSETREF(*slot, Py_NewRef(v));
    return 0;
}

PyObject* get_name(PyObject* s, void*) noexcept { return Py_NewRef(((Function*)s)->name); }
int set_name(PyObject* s, PyObject* v, void*) noexcept { return set_str_attr(&((Function*)s)->name, v, "__name__"); }
PyObject* get_qualname(PyObject* s, void*) noexcept { return Py_NewRef(((Function*)s)->qualname); }
int set_qualname(PyObject* s, PyObject* v, void*) noexcept {
    return set_str_attr(&((Function*)s)->qualname, v, "__qualname__");
}
// doc, module and globals read None once the collector has cleared the function, as CPython's do.
PyObject* or_none(PyObject* v) noexcept { return Py_NewRef(v ? v : Py_None); }
PyObject* get_doc(PyObject* s, void*) noexcept { return or_none(((Function*)s)->doc); }
int set_doc(PyObject* s, PyObject* v, void*) noexcept {
    Py_XSETREF(((Function*)s)->doc, Py_NewRef(v ? v : Py_None));
    return 0;
}
PyObject* get_module(PyObject* s, void*) noexcept { return or_none(((Function*)s)->module); }
int set_module(PyObject* s, PyObject* v, void*) noexcept {
    Py_XSETREF(((Function*)s)->module, Py_NewRef(v ? v : Py_None));
    return 0;
}
PyObject* get_globals(PyObject* s, void*) noexcept { return or_none(((Function*)s)->globals); }

PyObject* get_annotations(PyObject* s, void*) noexcept {
    Function* f = (Function*)s;
    if (!f->annotations) {
        f->annotations = PyDict_New();
        if (!f->annotations) return nullptr;
    }
    return Py_NewRef(f->annotations);
}
int set_annotations(PyObject* s, PyObject* v, void*) noexcept {
    if (v && v != Py_None && !PyDict_Check(v)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Function* f = (Function*)s;
    Py_XSETREF(f->annotations, (v && v != Py_None) ? Py_NewRef(v) : nullptr);
    return 0;
}

PyObject* get_defaults(PyObject* s, void*) noexcept {
    return boundary([&]() -> Ref {
        FnData& d = *((Function*)s)->data;
        if (!d.n_pos_defaults) return none();
        Ref t = Ref::steal(PyTuple_New(d.n_pos_defaults));
        Py_ssize_t k = 0;
        for (Py_ssize_t i = d.n_pos - d.n_pos_defaults; i < d.n_pos; i++) {
            if (!d.params[i].def) return none();  // cleared by the collector
            PyTuple_SET_ITEM(t.get(), k++, Py_NewRef(d.params[i].def));
        }
        return t;
    });
}

PyObject* get_kwdefaults(PyObject* s, void*) noexcept {
    return boundary([&]() -> Ref {
        FnData& d = *((Function*)s)->data;
        Ref out;
        for (auto& p : d.params) {
            if (p.kind != ParamKind::KwOnly || !p.def) continue;
            if (!out) out = dict();
            check(PyDict_SetItem(out.get(), p.name, p.def));
        }
        return out ? out : none();
    });
}

// Kept apart from __dict__, as a Python function keeps them: reading them runs no look-up there.
PyObject* get_type_params(PyObject* s, void*) noexcept {
    Function* f = (Function*)s;
    return f->type_params ? Py_NewRef(f->type_params) : PyTuple_New(0);
}
int set_type_params(PyObject* s, PyObject* v, void*) noexcept {
    if (!v || !PyTuple_Check(v)) {
        PyErr_SetString(PyExc_TypeError, "__type_params__ must be set to a tuple");
        return -1;
    }
    Py_XSETREF(((Function*)s)->type_params, Py_NewRef(v));
    return 0;
}

// A real code object describing the parameters (its body only raises AssertionError, should anything
// ever run it). With it, inspect treats the function as function-like: signature() reads parameters
// from it and __defaults__/__kwdefaults__/__annotations__ as for a Python function (eval_str and
// follow_wrapped included), and typing.overload keys overloads by its co_firstlineno.
Ref build_code(Function* f) {
    FnData& d = *f->data;
    const Py_ssize_t n = (Py_ssize_t)d.params.size();
    // The interpreter's variable order: positional, keyword-only, then *args and **kwargs.
    Ref varnames = Ref::steal(PyTuple_New(n));
    Py_ssize_t k = 0;
    for (auto& p : d.params)
        if (p.kind == ParamKind::PosOnly || p.kind == ParamKind::Pos)
            PyTuple_SET_ITEM(varnames.get(), k++, Py_NewRef(p.name));
    for (auto& p : d.params)
        if (p.kind == ParamKind::KwOnly) PyTuple_SET_ITEM(varnames.get(), k++, Py_NewRef(p.name));
    int flags = CO_OPTIMIZED | CO_NEWLOCALS;
    if (d.varargs >= 0) {
        PyTuple_SET_ITEM(varnames.get(), k++, Py_NewRef(d.params[d.varargs].name));
        flags |= CO_VARARGS;
    }
    if (d.varkw >= 0) {
        PyTuple_SET_ITEM(varnames.get(), k++, Py_NewRef(d.params[d.varkw].name));
        flags |= CO_VARKEYWORDS;
    }
    // Held from the start: the globals look-up and code.replace (its audit hook) run Python code, which
    // may rename the function and so drop the only other reference to either text.
    Ref name = Ref::borrow(f->name);
    Ref qualname = Ref::borrow(f->qualname);
    Ref file;
    if (f->globals) {
        PyObject* v;
        if (PyDict_GetItemRef(f->globals, RT_ID("__file__"), &v) < 0) throw_error();
        file = Ref::steal_or_null(v);
    }
    if (!file || !PyUnicode_Check(file.get())) file = str("<native>");
    // File and name go in through replace(): any str, a lone surrogate included, is a valid one.
    // Line 1 at the least, as for any code the compiler makes: a traceback entry names this line.
    Ref empty = Ref::steal((PyObject*)PyCode_NewEmpty("", "", d.firstlineno > 0 ? d.firstlineno : 1));
    Ref argc = integer(d.n_pos), posonly = integer(d.n_posonly), kwonly = integer(d.n_kwonly), nlocals = integer(n);
    Ref flags_obj = integer(flags);
    Ref replace = getattr(empty.get(), "replace");
    return call(replace.get(), {},
                {{"co_argcount", argc.get()},
                 {"co_posonlyargcount", posonly.get()},
                 {"co_kwonlyargcount", kwonly.get()},
                 {"co_nlocals", nlocals.get()},
                 {"co_varnames", varnames.get()},
                 {"co_flags", flags_obj.get()},
                 {"co_filename", file.get()},
                 {"co_name", name.get()},
                 {"co_qualname", qualname.get()}});
}

PyObject* get_code(PyObject* s, void*) noexcept {
    return boundary([&]() -> Ref { return code_of(s); });
}

// Pickled and copied by reference, as a Python function is (copy and deepcopy return it).
PyObject* fn_reduce(PyObject* self, PyObject*) noexcept { return Py_NewRef(((Function*)self)->qualname); }

PyMethodDef fn_methods[] = {
    {"__reduce__", (PyCFunction)fn_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef fn_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__module__", get_module, set_module, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__type_params__", get_type_params, set_type_params, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef fn_members[] = {
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(Function, weakreflist), Py_READONLY, nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(Function, dict), Py_READONLY, nullptr},
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(Function, vectorcall), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot fn_slots[] = {
    {Py_tp_dealloc, (void*)fn_dealloc},
    {Py_tp_traverse, (void*)fn_traverse},
    {Py_tp_clear, (void*)fn_clear},
    {Py_tp_repr, (void*)fn_repr},
    {Py_tp_call, (void*)PyVectorcall_Call},
    {Py_tp_descr_get, (void*)fn_descr_get},
    {Py_tp_getset, fn_getset},
    {Py_tp_methods, fn_methods},
    {Py_tp_members, fn_members},
    {0, nullptr},
};

PyType_Spec fn_spec = {
    "function",
    sizeof(Function),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    fn_slots,
};

}  // namespace

PyTypeObject* function_type() {
    if (!g_type) {
        g_type = (PyTypeObject*)PyType_FromSpec(&fn_spec);  // kept for the life of the process
        if (!g_type) throw_error();
    }
    return g_type;
}

bool is_function(PyObject* o) noexcept { return g_type && Py_TYPE(o) == g_type; }

Ref code_of(PyObject* fn) {
    Function* f = (Function*)fn;
    if (f->code) return Ref::borrow(f->code);
    // Building runs Python code (a globals look-up, code.replace), which may ask for __code__ too or let
    // another thread in: the first one stored is the function's.
    Ref code = build_code(f);
    if (!f->code) f->code = code.release();
    return Ref::borrow(f->code);
}

Ref call_eager(PyObject* fn, PyObject* const* args, size_t nargs) {
    if (!fn || !is_function(fn)) return Ref();
    Function* f = (Function*)fn;
    const FnData& d = *f->data;
    if (!d.eager || !d.simple || nargs != d.params.size()) return Ref();
    Call c{args, f};
    return d.eager(c);
}

Ref function(PyObject* module_name, PyObject* globals, const char* qualname, std::vector<Param> params, Impl impl,
             FnOptions opts) {
    PyTypeObject* tp = function_type();
    auto data = new FnData();
    Function* f = PyObject_GC_New(Function, tp);
    if (!f) {
        delete data;
        throw_error();
    }
    f->vectorcall = vectorcall_general;  // until the parameters are known
    f->impl = impl;
    f->data = data;
    f->name = f->qualname = f->module = f->doc = f->dict = f->globals = f->closure = nullptr;
    f->annotations = f->code = f->type_params = f->weakreflist = nullptr;
    Ref self = Ref::steal((PyObject*)f);  // from here on, dealloc cleans up

    const char* dot = std::strrchr(qualname, '.');
    f->name = Py_NewRef(intern(dot ? dot + 1 : qualname));
    f->qualname = str(qualname).release();
    f->module = Py_NewRef(module_name ? module_name : Py_None);
    f->doc = opts.doc ? str(opts.doc).release() : Py_NewRef(Py_None);
    f->globals = Py_XNewRef(globals);
    f->closure = opts.closure.release();
    data->firstlineno = opts.firstlineno;
    data->eager = opts.eager;

    int stage = 0;  // declaration order: posonly, pos, *args, kwonly, **kwargs
    for (Param& p : params) {
        ParamInfo info{intern(p.name), p.kind, p.def.release(), nullptr};
        int s = p.kind == ParamKind::PosOnly   ? 0
                : p.kind == ParamKind::Pos     ? 1
                : p.kind == ParamKind::VarArgs ? 2
                : p.kind == ParamKind::KwOnly  ? 3
                                               : 4;
        if (s < stage || (s == stage && (s == 2 || s == 4))) {
            Py_XDECREF(info.def);
            raise(PyExc_SystemError, "bad parameter order in native function %s", qualname);
        }
        stage = s;
        Py_ssize_t idx = (Py_ssize_t)data->params.size();
        switch (p.kind) {
            case ParamKind::PosOnly:
                data->n_posonly++;
                data->n_pos++;
                break;
            case ParamKind::Pos: data->n_pos++; break;
            case ParamKind::VarArgs: data->varargs = idx; break;
            case ParamKind::KwOnly:
                if (!data->n_kwonly) data->first_kwonly = idx;
                data->n_kwonly++;
                break;
            case ParamKind::VarKw: data->varkw = idx; break;
        }
        if (p.kind != ParamKind::Pos && p.kind != ParamKind::PosOnly) data->simple = false;
        if (p.kind == ParamKind::VarArgs || p.kind == ParamKind::VarKw) data->plain = false;
        if ((p.kind == ParamKind::Pos || p.kind == ParamKind::PosOnly)) {
            if (info.def) data->n_pos_defaults++;
            else if (data->n_pos_defaults) {
                Py_XDECREF(info.def);
                raise(PyExc_SystemError, "non-default parameter follows default in %s", qualname);
            }
        }
        data->params.push_back(info);
        if (p.annotation) {
            if (!f->annotations) f->annotations = dict().release();
            check(PyDict_SetItem(f->annotations, info.name, p.annotation.get()));
        }
    }
    if (!data->n_kwonly) data->first_kwonly = (Py_ssize_t)data->params.size();
    f->vectorcall = data->simple ? vectorcall_positional : data->plain ? vectorcall_plain : vectorcall_general;
    if (opts.returns) {
        if (!f->annotations) f->annotations = dict().release();
        check(PyDict_SetItem(f->annotations, RT_ID("return"), opts.returns.get()));
    }
    if (opts.is_async) {
        // Read now, not cached: a reloaded inspect has a new mark and only recognises that one.
        Ref mark = getattr(import("inspect").get(), "_is_coroutine_mark");
        Ref d = Ref::steal(PyObject_GenericGetDict((PyObject*)f, nullptr));
        check(PyDict_SetItem(d.get(), RT_ID("_is_coroutine_marker"), mark.get()));
    }
    PyObject_GC_Track((PyObject*)f);
    return self;
}

Ref function(const Module& m, const char* qualname, std::vector<Param> params, Impl impl, FnOptions opts) {
    Ref modname = Ref::steal(PyUnicode_FromString(m.name().c_str()));
    return function(modname.get(), m.dict(), qualname, std::move(params), impl, std::move(opts));
}

Ref function(const Call& parent, const char* qualname, std::vector<Param> params, Impl impl, FnOptions opts) {
    return function(parent.fn->module, parent.fn->globals, qualname, std::move(params), impl, std::move(opts));
}

}  // namespace rt
