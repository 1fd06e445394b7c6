// The with-statement driver.
#include "with.h"
#include "fast_paths.h"
#include "type_cache.h"
#include <optional>

namespace rt {

Error current_error() {
    try {
        throw;
    } catch (Error& e) {
        return e;
    } catch (...) {
        set_error_from_current_exception();
        return Error();
    }
}

namespace {

/// A special method as the statement finds it: looked up on the type and bound at once, both held.
struct Special {
    Ref descr;             // what the type gives, null when it gives nothing
    Ref bound;             // `descr.__get__(obj, type(obj))`, when bound
    bool unbound = false;  // a method descriptor, left unbound: called with the object first
    PyObject* fn() const noexcept { return bound ? bound.get() : descr.get(); }
};

/// `type(obj).<name>` bound to `obj` as the special-method look-up binds it (left unbound, to be
/// called with `obj` first and no bound-method object made, when it is a method descriptor). The
/// look-up and the binding (a descriptor's `__get__`) may run Python code, which may change the
/// class: the statement looks up and binds each method in turn, so the second is found after the
/// first is bound.
void lookup_special(PyObject* obj, PyObject* name, Special& s) {
    s.descr = type_lookup_ref(Py_TYPE(obj), name);
    if (!s.descr) return;
    PyObject* d = s.descr.get();
    s.unbound = PyType_HasFeature(Py_TYPE(d), Py_TPFLAGS_METHOD_DESCRIPTOR);
    descrgetfunc get = Py_TYPE(d)->tp_descr_get;
    if (!s.unbound && get) s.bound = Ref::steal(get(d, obj, (PyObject*)Py_TYPE(obj)));
}

/// `__enter__` and `__exit__` (or the async pair) of `cm`, with the statement's errors when missing.
void lookup_pair(PyObject* cm, PyObject* enter_name, PyObject* exit_name, const char* protocol, Special& enter,
                 Special& exit) {
    lookup_special(cm, enter_name, enter);
    if (!enter.descr)
        raise(PyExc_TypeError, "'%.200s' object does not support the %s protocol", Py_TYPE(cm)->tp_name, protocol);
    lookup_special(cm, exit_name, exit);
    if (!exit.descr)
        raise(PyExc_TypeError, "'%.200s' object does not support the %s protocol (missed %U method)",
              Py_TYPE(cm)->tp_name, protocol, exit_name);
}

PyObject* call_bound(PyObject* fn, bool unbound, PyObject* self, PyObject* const* args, size_t n) noexcept {
    PyObject* stack[4];
    stack[0] = self;
    for (size_t i = 0; i < n; i++) stack[i + 1] = args[i];
    return unbound ? PyObject_Vectorcall(fn, stack, n + 1, nullptr)
                   : PyObject_Vectorcall(fn, stack + 1, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

/// (type, exc, tb) of an exception, as `__exit__` receives them.
struct ExcInfo {
    PyObject* args[3];
    Ref tb;
    explicit ExcInfo(PyObject* exc) : tb(Ref::steal_or_null(PyException_GetTraceback(exc))) {
        args[0] = (PyObject*)Py_TYPE(exc);
        args[1] = exc;
        args[2] = tb ? tb.get() : Py_None;
    }
};

PyObject* const kNoExc[3] = {Py_None, Py_None, Py_None};

}  // namespace

// ---- with -----------------------------------------------------------------------------------------

With::~With() {
    if (!open_) return;
    // Only reached when a frame is torn down without unwinding; report, never raise.
    PyObject* saved = PyErr_GetRaisedException();
    open_ = false;
    PyObject* r = call_exit(Py_None, Py_None, Py_None);
    if (r) Py_DECREF(r);
    else PyErr_WriteUnraisable(cm_.get());
    PyErr_SetRaisedException(saved);
}

Ref With::enter(Ref cm) {
    Special enter, exit;
    lookup_pair(cm.get(), RT_ID("__enter__"), RT_ID("__exit__"), "context manager", enter, exit);
    const bool generator = fast::is_generator_cm(enter.descr.get(), exit.descr.get());
    cm_ = std::move(cm);
    exit_unbound_ = exit.unbound;
    exit_ = exit.bound ? std::move(exit.bound) : std::move(exit.descr);
    if (generator) {
        generator_ = true;
        Ref value = fast::generator_cm_enter(cm_.get());
        open_ = true;
        return value;
    }
    Ref value = Ref::steal(call_bound(enter.fn(), enter.unbound, cm_.get(), nullptr, 0));
    open_ = true;
    return value;
}

void With::exit() {
    if (!open_) raise(PyExc_SystemError, "with-statement exit without an open scope");
    open_ = false;
    if (generator_) return fast::generator_cm_exit_ok(cm_.get());
    Ref::steal(call_exit(Py_None, Py_None, Py_None));
}

bool With::exit(const Error& e) {
    if (!open_) raise(PyExc_SystemError, "with-statement exit without an open scope");
    open_ = false;
    ExcInfo info(e.value());
    PyObject* r;
    {
        HandledScope handling(e.value());
        r = call_exit(info.args[0], info.args[1], info.args[2]);
    }
    Ref suppress = Ref::steal(r);
    return truthy(suppress.get());
}

PyObject* With::call_exit(PyObject* type, PyObject* value, PyObject* tb) noexcept {
    PyObject* args[] = {type, value, tb};
    return call_bound(exit_.get(), exit_unbound_, cm_.get(), args, 3);
}

// ---- async with -----------------------------------------------------------------------------------

Ref AsyncWith::enter(Ref cm) {
    Special enter, exit;
    lookup_pair(cm.get(), RT_ID("__aenter__"), RT_ID("__aexit__"), "asynchronous context manager", enter, exit);
    cm_ = std::move(cm);
    exit_ = exit.unbound ? Ref::steal(PyMethod_New(exit.fn(), cm_.get())) : Ref::borrow(exit.fn());
    Ref awaitable = Ref::steal(call_bound(enter.fn(), enter.unbound, cm_.get(), nullptr, 0));
    open_ = true;
    return awaitable;
}

bool AsyncWith::enter_now(PyObject* cm) {
    if (!fast::lock_acquire_now(cm)) return false;
    cm_ = Ref::borrow(cm);
    open_ = now_ = true;
    return true;
}

void AsyncWith::release_now(const Error* e) {
    if (!open_) raise(PyExc_SystemError, "async with-statement exit without an open scope");
    open_ = false;
    if (!e) {
        fast::lock_release(cm_.get());
        return;
    }
    std::optional<Error> raised;
    try {
        HandledScope handling(e->value());
        fast::lock_release(cm_.get());
    } catch (Error& err) {
        raised = err;
    }
    if (raised) throw *raised;
}

Ref AsyncWith::exit() {
    if (now_) {
        release_now(nullptr);
        return {};
    }
    if (!open_) raise(PyExc_SystemError, "async with-statement exit without an open scope");
    open_ = false;
    return Ref::steal(PyObject_Vectorcall(exit_.get(), kNoExc, 3, nullptr));
}

namespace {

/// Awaits `exiting` as the statement awaits `__aexit__`: inside the handler of `exc`. With `rethrow`,
/// `exc` is raised again unless suppressed.
Async await_exit(Ref exiting, Ref exc, bool rethrow) {
    std::optional<Error> raised;
    try {
        Ref suppress = co_await exiting;
        const bool suppressed = truthy(suppress.get());
        if (rethrow && !suppressed) throw Error(exc);
        co_return boolean(suppressed);
    } catch (Error& err) {
        if (err.value() == exc.get()) throw;
        raised = err;
    }
    Ref context = Ref::steal_or_null(PyException_GetContext(raised->value()));
    if (!context) chain_context(raised->value(), exc.get());
    throw *raised;
}

}  // namespace

Ref AsyncWith::call_exit(const Error& e) {
    if (!open_) raise(PyExc_SystemError, "async with-statement exit without an open scope");
    open_ = false;
    ExcInfo info(e.value());
    HandledScope handling(e.value());
    return Ref::steal(PyObject_Vectorcall(exit_.get(), info.args, 3, nullptr));
}

/// An Async that gives `value` at its first step.
static Async finished(Ref value) { co_return value; }

Async AsyncWith::exit(const Error& e) {
    if (now_) {
        release_now(&e);  // a lock's __aexit__ never suppresses
        return finished(boolean(false));
    }
    return await_exit(call_exit(e), Ref::borrow(e.value()), false);
}

namespace {

Async await_normal_exit(Ref exiting) {
    co_await exiting;
    co_return boolean(false);
}

}  // namespace

Async AsyncWith::leave(const std::optional<Error>& failure) {
    if (now_) {
        release_now(failure ? &*failure : nullptr);
        if (failure) throw *failure;
        return finished(boolean(false));
    }
    if (!failure) return await_normal_exit(exit());
    return await_exit(call_exit(*failure), Ref::borrow(failure->value()), true);
}

}  // namespace rt
