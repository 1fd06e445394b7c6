// Fast paths on the internals of the interpreter's library and of dependencies.
#include "fast_paths.h"
#include "function.h"
#include "json_writer.h"
#include "state.h"
#include "type_cache.h"
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <sys/random.h>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace rt::fast {

namespace {

// The look-ups below run Python code (a module's __getattr__, a colliding key's __eq__, pending signal
// handlers through them): an error they raise is the caller's, as it would be from the plain call, and
// is never cleared to fall back. Only an absence is a verdict.

/// What sys.modules holds under `key` now, held, or null. Looked up as it stands, asking nothing of the
/// entry: whether a module is still initialising is the caller's question.
Ref module_entry(PyObject* key) {
    PyObject* mod = nullptr;
    if (PyMapping_GetOptionalItem(PyImport_GetModuleDict(), key, &mod) < 0) throw_error();
    return Ref::steal_or_null(mod);
}

/// `module_entry` for `dotted`, or the module imported now (with `import_it`; null when it cannot be
/// found: not installed).
Ref module_of(const char* dotted, bool import_it) {
    if (import_it) {
        if (PyObject* mod = PyImport_ImportModule(dotted)) return Ref::steal(mod);
        if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw_error();
        PyErr_Clear();  // its own verdict: not installed
        return {};
    }
    Ref key = Ref::steal(PyUnicode_FromString(dotted));
    return module_entry(key.get());
}

/// `getattr(o, name, None)` as a held reference or null; errors other than AttributeError propagate.
Ref optional_attr(PyObject* o, PyObject* name) {
    PyObject* v = nullptr;
    if (PyObject_GetOptionalAttr(o, name, &v) < 0) throw_error();
    return Ref::steal_or_null(v);
}

/// `d.get(key)` as a held reference or null.
Ref dict_item(PyObject* d, PyObject* key) {
    PyObject* v = nullptr;
    if (PyDict_GetItemRef(d, key, &v) < 0) throw_error();
    return Ref::steal_or_null(v);
}

/// True while `mod` is still running its body (another thread importing it, or an import cycle): it
/// may lack what a fast path looks for, and is asked about again later.
bool initializing(PyObject* mod) {
    Ref spec = optional_attr(mod, RT_ID("__spec__"));
    if (!spec) return false;
    Ref flag = optional_attr(spec.get(), RT_ID("_initializing"));
    return flag && check(PyObject_IsTrue(flag.get()));
}

bool text_is(PyObject* s, const char* text) noexcept {
    return s && PyUnicode_Check(s) && PyUnicode_CompareWithASCIIString(s, text) == 0;
}

/// Where a piece is found, as the code that uses it finds it: `sys.modules[module]`, its attribute
/// `name`, and what the class found there defines itself as `own` (its own dictionary: nothing
/// inherited).
struct Place {
    const char* module;
    const char* name = nullptr;
    const char* own = nullptr;
};

/// What a piece must be: what `module` defines as `qualname`, or (with `by`) the dependency's own
/// decorator, defined in `by->module` as `by->qualname`, around it.
struct Def {
    const char* module = nullptr;
    const char* qualname = nullptr;
    const Def* by = nullptr;
};

/// The module `dotted` as it stands in sys.modules, when it is a module: its dictionary, held by
/// `held`, or null.
PyObject* module_dict(const char* dotted, Ref& held) {
    held = module_of(dotted, false);
    return held && PyModule_Check(held.get()) ? PyModule_GetDict(held.get()) : nullptr;
}

/// `f.__wrapped__`, held, or null: the mark `functools.wraps` leaves on a wrapper.
Ref wrapped_of(PyFunctionObject* f) {
    Ref dict = Ref::borrow(f->func_dict);
    return dict ? dict_item(dict.get(), RT_ID("__wrapped__")) : Ref();
}

/// True when the Python function `f`'s code was compiled in `module` as `qualname`: its globals are
/// that module's dictionary and its code carries that name. `functools.wraps` copies a function's
/// module and qualified name onto any wrapper, but never its code or globals; and where a module was
/// loaded from (sources, bytecode alone, a zip) changes neither.
bool code_defined_in(PyFunctionObject* f, const char* module, const char* qualname) {
    Ref held = Ref::borrow((PyObject*)f);
    Ref mod;
    PyObject* globals = module_dict(module, mod);  // the look-up may run Python code: f is read after it
    return globals && f->func_globals == globals && text_is(((PyCodeObject*)f->func_code)->co_qualname, qualname);
}

/// True when `f` carries the module and qualified name `d` gives.
bool named_as(PyFunctionObject* f, const Def& d) noexcept {
    return text_is(f->func_module, d.module) && text_is(f->func_qualname, d.qualname);
}

/// True when `o` is what `d` names: a Python function defined there (see code_defined_in) which
/// wraps nothing (or, with `d.by`, the dependency's own decorator around such a function), a class
/// carrying that module and qualified name (for a class defined in C, the ones its spec gave) that no
/// same-named subclass stands in for, or a built-in function of that module and name. What a fast
/// path finds may be a replacement put there before (a patch, a wrapper, a subclass, a lambda), or
/// made by Python code that ran while the pieces were looked up; it is never taken for the
/// dependency's piece, whose identity the path then relies on for the life of the process.
bool defined_as(PyObject* o, const Def& d) {
    if (!o) return false;
    if (PyFunction_Check(o)) {
        auto* f = (PyFunctionObject*)o;
        Ref held = Ref::borrow(o);
        Ref wrapped = wrapped_of(f);
        if (!d.by) return !wrapped && code_defined_in(f, d.module, d.qualname) && named_as(f, d);
        // The decorator's wrapper carries the piece's names (functools.wraps) but its own code.
        return wrapped && code_defined_in(f, d.by->module, d.by->qualname) && named_as(f, d) &&
               defined_as(wrapped.get(), {d.module, d.qualname});
    }
    if (d.by) return false;
    if (PyCFunction_Check(o)) {
        auto* f = (PyCFunctionObject*)o;
        return text_is(f->m_module, d.module) && std::strcmp(f->m_ml->ml_name, d.qualname) == 0;
    }
    if (PyType_Check(o) && (((PyTypeObject*)o)->tp_flags & Py_TPFLAGS_HEAPTYPE)) {
        Ref type = Ref::borrow(o);
        auto* t = (PyHeapTypeObject*)o;
        Ref m = dict_item(t->ht_type.tp_dict, RT_ID("__module__"));
        if (!text_is(m.get(), d.module) || !text_is(t->ht_qualname, d.qualname)) return false;
        if (dict_item(t->ht_type.tp_dict, RT_ID("__wrapped__"))) return false;
        // A subclass named as its base: the base is the piece, the subclass a stand-in.
        PyTypeObject* base = t->ht_type.tp_base;
        return !(base && base != &PyBaseObject_Type && defined_as((PyObject*)base, d));
    }
    return false;
}

/// What a piece must be besides its definition: what the fast path's code then relies on.
enum class Shape : unsigned char {
    any,
    module,    // a module (no definition to judge)
    type,      // a class
    function,  // a Python function (its globals are read)
    getter,    // a property whose getter is the definition
    none_or,   // None, or the definition
};

/// One piece of a fast path: where it is found, what it must be (one of two definitions: an
/// accelerator's and its pure-Python version's), and its shape.
struct Piece {
    Place at;
    Def is;
    Def or_is = {};
    Shape shape = Shape::any;
};

bool judged_stock(PyObject* o, const Piece& p) {
    Ref held = Ref::borrow(o);
    switch (p.shape) {
        case Shape::module: return PyModule_Check(o);
        case Shape::type:
            if (!PyType_Check(o)) return false;
            break;
        case Shape::function:
            if (!PyFunction_Check(o)) return false;
            break;
        case Shape::getter: {
            if (!PyObject_TypeCheck(o, &PyProperty_Type)) return false;
            held = optional_attr(o, RT_ID("fget"));
            o = held.get();
            break;
        }
        case Shape::none_or:
            if (o == Py_None) return true;
            break;
        case Shape::any: break;
    }
    return defined_as(o, p.is) || (p.or_is.module && defined_as(o, p.or_is));
}

/// How reading a place went.
enum class Found : unsigned char { piece, unloaded, not_module, missing };

/// What stands at `p` now: a new reference, or null with `how` saying why, and `reached` the place that
/// was read last: the piece's own, or the one short of it where the reading stopped. A module still
/// running its body counts as not loaded; an entry of sys.modules that is no module is handed back with
/// `how` set to not_module; a name absent (null), or a class that is none (handed back), gives missing.
PyObject* read(const Place& p, bool import_it, Found& how, Place& reached) {
    how = Found::unloaded;
    reached = {p.module};
    Ref mod = module_of(p.module, import_it);
    if (!mod) return nullptr;
    if (!PyModule_Check(mod.get())) {
        how = Found::not_module;
        return mod.release();
    }
    if (!p.name) {
        how = Found::piece;
        return mod.release();
    }
    if (initializing(mod.get())) return nullptr;
    how = Found::missing;
    reached = {p.module, p.name};
    Ref name = Ref::steal(PyUnicode_FromString(p.name));
    Ref v = optional_attr(mod.get(), name.get());
    if (v && p.own) {
        if (!PyType_Check(v.get())) return v.release();
        reached = p;
        Ref own = Ref::steal(PyUnicode_FromString(p.own));
        v = dict_item(((PyTypeObject*)v.get())->tp_dict, own.get());
    }
    if (v) how = Found::piece;
    return v.release();
}

/// The verdict on a fast path's pieces. Judged once they are loaded; kept for the objects judged:
/// pieces found stock are held for the life of the process (their identity is the key, so they must
/// never be freed and their addresses reused), and a refusal is kept while what it refused (a piece,
/// an absent name, an entry of sys.modules that is no module) still stands where it was found and the
/// modules its judgement consulted are still those in sys.modules, so that a refused path costs those
/// look-ups and the plain call. Anything else there, and the pieces are judged again. Read and written
/// under the GIL.
struct Verdict {
    enum State : unsigned char { unasked, judging, stock, refused };
    State state = unasked;

    bool resolved() const noexcept { return state == stock; }

    /// True when the pieces were judged stock just now: `found` holds them, new references for the
    /// caller to keep. False otherwise, with nothing in `found`: a verdict already given (pieces
    /// stock earlier, a refusal that stands), a judgement under way (Python code run by the look-ups
    /// asked again), or a module not loaded yet (asked again next time). An error of that Python code
    /// propagates, the verdict left to the next call.
    template <size_t N>
    bool judge(const Piece (&pieces)[N], PyObject* (&found)[N], bool import_it) {
        if (state == stock) [[likely]]
            return false;  // every call of a path taken: nothing more here
        return judge_now(pieces, found, import_it);
    }

private:
    /// What a refusal stands on, each held: the texts of the place (interned: module, name, own), what
    /// stood there (null: nothing), and the sys.modules entries (key, entry) its judgement read.
    PyObject* place_[3] = {};
    PyObject* refused_ = nullptr;
    PyObject* modules_[4][2] = {};

    template <size_t N>
    [[gnu::noinline]] bool judge_now(const Piece (&pieces)[N], PyObject* (&found)[N], bool import_it) {
        if (state == judging) return false;
        if (state == refused && still_refused()) return false;
        state = judging;
        struct Undecided {  // a look-up's error: no verdict
            State& state;
            ~Undecided() {
                if (state == judging) state = unasked;
            }
        } undecided{state};
        std::vector<Ref> held(N);
        for (size_t i = 0; i < N; i++) {
            Found how;
            Place reached;
            held[i] = Ref::steal_or_null(read(pieces[i].at, import_it, how, reached));
            if (how == Found::piece) continue;
            if (how == Found::unloaded) state = unasked;
            else refuse(reached, std::move(held[i]), {reached.module});
            return false;
        }
        for (size_t i = 0; i < N; i++) {
            if (judged_stock(held[i].get(), pieces[i])) continue;
            const Piece& p = pieces[i];
            refuse(p.at, std::move(held[i]),
                   {p.at.module, p.is.module, p.or_is.module, p.is.by ? p.is.by->module : nullptr});
            return false;
        }
        for (size_t i = 0; i < N; i++) found[i] = held[i].release();
        clear();
        state = stock;
        return true;
    }

    /// Forgets the refusal. Called while judging: Python code its releases run finds a judgement under way.
    void clear() noexcept {
        PyObject* drop[3 + 1 + 8];
        size_t n = 0;
        for (PyObject*& o : place_) drop[n++] = std::exchange(o, nullptr);
        drop[n++] = std::exchange(refused_, nullptr);
        for (auto& pair : modules_)
            for (PyObject*& o : pair) drop[n++] = std::exchange(o, nullptr);
        for (PyObject* o : drop) Py_XDECREF(o);
    }

    void refuse(const Place& at, Ref piece, std::initializer_list<const char*> modules) {
        clear();
        const char* texts[3] = {at.module, at.name, at.own};
        for (int i = 0; i < 3; i++)
            place_[i] = texts[i] ? Ref::steal(PyUnicode_InternFromString(texts[i])).release() : nullptr;
        refused_ = piece.release();
        size_t n = 0;
        for (const char* m : modules) {
            if (!m || std::any_of(modules_, modules_ + n, [&](PyObject*(&pair)[2]) {
                return PyUnicode_CompareWithASCIIString(pair[0], m) == 0;
            }))
                continue;
            Ref key = Ref::steal(PyUnicode_InternFromString(m));
            Ref entry = module_entry(key.get());
            modules_[n][0] = key.release();
            modules_[n][1] = entry.release();
            n++;
        }
        state = refused;
    }

    /// What stands where the refused piece stood is still what stood there, read as it was read, and the
    /// modules consulted are still the same objects; nothing is judged.
    bool still_refused() {
        Ref now = module_entry(place_[0]);
        if (place_[1]) {
            if (!now || !PyModule_Check(now.get())) return false;
            now = optional_attr(now.get(), place_[1]);
            if (place_[2]) {
                if (!now || !PyType_Check(now.get())) return false;
                now = dict_item(((PyTypeObject*)now.get())->tp_dict, place_[2]);
            }
        }
        if (now.get() != refused_) return false;
        for (auto& [key, entry] : modules_)
            if (key && module_entry(key).get() != entry) return false;
        return true;
    }
};

/// Keeps the pieces judged stock, in the order they were listed, in the fast path's own fields.
template <size_t N, class... Slot>
void keep(PyObject* (&found)[N], Slot&... slots) noexcept {
    static_assert(sizeof...(Slot) == N, "one field for every piece");
    size_t i = 0;
    ((slots = found[i++]), ...);
}

// ---- contextlib's generator-based context manager ------------------------------------------------

/// The functions recognised, held for the life of the process once judged stock.
struct GeneratorCm {
    PyObject* exit = nullptr;
    PyObject* enter = nullptr;
    PyObject* agnostic_enter = nullptr;  // the tracing API's subclass
    Verdict verdict, agnostic;
};
GeneratorCm g_gcm;  // read and filled under the GIL

void resolve_contextlib(bool import_it) {
    static constexpr Piece pieces[] = {
        {{"contextlib", "_GeneratorContextManager", "__exit__"}, {"contextlib", "_GeneratorContextManager.__exit__"}},
        {{"contextlib", "_GeneratorContextManager", "__enter__"}, {"contextlib", "_GeneratorContextManager.__enter__"}},
    };
    PyObject* f[std::size(pieces)];
    if (g_gcm.verdict.judge(pieces, f, import_it)) keep(f, g_gcm.exit, g_gcm.enter);
}

void resolve_agnostic(bool import_it) {
    static constexpr Piece pieces[] = {
        {{"opentelemetry.util._decorator", "_AgnosticContextManager", "__enter__"},
         {"opentelemetry.util._decorator", "_AgnosticContextManager.__enter__"}},
    };
    PyObject* f[std::size(pieces)];
    if (g_gcm.agnostic.judge(pieces, f, import_it)) keep(f, g_gcm.agnostic_enter);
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
/// for the life of the process once judged stock.
struct Tracers {
    PyObject* proxy = nullptr;        // opentelemetry.trace.ProxyTracer
    PyObject* proxy_start = nullptr;  // its start_as_current_span
    PyObject* proxy_tracer = nullptr; // its `_tracer` property
    PyObject* no_op = nullptr;        // opentelemetry.trace.NoOpTracer
    PyObject* no_op_start = nullptr;  // its start_as_current_span
    Verdict verdict;
};
Tracers g_tracers;

void resolve_tracers(bool import_it) {
    // The tracers' start_as_current_span are wrapped by the tracing API's own decorator.
    static constexpr Def agnostic{"opentelemetry.util._decorator", "_agnosticcontextmanager.<locals>.helper"};
    static constexpr const char* trace = "opentelemetry.trace";
    static constexpr Piece pieces[] = {
        {{trace, "ProxyTracer"}, {trace, "ProxyTracer"}, {}, Shape::type},
        {{trace, "ProxyTracer", "start_as_current_span"}, {trace, "ProxyTracer.start_as_current_span", &agnostic}},
        {{trace, "ProxyTracer", "_tracer"}, {trace, "ProxyTracer._tracer"}, {}, Shape::getter},
        {{trace, "NoOpTracer"}, {trace, "NoOpTracer"}, {}, Shape::type},
        {{trace, "NoOpTracer", "start_as_current_span"}, {trace, "NoOpTracer.start_as_current_span", &agnostic}},
    };
    PyObject* f[std::size(pieces)];
    Tracers& t = g_tracers;
    if (t.verdict.judge(pieces, f, import_it)) keep(f, t.proxy, t.proxy_start, t.proxy_tracer, t.no_op, t.no_op_start);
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
    PyObject* globals = nullptr;
    Verdict verdict;
};
AsyncioPieces g_asyncio;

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
    // From the submodules that define them: the package's names are what callers may patch. The loop
    // getter and the future are the accelerator's, or their pure-Python versions.
    static constexpr Piece pieces[] = {
        {{"asyncio.coroutines", "iscoroutine"}, {"asyncio.coroutines", "iscoroutine"}},
        {{"asyncio.tasks", "create_task"}, {"asyncio.tasks", "create_task"}},
        {{"asyncio.tasks", "gather"}, {"asyncio.tasks", "gather"}, {}, Shape::function},
        {{"asyncio.events", "get_running_loop"},
         {"_asyncio", "get_running_loop"},
         {"asyncio.events", "get_running_loop"}},
        {{"asyncio.futures", "Future"}, {"_asyncio", "Future"}, {"asyncio.futures", "Future"}, Shape::type},
        {{"asyncio.tasks", "_GatheringFuture"}, {"asyncio.tasks", "_GatheringFuture"}, {}, Shape::type},
        {{"asyncio.exceptions", "CancelledError"}, {"asyncio.exceptions", "CancelledError"}, {}, Shape::type},
    };
    AsyncioPieces& a = g_asyncio;
    PyObject* f[std::size(pieces)];
    if (a.verdict.judge(pieces, f, true)) {
        // Held for the life of the process: identity is the key. The done callbacks live where gather's
        // own are defined.
        Asyncio& o = a.stock;
        keep(f, o.iscoroutine, o.create_task, o.gather, o.get_running_loop, o.future, o.gathering_future,
             o.cancelled_error);
        a.globals = Py_NewRef(PyFunction_GET_GLOBALS(f[2]));
    }
    return a.verdict.resolved() ? &a.stock : nullptr;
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
    Ref cb = function(RT_ID("asyncio.tasks"), g_asyncio.globals, "gather.<locals>._done_callback", {{"fut"}},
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
    if (t.verdict.resolved() && (PyObject*)tp == t.proxy &&
        type_lookup(tp, RT_ID("start_as_current_span")) == t.proxy_start &&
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

bool is_generator_cm(PyObject* enter, PyObject* exit) {
    resolve_contextlib(false);
    if (!g_gcm.verdict.resolved() || exit != g_gcm.exit) return false;
    if (enter == g_gcm.enter) return true;
    resolve_agnostic(false);
    return g_gcm.agnostic.resolved() && enter == g_gcm.agnostic_enter;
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

/// BaseModel.__setattr__ and the plain field handler it memoises, held for the life of the process
/// once judged stock.
struct ModelSetattr {
    PyObject* setattr = nullptr;
    PyObject* field_handler = nullptr;
    Verdict verdict;
};
ModelSetattr g_model_setattr;

void resolve_model_setattr(bool import_it) {
    static constexpr Piece pieces[] = {
        {{"pydantic.main", "BaseModel", "__setattr__"},
         {"pydantic.main", "BaseModel.__setattr__"},
         {},
         Shape::function},
        {{"pydantic.main", "_model_field_setattr_handler"}, {"pydantic.main", "_model_field_setattr_handler"}},
    };
    PyObject* f[std::size(pieces)];
    ModelSetattr& m = g_model_setattr;
    if (m.verdict.judge(pieces, f, import_it)) keep(f, m.setattr, m.field_handler);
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
    if (m.verdict.resolved() && PyUnicode_CheckExact(name) && type_lookup(tp, RT_ID("__setattr__")) == m.setattr &&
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

/// uuid4, its module's os.urandom and UUID pieces, held for the life of the process once judged
/// stock.
struct Uuid {
    PyObject* uuid4 = nullptr;
    PyObject* urandom = nullptr;
    PyObject* cls = nullptr;
    PyObject* init = nullptr;
    PyObject* str = nullptr;
    Verdict verdict;
};
Uuid g_uuid;

void resolve_uuid(bool import_it) {
    static constexpr Piece pieces[] = {
        {{"uuid", "uuid4"}, {"uuid", "uuid4"}, {}, Shape::function},
        {{"uuid", "UUID"}, {"uuid", "UUID"}, {}, Shape::type},
        {{"os", "urandom"}, {"posix", "urandom"}},
        {{"uuid", "UUID", "__init__"}, {"uuid", "UUID.__init__"}},
        {{"uuid", "UUID", "__str__"}, {"uuid", "UUID.__str__"}},
    };
    PyObject* f[std::size(pieces)];
    Uuid& u = g_uuid;
    if (u.verdict.judge(pieces, f, import_it)) keep(f, u.uuid4, u.cls, u.urandom, u.init, u.str);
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
    if (!u.verdict.resolved() || uuid4 != u.uuid4) return false;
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

// ---- asyncio.Queue --------------------------------------------------------------------------------

namespace {

/// asyncio.Queue's put, full and qsize, held for the life of the process once judged stock.
struct QueuePieces {
    PyObject* put = nullptr;
    PyObject* full = nullptr;
    PyObject* qsize = nullptr;
    Verdict verdict;
};
QueuePieces g_queue;

void resolve_queue(bool import_it) {
    static constexpr Piece pieces[] = {
        {{"asyncio.queues", "Queue", "put"}, {"asyncio.queues", "Queue.put"}},
        {{"asyncio.queues", "Queue", "full"}, {"asyncio.queues", "Queue.full"}},
        {{"asyncio.queues", "Queue", "qsize"}, {"asyncio.queues", "Queue.qsize"}},
    };
    PyObject* f[std::size(pieces)];
    if (g_queue.verdict.judge(pieces, f, import_it)) keep(f, g_queue.put, g_queue.full, g_queue.qsize);
}

/// `m` is `func` bound to `self`: what attribute look-up gives for a plain function of the class.
bool bound_to(PyObject* m, PyObject* func, PyObject* self) noexcept {
    return PyMethod_Check(m) && PyMethod_GET_FUNCTION(m) == func && PyMethod_GET_SELF(m) == self;
}

}  // namespace

Ref queue_put(PyObject* queue, PyObject* item) {
    resolve_queue(false);
    Ref put = getattr(queue, RT_ID("put"));
    // With the interpreter's own attribute look-up, the look-ups below and those of put's body show nowhere.
    if (g_queue.verdict.resolved() && generic_getattr(Py_TYPE(queue)) && bound_to(put.get(), g_queue.put, queue)) {
        // put's body: `while self.full(): ...` then `return self.put_nowait(item)`. Asked here only while
        // full() and the qsize() it calls are the stock ones: put asks again when the queue is full.
        Ref full = getattr(queue, RT_ID("full"));
        Ref qsize = bound_to(full.get(), g_queue.full, queue) ? getattr(queue, RT_ID("qsize")) : Ref();
        if (qsize && bound_to(qsize.get(), g_queue.qsize, queue) && !truthy(call(full.get()).get())) {
            call_method(queue, RT_ID("put_nowait"), {item});
            return {};
        }
    }
    return call(put.get(), {item});
}

// ---- a blocking portal's state ---------------------------------------------------------------------

namespace {

/// The class `module.name`, held for the life of the process once found (its identity is the key), or
/// null while its module is not loaded: an object of the class cannot exist before.
PyObject* held_class(PyObject*& slot, const char* module, const char* name) {
    if (slot) return slot;
    Ref mod = module_of(module, false);
    if (!mod) return nullptr;
    Ref key = Ref::steal(PyUnicode_FromString(name));
    Ref cls = optional_attr(mod.get(), key.get());
    if (cls && PyType_Check(cls.get())) return slot = cls.release();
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
/// string escaper and C encoder, held for the life of the process once judged stock.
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
    Verdict verdict;
};
Json g_json;

void resolve_json(bool import_it) {
    // The accelerator's encoder and escaper, or their pure-Python versions: the text is the same.
    static constexpr const char* enc = "json.encoder";
    static constexpr Piece pieces[] = {
        {{"json"}, {}, {}, Shape::module},
        {{"json", "dumps"}, {"json", "dumps"}, {}, Shape::function},
        {{"json", "JSONEncoder"}, {enc, "JSONEncoder"}, {}, Shape::type},
        {{enc, "JSONEncoder", "__init__"}, {enc, "JSONEncoder.__init__"}},
        {{enc, "JSONEncoder", "encode"}, {enc, "JSONEncoder.encode"}},
        {{enc, "JSONEncoder", "iterencode"}, {enc, "JSONEncoder.iterencode"}},
        {{enc}, {}, {}, Shape::module},
        {{enc, "encode_basestring"}, {"_json", "encode_basestring"}, {enc, "py_encode_basestring"}},
        {{enc, "c_make_encoder"}, {"_json", "Encoder"}, {}, Shape::none_or},
    };
    PyObject* f[std::size(pieces)];
    Json& j = g_json;
    if (j.verdict.judge(pieces, f, import_it))
        keep(f, j.module, j.dumps, j.encoder_cls, j.init, j.encode, j.iterencode, j.encoder_module, j.escape,
             j.c_encoder);
}

/// The json module and everything dumps reaches at call time is what was resolved. Read in the order
/// dumps, the encoder class and its methods read them: each look-up may run a colliding key's __eq__,
/// which may change what a later one finds, as it would for them. (Only the resolved dumps's globals
/// are read: a replaced dumps need not be a function at all.)
bool json_stock(PyObject* json) {
    const Json& j = g_json;
    if (!j.verdict.resolved() || json != j.module) return false;
    if (!dict_holds(PyModule_GetDict(json), RT_ID("dumps"), j.dumps) ||
        !dict_holds(PyFunction_GET_GLOBALS(j.dumps), RT_ID("JSONEncoder"), j.encoder_cls))
        return false;
    PyTypeObject* tp = (PyTypeObject*)j.encoder_cls;
    if (type_lookup(tp, RT_ID("__init__")) != j.init || type_lookup(tp, RT_ID("encode")) != j.encode ||
        type_lookup(tp, RT_ID("iterencode")) != j.iterencode)
        return false;
    // What the encoder writes between a key and its value, a class attribute its __init__ leaves alone
    // when no separators are given.
    PyObject* key_separator = type_lookup(tp, RT_ID("key_separator"));
    if (!key_separator || !PyUnicode_CheckExact(key_separator) ||
        PyUnicode_CompareWithASCIIString(key_separator, ": ") != 0)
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

/// asyncio.Lock and the methods its `async with` runs, held for the life of the process once judged
/// stock (identity is the key).
struct LockPieces {
    PyObject* type = nullptr;
    PyObject* acquire = nullptr;
    PyObject* release = nullptr;
    PyObject* aenter = nullptr;
    PyObject* aexit = nullptr;
    PyObject* wake_up_first = nullptr;  // what release calls after unlocking
    PyObject* deque = nullptr;  // the type of `_waiters` once somebody waited
    Verdict verdict;
};
LockPieces g_lock;

void resolve_lock(bool import_it) {
    static constexpr const char* locks = "asyncio.locks";
    static constexpr Piece pieces[] = {
        {{locks, "Lock"}, {locks, "Lock"}, {}, Shape::type},
        {{locks, "Lock", "acquire"}, {locks, "Lock.acquire"}},
        {{locks, "Lock", "release"}, {locks, "Lock.release"}},
        {{locks, "_ContextManagerMixin", "__aenter__"}, {locks, "_ContextManagerMixin.__aenter__"}},
        {{locks, "_ContextManagerMixin", "__aexit__"}, {locks, "_ContextManagerMixin.__aexit__"}},
        {{locks, "Lock", "_wake_up_first"}, {locks, "Lock._wake_up_first"}},
        {{"collections", "deque"}, {"collections", "deque"}, {}, Shape::type},
    };
    PyObject* f[std::size(pieces)];
    LockPieces& l = g_lock;
    if (l.verdict.judge(pieces, f, import_it))
        keep(f, l.type, l.acquire, l.release, l.aenter, l.aexit, l.wake_up_first, l.deque);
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
    if (!g_lock.verdict.resolved() || !stock_lock_type(tp)) return false;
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
    resolve_tracers(true);
    resolve_lock(true);
    resolve_json(true);
    resolve_uuid(true);
    resolve_model_setattr(true);
    resolve_queue(true);
    const std::pair<const char*, bool> offered[] = {
        {"contextlib._GeneratorContextManager", g_gcm.verdict.resolved()},
        {"opentelemetry _AgnosticContextManager", g_gcm.agnostic.resolved()},
        {"opentelemetry ProxyTracer over NoOpTracer", g_tracers.verdict.resolved()},
        {"asyncio._GatheringFuture", asyncio() != nullptr},
        {"asyncio.Lock", g_lock.verdict.resolved()},
        {"json.dumps with its stock encoder", g_json.verdict.resolved()},
        {"uuid.uuid4 over os.urandom", g_uuid.verdict.resolved()},
        {"pydantic BaseModel field assignment", g_model_setattr.verdict.resolved()},
        {"asyncio.Queue.put", g_queue.verdict.resolved()},
    };
    Ref result = dict();
    for (const auto& [name, yes] : offered) check(PyDict_SetItemString(result.get(), name, yes ? Py_True : Py_False));
    return result;
}

}  // namespace rt::fast
