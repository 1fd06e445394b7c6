// tavo_core.retry: retries with exponential back-off and jitter, error translation and an overall time-out.
#include "runtime/async_method.h"
#include "runtime/classes.h"
#include "runtime/iter.h"
#include <cmath>
#include <optional>
#include <vector>

using rt::Call;
using rt::Error;
using rt::ParamKind;
using rt::Ref;

namespace {

// ---- helpers ---------------------------------------------------------------------------------------------

/// `raise exc from None`, with the interpreter's checks: a translator may hand back anything.
[[noreturn]] void raise_from_none(PyObject* exc) {
    Ref value;
    // An instance is raised as it is, and a class is first called with no arguments, as `raise
    // Cls` does; anything else becomes a TypeError.
    if (PyExceptionInstance_Check(exc)) {
        value = Ref::borrow(exc);
    } else if (PyExceptionClass_Check(exc)) {
        value = rt::call(exc);
        if (!PyExceptionInstance_Check(value.get()))
            rt::raise(PyExc_TypeError, "calling %R should have returned an instance of BaseException, not %s", exc,
                      Py_TYPE(value.get())->tp_name);
    } else {
        rt::raise(PyExc_TypeError, "exceptions must derive from BaseException");
    }
    PyException_SetCause(value.get(), nullptr);  // also sets __suppress_context__
    // The Error carries the instance out to the caller, which sees it with no cause and with its
    // context suppressed.
    throw Error(std::move(value));
}

// ---- back-off delay --------------------------------------------------------------------------------------

Ref calculate_delay(Call& c) {
    // Worked example with the defaults (base_delay 1.0, max_delay 10.0) and backoff 2.0: attempt 0
    // gives 1.0, attempt 2 gives 1.0 × 2.0**2 = 4.0, and attempt 4 gives 16.0, which the cap at
    // the end cuts to 10.0.
    PyObject* attempt = c[0];
    PyObject* config = c[1];
    // The fields are read where the formula uses them: reading one may run the config's code (a property,
    // a key of another type in its dict), which may change the others.
    Ref base_delay = rt::getattr(config, RT_ID("base_delay"));
    Ref backoff = c.global(RT_ID("BASE_EXPONENTIAL_BACKOFF"));
    // From attempt 1024 on the power leaves the double range; the delay then saturates at the cap
    // instead of failing the retry.
    Ref delay;
    // Any error from the power other than OverflowError is re-raised unchanged.
    Ref power = Ref::steal_or_null(PyNumber_Power(backoff.get(), attempt, Py_None));
    if (!power) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) rt::throw_error();
        PyErr_Clear();
        delay = rt::getattr(config, RT_ID("max_delay"));
    } else {
        // The product can still become inf without raising, for example base_delay 4.0 times
        // 2.0**1023, so an infinite float is replaced by the cap as well.
        delay = Ref::steal(PyNumber_Multiply(base_delay.get(), power.get()));
        if (PyFloat_Check(delay.get()) && std::isinf(PyFloat_AS_DOUBLE(delay.get())))
            delay = rt::getattr(config, RT_ID("max_delay"));
    }
    Ref jitter = rt::getattr(config, RT_ID("jitter"));
    // Jitter multiplies the delay by a factor between 1.0 and 1.25 before the cap: 4.0 becomes 4.0
    // to 5.0, and 9.0 can become up to 11.25, which the cap then returns as exactly max_delay.
    if (rt::truthy(jitter.get())) {
        Ref random = c.global(RT_ID("random"));
        Ref zero = rt::integer(0);
        Ref quarter = rt::floating(0.25);
        Ref factor = rt::call_method(random.get(), RT_ID("uniform"), {zero.get(), quarter.get()});
        Ref extra = Ref::steal(PyNumber_Multiply(delay.get(), factor.get()));
        delay = Ref::steal(PyNumber_Add(delay.get(), extra.get()));
    }
    // min(delay, config.max_delay)
    Ref max_delay = rt::getattr(config, RT_ID("max_delay"));
    // On a tie the computed delay is returned, just as the builtin min returns its first argument.
    if (rt::check(PyObject_RichCompareBool(max_delay.get(), delay.get(), Py_LT))) return max_delay;
    return delay;
}

// Runs as the pydantic after-validator, so each field has already passed its own constraints;
// equal delays are accepted, and self is returned because an after-validator must hand back the
// model.
Ref validate_delay_constraints(Call& c) {
    PyObject* self = c[0];
    Ref max_delay = rt::getattr(self, RT_ID("max_delay"));
    Ref base_delay = rt::getattr(self, RT_ID("base_delay"));
    // Pydantic reports a ValueError raised here as a validation error of the model.
    if (rt::check(PyObject_RichCompareBool(max_delay.get(), base_delay.get(), Py_LT)))
        rt::raise(PyExc_ValueError, "The 'max_delay' parameter must be greater than or equal to 'base_delay'.");
    return Ref::borrow(self);
}

// ---- the retry engine ------------------------------------------------------------------------------------

bool should_retry_exception(PyObject* exc, PyObject* cause, PyObject* config) {
    // The never-retried tuple wins over retry_on_exceptions. Both are tested against the
    // translated error and against the cause passed in, so a translator cannot make a
    // never-retried error retryable, and a retryable untranslated error is still retried.
    Ref never = rt::getattr(config, RT_ID("non_retryable_exceptions"));
    if (rt::truthy(never.get()) && (rt::isinstance(exc, never.get()) || rt::isinstance(cause, never.get())))
        return false;
    Ref retry_on = rt::getattr(config, RT_ID("retry_on_exceptions"));
    // An empty retry_on_exceptions tuple turns retrying off altogether.
    if (!rt::truthy(retry_on.get())) return false;
    return rt::isinstance(exc, retry_on.get()) || rt::isinstance(cause, retry_on.get());
}

/// "Function f failed on attempt 1/4. Retrying in 1.00 seconds. Error: ..."
Ref retry_message(PyObject* func, PyObject* attempt, PyObject* max_attempts, PyObject* delay, PyObject* exc) {
    // A callable without __name__ (a partial, a callable object) is named by its repr.
    Ref name = rt::getattr_opt(func, RT_ID("__name__"));
    // A __name__ is passed through format(), so a name that is not a string still yields text.
    Ref name_text = name ? Ref::steal(PyObject_Format(name.get(), nullptr)) : rt::repr(func);
    Ref one = rt::integer(1);
    // The engine counts attempts from 0 but the message counts them from 1: attempt 0 with
    // max_retries 3 reads "attempt 1/4".
    Ref number = Ref::steal(PyNumber_Add(attempt, one.get()));
    Ref number_text = Ref::steal(PyObject_Format(number.get(), nullptr));
    Ref max_text = Ref::steal(PyObject_Format(max_attempts, nullptr));
    Ref spec = rt::str(".2f");
    // The ".2f" spec shows a delay of 4.6789 as "4.68".
    Ref delay_text = Ref::steal(PyObject_Format(delay, spec.get()));
    Ref exc_text = Ref::steal(PyObject_Format(exc, nullptr));
    return Ref::steal(PyUnicode_FromFormat("Function %U failed on attempt %U/%U. Retrying in %U seconds. Error: %U",
                                           name_text.get(), number_text.get(), max_text.get(), delay_text.get(),
                                           exc_text.get()));
}

/// `_process_retry_exception` up to its await: raises the error when it is not retried, else logs the
/// retry and gives the back-off sleep to await.
Ref start_backoff(PyObject* exc, PyObject* attempt, PyObject* config, PyObject* func, PyObject* cause,
                  PyObject* globals) {
    // attempt is the failed attempt's index from 0, so equality with max_retries means no attempt
    // is left: with max_retries 2 the attempts are 0, 1 and 2, and a failure at 2 raises.
    Ref max_retries = rt::getattr(config, RT_ID("max_retries"));
    // On the last attempt the predicate is not evaluated.
    if (rt::check(PyObject_RichCompareBool(attempt, max_retries.get(), Py_EQ)) ||
        !should_retry_exception(exc, cause, config))
        raise_from_none(exc);
    // Read again: the predicate ran the config's and the errors' code.
    max_retries = rt::getattr(config, RT_ID("max_retries"));
    Ref one = rt::integer(1);
    Ref max_attempts = Ref::steal(PyNumber_Add(max_retries.get(), one.get()));
    // Module globals are fetched at call time, so rebinding `_calculate_delay`, `logger` or
    // `asyncio` in the module changes how the retry behaves.
    Ref calc = rt::load_global(globals, RT_ID("_calculate_delay"));
    Ref delay = rt::call(calc.get(), {attempt, config});
    Ref logger = rt::load_global(globals, RT_ID("logger"));
    // 30 is the numeric level of logging.WARNING; the check keeps the message from being formatted
    // when warnings are filtered out.
    Ref warning_level = rt::integer(30);
    if (rt::truthy(rt::call_method(logger.get(), RT_ID("isEnabledFor"), {warning_level.get()}).get())) {
        Ref message = retry_message(func, attempt, max_attempts.get(), delay.get(), exc);
        rt::call_method(logger.get(), RT_ID("warning"), {message.get()});
    }
    Ref asyncio = rt::load_global(globals, RT_ID("asyncio"));
    // The sleep awaitable is returned unawaited; awaiting it is left to the caller.
    return rt::call_method(asyncio.get(), RT_ID("sleep"), {delay.get()});
}

// `_process_retry_exception(exc, attempt, config, func, cause=None)`
rt::Async process_retry_exception(rt::Args c) {
    // Arguments arrive in the order exc, attempt, config, func, cause; a decision not to retry
    // raises here, before any await.
    Ref sleeping = start_backoff(c[0], c[1], c[2], c[3], c[4], c.globals());
    co_await std::move(sleeping);
    co_return rt::none();
}

/// The engine's own functions, shared through the closures of the functions that call them: while the
/// module still holds one (nobody replaced it), a caller runs it as a native frame instead of through a
/// Python coroutine object. Filled in once every function of the engine exists.
struct Engine : rt::State<Engine> {
    // The module's own function objects, compared by identity against the current globals to
    // decide whether the native path may be taken.
    Ref retry_async, execute;
    Ref is_awaitable;  // inspect.isawaitable as the module found it
    Ref callable_any;  // the annotation `Callable[..., Any]`
    // refs names every reference the state holds.
    auto refs() { return std::tie(retry_async, execute, is_awaitable, callable_any); }
};

// Reads the Engine out of the state object that the engine's functions carry as their closure.
Engine& engine_of(const Ref& engine) { return rt::state<Engine>(engine.get()); }

/// What a decorator, and the wrappers and calls it makes, keep.
struct Decoration : rt::State<Decoration> {
    Ref engine;  // the Engine state
    Ref config;
    Ref func;
    Ref args, kwargs;  // of one call made through the default portal
    auto refs() { return std::tie(engine, config, func, args, kwargs); }
};

Ref decoration(Ref engine, Ref config, Ref func = {}, Ref args = {}, Ref kwargs = {}) {
    // Fields left empty stay null: the decorator level holds only engine and config, a wrapper
    // adds func, and each synchronous call adds its own args and kwargs.
    Ref state = rt::make_state<Decoration>();
    Decoration& s = rt::state<Decoration>(state.get());
    s.engine = std::move(engine);
    s.config = std::move(config);
    s.func = std::move(func);
    s.args = std::move(args);
    s.kwargs = std::move(kwargs);
    return state;
}

// What the retry bodies do between their awaits runs in plain functions, whose references live on the
// C stack: only what a body keeps across an await is in its frame.

/// `range(config.max_retries + 1)` as a count of attempts.
Py_ssize_t attempts_of(PyObject* config) {
    Ref max_retries = rt::getattr(config, RT_ID("max_retries"));
    Ref one = rt::integer(1);
    Ref max_attempts = Ref::steal(PyNumber_Add(max_retries.get(), one.get()));
    // A float such as 3.0 fails here with TypeError, as range(3.0 + 1) would.
    Ref count = Ref::steal(PyNumber_Index(max_attempts.get()));  // range() takes integers only
    // With no exception type given, a count beyond Py_ssize_t is clipped to its limit instead of
    // raising.
    const Py_ssize_t attempts = PyNumber_AsSsize_t(count.get(), nullptr);
    if (attempts == -1 && PyErr_Occurred()) rt::throw_error();
    return attempts;
}

/// `inspect.isawaitable(result)`, as the module's `inspect` has it now.
bool is_awaitable(PyObject* globals, const Ref& engine, PyObject* result) {
    Ref inspect = rt::load_global(globals, RT_ID("inspect"));
    Ref isawaitable = rt::getattr(inspect.get(), RT_ID("isawaitable"));
    // When the module's inspect.isawaitable is still the one captured at import and the result is
    // exactly a native coroutine, the answer is known to be true, so the Python call is skipped.
    if (isawaitable.is(engine_of(engine).is_awaitable.get()) && PyCoro_CheckExact(result)) return true;
    return rt::truthy(rt::call(isawaitable.get(), {result}).get());
}

/// After attempt `attempt` failed with `failure`: raises it when it is never retried, else gives
/// `_process_retry_exception(translated, attempt, config, func, exc)` to await.
Ref process_failure(const Error& failure, Py_ssize_t attempt, PyObject* config, PyObject* func, PyObject* globals) {
    PyObject* exc = failure.value();
    // Errors of a type that is never retried leave unchanged, before any translator.
    Ref configured = rt::getattr(config, RT_ID("non_retryable_exceptions"));
    Ref never = Ref::steal(PySequence_List(configured.get()));
    // NotImplementedError is always put in front of the configured list: with the default
    // (TimeoutError,) the check uses (NotImplementedError, TimeoutError).
    rt::check(PyList_Insert(never.get(), 0, PyExc_NotImplementedError));
    Ref never_tuple = Ref::steal(PyList_AsTuple(never.get()));
    // BaseException subclasses outside Exception, such as KeyboardInterrupt, are also rethrown
    // unchanged and never reach a translator.
    if (failure.matches(never_tuple.get()) || !failure.matches(PyExc_Exception)) throw failure;
    Ref translated = Ref::borrow(exc);
    // Translators run with exc as the error being handled, as they would inside an except clause,
    // so an error they raise gets exc as its context.
    rt::HandledScope h(exc);
    Ref translators = rt::getattr(config, RT_ID("error_translators"));
    Ref it = Ref::steal(PyObject_GetIter(translators.get()));
    while (rt::Ref translator = rt::next(it.get())) translated = rt::call(translator.get(), {translated.get()});
    Ref process = rt::load_global(globals, RT_ID("_process_retry_exception"));
    Ref number = rt::integer(attempt);
    // The untranslated error goes in as cause, and should_retry_exception tests it alongside the
    // translated one.
    return rt::call(process.get(), {translated.get(), number.get(), config, func, exc});
}

rt::Async execute_with_retry_body(Ref func, Ref config, Ref args, Ref kwargs, Ref globals, Ref engine) {
    // The attempt count is read once, before the first attempt.
    const Py_ssize_t attempts = attempts_of(config.get());
    for (Py_ssize_t attempt = 0; attempt < attempts; attempt++) {
        std::optional<Error> failure;
        try {
            // args is a tuple and kwargs a dict, spread into the call like func(*args, **kwargs).
            Ref result = rt::call_spread(func.get(), {}, args.get(), kwargs.get());
            // An awaitable result is awaited inside the try, so an error raised while awaiting
            // counts as a failed attempt, just like one raised by the call itself.
            if (is_awaitable(globals.get(), engine, result.get())) {
                Ref value = co_await std::move(result);
                co_return value;
            }
            co_return result;
        } catch (Error& e) {
            // The error is copied out because C++ does not allow co_await inside a catch handler;
            // the decision is awaited after the handler ends.
            failure = e;
        }
        // On the last attempt, or for an error that is not retried, the awaited decision raises;
        // otherwise it sleeps and the loop starts the next attempt.
        Ref processing = process_failure(*failure, attempt, config.get(), func.get(), globals.get());
        try {
            co_await std::move(processing);
        } catch (Error& e) {
            // Raised inside the handler of the caught error: that error is its context.
            rt::chain_context(e.value(), failure->value());
            throw;
        }
    }
    // Reached when the loop never runs, as with an attempt count of zero or less.
    co_return rt::none();
}

// closure: the Engine
Ref execute_with_retry(Call& c) {
    // Wraps the native body as a Python coroutine named after the called function; the closure
    // passed on is the Engine.
    return rt::to_python(execute_with_retry_body(Ref::borrow(c[0]), Ref::borrow(c[1]), Ref::borrow(c[2]),
                                                 Ref::borrow(c[3]), Ref::borrow(c.globals()), Ref::borrow(c.closure())),
                         c);
}

/// What `_retry_async` awaits when it does not run `_execute_with_retry` natively without a time-out
/// (then null): the call of the module's `_execute_with_retry`, under `asyncio.wait_for` with a time-out.
Ref start_retry(const Ref& func, const Ref& args, Ref& config, const Ref& kwargs, const Ref& globals,
                const Ref& engine) {
    // A falsy config, None included, is replaced by a default RetryConfig; config is taken by
    // reference, so the caller keeps that replacement.
    if (!rt::truthy(config.get())) config = rt::call(rt::load_global(globals.get(), RT_ID("RetryConfig")).get());
    // In the order of `asyncio.wait_for(_execute_with_retry(...), timeout=config.timeout)`: the time-out
    // passed on is read after the call is made, which may have run code that changed it.
    Ref timeout = rt::getattr(config.get(), RT_ID("timeout"));
    Ref wait_for;
    if (!timeout.is_none()) {
        Ref asyncio = rt::load_global(globals.get(), RT_ID("asyncio"));
        wait_for = rt::getattr(asyncio.get(), RT_ID("wait_for"));
    }
    Ref execute = rt::load_global(globals.get(), RT_ID("_execute_with_retry"));
    // Identity with the Engine's function means the module's `_execute_with_retry` has not been
    // rebound.
    const bool stock = execute.is(engine_of(engine).execute.get());
    // A null result tells retry_async_body to await the loop body directly, with no coroutine
    // object in between.
    if (!wait_for && stock) return Ref();
    Ref running;
    if (stock) {
        static PyObject* name = rt::intern("_execute_with_retry");
        // asyncio.wait_for needs a Python awaitable, so the native loop is wrapped as a coroutine
        // named `_execute_with_retry`.
        running = rt::to_python(execute_with_retry_body(func, config, args, kwargs, globals, engine), name, name);
    } else {
        // A rebound `_execute_with_retry` is called as Python would call it, with func and config
        // before the spread arguments.
        running = rt::call_spread(execute.get(), {func.get(), config.get()}, args.get(), kwargs.get());
    }
    if (!wait_for) return running;
    // One time-out over every attempt, awaited result and back-off sleep of the call.
    timeout = rt::getattr(config.get(), RT_ID("timeout"));
    // wait_for cancels the whole run and raises a time-out error once the limit passes; with
    // timeout 5.0 and back-off sleeps of 1.0 and 2.0, the three attempts themselves share the
    // remaining 2.0 seconds.
    return rt::call(wait_for.get(), {running.get()}, {{"timeout", timeout.get()}});
}

rt::Async retry_async_body(Ref func, Ref args, Ref retry_config, Ref kwargs, Ref globals, Ref engine) {
    // start_retry may replace retry_config with a default config, which the native path below then
    // uses.
    Ref running = start_retry(func, args, retry_config, kwargs, globals, engine);
    if (!running) {
        Ref result = co_await execute_with_retry_body(std::move(func), std::move(retry_config), std::move(args),
                                                      std::move(kwargs), std::move(globals), std::move(engine));
        co_return result;
    }
    Ref result = co_await std::move(running);
    co_return result;
}

// closure: the Engine
Ref retry_async(Call& c) {
    return rt::to_python(retry_async_body(Ref::borrow(c[0]), Ref::borrow(c[1]), Ref::borrow(c[2]), Ref::borrow(c[3]),
                                          Ref::borrow(c.globals()), Ref::borrow(c.closure())),
                         c);
}

// ---- retry -----------------------------------------------------------------------------------------------

/// Awaits `_retry_async(func, *args, retry_config=config, **kwargs)`.
rt::Async wrapped_retry_body(Ref func, Ref args, Ref config, Ref kwargs, Ref globals, Ref engine) {
    // The native await is chosen only when `_retry_async` is still the Engine's own function and
    // kwargs hold neither "func" nor "retry_config"; in every other case a real call is built, so
    // the Python function's own argument checks apply.
    Ref running;
    {
        Ref run = rt::load_global(globals.get(), RT_ID("_retry_async"));
        // A keyword the engine takes itself goes through the call, which refuses it.
        if (!run.is(engine_of(engine).retry_async.get()) || rt::check(PyDict_Contains(kwargs.get(), RT_ID("func"))) ||
            rt::check(PyDict_Contains(kwargs.get(), RT_ID("retry_config"))))
            running = rt::call_spread(run.get(), {func.get()}, args.get(), kwargs.get(), RT_ID("retry_config"),
                                      config.get());
    }
    if (!running) {
        Ref result = co_await retry_async_body(std::move(func), std::move(args), std::move(config), std::move(kwargs),
                                               std::move(globals), std::move(engine));
        co_return result;
    }
    Ref result = co_await std::move(running);
    co_return result;
}

// The coroutine function made by decorator for a coroutine function; its coroutines are named after
// the function functools.wraps gave it, as those of a Python function are.
Ref async_wrapper(Call& c) {
    // Positional arguments arrive as c[0] and keyword arguments as c[1]; func and config come from
    // the closure that decorator set.
    Decoration& s = c.state<Decoration>();
    return rt::to_python(wrapped_retry_body(s.func, Ref::borrow(c[0]), s.config, Ref::borrow(c[1]),
                                            Ref::borrow(c.globals()), s.engine),
                         c);
}

// Only creates the retry coroutine, for syncify to run.
Ref make_retry_coroutine(Call& c) {
    // Runs with no arguments when syncify's bridge calls it, and returns the `_retry_async`
    // coroutine unawaited, built from the args and kwargs stored in its closure.
    Decoration& s = c.state<Decoration>();
    Ref run = c.global(RT_ID("_retry_async"));
    return rt::call_spread(run.get(), {s.func.get()}, s.args.get(), s.kwargs.get(), RT_ID("retry_config"),
                           s.config.get());
}

// The plain function made by decorator for a synchronous function.
Ref sync_wrapper(Call& c) {
    Decoration& s = c.state<Decoration>();
    // Each call gets a fresh closure holding that call's own args and kwargs, so concurrent calls
    // do not share them.
    Ref make = rt::function(c, "retry.<locals>.decorator.<locals>.sync_wrapper.<locals>.<lambda>", {},
                            make_retry_coroutine,
                            {.closure = decoration(s.engine, s.config, s.func, Ref::borrow(c[0]), Ref::borrow(c[1]))});
    Ref syncify = c.global(RT_ID("syncify"));
    // syncify turns the coroutine factory into a plain callable; calling that with no arguments
    // runs the retry and hands back its result.
    Ref bridged = rt::call(syncify.get(), {make.get()});
    return rt::call(bridged.get());
}

Ref decorator(Call& c) {
    PyObject* func = c[0];
    Decoration& s = c.state<Decoration>();
    Ref Any = c.global(RT_ID("Any"));
    Ref asyncio = c.global(RT_ID("asyncio"));
    // asyncio.iscoroutinefunction chooses the wrapper kind, so a plain function that merely
    // returns a coroutine gets the synchronous wrapper.
    Ref is_async = rt::call_method(asyncio.get(), RT_ID("iscoroutinefunction"), {func});
    Ref wrapper;
    if (rt::truthy(is_async.get())) {
        wrapper = rt::function(c, "retry.<locals>.decorator.<locals>.async_wrapper",
                               {{"args", ParamKind::VarArgs, {}, Any}, {"kwargs", ParamKind::VarKw, {}, Any}},
                               async_wrapper,
                               {.is_async = true,
                                .closure = decoration(s.engine, s.config, Ref::borrow(func)),
                                .returns = c.global(RT_ID("T"))});
    } else {
        wrapper = rt::function(c, "retry.<locals>.decorator.<locals>.sync_wrapper",
                               {{"args", ParamKind::VarArgs, {}, Any}, {"kwargs", ParamKind::VarKw, {}, Any}},
                               sync_wrapper,
                               {.closure = decoration(s.engine, s.config, Ref::borrow(func)),
                                .returns = c.global(RT_ID("T"))});
    }
    Ref functools = c.global(RT_ID("functools"));
    // functools.wraps copies func's __name__, __qualname__, __doc__ and __module__ onto the
    // wrapper and sets its __wrapped__ to func.
    Ref wraps = rt::call_method(functools.get(), RT_ID("wraps"), {func});
    return rt::call(wraps.get(), {wrapper.get()});
}

// closure: the Engine
Ref retry(Call& c) {
    // There are three call forms: a callable that is not a RetryConfig yields a coroutine at once,
    // while a RetryConfig or None yields a decorator.
    PyObject* first = c[0];
    PyObject* args = c[1];
    PyObject* retry_config = c[2];
    PyObject* kwargs = c[3];
    Ref RetryConfig = c.global(RT_ID("RetryConfig"));
    // None is excluded explicitly, because retry() with no arguments must take the decorator form.
    const bool is_callable = first != Py_None && PyCallable_Check(first);
    if (is_callable && !rt::isinstance(first, RetryConfig.get())) {
        static PyObject* name = rt::intern("async_wrapper");
        static PyObject* qualname = rt::intern("retry.<locals>.async_wrapper");
        // The coroutine is named async_wrapper with the given qualname, and uses the retry_config
        // keyword argument as its config.
        return rt::to_python(wrapped_retry_body(Ref::borrow(first), Ref::borrow(args), Ref::borrow(retry_config),
                                                Ref::borrow(kwargs), Ref::borrow(c.globals()),
                                                Ref::borrow(c.closure())),
                             name, qualname);
    }
    // In the decorator forms the extra positional and keyword arguments are not used, and with a
    // RetryConfig first the retry_config keyword is ignored too.
    Ref config;
    if (first == Py_None) {
        config = Ref::borrow(retry_config);  // `retry(retry_config=cfg)` applies cfg
    } else if (rt::isinstance(first, RetryConfig.get())) {
        config = Ref::borrow(first);
    } else {
        // %R shows the repr of the type name: retry(5) reports "got 'int'."
        Ref tname = rt::getattr((PyObject*)Py_TYPE(first), RT_ID("__name__"));
        rt::raise(PyExc_TypeError, "retry() expects a callable, a RetryConfig or None as its first argument, got %R.",
                  tname.get());
    }
    PyObject* callable_any = c.state<Engine>().callable_any.get();
    // The decorator's closure holds the Engine and the chosen config, which may be None;
    // start_retry then supplies a default config on each call.
    return rt::function(c, "retry.<locals>.decorator", {{"func", ParamKind::Pos, {}, Ref::borrow(callable_any)}},
                        decorator,
                        {.closure = decoration(Ref::borrow(c.closure()), config),
                         .returns = Ref::borrow(callable_any)});
}

// Bodies of the two overload stubs, which exist only to be registered with typing.overload; retry
// chooses its form at run time.
rt::Async overload_direct(rt::Args) { co_return rt::none(); }

Ref overload_decorator(Call&) { return rt::none(); }

}  // namespace

RT_MODULE(tavo_core_retry, "tavo_core.retry",
          "Defines retry and timeout utilities.\n"
          "\n"
          "RetryConfig holds the settings of a retried call; retry runs a callable, synchronous or\n"
          "asynchronous, again after retryable failures with exponential back-off and jitter, passing each\n"
          "failure through the configured error translators, under an optional overall time-out.") {
    m.bind_import("asyncio");
    m.bind_import("functools");
    m.bind_import("inspect");
    m.bind_import("random");
    Ref Any = m.bind_from("typing", "Any");
    Ref Callable = m.bind_from("typing", "Callable");
    Ref TypeVar = m.bind_from("typing", "TypeVar");
    Ref overload = m.bind_from("typing", "overload");
    Ref BaseModel = m.bind_from("pydantic", "BaseModel");
    Ref Field = m.bind_from("pydantic", "Field");
    Ref model_validator = m.bind_from("pydantic", "model_validator");
    m.bind_from("tavo_core.concurrency", "syncify");
    Ref LoggerManager = m.bind_from("tavo_core.logging", "LoggerManager");

    // A logger named after the module, "tavo_core.retry".
    Ref manager = rt::call(LoggerManager.get());
    Ref modname = rt::str(m.name());
    m.set("logger", rt::call_method(manager.get(), RT_ID("get_logger"), {modname.get()}));
    Ref T = rt::call(TypeVar.get(), {RT_ID("T")});
    m.set("T", T);
    // The exponent base of the back-off, so each further attempt doubles the delay.
    m.set("BASE_EXPONENTIAL_BACKOFF", rt::floating(2.0));

    PyObject* int_type = (PyObject*)&PyLong_Type;
    PyObject* float_type = (PyObject*)&PyFloat_Type;
    PyObject* bool_type = (PyObject*)&PyBool_Type;
    Ref RetryConfig;
    {
        rt::ClassBuilder b(m, "RetryConfig", {BaseModel.get()});
        b.doc("Settings of a retried call: how often and how long to retry, which errors to retry, how to "
              "translate them, and the overall time-out.");
        Ref zero = rt::integer(0);
        Ref zero_float = rt::floating(0.0);
        // max_retries counts retries after the first attempt: the default 0 gives one attempt and
        // no back-off.
        b.field("max_retries", Ref::borrow(int_type),
                rt::call(Field.get(), {}, {{"default", zero.get()}, {"ge", zero.get()}}));
        Ref one_float = rt::floating(1.0);
        // base_delay and max_delay must both be positive; the after-validator adds the rule
        // max_delay >= base_delay.
        b.field("base_delay", Ref::borrow(float_type),
                rt::call(Field.get(), {}, {{"default", one_float.get()}, {"gt", zero_float.get()}}));
        Ref ten_float = rt::floating(10.0);
        b.field("max_delay", Ref::borrow(float_type),
                rt::call(Field.get(), {}, {{"default", ten_float.get()}, {"gt", zero_float.get()}}));
        b.field("jitter", Ref::borrow(bool_type), rt::boolean(true));
        // A timeout of None means no overall limit; a number given must be positive.
        b.field("timeout", rt::union_of({float_type, Py_None}),
                rt::call(Field.get(), {}, {{"default", Py_None}, {"gt", zero_float.get()}}));
        Ref exception_class = Ref::steal(Py_GenericAlias((PyObject*)&PyType_Type, PyExc_Exception));
        // The annotation tuple[type[Exception], ...], shared by both exception-list fields.
        Ref exception_classes = Ref::steal(Py_GenericAlias((PyObject*)&PyTuple_Type,
                                                           rt::tuple({exception_class.get(), Py_Ellipsis}).get()));
        b.field("retry_on_exceptions", exception_classes, rt::tuple({PyExc_Exception}));
        // By default TimeoutError is never retried, so a time-out raised inside the call fails the
        // retry at once.
        b.field("non_retryable_exceptions", exception_classes, rt::tuple({PyExc_TimeoutError}));
        Ref exc_list = rt::list({PyExc_Exception});
        // Callable[[Exception], Exception], the element type of the translators list.
        Ref translator = rt::subscript(Callable.get(), {exc_list.get(), PyExc_Exception});
        Ref translators = Ref::steal(Py_GenericAlias((PyObject*)&PyList_Type, translator.get()));
        // default_factory list gives each config its own empty list rather than one shared
        // default.
        b.field("error_translators", translators,
                rt::call(Field.get(), {}, {{"default_factory", (PyObject*)&PyList_Type}}));
        Ref after = rt::str("after");
        Ref validator = rt::call(model_validator.get(), {}, {{"mode", after.get()}});
        Ref check = b.fn("validate_delay_constraints", {{"self"}}, validate_delay_constraints,
                         {.doc = "Checks that max_delay is not below base_delay.", .returns = rt::str("RetryConfig")});
        // model_validator(mode="after") wraps the method so that pydantic runs it on each built
        // instance; setting it under the same name replaces the plain function.
        b.attr("validate_delay_constraints", rt::call(validator.get(), {check.get()}));
        RetryConfig = b.build();
    }

    // Callable[..., Any], used in parameter annotations and stored in the Engine.
    Ref callable_any = rt::subscript(Callable.get(), {Py_Ellipsis, Any.get()});
    Ref optional_config = rt::union_of({RetryConfig.get(), Py_None});
    m.set("_calculate_delay",
          rt::function(m, "_calculate_delay",
                       {{"attempt", ParamKind::Pos, {}, Ref::borrow(int_type)},
                        {"config", ParamKind::Pos, {}, RetryConfig}},
                       calculate_delay,
                       {.doc = "Returns the back-off delay in seconds before the retry that follows the failed "
                               "attempt numbered attempt (from 0), with jitter, capped at max_delay.",
                        .returns = Ref::borrow(float_type)}));

    // The Engine exists before the functions that take it as their closure, and is filled once
    // they exist.
    Ref engine = rt::make_state<Engine>();
    Engine& engine_state = rt::state<Engine>(engine.get());
    engine_state.callable_any = callable_any;
    Ref retry_async_fn =
        rt::function(m, "_retry_async",
                     {{"func", ParamKind::Pos, {}, callable_any},
                      {"args", ParamKind::VarArgs, {}, Any},
                      {"retry_config", ParamKind::KwOnly, rt::none(), optional_config},
                      {"kwargs", ParamKind::VarKw, {}, Any}},
                     retry_async,
                     {.doc = "Runs func with retries under the settings of retry_config (defaults when None), "
                             "within its overall time-out.",
                      .is_async = true,
                      .closure = engine,
                      .returns = T});
    m.set("_retry_async", retry_async_fn);
    Ref execute_fn =
        rt::function(m, "_execute_with_retry",
                     {{"func", ParamKind::PosOnly, {}, callable_any},
                      {"config", ParamKind::PosOnly, {}, RetryConfig},
                      {"args", ParamKind::VarArgs, {}, Any},
                      {"kwargs", ParamKind::VarKw, {}, Any}},
                     execute_with_retry,
                     {.doc = "The attempt loop: calls func until it succeeds, fails with an error that is not "
                             "retried, or the attempts run out.",
                      .is_async = true,
                      .closure = engine,
                      .returns = T});
    m.set("_execute_with_retry", execute_fn);
    engine_state.retry_async = retry_async_fn;
    engine_state.execute = execute_fn;
    Ref inspect = rt::import("inspect");
    // inspect.isawaitable as imported at this point, kept for the identity check that enables the
    // coroutine fast path.
    engine_state.is_awaitable = rt::getattr(inspect.get(), "isawaitable");
    Ref optional_base_exception = rt::union_of({PyExc_BaseException, Py_None});
    // process_failure finds `_process_retry_exception` again through the module globals, so
    // rebinding it in the module changes every retry decision.
    m.set("_process_retry_exception",
          rt::function(m, "_process_retry_exception",
                       {{"exc", ParamKind::Pos, {}, Ref::borrow(PyExc_Exception)},
                        {"attempt", ParamKind::Pos, {}, Ref::borrow(int_type)},
                        {"config", ParamKind::Pos, {}, RetryConfig},
                        {"func", ParamKind::Pos, {}, callable_any},
                        {"cause", ParamKind::Pos, {}, optional_base_exception}},
                       rt::async_method<process_retry_exception>,
                       {.doc = "Raises the translated error when no retry follows; otherwise logs the retry and "
                               "sleeps for the back-off delay.",
                        .is_async = true,
                        .returns = rt::none()}));

    // typing.overload keys the overloads of one name by their first line.
    Ref decorator_type = rt::subscript(Callable.get(), {rt::list({callable_any.get()}).get(), callable_any.get()});
    // The direct-call stub: func plus its arguments, returning T.
    Ref direct = rt::function(m, "retry",
                              {{"func", ParamKind::Pos, {}, callable_any},
                               {"args", ParamKind::VarArgs, {}, Any},
                               {"retry_config", ParamKind::KwOnly, rt::none(), optional_config},
                               {"kwargs", ParamKind::VarKw, {}, Any}},
                              rt::async_method<overload_direct>, {.is_async = true, .returns = T, .firstlineno = 1});
    // The return of overload() is dropped, since registering the stub is the only effect needed.
    rt::call(overload.get(), {direct.get()});
    // The decorator stub: an optional RetryConfig, returning a decorator.
    Ref decorating = rt::function(m, "retry", {{"config", ParamKind::Pos, rt::none(), optional_config}},
                                  overload_decorator, {.returns = decorator_type, .firstlineno = 2});
    rt::call(overload.get(), {decorating.get()});
    Ref first_type = rt::union_of({callable_any.get(), RetryConfig.get(), Py_None});
    // The real retry: its first parameter admits a callable, a RetryConfig or None, and its return
    // type is T or a decorator.
    m.set("retry",
          rt::function(m, "retry",
                       {{"func_or_config", ParamKind::Pos, rt::none(), first_type},
                        {"args", ParamKind::VarArgs, {}, Any},
                        {"retry_config", ParamKind::KwOnly, rt::none(), optional_config},
                        {"kwargs", ParamKind::VarKw, {}, Any}},
                       retry,
                       {.doc = "Retries a call with exponential back-off, error translation and a time-out.\n\n"
                               "Given a callable, returns a coroutine that runs it with retries: "
                               "await retry(func, *args, retry_config=config, **kwargs). Given a RetryConfig, "
                               "or nothing, returns a decorator: a decorated coroutine function stays a "
                               "coroutine function, and a decorated synchronous function stays synchronous, "
                               "its retries running on the default portal's event loop while the caller waits.",
                        .closure = engine,
                        .returns = rt::union_of({T.get(), decorator_type.get()}),
                        .firstlineno = 3}));
}
