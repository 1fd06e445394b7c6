// tavo_core.event.handler.stream_event_handler: events as a stream of JSON texts through an asyncio queue.
#include "runtime/classes.h"
#include "runtime/async_method.h"
#include "runtime/fast_paths.h"
#include <cmath>

namespace {

[[noreturn]] void bad_delay() { rt::raise(PyExc_ValueError, "The stream delay must be a non-negative number."); }

/// A delay that is no finite number would stall the stream for good (infinity) or break the event
/// loop's timer order (NaN): refused like a negative one.
void check_finite(PyObject* delay) {
    if (PyFloat_Check(delay)) {
        if (!std::isfinite(PyFloat_AS_DOUBLE(delay))) bad_delay();
        return;
    }
    if (PyLong_Check(delay)) return;
    double v = PyFloat_AsDouble(delay);
    if (v == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) rt::throw_error();
        PyErr_Clear();  // not convertible: left to the event loop, as any other delay
        return;
    }
    if (!std::isfinite(v)) bad_delay();
}

rt::Ref stream_init(rt::Call& c) {
    PyObject* self = c[0];
    PyObject* name = c[1];
    PyObject* delay = c[2];
    rt::Ref zero = rt::floating(0.0);
    if (rt::check(PyObject_RichCompareBool(delay, zero.get(), Py_LT))) bad_delay();
    check_finite(delay);
    rt::Ref asyncio = c.global(RT_ID("asyncio"));
    rt::Ref Queue = rt::getattr(asyncio.get(), RT_ID("Queue"));
    rt::Ref queue = rt::call(Queue.get());
    rt::setattr(self, RT_ID("queue"), queue.get());
    rt::setattr(self, RT_ID("stream_delay"), delay);
    rt::Ref base = rt::super(c.state<rt::ClassCell>().cls.get(), self);
    rt::Ref init = rt::getattr(base.get(), RT_ID("__init__"));
    rt::call(init.get(), {name});
    return rt::none();
}

/// `module.name`, read from the module's dict when it is a plain module that has the name (what
/// attribute look-up gives then); through getattr otherwise.
rt::Ref module_attr(PyObject* module, PyObject* name) {
    if (PyModule_CheckExact(module)) {
        PyObject* v;
        if (PyDict_GetItemRef(PyModule_GetDict(module), name, &v) < 0) rt::throw_error();
        if (v) return rt::Ref::steal(v);
    }
    return rt::getattr(module, name);
}

rt::Async stream_emit_body(rt::Ref globals, rt::Ref self, rt::Ref event) {
    rt::FrameRef text = rt::call_method(event.get(), RT_ID("model_dump_json"));
    rt::FrameRef queue = rt::getattr(self.get(), RT_ID("queue"));
    // A stock queue that is not full takes the text without the put coroutine: nothing to await.
    rt::FrameRef put = rt::fast::queue_put(queue.get(), text.get());
    if (put) co_await put;
    // `asyncio.sleep(self.stream_delay)`, read in that order after the put, whose Python code may have
    // rebound any of them.
    rt::FrameRef asyncio = rt::load_global(globals.get(), RT_ID("asyncio"));
    rt::FrameRef sleep = module_attr(asyncio.get(), RT_ID("sleep"));
    rt::FrameRef delay = rt::getattr(self.get(), RT_ID("stream_delay"));
    rt::FrameRef pause = rt::call(sleep.get(), {delay.get()});
    co_await pause;
    co_return rt::none();
}

rt::Ref stream_emit(rt::Call& c) {
    return rt::to_python(stream_emit_body(rt::Ref::borrow(c.globals()), rt::Ref::borrow(c[0]), rt::Ref::borrow(c[1])),
                         c);
}

rt::AsyncGen stream_body(rt::Ref self) {
    while (true) {
        // `get` of a queue that holds an item returns it without yielding to the loop.
        rt::FrameRef queue = rt::getattr(self.get(), RT_ID("queue"));
        rt::FrameRef get = rt::call_method(queue.get(), RT_ID("get"));
        rt::FrameRef item = co_await get;
        if (item.is(PyExc_StopIteration)) co_return;
        co_yield std::move(item);
    }
}

rt::Ref stream_stream(rt::Call& c) { return rt::to_python(stream_body(rt::Ref::borrow(c[0])), c); }

/// The end marker joins the queue behind every text already there.
rt::Ref put_end_marker(PyObject* self) {
    rt::Ref queue = rt::getattr(self, RT_ID("queue"));
    rt::call_method(queue.get(), RT_ID("put_nowait"), {PyExc_StopIteration});
    return rt::none();
}

rt::Ref stream_close_now(rt::Call& c) { return put_end_marker(c[0]); }

rt::Async close_body(rt::Ref self) { co_return put_end_marker(self.get()); }

rt::Ref stream_close(rt::Call& c) { return rt::to_python(close_body(rt::Ref::borrow(c[0])), c); }

}  // namespace

RT_MODULE(tavo_core_event_handler_stream_event_handler, "tavo_core.event.handler.stream_event_handler",
          "Defines an event handler class to stream events to clients using asynchronous queue.") {
    m.bind_import("asyncio");
    rt::Ref AsyncGenerator = m.bind_from("typing", "AsyncGenerator");
    rt::Ref BaseEventHandler = m.bind_from("tavo_core.event.handler.event_handler", "BaseEventHandler");
    rt::Ref Event = m.bind_from("tavo_core.schema", "Event");

    PyObject* str_t = (PyObject*)&PyUnicode_Type;
    rt::Ref optional_str = rt::Ref::steal(PyNumber_Or(str_t, Py_None));

    rt::ClassBuilder b(m, "StreamEventHandler", {BaseEventHandler.get()});
    b.doc("A class that manages an asynchronous stream of data using a queue.\n\n"
          "Attributes:\n"
          "    name (str): The name assigned to the event handler.\n"
          "    queue (asyncio.Queue): The queue holding the JSON texts of the events and the end markers.\n"
          "    stream_delay (float): The number of seconds to pause after each emitted event.");
    rt::Ref cell = b.class_cell();
    b.method("__init__",
             {{"self"},
              {"name", rt::ParamKind::Pos, rt::none(), optional_str},
              {"stream_delay", rt::ParamKind::Pos, rt::floating(0.0), rt::Ref::borrow((PyObject*)&PyFloat_Type)}},
             stream_init,
             {.doc = "Initializes a new instance of the StreamEventHandler class.\n\n"
                     "Args:\n"
                     "    name (str | None, optional): The name assigned to the event handler. Defaults to the class "
                     "name.\n"
                     "    stream_delay (float, optional): The number of seconds to pause after each emitted event. "
                     "Defaults to 0.0.\n\n"
                     "Raises:\n"
                     "    ValueError: If the stream delay is negative or not a finite number.",
              .closure = cell});
    b.method("emit", {{"self"}, {"event", rt::ParamKind::Pos, {}, Event}}, stream_emit,
             {.doc = "Queues the JSON text of the event for the stream.\n\n"
                     "Args:\n"
                     "    event (Event): The event to be emitted.",
              .is_async = true,
              .returns = rt::none()});
    b.method("stream", {{"self"}}, stream_stream,
             {.doc = "Yields the queued JSON texts of the events until the stream is closed.\n\n"
                     "Yields:\n"
                     "    str: The JSON text of the next event.",
              .returns = AsyncGenerator});
    b.method("close", {{"self"}}, stream_close,
             {.doc = "Closes the stream: its consumer ends after the texts already queued.",
              .is_async = true,
              .returns = rt::none(),
              .eager = stream_close_now});
    b.build();
}
