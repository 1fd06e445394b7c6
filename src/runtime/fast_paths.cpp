// Fast paths on the internals of the interpreter's library and of dependencies.
#include "fast_paths.h"
#include "function.h"
#include "json_writer.h"
#include "state.h"
#include "type_cache.h"
#include <cerrno>
#include <charconv>
#include <cstring>
#include <sys/random.h>
#include <string>
#include <tuple>
#include <vector>

namespace rt::fast {

namespace {

/// The module `dotted` when it is in sys.modules (or was imported now, with `import_it`): a new
/// reference, or null (no error).
PyObject* module_of(const char* dotted, bool import_it) noexcept {
    PyObject* mod = nullptr;
    if (import_it) {
        mod = PyImport_ImportModule(dotted);
    } else if (PyObject* name = PyUnicode_FromString(dotted)) {
        mod = PyImport_GetModule(name);
        Py_DECREF(name);
    }
    if (!mod) PyErr_Clear();
    return mod;
}

/// True when `dotted` is loaded and has finished running its body: a module another thread is still
/// importing may lack what a fast path looks for, and is asked about again later.
bool module_loaded(const char* dotted, bool import_it) noexcept {
    PyObject* mod = module_of(dotted, import_it);
    if (!mod) return false;
    bool ready = true;
    PyObject* spec = nullptr;
    if (PyObject_GetOptionalAttr(mod, RT_ID("__spec__"), &spec) > 0) {
        PyObject* initializing = nullptr;
        if (PyObject_GetOptionalAttr(spec, RT_ID("_initializing"), &initializing) > 0)
            ready = PyObject_IsTrue(initializing) == 0;
        Py_XDECREF(initializing);
    }
    Py_XDECREF(spec);
    PyErr_Clear();
    Py_DECREF(mod);
    return ready;
}

/// `module.cls.<name>` as the class itself defines it, when `module` is loaded already: a new
/// reference, or null (no error) when any piece is missing. Nothing is imported: an object of a
/// class can only exist once its module is loaded.
PyObject* loaded_class_attr(const char* module, const char* cls, PyObject* name, bool import_it = false) noexcept {
    PyObject* mod = module_of(module, import_it);
    if (!mod) return nullptr;
    Ref held = Ref::steal(mod);
    PyObject* type;
    if (PyObject_GetOptionalAttrString(mod, cls, &type) <= 0 || !PyType_Check(type)) {
        PyErr_Clear();
        Py_XDECREF(type);
        return nullptr;
    }
    Ref type_ref = Ref::steal(type);
    PyObject* attr = PyDict_GetItemWithError(((PyTypeObject*)type)->tp_dict, name);
    if (!attr) PyErr_Clear();
    return Py_XNewRef(attr);
}

bool text_is(PyObject* s, const char* text) noexcept {
    return s && PyUnicode_Check(s) && PyUnicode_CompareWithASCIIString(s, text) == 0;
}

/// The dependency's own decorator of a piece: the module that defines it and its inner function's
/// qualified name (what `functools.wraps` leaves on the code object).
struct Decorator {
    const char* module;
    const char* code_qualname;
};

/// True when `f`'s code was compiled from `module`'s own file under `qualname`: `functools.wraps` copies
/// a function's module and qualified name onto any wrapper, but never its code.
bool code_is(PyFunctionObject* f, const char* module, const char* qualname) noexcept {
    Ref held_code = Ref::borrow(f->func_code);  // the module look-up may run code that replaces it
    auto* code = (PyCodeObject*)held_code.get();
    if (!text_is(code->co_qualname, qualname)) return false;
    Ref mod = Ref::steal_or_null(module_of(module, false));
    PyObject* file = mod && PyModule_Check(mod.get()) ? PyModule_GetFilenameObject(mod.get()) : nullptr;
    if (!file) PyErr_Clear();
    Ref held = Ref::steal_or_null(file);
    return file && PyUnicode_Check(file) && PyUnicode_Check(code->co_filename) &&
           PyUnicode_Compare(file, code->co_filename) == 0;
}

/// `f.__wrapped__`, held, or null: the mark `functools.wraps` leaves on a wrapper.
Ref wrapped_of(PyFunctionObject* f) noexcept {
    PyObject* w = nullptr;
    if (f->func_dict && PyDict_GetItemRef(f->func_dict, RT_ID("__wrapped__"), &w) < 0) PyErr_Clear();
    return Ref::steal_or_null(w);
}

/// True when `o` is what `module` defines as `qualname`: a Python function carrying that module and
/// qualified name whose code is the module's own and which wraps nothing (or, with `by`, the
/// dependency's own decorator around such a function), a class carrying them (for a class defined in
/// C, the ones its spec gave) that no same-named subclass stands in for, or a built-in function of that
/// module and name. What a fast path finds on first use may be a replacement put there before (a
/// patch, a wrapper, a subclass, a lambda), or made by Python code that ran while the pieces were looked
/// up; it is never taken for the dependency's piece, whose identity the path then relies on for the
/// life of the process.
bool defined_as(PyObject* o, const char* module, const char* qualname, const Decorator* by = nullptr) noexcept {
    if (!o) return false;
    if (PyFunction_Check(o)) {
        auto* f = (PyFunctionObject*)o;
        if (!text_is(f->func_module, module) || !text_is(f->func_qualname, qualname)) return false;
        Ref wrapped = wrapped_of(f);
        if (!by) return !wrapped && code_is(f, module, qualname);
        return wrapped && code_is(f, by->module, by->code_qualname) && defined_as(wrapped.get(), module, qualname);
    }
    if (by) return false;
    if (PyCFunction_Check(o)) {
        auto* f = (PyCFunctionObject*)o;
        return text_is(f->m_module, module) && std::strcmp(f->m_ml->ml_name, qualname) == 0;
    }
    if (PyType_Check(o) && (((PyTypeObject*)o)->tp_flags & Py_TPFLAGS_HEAPTYPE)) {
        Ref type = Ref::borrow(o);
        auto* t = (PyHeapTypeObject*)o;
        PyObject* m;
        if (PyDict_GetItemRef(t->ht_type.tp_dict, RT_ID("__module__"), &m) < 0) PyErr_Clear();
        Ref held = Ref::steal_or_null(m);
        if (!text_is(m, module) || !text_is(t->ht_qualname, qualname)) return false;
        PyObject* w = nullptr;
        if (PyDict_GetItemRef(t->ht_type.tp_dict, RT_ID("__wrapped__"), &w) < 0) PyErr_Clear();
        if (Ref::steal_or_null(w)) return false;
        // A subclass named as its base: the base is the piece, the subclass a stand-in.
        PyTypeObject* base = t->ht_type.tp_base;
        return !(base && base != &PyBaseObject_Type && defined_as((PyObject*)base, module, qualname));
    }
    return false;
}

struct Piece {
    PyObject* o;
    const char* module;
    const char* qualname;
    const Decorator* by = nullptr;
};

/// `defined_as` for every piece given.
bool all_defined_as(std::initializer_list<Piece> pieces) noexcept {
    for (const Piece& p : pieces)
        if (!defined_as(p.o, p.module, p.qualname, p.by)) return false;
    return true;
}

// ---- contextlib's generator-based context manager ------------------------------------------------

/// The functions recognised, held for the life of the process: their identity is the key, so they
/// must never be freed and their addresses reused.
struct GeneratorCm {
    PyObject* exit = nullptr;
    PyObject* enter = nullptr;
    PyObject* agnostic_enter = nullptr;  // the tracing API's subclass
    bool checked = false, resolved = false;
    bool agnostic_checked = false, agnostic_resolved = false;
};
GeneratorCm g_gcm;  // read and filled under the GIL

void resolve_contextlib(bool import_it) noexcept {
    if (g_gcm.checked) return;
    if (!module_loaded("contextlib", import_it)) return;  // asked again next time
    g_gcm.checked = true;
    PyObject* exit = loaded_class_attr("contextlib", "_GeneratorContextManager", RT_ID("__exit__"), import_it);
    PyObject* enter = loaded_class_attr("contextlib", "_GeneratorContextManager", RT_ID("__enter__"), import_it);
    if (!exit || !enter) {
        Py_XDECREF(exit);
        Py_XDECREF(enter);
        return;
    }
    if (!all_defined_as({{exit, "contextlib", "_GeneratorContextManager.__exit__"},
                         {enter, "contextlib", "_GeneratorContextManager.__enter__"}})) {
        Py_DECREF(exit);
        Py_DECREF(enter);
        g_gcm.checked = false;  // replaced: asked again next time
        return;
    }
    g_gcm.exit = exit;
    g_gcm.enter = enter;
    g_gcm.resolved = true;
}

void resolve_agnostic(bool import_it) noexcept {
    if (g_gcm.agnostic_checked) return;
    if (!module_loaded("opentelemetry.util._decorator", import_it)) return;  // asked again next time
    g_gcm.agnostic_checked = true;
    PyObject* enter = loaded_class_attr("opentelemetry.util._decorator", "_AgnosticContextManager", RT_ID("__enter__"),
                                        import_it);
    if (!enter) return;
    if (!defined_as(enter, "opentelemetry.util._decorator", "_AgnosticContextManager.__enter__")) {
        Py_DECREF(enter);
        g_gcm.agnostic_checked = false;  // replaced: asked again next time
        return;
    }
    g_gcm.agnostic_enter = enter;
    g_gcm.agnostic_resolved = true;
}

/// `next(gen)`: the value yielded, or null with `done` set when the generator finished. A
/// generator is resumed without raising StopIteration; `stop`, when given, receives the
/// StopIteration that `next` would have raised.
Ref next_of(PyObject* gen, bool& done, Ref* stop = nullptr) {
    done = false;
    if (PyGen_CheckExact(gen)) {
        PyObject* result;
        PySendResult r = PyIter_Send(gen, Py_None, &result);
        if (r == PYGEN_ERROR) throw_error();
        Ref value = Ref::steal(result);
        if (r == PYGEN_NEXT) return value;
        done = true;
        if (stop) *stop = Ref::steal(PyObject_CallOneArg(PyExc_StopIteration, value.get()));
        return {};
    }
    if (!PyIter_Check(gen)) raise(PyExc_TypeError, "'%.200s' object is not an iterator", Py_TYPE(gen)->tp_name);
    if (PyObject* value = Py_TYPE(gen)->tp_iternext(gen)) return Ref::steal(value);
    if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_StopIteration)) throw_error();
    PyObject* raised = PyErr_Occurred() ? PyErr_GetRaisedException() : nullptr;
    if (stop) *stop = raised ? Ref::steal(raised) : Ref::steal(PyObject_CallNoArgs(PyExc_StopIteration));
    else Py_XDECREF(raised);
    done = true;
    return {};
}

// ---- the tracing API's proxy and no-op tracers -----------------------------------------------------

/// The pieces of the proxy tracer and the no-op tracer that start_as_current_span relies on, held
/// for the life of the process (identity is the key).
struct Tracers {
    PyObject* proxy = nullptr;        // opentelemetry.trace.ProxyTracer
    PyObject* proxy_start = nullptr;  // its start_as_current_span
    PyObject* proxy_tracer = nullptr; // its `_tracer` property
    PyObject* no_op = nullptr;        // opentelemetry.trace.NoOpTracer
    PyObject* no_op_start = nullptr;  // its start_as_current_span
    bool checked = false;   // the module was loaded and looked at
    bool resolved = false;  // ... and offers every piece
};
Tracers g_tracers;

void resolve_tracers(bool import_it) noexcept {
    if (g_tracers.checked) return;
    if (!module_loaded("opentelemetry.trace", import_it)) return;  // asked again next time
    g_tracers.checked = true;
    PyObject* proxy_start = loaded_class_attr("opentelemetry.trace", "ProxyTracer", RT_ID("start_as_current_span"),
                                              import_it);
    PyObject* proxy_tracer = loaded_class_attr("opentelemetry.trace", "ProxyTracer", RT_ID("_tracer"), import_it);
    PyObject* no_op_start = loaded_class_attr("opentelemetry.trace", "NoOpTracer", RT_ID("start_as_current_span"),
                                              import_it);
    PyObject* trace = PyImport_GetModule(RT_ID("opentelemetry.trace"));
    PyObject* proxy = trace ? PyObject_GetAttrString(trace, "ProxyTracer") : nullptr;
    PyObject* no_op = trace ? PyObject_GetAttrString(trace, "NoOpTracer") : nullptr;
    Py_XDECREF(trace);
    PyErr_Clear();
    if (!proxy_start || !proxy_tracer || !no_op_start || !proxy || !no_op ||
        !PyObject_TypeCheck(proxy_tracer, &PyProperty_Type)) {
        for (PyObject* o : {proxy_start, proxy_tracer, no_op_start, proxy, no_op}) Py_XDECREF(o);
        return;  // no longer shaped this way: the plain call always
    }
    PyObject* fget = nullptr;
    if (PyObject_GetOptionalAttr(proxy_tracer, RT_ID("fget"), &fget) < 0) PyErr_Clear();
    Ref getter = Ref::steal_or_null(fget);
    // The tracers' start_as_current_span are wrapped by the tracing API's own decorator.
    static constexpr Decorator agnostic{"opentelemetry.util._decorator", "_agnosticcontextmanager.<locals>.helper"};
    if (!all_defined_as({{proxy, "opentelemetry.trace", "ProxyTracer"},
                         {proxy_start, "opentelemetry.trace", "ProxyTracer.start_as_current_span", &agnostic},
                         {getter.get(), "opentelemetry.trace", "ProxyTracer._tracer"},
                         {no_op, "opentelemetry.trace", "NoOpTracer"},
                         {no_op_start, "opentelemetry.trace", "NoOpTracer.start_as_current_span", &agnostic}})) {
        for (PyObject* o : {proxy_start, proxy_tracer, no_op_start, proxy, no_op}) Py_DECREF(o);
        g_tracers.checked = false;  // replaced: asked again next time
        return;
    }
    g_tracers = {proxy, proxy_start, proxy_tracer, no_op, no_op_start, true, true};
}

// ---- asyncio --------------------------------------------------------------------------------------

/// What one native gather's done callbacks share.
struct Gathering : State<Gathering> {
    Ref outer;  // the gathering future, once made
    Ref children;  // the list the gathering future holds: what its callbacks walk, as it is then
    Py_ssize_t futures = 0;  // how many were given, counted once as gather counts them
    Py_ssize_t finished = 0;
    bool return_exceptions = false;
    auto refs() { return std::tie(outer, children); }
};

struct AsyncioPieces {
    Asyncio stock{};
    PyObject* module_name = nullptr;  // asyncio.tasks', for the done callbacks
    PyObject* globals = nullptr;
    bool checked = false, resolved = false;
};
AsyncioPieces g_asyncio;

PyObject* attr_of(const char* module, const char* name) noexcept {
    PyObject* mod = PyImport_ImportModule(module);
    if (!mod) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject* v = PyObject_GetAttrString(mod, name);
    Py_DECREF(mod);
    if (!v) PyErr_Clear();
    return v;
}

/// The done callback of a native gather, as gather's own. The children's methods are Python code (a
/// subclass's, or through the list the gathering future shows as `_children`), so the list is walked
/// as a for statement walks it: its size read at every step, each child held while it is asked.
Ref gather_done(Call& c) {
    PyObject* fut = c[0];
    Gathering& state = c.state<Gathering>();
    const Py_ssize_t nfinished = ++state.finished;
    Ref outer = state.outer ? state.outer : none();
    Ref children = state.children;
    const bool return_exceptions = state.return_exceptions;
    if (outer.is_none() || truthy(call_method(outer.get(), RT_ID("done")).get())) {
        // Mark the exception retrieved.
        if (!truthy(call_method(fut, RT_ID("cancelled")).get())) call_method(fut, RT_ID("exception"));
        return none();
    }
    if (!return_exceptions) {
        if (truthy(call_method(fut, RT_ID("cancelled")).get())) {
            Ref exc = call_method(fut, RT_ID("_make_cancelled_error"));
            call_method(outer.get(), RT_ID("set_exception"), {exc.get()});
            return none();
        }
        Ref exc = call_method(fut, RT_ID("exception"));
        if (!exc.is_none()) {
            call_method(outer.get(), RT_ID("set_exception"), {exc.get()});
            return none();
        }
    }
    if (nfinished != state.futures) return none();
    // Gathered before the list is made: the children's methods run Python code.
    std::vector<Ref> results;
    results.reserve((size_t)PyList_GET_SIZE(children.get()));
    Ref last = Ref::borrow(fut);  // gather's loop variable: the last child walked, if any
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(children.get()); i++) {
        last = Ref::borrow(PyList_GET_ITEM(children.get(), i));
        PyObject* child = last.get();
        Ref res;
        if (truthy(call_method(child, RT_ID("cancelled")).get())) {
            Ref msg = getattr(child, RT_ID("_cancel_message"));
            res = call(g_asyncio.stock.cancelled_error, {msg.is_none() ? (PyObject*)RT_ID("") : msg.get()});
        } else {
            res = call_method(child, RT_ID("exception"));
            if (res.is_none()) res = call_method(child, RT_ID("result"));
        }
        results.push_back(std::move(res));
    }
    if (truthy(getattr(outer.get(), RT_ID("_cancel_requested")).get())) {
        Ref exc = call_method(last.get(), RT_ID("_make_cancelled_error"));
        call_method(outer.get(), RT_ID("set_exception"), {exc.get()});
    } else {
        Ref made = list_of(std::move(results));
        call_method(outer.get(), RT_ID("set_result"), {made.get()});
    }
    return none();
}

}  // namespace

const Asyncio* asyncio() {
    AsyncioPieces& a = g_asyncio;
    if (!a.checked) {
        a.checked = true;
        // From the submodules that define them: the package's names are what callers may patch.
        PyObject* pieces[] = {attr_of("asyncio.coroutines", "iscoroutine"),
                              attr_of("asyncio.tasks", "create_task"),
                              attr_of("asyncio.tasks", "gather"),
                              attr_of("asyncio.events", "get_running_loop"),
                              attr_of("asyncio.futures", "Future"),
                              attr_of("asyncio.tasks", "_GatheringFuture"),
                              attr_of("asyncio.exceptions", "CancelledError")};
        bool all = true;
        for (PyObject* p : pieces) all = all && p;
        PyObject* tasks = PyImport_ImportModule("asyncio.tasks");
        if (!tasks) PyErr_Clear();
        all = all && tasks && PyType_Check(pieces[4]) && PyType_Check(pieces[5]);
        if (!all) {
            for (PyObject* p : pieces) Py_XDECREF(p);
            Py_XDECREF(tasks);
            return nullptr;
        }
        // The accelerator's loop getter and future, or their pure-Python versions.
        const bool accelerated = defined_as(pieces[3], "_asyncio", "get_running_loop") &&
                                 defined_as(pieces[4], "_asyncio", "Future");
        const bool pure = defined_as(pieces[3], "asyncio.events", "get_running_loop") &&
                          defined_as(pieces[4], "asyncio.futures", "Future");
        if (!(accelerated || pure) || !all_defined_as({{pieces[0], "asyncio.coroutines", "iscoroutine"},
                                                       {pieces[1], "asyncio.tasks", "create_task"},
                                                       {pieces[2], "asyncio.tasks", "gather"},
                                                       {pieces[5], "asyncio.tasks", "_GatheringFuture"},
                                                       {pieces[6], "asyncio.exceptions", "CancelledError"}})) {
            for (PyObject* p : pieces) Py_DECREF(p);
            Py_DECREF(tasks);
            a.checked = false;  // replaced: asked again next time
            return nullptr;
        }
        // Held for the life of the process: identity is the key.
        a.stock = {pieces[0], pieces[1], pieces[2], pieces[3], pieces[4], pieces[5], pieces[6]};
        a.globals = Py_NewRef(PyModule_GetDict(tasks));
        a.module_name = PyModule_GetNameObject(tasks);
        Py_DECREF(tasks);
        if (!a.module_name) {
            PyErr_Clear();
            return nullptr;
        }
        a.resolved = true;
    }
    return a.resolved ? &a.stock : nullptr;
}

Ref gather(PyObject* gather, PyObject* tasks, bool return_exceptions) {
    // The tasks as `gather(*tasks)` receives them: a tuple of its own, which nothing the tasks' methods
    // do to the caller's list can change.
    Ref given = Ref::steal(PyList_AsTuple(tasks));
    const Py_ssize_t n = PyTuple_GET_SIZE(given.get());
    PyObject* const* items = PySequence_Fast_ITEMS(given.get());
    const Asyncio* stock = asyncio();
    bool native = stock && gather == stock->gather && n > 0;
    PyObject* future_type = native ? stock->future : nullptr;
    for (Py_ssize_t i = 0; native && i < n; i++) native = PyObject_TypeCheck(items[i], (PyTypeObject*)future_type);
    if (!native) {
        Ref names = return_exceptions ? tuple({RT_ID("return_exceptions")}) : Ref();
        std::vector<PyObject*> stack(items, items + n);
        if (return_exceptions) stack.push_back(Py_True);
        return Ref::steal(PyObject_Vectorcall(gather, stack.data(), (size_t)n, names.get()));
    }
    Ref shared = make_state<Gathering>();
    Gathering& s = rt::state<Gathering>(shared.get());
    Ref children = list();
    s.children = children;
    s.futures = n;
    s.return_exceptions = return_exceptions;
    // Named and placed as gather's own callback.
    Ref cb = function(g_asyncio.module_name, g_asyncio.globals, "gather.<locals>._done_callback", {{"fut"}},
                      gather_done, {.closure = shared});
    Ref loop;
    std::vector<Ref> done;  // the tasks' methods and the callbacks run Python code: kept out of its reach
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject* t = items[i];
        if (!loop) loop = call_method(t, RT_ID("get_loop"));
        if (truthy(call_method(t, RT_ID("done")).get())) done.push_back(Ref::borrow(t));
        else call_method(t, RT_ID("add_done_callback"), {cb.get()});
        check(PyList_Append(children.get(), t));
    }
    Ref outer = call(stock->gathering_future, {children.get()}, {{"loop", loop.get()}});
    s.outer = outer;
    for (const Ref& t : done) call(cb.get(), {t.get()});
    return outer;
}

Ref gather_coroutines(PyObject* gather_fn, PyObject* coros) {
    const Asyncio* stock = asyncio();
    const Py_ssize_t n = PyTuple_GET_SIZE(coros);
    if (!stock || gather_fn != stock->gather || n == 0) return Ref::steal(PyObject_Call(gather_fn, coros, nullptr));
    Ref loop = call(stock->get_running_loop);
    // Made while a task factory and attribute assignments run Python code: the list gather takes is made
    // once every task exists.
    std::vector<Ref> tasks;
    tasks.reserve((size_t)n);
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject* coro = PyTuple_GET_ITEM(coros, i);
        Ref task = call_method(loop.get(), RT_ID("create_task"), {coro});
        setattr(task.get(), RT_ID("_log_destroy_pending"), Py_False);
        tasks.push_back(std::move(task));
    }
    Ref made = list_of(std::move(tasks));
    return gather(gather_fn, made.get(), false);
}

Ref start_as_current_span(PyObject* tracer, PyObject* name) {
    resolve_tracers(false);
    PyTypeObject* tp = Py_TYPE(tracer);  // read after resolving, whose look-ups may run Python code
    const Tracers& t = g_tracers;
    if (t.resolved && (PyObject*)tp == t.proxy && type_lookup(tp, RT_ID("start_as_current_span")) == t.proxy_start &&
        type_lookup(tp, RT_ID("_tracer")) == t.proxy_tracer) {
        PyObject* d = PyObject_GenericGetDict(tracer, nullptr);
        if (!d) throw_error();
        Ref held = Ref::steal(d);
        const int shadowed = PyDict_Check(d) ? PyDict_Contains(d, RT_ID("start_as_current_span")) : 1;
        if (check(shadowed) == 0) {
            Ref current = getattr(tracer, RT_ID("_tracer"));
            PyTypeObject* current_tp = Py_TYPE(current.get());
            if ((PyObject*)current_tp == t.no_op &&
                type_lookup(current_tp, RT_ID("start_as_current_span")) == t.no_op_start)
                return call_method(current.get(), RT_ID("start_as_current_span"), {name});
        }
    }
    return call_method(tracer, RT_ID("start_as_current_span"), {name});
}

bool is_generator_cm(PyObject* enter, PyObject* exit) noexcept {
    resolve_contextlib(false);
    if (!g_gcm.resolved || exit != g_gcm.exit) return false;
    if (enter == g_gcm.enter) return true;
    resolve_agnostic(false);
    return g_gcm.agnostic_resolved && enter == g_gcm.agnostic_enter;
}

Ref generator_cm_enter(PyObject* cm) {
    for (PyObject* name : {RT_ID("args"), RT_ID("kwds"), RT_ID("func")}) check(PyObject_DelAttr(cm, name));
    Ref gen = getattr(cm, RT_ID("gen"));
    bool done;
    Ref stop;
    Ref value = next_of(gen.get(), done, &stop);
    if (done) {
        Ref error = Ref::steal(PyObject_CallOneArg(PyExc_RuntimeError, str("generator didn't yield").get()));
        PyException_SetContext(error.get(), stop.release());
        PyException_SetCause(error.get(), nullptr);  // `from None`
        throw Error(std::move(error));
    }
    return value;
}

void generator_cm_exit_ok(PyObject* cm) {
    Ref gen = getattr(cm, RT_ID("gen"));
    bool done;
    Ref ignored = next_of(gen.get(), done);
    if (done) return;
    Ref error = Ref::steal(PyObject_CallOneArg(PyExc_RuntimeError, str("generator didn't stop").get()));
    {
        HandledScope handling(error.get());  // an error from close() is chained to it
        // `self.gen.close()`, read again: the generator's step ran Python code, which may have replaced it.
        gen = getattr(cm, RT_ID("gen"));
        call_method(gen.get(), RT_ID("close"));
    }
    throw Error(std::move(error));
}

// ---- pydantic's model attribute assignment ----------------------------------------------------------

namespace {

/// BaseModel.__setattr__ and the plain field handler it memoises, held for the life of the process.
struct ModelSetattr {
    PyObject* setattr = nullptr;
    PyObject* field_handler = nullptr;
    bool checked = false, resolved = false;
};
ModelSetattr g_model_setattr;

void resolve_model_setattr(bool import_it) noexcept {
    if (g_model_setattr.checked) return;
    if (!module_loaded("pydantic.main", import_it)) return;  // asked again next time
    g_model_setattr.checked = true;
    PyObject* setattr = loaded_class_attr("pydantic.main", "BaseModel", RT_ID("__setattr__"), import_it);
    PyObject* main = PyImport_GetModule(RT_ID("pydantic.main"));
    PyObject* handler = main ? PyObject_GetAttrString(main, "_model_field_setattr_handler") : nullptr;
    Py_XDECREF(main);
    PyErr_Clear();
    if (!setattr || !handler || !PyFunction_Check(setattr)) {
        Py_XDECREF(setattr);
        Py_XDECREF(handler);
        return;
    }
    if (!all_defined_as({{setattr, "pydantic.main", "BaseModel.__setattr__"},
                         {handler, "pydantic.main", "_model_field_setattr_handler"}})) {
        Py_DECREF(setattr);
        Py_DECREF(handler);
        g_model_setattr.checked = false;  // replaced: asked again next time
        return;
    }
    g_model_setattr = {setattr, handler, true, true};
}

}  // namespace

namespace {

/// `self.__pydantic_setattr_handlers__.get(name) is _model_field_setattr_handler`, read as BaseModel's
/// __setattr__ reads it, for a model whose class keeps that __setattr__. Each look-up may run a
/// colliding key's __eq__, which may replace anything read before it: the table is held while it is
/// searched (its owner may drop it), and the instance dictionary is found again by the caller.
bool memoised_field(PyObject* model, PyTypeObject* tp, PyObject* name) {
    if (!generic_getattr(tp)) return false;
    // A class value that is no descriptor, under the instance dictionary's own entry if it has one.
    Ref handlers = Ref::borrow(type_lookup(tp, RT_ID("__pydantic_setattr_handlers__")));
    if (!handlers || Py_TYPE(handlers.get())->tp_descr_get) return false;
    PyObject** slot = _PyObject_GetDictPtr(model);
    if (!slot || !*slot) return false;
    Ref own = Ref::borrow(*slot);
    PyObject* shadow;
    if (PyDict_GetItemRef(own.get(), RT_ID("__pydantic_setattr_handlers__"), &shadow) < 0) throw_error();
    if (shadow) handlers = Ref::steal(shadow);
    if (!PyDict_CheckExact(handlers.get())) return false;
    PyObject* handler;
    if (PyDict_GetItemRef(handlers.get(), name, &handler) < 0) throw_error();
    return Ref::steal_or_null(handler).is(g_model_setattr.field_handler);
}

}  // namespace

void model_setattr(PyObject* model, PyObject* name, PyObject* value) {
    resolve_model_setattr(false);
    const ModelSetattr& m = g_model_setattr;
    PyTypeObject* tp = Py_TYPE(model);  // read after resolving, whose look-ups may run Python code
    if (m.resolved && PyUnicode_CheckExact(name) && type_lookup(tp, RT_ID("__setattr__")) == m.setattr &&
        memoised_field(model, tp, name)) {
        // What the handler does: `model.__dict__[name] = val`, the dictionary the model has now.
        PyObject** slot = _PyObject_GetDictPtr(model);
        if (slot && *slot) {
            Ref d = Ref::borrow(*slot);
            check(PyObject_SetItem(d.get(), name, value));
            Ref fields_set = attr(model, RT_ID("__pydantic_fields_set__"));
            if (PySet_CheckExact(fields_set.get())) check(PySet_Add(fields_set.get(), name));
            else call_method(fields_set.get(), RT_ID("add"), {name});
            return;
        }
    }
    check(PyObject_SetAttr(model, name, value));
}

// ---- the uuid module's random identifiers -----------------------------------------------------------

namespace {

/// uuid4, its module's os.urandom and UUID pieces, held for the life of the process.
struct Uuid {
    PyObject* uuid4 = nullptr;
    PyObject* urandom = nullptr;
    PyObject* cls = nullptr;
    PyObject* init = nullptr;
    PyObject* str = nullptr;
    bool checked = false, resolved = false;
};
Uuid g_uuid;

void resolve_uuid(bool import_it) noexcept {
    if (g_uuid.checked) return;
    if (!module_loaded("uuid", import_it)) return;  // asked again next time
    g_uuid.checked = true;
    PyObject* mod = PyImport_GetModule(RT_ID("uuid"));
    PyObject* os = mod ? PyImport_GetModule(RT_ID("os")) : nullptr;
    PyObject* uuid4 = mod ? PyObject_GetAttrString(mod, "uuid4") : nullptr;
    PyObject* cls = mod ? PyObject_GetAttrString(mod, "UUID") : nullptr;
    PyObject* urandom = os ? PyObject_GetAttrString(os, "urandom") : nullptr;
    PyObject* init = loaded_class_attr("uuid", "UUID", RT_ID("__init__"));
    PyObject* str = loaded_class_attr("uuid", "UUID", RT_ID("__str__"));
    Py_XDECREF(mod);
    Py_XDECREF(os);
    PyErr_Clear();
    if (!uuid4 || !PyFunction_Check(uuid4) || !cls || !PyType_Check(cls) || !urandom || !init || !str) {
        for (PyObject* o : {uuid4, cls, urandom, init, str}) Py_XDECREF(o);
        return;
    }
    if (!all_defined_as({{uuid4, "uuid", "uuid4"},
                         {cls, "uuid", "UUID"},
                         {urandom, "posix", "urandom"},
                         {init, "uuid", "UUID.__init__"},
                         {str, "uuid", "UUID.__str__"}})) {
        for (PyObject* o : {uuid4, cls, urandom, init, str}) Py_DECREF(o);
        g_uuid.checked = false;  // replaced: asked again next time
        return;
    }
    g_uuid = {uuid4, urandom, cls, init, str, true, true};
}

/// `name` in `dict` is `expected` (an object held for the process, compared by identity only).
bool dict_holds(PyObject* dict, PyObject* name, PyObject* expected) {
    PyObject* v;
    if (PyDict_GetItemRef(dict, name, &v) < 0) throw_error();
    return Ref::steal_or_null(v).is(expected);
}

/// What `UUID(bytes=os.urandom(16), version=4)` in uuid4's body reaches through its module's globals,
/// up to the call of urandom, is what was resolved. Read in the order the body reads it: each
/// look-up may run a colliding key's __eq__, which may change what a later one finds, as it would
/// for the body.
bool uuid_globals_stock(PyObject* uuid4) {
    const Uuid& u = g_uuid;
    if (!u.resolved || uuid4 != u.uuid4) return false;
    PyObject* globals = PyFunction_GET_GLOBALS(uuid4);  // uuid4 is the resolved one, held with its globals
    if (!dict_holds(globals, RT_ID("UUID"), u.cls)) return false;
    PyObject* v;
    if (PyDict_GetItemRef(globals, RT_ID("os"), &v) < 0) throw_error();
    Ref os = Ref::steal_or_null(v);
    return os && PyModule_CheckExact(os.get()) && dict_holds(PyModule_GetDict(os.get()), RT_ID("urandom"), u.urandom);
}

/// What the call of UUID and str() then find on the class, looked up after the random bytes are read,
/// as the body looks them up.
bool uuid_class_stock() {
    PyTypeObject* tp = (PyTypeObject*)g_uuid.cls;
    return type_lookup(tp, RT_ID("__init__")) == g_uuid.init && type_lookup(tp, RT_ID("__str__")) == g_uuid.str;
}

}  // namespace

Ref uuid4_text(PyObject* uuid4) {
    resolve_uuid(false);
    unsigned char b[16];
    bool made = false;
    if (uuid_globals_stock(uuid4)) {
        for (;;) {
            const ssize_t n = getrandom(b, sizeof b, 0);
            if (n == (ssize_t)sizeof b) {
                made = true;
                break;
            }
            if (n >= 0 || errno != EINTR) break;  // a short read or no source: os.urandom decides
            if (PyErr_CheckSignals() < 0) throw_error();  // handlers run Python code, as urandom's retry does
        }
    }
    if (!made) {
        Ref u = call(uuid4);
        return pystr(u.get());
    }
    if (!uuid_class_stock()) {
        // The bytes are the body's; the rest is its own calls.
        Ref bytes = Ref::steal(PyBytes_FromStringAndSize((const char*)b, sizeof b));
        Ref four = integer(4);
        Ref u = call(g_uuid.cls, {}, {{"bytes", bytes.get()}, {"version", four.get()}});
        return pystr(u.get());
    }
    b[6] = (unsigned char)((b[6] & 0x0f) | 0x40);  // version 4
    b[8] = (unsigned char)((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
    static const char hex[] = "0123456789abcdef";
    Ref text = Ref::steal(PyUnicode_New(36, 127));
    Py_UCS1* o = PyUnicode_1BYTE_DATA(text.get());
    for (int i = 0; i < 16; i++) {
        if (i == 4 || i == 6 || i == 8 || i == 10) *o++ = '-';
        *o++ = hex[b[i] >> 4];
        *o++ = hex[b[i] & 15];
    }
    return text;
}

// ---- a blocking portal's state ---------------------------------------------------------------------

namespace {

/// The class `module.name`, held for the life of the process once found (its identity is the key), or
/// null while its module is not loaded: an object of the class cannot exist before.
PyObject* held_class(PyObject*& slot, const char* module, const char* name) noexcept {
    if (slot) return slot;
    PyObject* mod = module_of(module, false);
    if (!mod) return nullptr;
    PyObject* cls = nullptr;
    if (PyObject_GetOptionalAttrString(mod, name, &cls) < 0) PyErr_Clear();
    Py_DECREF(mod);
    if (cls && PyType_Check(cls)) return slot = cls;
    Py_XDECREF(cls);
    return nullptr;
}

PyObject* g_blocking_portal = nullptr;  // read and filled under the GIL
PyObject* g_generator_cm = nullptr;

}  // namespace

bool portal_stopped(PyObject* portal) {
    PyObject* cls = held_class(g_blocking_portal, "anyio.from_thread", "BlockingPortal");
    if (!cls || (PyObject*)Py_TYPE(portal) != cls) return false;
    // The portal's own record of its loop thread, which it clears when the loop stops.
    Ref thread = getattr_opt(portal, RT_ID("_event_loop_thread_id"));
    return thread && thread.is_none();
}

bool generator_cm_open(PyObject* cm) {
    PyObject* cls = held_class(g_generator_cm, "contextlib", "_GeneratorContextManager");
    if (!cls || (PyObject*)Py_TYPE(cm) != cls) return false;
    Ref gen = getattr_opt(cm, RT_ID("gen"));
    if (!gen || !PyGen_CheckExact(gen.get())) return false;
    Ref suspended = getattr(gen.get(), RT_ID("gi_suspended"));
    return suspended.is(Py_True);
}

// ---- the json module's text --------------------------------------------------------------------------

namespace {

/// json.dumps, the JSONEncoder class with the methods dumps reaches, and the encoder module's
/// string escaper and C encoder, held for the life of the process.
struct Json {
    PyObject* module = nullptr;
    PyObject* dumps = nullptr;
    PyObject* encoder_cls = nullptr;
    PyObject* init = nullptr;
    PyObject* encode = nullptr;
    PyObject* iterencode = nullptr;
    PyObject* encoder_module = nullptr;
    PyObject* escape = nullptr;
    PyObject* c_encoder = nullptr;
    bool checked = false, resolved = false;
};
Json g_json;

void resolve_json(bool import_it) noexcept {
    if (g_json.checked) return;
    if (!module_loaded("json", import_it) || !module_loaded("json.encoder", import_it)) return;
    g_json.checked = true;
    PyObject* mod = PyImport_GetModule(RT_ID("json"));
    PyObject* enc = PyImport_GetModule(RT_ID("json.encoder"));
    PyObject* dumps = mod ? PyObject_GetAttrString(mod, "dumps") : nullptr;
    PyObject* cls = mod ? PyObject_GetAttrString(mod, "JSONEncoder") : nullptr;
    PyObject* escape = enc ? PyObject_GetAttrString(enc, "encode_basestring") : nullptr;
    PyObject* c_encoder = enc ? PyObject_GetAttrString(enc, "c_make_encoder") : nullptr;
    PyErr_Clear();
    PyObject* init = loaded_class_attr("json.encoder", "JSONEncoder", RT_ID("__init__"));
    PyObject* encode = loaded_class_attr("json.encoder", "JSONEncoder", RT_ID("encode"));
    PyObject* iterencode = loaded_class_attr("json.encoder", "JSONEncoder", RT_ID("iterencode"));
    if (!mod || !enc || !dumps || !PyFunction_Check(dumps) || !cls || !PyType_Check(cls) || !escape || !c_encoder ||
        !init || !encode || !iterencode) {
        for (PyObject* o : {mod, enc, dumps, cls, escape, c_encoder, init, encode, iterencode}) Py_XDECREF(o);
        return;
    }
    // The accelerator's encoder and escaper, or their pure-Python versions: the text is the same.
    const bool c_encoder_ok = c_encoder == Py_None || defined_as(c_encoder, "_json", "Encoder");
    const bool escape_ok = defined_as(escape, "_json", "encode_basestring") ||
                           defined_as(escape, "json.encoder", "py_encode_basestring");
    if (!c_encoder_ok || !escape_ok ||
        !all_defined_as({{dumps, "json", "dumps"},
                         {cls, "json.encoder", "JSONEncoder"},
                         {init, "json.encoder", "JSONEncoder.__init__"},
                         {encode, "json.encoder", "JSONEncoder.encode"},
                         {iterencode, "json.encoder", "JSONEncoder.iterencode"}})) {
        for (PyObject* o : {mod, enc, dumps, cls, escape, c_encoder, init, encode, iterencode}) Py_DECREF(o);
        g_json.checked = false;  // replaced: asked again next time
        return;
    }
    g_json = {mod, dumps, cls, init, encode, iterencode, enc, escape, c_encoder, true, true};
}

/// The json module and everything dumps reaches at call time is what was resolved. Read in the order
/// dumps, the encoder class and its methods read them: each look-up may run a colliding key's __eq__,
/// which may change what a later one finds, as it would for them. (Only the resolved dumps's globals
/// are read: a replaced dumps need not be a function at all.)
bool json_stock(PyObject* json) {
    const Json& j = g_json;
    if (!j.resolved || json != j.module) return false;
    if (!dict_holds(PyModule_GetDict(json), RT_ID("dumps"), j.dumps) ||
        !dict_holds(PyFunction_GET_GLOBALS(j.dumps), RT_ID("JSONEncoder"), j.encoder_cls))
        return false;
    PyTypeObject* tp = (PyTypeObject*)j.encoder_cls;
    if (type_lookup(tp, RT_ID("__init__")) != j.init || type_lookup(tp, RT_ID("encode")) != j.encode ||
        type_lookup(tp, RT_ID("iterencode")) != j.iterencode)
        return false;
    PyObject* e = PyModule_GetDict(j.encoder_module);
    return dict_holds(e, RT_ID("encode_basestring"), j.escape) && dict_holds(e, RT_ID("c_make_encoder"), j.c_encoder);
}

}  // namespace

Ref json_dumps_indented(PyObject* json, PyObject* obj, int indent) {
    resolve_json(false);
    if (!json_stock(json)) return {};
    return json_text(obj, indent);
}

// ---- asyncio.Lock ---------------------------------------------------------------------------------

namespace {

/// asyncio.Lock and the methods its `async with` runs, held for the life of the process (identity is
/// the key).
struct LockPieces {
    PyObject* type = nullptr;
    PyObject* acquire = nullptr;
    PyObject* release = nullptr;
    PyObject* aenter = nullptr;
    PyObject* aexit = nullptr;
    PyObject* wake_up_first = nullptr;  // what release calls after unlocking
    PyObject* deque = nullptr;  // the type of `_waiters` once somebody waited
    bool checked = false, resolved = false;
};
LockPieces g_lock;

void resolve_lock(bool import_it) noexcept {
    if (g_lock.checked) return;
    if (!module_loaded("asyncio.locks", import_it)) return;
    g_lock.checked = true;
    PyObject* type = attr_of("asyncio.locks", "Lock");
    PyObject* deque = attr_of("collections", "deque");
    PyObject* acquire = loaded_class_attr("asyncio.locks", "Lock", RT_ID("acquire"));
    PyObject* release = loaded_class_attr("asyncio.locks", "Lock", RT_ID("release"));
    PyObject* aenter = loaded_class_attr("asyncio.locks", "_ContextManagerMixin", RT_ID("__aenter__"));
    PyObject* aexit = loaded_class_attr("asyncio.locks", "_ContextManagerMixin", RT_ID("__aexit__"));
    PyObject* wake = loaded_class_attr("asyncio.locks", "Lock", RT_ID("_wake_up_first"));
    if (!type || !PyType_Check(type) || !deque || !PyType_Check(deque) || !acquire || !release || !aenter || !aexit ||
        !wake) {
        for (PyObject* o : {type, deque, acquire, release, aenter, aexit, wake}) Py_XDECREF(o);
        return;
    }
    if (!all_defined_as({{type, "asyncio.locks", "Lock"},
                         {deque, "collections", "deque"},
                         {acquire, "asyncio.locks", "Lock.acquire"},
                         {release, "asyncio.locks", "Lock.release"},
                         {aenter, "asyncio.locks", "_ContextManagerMixin.__aenter__"},
                         {aexit, "asyncio.locks", "_ContextManagerMixin.__aexit__"},
                         {wake, "asyncio.locks", "Lock._wake_up_first"}})) {
        for (PyObject* o : {type, deque, acquire, release, aenter, aexit, wake}) Py_DECREF(o);
        g_lock.checked = false;  // replaced: asked again next time
        return;
    }
    g_lock = {type, acquire, release, aenter, aexit, wake, deque, true, true};
}

/// Whether a type is asyncio.Lock with its own methods and no descriptor over the state it keeps. A
/// look-up may run a colliding key's __eq__, which may change the class: a verdict is kept true only
/// for a class that kept the version it had before the look-ups.
TypeCache<bool> g_lock_types;

bool stock_lock_type(PyTypeObject* tp) {
    return g_lock_types.get(tp, [](PyTypeObject* t) {
        if ((PyObject*)t != g_lock.type || !PyUnstable_Type_AssignVersionTag(t)) return false;
        const unsigned int version = t->tp_version_tag;
        const bool stock = generic_getattr(t) && type_lookup(t, RT_ID("acquire")) == g_lock.acquire &&
                           type_lookup(t, RT_ID("release")) == g_lock.release &&
                           type_lookup(t, RT_ID("__aenter__")) == g_lock.aenter &&
                           type_lookup(t, RT_ID("__aexit__")) == g_lock.aexit &&
                           type_lookup(t, RT_ID("_wake_up_first")) == g_lock.wake_up_first &&
                           !type_lookup(t, RT_ID("_locked")) && !type_lookup(t, RT_ID("_waiters"));
        return stock && t->tp_version_tag == version;
    });
}

/// A stock lock as a fast path found it: its class (at the version the verdict was read for) and its
/// instance dict. Reading the dict may run Python code (a colliding key's __eq__), which may change
/// the class or give the lock another dict; a write is made only while `holds` is still true.
struct StockLock {
    PyTypeObject* type = nullptr;
    unsigned int version = 0;
    Ref dict;

    bool holds(PyObject* lock) const noexcept {
        if (Py_TYPE(lock) != type || type->tp_version_tag != version) return false;
        PyObject** slot = _PyObject_GetDictPtr(lock);
        return slot && *slot == dict.get();
    }
};

/// Fills `s` for a stock lock whose instance dict does not shadow `method`, the one the statement
/// calls (`acquire` from __aenter__, `release` from __aexit__).
bool stock_lock(PyObject* lock, PyObject* method, StockLock& s) {
    resolve_lock(false);
    PyTypeObject* tp = Py_TYPE(lock);  // read after resolving, whose look-ups may run Python code
    if (!g_lock.resolved || !stock_lock_type(tp)) return false;
    s.type = tp;
    s.version = tp->tp_version_tag;
    PyObject** slot = _PyObject_GetDictPtr(lock);
    if (!slot || !*slot) return false;
    s.dict = Ref::borrow(*slot);
    return !check(PyDict_Contains(s.dict.get(), method));
}

/// `d[name]`, or null.
Ref dict_value(PyObject* d, PyObject* name) {
    PyObject* v;
    if (PyDict_GetItemRef(d, name, &v) < 0) throw_error();
    return Ref::steal_or_null(v);
}

/// `not waiters` without running Python code: None or an empty deque; false for anything else.
bool none_waiting(PyObject* waiters) noexcept {
    return waiters == Py_None ||
           (waiters && Py_IS_TYPE(waiters, (PyTypeObject*)g_lock.deque) && PyObject_Size(waiters) == 0);
}

}  // namespace

bool lock_acquire_now(PyObject* lock) {
    // acquire()'s first branch, in its order: `not self._locked and (self._waiters is None or ...)`,
    // then `self._locked = True`.
    StockLock s;
    if (!stock_lock(lock, RT_ID("acquire"), s)) return false;
    if (!dict_value(s.dict.get(), RT_ID("_locked")).is(Py_False)) return false;
    Ref waiters = dict_value(s.dict.get(), RT_ID("_waiters"));
    if (!none_waiting(waiters.get()) || !s.holds(lock)) return false;
    check(PyDict_SetItem(s.dict.get(), RT_ID("_locked"), Py_True));
    return true;
}

void lock_release(PyObject* lock) {
    // release(), in its order: `if self._locked: self._locked = False; self._wake_up_first()`, the
    // last a no-op while nobody waits.
    StockLock s;
    if (stock_lock(lock, RT_ID("release"), s) && dict_value(s.dict.get(), RT_ID("_locked")).is(Py_True) &&
        s.holds(lock)) {
        check(PyDict_SetItem(s.dict.get(), RT_ID("_locked"), Py_False));
        if (s.holds(lock) && none_waiting(dict_value(s.dict.get(), RT_ID("_waiters")).get())) return;
        call_method(lock, RT_ID("_wake_up_first"));
        return;
    }
    call_method(lock, RT_ID("release"));
}

Ref available() {
    resolve_contextlib(true);
    resolve_agnostic(true);
    Ref result = dict();
    check(PyDict_SetItemString(result.get(), "contextlib._GeneratorContextManager",
                               g_gcm.resolved ? Py_True : Py_False));
    check(PyDict_SetItemString(result.get(), "opentelemetry _AgnosticContextManager",
                               g_gcm.agnostic_resolved ? Py_True : Py_False));
    resolve_tracers(true);
    check(PyDict_SetItemString(result.get(), "opentelemetry ProxyTracer over NoOpTracer",
                               g_tracers.resolved ? Py_True : Py_False));
    check(PyDict_SetItemString(result.get(), "asyncio._GatheringFuture", asyncio() ? Py_True : Py_False));
    resolve_lock(true);
    check(PyDict_SetItemString(result.get(), "asyncio.Lock", g_lock.resolved ? Py_True : Py_False));
    resolve_json(true);
    check(PyDict_SetItemString(result.get(), "json.dumps with its stock encoder",
                               g_json.resolved ? Py_True : Py_False));
    resolve_uuid(true);
    check(PyDict_SetItemString(result.get(), "uuid.uuid4 over os.urandom", g_uuid.resolved ? Py_True : Py_False));
    resolve_model_setattr(true);
    check(PyDict_SetItemString(result.get(), "pydantic BaseModel field assignment",
                               g_model_setattr.resolved ? Py_True : Py_False));
    return result;
}

}  // namespace rt::fast
