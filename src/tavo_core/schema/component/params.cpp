// Component's input-parameter model: generated once per class from its main method.
#include "component.h"
#include "runtime/traceback.h"

namespace tavo::component {

Ref component_get_input_params_model(Call& c) {
    PyObject* cls = c[0];
    // Resolution errors are the caller's to see, and leave nothing cached.
    Ref main_method = rt::call_method(cls, RT_ID("get_main"));
    if (!rt::truthy(main_method.get())) main_method = rt::getattr(cls, RT_ID("_run"));
    try {
        // Traced: the record shows where in the generation the error arose.
        return rt::traced(c.function(), [&] {
            Ref generate = c.global(RT_ID("generate_params_model"));
            Ref name = rt::getattr(cls, RT_ID("__name__"));
            return rt::call(generate.get(), {main_method.get(), name.get()});
        });
    } catch (rt::Error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        // A degraded feature: reported once per class (the None is cached) with the traceback, which
        // logging reads from the exception being handled.
        rt::HandledScope handling(e.value());
        Ref logging = c.global(RT_ID("logging"));
        Ref module_name = c.global(RT_ID("__name__"));
        Ref logger = rt::call_method(logging.get(), RT_ID("getLogger"), {module_name.get()});
        Ref message = rt::str("Failed to generate input params model for %s");
        Ref name = rt::getattr(cls, RT_ID("__name__"));
        rt::call_method(logger.get(), RT_ID("exception"), {message.get(), name.get()});
        return rt::none();
    }
}

Ref component_input_params(Call& c) {
    PyObject* self = c[0];
    PyTypeObject* tp = Py_TYPE(self);
    // `self.__class__._get_input_params_model()`: while neither look-up can find anything but
    // object's `__class__` and Component's own cached class method, its cache is asked directly,
    // without making a bound method per read.
    static PyObject* object_class = rt::type_lookup(&PyBaseObject_Type, RT_ID("__class__"));
    if (tp->tp_getattro == PyObject_GenericGetAttr && rt::type_lookup(tp, RT_ID("__class__")) == object_class) {
        // The class that object's `__class__` gives once the look-up is done: the look-up may have run
        // Python code that gave the instance another one. Held, as the next look-up may run some too.
        Ref cls = Ref::borrow((PyObject*)Py_TYPE(self));
        ComponentState& own = c.state<ComponentState>();
        if (Py_IS_TYPE(cls.get(), &PyType_Type) &&
            rt::type_lookup((PyTypeObject*)cls.get(), RT_ID("_get_input_params_model")) ==
                own.get_input_params_model.get()) {
            PyObject* arg = cls.get();
            return Ref::steal(PyObject_Vectorcall(own.get_input_params_model_cached.get(), &arg, 1, nullptr));
        }
        return rt::call_method(cls.get(), RT_ID("_get_input_params_model"));
    }
    Ref cls = rt::getattr(self, RT_ID("__class__"));
    return rt::call_method(cls.get(), RT_ID("_get_input_params_model"));
}

}  // namespace tavo::component
