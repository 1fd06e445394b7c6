// Component's member bodies, one concern per file; tavo_core.schema.component's body binds them.
#pragma once
#include "runtime/async_method.h"
#include "runtime/classes.h"
#include "runtime/type_cache.h"

namespace tavo::component {

using rt::Call;
using rt::FrameRef;
using rt::Ref;

/// `type(obj).__name__`; read straight from the type when its metaclass is `type` itself, which is
/// what the attribute look-up would return.
inline Ref type_name(PyObject* obj) {
    PyTypeObject* tp = Py_TYPE(obj);
    if (Py_IS_TYPE((PyObject*)tp, &PyType_Type)) return Ref::steal(PyType_GetName(tp));
    Ref cls = Ref::borrow((PyObject*)tp);  // held, as `type(obj)` is: the look-up may run Python code
    return rt::getattr(cls.get(), RT_ID("__name__"));
}

/// `logger.warning(message)`.
inline void warn_on(PyObject* logger, PyObject* message) { rt::call_method(logger, RT_ID("warning"), {message}); }

/// `self._logger.warning`, bound: a call's method is found before its message is made, which may run
/// Python code (a repr, a str, a metaclass's `__name__`).
inline Ref logger_warning(PyObject* self) {
    Ref logger = rt::getattr(self, RT_ID("_logger"));
    return rt::getattr(logger.get(), RT_ID("warning"));
}

// ---- log levels and loggers (log_levels.cpp) -----------------------------------------------------

Ref component_log_level_get(Call& c);
Ref component_log_level_set(Call& c);
Ref component_set_global_log_level(Call& c);
Ref component_validate_log_level(Call& c);
Ref component_logger_get(Call& c);
/// `self._logger`'s getter: the instance's logger, made on first use. `globals`: the module's.
Ref instance_logger(PyObject* self, PyObject* globals);
Ref component_logger_set(Call& c);

// ---- span input and output capture (capture.cpp) -------------------------------------------------

/// `_capture_span_input`'s work.
void capture_span_input(PyObject* self, PyObject* globals, PyObject* span, PyObject* kwargs, PyObject* config);
/// `_capture_span_output`'s work.
void capture_span_output(PyObject* self, PyObject* globals, PyObject* span, PyObject* output, PyObject* config);

Ref component_capture_span_input(Call& c);
Ref component_capture_span_output(Call& c);
Ref component_select_span_input(Call& c);
Ref component_main_method_param_names(Call& c);
Ref component_capture_span_content(Call& c);
Ref component_serialize_trace_content(Call& c);

// ---- run (run.cpp) -------------------------------------------------------------------------------

rt::Async component_run(rt::Args c);
rt::Async component_execute_main(rt::Args c);
rt::Async component_emit_lifecycle_event(rt::Args c);
rt::Async component_log_io_event(rt::Args c);

// ---- input-parameter model (params.cpp) -----------------------------------------------------------

Ref component_get_input_params_model(Call& c);
Ref component_input_params(Call& c);

// ---- dynamic wrapper (to_dynamic.cpp) ------------------------------------------------------------

Ref component_to_dynamic(Call& c);

// ---- run profile (run_profile.cpp) ---------------------------------------------------------------

Ref component_run_profile(Call& c);
Ref component_analyze_run_method(Call& c);
Ref component_get_method_signature(Call& c);
Ref component_find_global_function(Call& c);
Ref component_create_method_signature(Call& c);

// ---- as a tool (as_tool.cpp) ----------------------------------------------------------------------

Ref component_as_tool(Call& c);

// ---- what Component's methods share (their closure) ----------------------------------------------

struct ComponentState : rt::State<ComponentState> {
    Ref cls;  // Component itself, filled when the class is built
    // Component's own members that run() calls directly while a class keeps them (run.cpp).
    Ref execute_main, emit_lifecycle_event, log_io_event, get_main, logger_property, capture_input, capture_output;
    Ref get_main_cached;  // the function under the `get_main` class method
    Ref markers = rt::dict();  // "[Start 'Name']" and "[Finished 'Name']" by class name
    rt::TypeCache<uint32_t> own_members;  // which of the members above a class keeps, by bit
    // `_get_input_params_model` and the function under it, which input_params calls directly (params.cpp).
    Ref get_input_params_model, get_input_params_model_cached;

    auto refs() {
        return std::tie(cls, execute_main, emit_lifecycle_event, log_io_event, get_main, logger_property, capture_input,
                        capture_output, get_main_cached, markers, get_input_params_model,
                        get_input_params_model_cached);
    }
};

}  // namespace tavo::component
