// Test-only extension `_rt_test`: collects the exports of the files beside it.
#include "rt_test.h"

namespace rt_test {

static Export* g_exports = nullptr;

Export::Export(Fn f) noexcept : fn(f), next(g_exports) { g_exports = this; }

void add(const rt::Module& m, const char* name, std::vector<rt::Param> params, rt::Impl impl, rt::FnOptions opts) {
    rt::Ref f = rt::function(m, name, std::move(params), impl, std::move(opts));
    rt::check(PyModule_AddObjectRef(m.obj(), name, f.get()));
}

}  // namespace rt_test

static PyModuleDef kDef = {PyModuleDef_HEAD_INIT, "_rt_test", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr};

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__rt_test() {
    PyObject* m = PyModule_Create(&kDef);
    if (!m) return nullptr;
    // Whether stack variables are instrumented: code that switches C stacks by copying them cannot run then.
#ifdef TAVO_SANITIZE_STACK
    const bool stack_sanitized = true;
#else
    const bool stack_sanitized = false;
#endif
    if (PyModule_AddObjectRef(m, "stack_sanitized", stack_sanitized ? Py_True : Py_False) < 0) {
        Py_DECREF(m);
        return nullptr;
    }
    try {
        for (rt_test::Export* e = rt_test::g_exports; e; e = e->next) e->fn(m);
    } catch (...) {
        rt::set_error_from_current_exception();
        Py_DECREF(m);
        return nullptr;
    }
    return m;
}
