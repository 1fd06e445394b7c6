// tavo_core.observability.tracing: the package tracer, made once on first use, and the span keys.
#include "runtime/classes.h"
#include "runtime/with.h"

namespace {

using rt::Call;
using rt::Ref;

// Double-checked creation: once the module global `_tracer` is set, a lock-free read returns it;
// otherwise the lambda runs under `_tracer_lock` and stores a tracer named after the distribution
// "tavo-core" and its installed version.
Ref get_tracer(Call& c) {
    // Every call after the first: one look-up of the module attribute, no lock.
    Ref tracer = c.global(RT_ID("_tracer"));
    if (!tracer.is_none()) return tracer;

    Ref lock = c.global(RT_ID("_tracer_lock"));
    // with_cm runs the lambda inside the lock's context manager, so the lock is released even when
    // building the tracer raises, and then nothing is stored.
    rt::with_cm(lock.get(), [&] {
        if (!c.global(RT_ID("_tracer")).is_none()) return;  // made by another caller meanwhile
        static PyObject* dist = rt::intern("tavo-core");
        Ref tracer_version;
        try {
            // `version`, `trace` and the other names are looked up in the module globals at call
            // time, so rebinding them in the module changes what is built.
            Ref version = c.global(RT_ID("version"));
            tracer_version = rt::call(version.get(), {dist});
        } catch (rt::Error& e) {
            Ref not_found = c.global(RT_ID("PackageNotFoundError"));
            // Only a missing distribution falls back to "0.0.0"; any other error from version()
            // propagates and leaves `_tracer` as None, so a later call tries again.
            if (!e.matches(not_found.get())) throw;
            tracer_version = rt::str("0.0.0");
        }
        Ref trace = c.global(RT_ID("trace"));
        Ref made = rt::call_method(trace.get(), RT_ID("get_tracer"), {dist, tracer_version.get()});
        rt::check(PyDict_SetItem(c.globals(), RT_ID("_tracer"), made.get()));
    });
    // The global is read back rather than returning `made`, because `made` is never built when
    // another caller stored the tracer first.
    return c.global(RT_ID("_tracer"));
}

}  // namespace

RT_MODULE(tavo_core_observability_tracing, "tavo_core.observability.tracing",
          "OpenTelemetry tracing helpers for TAVO Core.\n"
          "\n"
          "`get_tracer` hands out the package tracer, made once per process on first use; `SpanAttribute`\n"
          "names the span attributes of component runs.\n") {
    Ref threading = m.bind_import("threading");
    m.bind_from("importlib.metadata", "PackageNotFoundError");
    m.bind_from("importlib.metadata", "version");
    Ref trace = m.bind_from("opentelemetry", "trace");

    Ref Tracer = rt::getattr(trace.get(), "Tracer");
    Ref annotations = rt::dict();
    m.set("__annotations__", annotations);
    // Gives the module the annotation `_tracer: Tracer | None`; the | on the class yields that
    // union.
    rt::check(PyDict_SetItem(annotations.get(), RT_ID("_tracer"),
                             Ref::steal(PyNumber_Or(Tracer.get(), Py_None)).get()));
    m.set("_tracer", Py_None);
    // One lock per import of the module, shared by every get_tracer call.
    m.set("_tracer_lock", rt::call_method(threading.get(), RT_ID("Lock")));

    // Builds a plain class whose class attributes hold the span attribute key strings.
    rt::ClassBuilder span(m, "SpanAttribute");
    span.doc("Span attributes for TAVO Core component instrumentation.");
    span.attr("COMPONENT_NAME", rt::str("tavo.component.name"));
    span.attr("COMPONENT_INPUT", rt::str("tavo.component.input"));
    span.attr("COMPONENT_OUTPUT", rt::str("tavo.component.output"));
    span.attr("ERROR_TYPE", rt::str("error.type"));
    span.build();

    m.set("get_tracer",
          rt::function(m, "get_tracer", {}, get_tracer,
                       rt::FnOptions{
                           .doc = "Gets the TAVO Core tracer singleton.\n"
                                  "\n"
                                  "Returns:\n"
                                  "    The package tracer, made on the first call and shared by every later one.\n",
                           .returns = Tracer}));
}
