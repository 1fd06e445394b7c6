// Traceback entries for native functions, for errors that the package logs or formats.
//
// A Python function adds its frame to the traceback of every error that leaves it; native code has no
// frame, so an error raised in it reaches an `except` block, `logger.exception` or `format_exc` with
// no traceback at all. Making an entry costs a frame, so it is only made where someone will read it:
// a function that catches an error to log or format it runs the call under `traced`, and while it
// runs, every native function that the error leaves adds its entry. Errors raised and caught anywhere
// else stay as cheap as before.
//
//   try {
//       return rt::traced(c.function(), [&] { return rt::call(generate.get(), {method}); });
//   } catch (rt::Error& e) {
//       rt::HandledScope handling(e.value());
//       ... logger.exception(...)
//   }
#pragma once
#include "ref.h"

namespace rt {

/// Adds to the traceback of the exception `exc` an entry for the native function `fn`, outermost, as
/// the interpreter adds the frame of a Python function that the error passes through:
/// `File "<file>", line <n>, in <name>`, all three as the function's `__code__` (made once and kept)
/// tells them: `co_filename`, `co_firstlineno`, `co_name`. Nothing happens for an object that is no
/// native function; an entry that cannot be made leaves the traceback as it was. The thread's error
/// indicator is kept.
void add_traceback_entry(PyObject* exc, PyObject* fn) noexcept;

/// While alive, errors that leave a native function's body on this thread get that function's entry.
/// Never keep one across a `co_await`: other tasks run on the thread while the coroutine is suspended.
class TracebackScope {
public:
    TracebackScope() noexcept;
    ~TracebackScope();
    TracebackScope(const TracebackScope&) = delete;
    TracebackScope& operator=(const TracebackScope&) = delete;
};

/// Called by the boundary of a native function's body with the body's error set: adds the entry of
/// `fn` to that error while a TracebackScope is alive on this thread, and does nothing otherwise.
void trace_raised(PyObject* fn) noexcept;

/// Runs `body` (no suspension inside) for the native function `fn` that will log or format the error
/// it raises: the error comes out with a traceback naming `fn` and, inside it, every native function
/// it left (Python frames are there as always), in the order a Python implementation's would have.
template <class F>
decltype(auto) traced(PyObject* fn, F&& body) {
    TracebackScope scope;
    try {
        return body();
    } catch (Error& e) {
        add_traceback_entry(e.value(), fn);
        throw;
    }
}

}  // namespace rt
