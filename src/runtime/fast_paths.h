// Fast paths on the internals of the interpreter's library and of dependencies, all in one place.
//
// Each one recognises its object by identity (the very function or class the dependency defines: what
// is found on first use must carry the dependency's module and qualified name, or it is a replacement
// and is asked about again later) and otherwise leaves the caller to the plain Python protocol, which
// gives the same result more slowly.
// available() lists which of them the installed versions still offer, so a test notices an upgrade
// that removes one.
#pragma once
#include "ref.h"

namespace rt::fast {

// ---- contextlib's generator-based context manager ------------------------------------------------

/// True when `enter` and `exit`, as found on a context manager's type, are those of contextlib's
/// `_GeneratorContextManager` (or of the tracing API's subclass, whose `__enter__` does the same):
/// the manager can then be driven through its generator directly.
bool is_generator_cm(PyObject* enter, PyObject* exit);
/// What that `__enter__` does: drops the recreation arguments and runs the generator to its first
/// yield; returns the value yielded.
Ref generator_cm_enter(PyObject* cm);
/// What its `__exit__` does after a normal exit: the generator must finish at its next step.
void generator_cm_exit_ok(PyObject* cm);

// ---- the tracing API's proxy and no-op tracers -----------------------------------------------------

/// `tracer.start_as_current_span(name)`. The proxy tracer's context manager only enters its current
/// tracer's own; while that is the no-op tracer (tracing not configured) the no-op one is used
/// directly: its span records nothing, so nothing tells the two apart but the cost. Either class
/// changed or patched, or the method shadowed on the instance, and the call is made as written.
Ref start_as_current_span(PyObject* tracer, PyObject* name);

// ---- asyncio --------------------------------------------------------------------------------------

/// asyncio's own functions and types, as its submodules define them: a caller compares what its
/// `asyncio` holds now with these before taking a shortcut, so a patched function is called as is.
struct Asyncio {
    PyObject* iscoroutine;
    PyObject* create_task;
    PyObject* gather;
    PyObject* get_running_loop;
    PyObject* future;            // asyncio.Future
    PyObject* gathering_future;  // the future gather returns
    PyObject* cancelled_error;
};
/// Null when asyncio lacks one of them.
const Asyncio* asyncio();

/// `gather(*tasks, return_exceptions=...)`, `gather` being what asyncio holds now. While that is the
/// stock gather and every task is an asyncio future, the same gathering future is built here and
/// completed by native done callbacks, as gather's own (so cancelling the awaiting task cancels the
/// children exactly as gather does); otherwise the call is made as written.
Ref gather(PyObject* gather, PyObject* tasks, bool return_exceptions);
/// `gather(*coros)` for coroutine objects (a tuple of them, none given twice), `gather` being what
/// asyncio holds now. While that is the stock gather, each coroutine becomes a task of the running
/// loop as gather makes it (`loop.create_task`, its pending-destroy log off) and the tasks are
/// gathered natively (see gather); otherwise the call is made as written.
Ref gather_coroutines(PyObject* gather, PyObject* coros);

// ---- pydantic's model attribute assignment ----------------------------------------------------------

/// `setattr(model, name, value)`. While the model's class keeps `BaseModel.__setattr__` and has
/// memoised pydantic's plain field handler for `name` (a declared field, assignment not validated),
/// what that handler does is done here: the value goes into the instance dictionary and the name into
/// `__pydantic_fields_set__`. Anything else, the first assignment of a field included (which memoises
/// the handler), goes through the interpreter's setattr.
void model_setattr(PyObject* model, PyObject* name, PyObject* value);

// ---- the uuid module's random identifiers -----------------------------------------------------------

/// `str(uuid4())`. While `uuid4` is the uuid module's own function and what it reaches at call time is
/// stock (`os.urandom`, the `UUID` class with its `__init__` and `__str__`), the text is made here from
/// 16 bytes of the same system source, with the version and variant bits `UUID` sets; otherwise (or
/// should the source fail) the calls are made as written.
Ref uuid4_text(PyObject* uuid4);

// ---- the json module's text --------------------------------------------------------------------------

/// `json.dumps(obj, ensure_ascii=False, indent=indent)`, `json` being the module object a caller holds.
/// While that is the stock json module with its stock encoder, and `obj` is made of plain dictionaries
/// with text keys, lists, tuples, texts, ints, floats, booleans and None (nested less than 100 deep),
/// the text is written by rt::json_text exactly as the encoder writes it, and an error the encoder would
/// raise on those values (an int over the digit limit) is raised; otherwise (or when the writer's own
/// memory runs out) a null Ref (no error) and the caller makes the call, which also gives the encoder's
/// own errors.
Ref json_dumps_indented(PyObject* json, PyObject* obj, int indent);

// ---- asyncio.Lock ---------------------------------------------------------------------------------

/// `await lock.acquire()` done now, when `lock` is an asyncio.Lock whose class still has asyncio's
/// own `acquire`, `release`, `__aenter__` and `__aexit__` (none shadowed on the instance) and the
/// lock is free with nobody waiting, which is when that coroutine finishes without suspending: true,
/// and the lock is held. False: nothing was done.
bool lock_acquire_now(PyObject* lock);
/// `lock.release()` for a lock that lock_acquire_now took: unlocked here, the first waiter (if any)
/// woken through the lock's own `_wake_up_first` as release does; anything else through the method
/// (which raises as it does).
void lock_release(PyObject* lock);

// ---- asyncio.Queue --------------------------------------------------------------------------------

/// `queue.put(item)` as `await queue.put(item)` starts it. When the `put` found on the queue is
/// asyncio.Queue's own, and so are its `full` and the `qsize` that calls (asking them twice, here and in
/// put, shows nowhere), and `full()` says no, put's body would finish without suspending: `put_nowait` is
/// called as it calls it, and a null Ref comes back (nothing to await). Otherwise the awaitable that the
/// `put` found returned, for the caller to await.
Ref queue_put(PyObject* queue, PyObject* item);

// ---- a blocking portal's state, as its owner sees it ------------------------------------------------

/// True when `portal` is anyio's own BlockingPortal (not a subclass) whose event loop no longer runs:
/// stopped, or ended by an exception that left a task. Anything else counts as running, and a call
/// made to it says for itself whether it runs.
bool portal_stopped(PyObject* portal);
/// True when `cm` is contextlib's generator-based context manager that has been entered and not yet
/// left: its generator is suspended at its yield. Anything else counts as left.
bool generator_cm_open(PyObject* cm);

// ---- what the installed versions offer ------------------------------------------------------------

/// A dict from each fast path's name to whether the installed interpreter and dependencies offer
/// what it recognises (modules imported as needed).
Ref available();

}  // namespace rt::fast
