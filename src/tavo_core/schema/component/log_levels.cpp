// Component's log levels and loggers: the instance and global levels, and the `_logger` property.
#include "component.h"
#include "runtime/iter.h"

namespace tavo::component {

// Keys Component._instances by the instance's address, so registering the same instance again
// overwrites its one entry instead of adding another; the global level setter walks these entries.
static void register_instance(PyObject* component, PyObject* self) {
    Ref instances = rt::getattr(component, RT_ID("_instances"));
    Ref key = Ref::steal(PyLong_FromVoidPtr(self));
    rt::check(PyObject_SetItem(instances.get(), key.get(), self));
}

// Asked on Component itself, so it raises ValueError for a bad level before any caller changes
// state.
static void validate_level(PyObject* component, PyObject* level) {
    rt::call_method(component, RT_ID("_validate_log_level"), {level});
}

// Fills `_log_level` on first read from the global level, or from the class's `_default_log_level`
// when the global one is None. Every read registers the instance, so a later global change can
// reach it.
Ref component_log_level_get(Call& c) {
    PyObject* self = c[0];
    Ref component = c.global(RT_ID("Component"));
    register_instance(component.get(), self);
    if (!rt::getattr_opt(self, RT_ID("_log_level"))) {
        Ref level = rt::getattr(component.get(), RT_ID("_global_log_level"));
        if (level.is_none()) {
            Ref cls = Ref::borrow((PyObject*)Py_TYPE(self));  // held, as `self.__class__` is
            level = rt::getattr(cls.get(), RT_ID("_default_log_level"));
        }
        rt::setattr(self, RT_ID("_log_level"), level.get());
    }
    return rt::getattr(self, RT_ID("_log_level"));
}

// Validation comes first, so a rejected level leaves the instance, the registry and any logger
// untouched; a logger already made is moved to the new level at once.
Ref component_log_level_set(Call& c) {
    PyObject* self = c[0];
    PyObject* level = c[1];
    Ref component = c.global(RT_ID("Component"));
    validate_level(component.get(), level);
    register_instance(component.get(), self);
    rt::setattr(self, RT_ID("_log_level"), level);
    if (Ref logger = rt::getattr_opt(self, RT_ID("_logger_instance")))
        rt::call_method(logger.get(), RT_ID("setLevel"), {level});
    return rt::none();
}

// Each registered instance loses its own `_log_level` (popped with a None default, so instances
// without one pass), so its next `log_level` read refills it from the new global level. Loggers
// already made are set directly.
Ref component_set_global_log_level(Call& c) {
    PyObject* level = c[1];
    Ref component = c.global(RT_ID("Component"));
    validate_level(component.get(), level);
    rt::setattr(component.get(), RT_ID("_global_log_level"), level);
    Ref instances = rt::getattr(component.get(), RT_ID("_instances"));
    Ref values = rt::call_method(instances.get(), RT_ID("values"));
    Ref it = Ref::steal(PyObject_GetIter(values.get()));
    Ref absent = rt::none();
    while (rt::Ref instance = rt::next(it.get())) {
        Ref own = rt::getattr(instance.get(), RT_ID("__dict__"));
        rt::call_method(own.get(), RT_ID("pop"), {RT_ID("_log_level"), absent.get()});
        Ref logger = rt::getattr_opt(instance.get(), RT_ID("_logger_instance"));
        if (logger && rt::truthy(logger.get())) rt::call_method(logger.get(), RT_ID("setLevel"), {level});
    }
    return rt::none();
}

// `logging.getLevelName` returns "Level N" for a number with no registered name: 15 gives "Level
// 15" and is rejected, while 20 gives "INFO" and passes. A non-int is rejected without asking
// logging.
Ref component_validate_log_level(Call& c) {
    PyObject* level = c[0];
    bool valid = PyLong_Check(level);
    if (valid) {
        Ref logging = c.global(RT_ID("logging"));
        Ref name = rt::call_method(logging.get(), RT_ID("getLevelName"), {level});
        Ref prefix = rt::str("Level ");
        Ref starts = rt::call_method(name.get(), RT_ID("startswith"), {prefix.get()});
        valid = !rt::truthy(starts.get());
    }
    if (!valid) rt::raise(PyExc_ValueError, "The provided level must be a valid logging level.");
    return rt::none();
}

Ref instance_logger(PyObject* self, PyObject* globals) {
    // A presence test, then the read: what the test ran (a property, a key's `__eq__`) may change
    // what the read finds.
    if (!rt::getattr_opt(self, RT_ID("_logger_instance"))) {
        Ref manager_cls = rt::load_global(globals, RT_ID("LoggerManager"));
        Ref manager = rt::call(manager_cls.get());
        Ref name = type_name(self);
        Ref logger = rt::call_method(manager.get(), RT_ID("get_logger"), {name.get()});
        // Read through the `log_level` property, which registers the instance and may fill its
        // `_log_level`.
        Ref level = rt::getattr(self, RT_ID("log_level"));
        rt::call_method(logger.get(), RT_ID("setLevel"), {level.get()});
        rt::setattr(self, RT_ID("_logger_instance"), logger.get());
    }
    return rt::getattr(self, RT_ID("_logger_instance"));
}

Ref component_logger_get(Call& c) { return instance_logger(c[0], c.globals()); }

// Only a `logging.Logger` is accepted; it is given the instance's level before being stored.
Ref component_logger_set(Call& c) {
    PyObject* self = c[0];
    PyObject* logger = c[1];
    Ref logging = c.global(RT_ID("logging"));
    Ref logger_cls = rt::getattr(logging.get(), RT_ID("Logger"));
    if (!rt::isinstance(logger, logger_cls.get()))
        rt::raise(PyExc_TypeError, "_logger must be an instance of logging.Logger");
    Ref level = rt::getattr(self, RT_ID("log_level"));
    rt::call_method(logger, RT_ID("setLevel"), {level.get()});
    rt::setattr(self, RT_ID("_logger_instance"), logger);
    return rt::none();
}

}  // namespace tavo::component
