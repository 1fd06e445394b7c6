// Component.as_tool: the main method, bound to the instance, as a Tool.
#include "component.h"

namespace tavo::component {

Ref component_as_tool(Call& c) {
    PyObject* self = c[0];
    // The instance's class, read where each step uses it and held meanwhile: the steps before may
    // run Python code that gives the instance another class.
    auto cls = [self] { return Ref::borrow((PyObject*)Py_TYPE(self)); };
    Ref main_method = rt::call_method(self, RT_ID("get_main"));
    // A class whose resolution ends at the legacy `_run` has no main method to offer.
    if (main_method.is_none() || main_method.is(rt::getattr(cls().get(), RT_ID("_run")).get()))
        rt::raise(PyExc_RuntimeError,
                  "Component main method is not declared. Use @main or __main_method__ before converting to a tool.");
    Ref bound_main = rt::call_method(main_method.get(), RT_ID("__get__"), {self, cls().get()});
    Ref tool_name = rt::truthy(c[1]) ? Ref::borrow(c[1]) : rt::getattr(cls().get(), RT_ID("__name__"));
    Ref tool = c.global(RT_ID("tool"));
    Ref decorator = rt::call(tool.get(), {}, {{"name", tool_name.get()}, {"description", c[2]}, {"title", c[3]}});
    Ref component_tool = rt::call(decorator.get(), {bound_main.get()});
    Ref Tool = c.global(RT_ID("Tool"));
    if (!rt::isinstance(component_tool.get(), Tool.get()))
        rt::raise(PyExc_TypeError, "Failed to convert component main method into a Tool instance.");
    return component_tool;
}

}  // namespace tavo::component
