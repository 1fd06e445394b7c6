// Test exports for traceback entries of native functions: a function that fails, one that an error
// passes through, and one that catches it under rt::traced as a logging site does.
#include "rt_test.h"
#include "runtime/function.h"
#include "runtime/traceback.h"

namespace {

using rt::Call;
using rt::ParamKind;
using rt::Ref;

// fails(message): raises ValueError(message) from native code, without a traceback of its own.
Ref fails(Call& c) { rt::raise(PyExc_ValueError, "%S", c[0]); }

// passes(fn, *args): fn(*args); an error leaves through this function.
Ref passes(Call& c) { return Ref::steal(PyObject_Call(c[0], c[1], nullptr)); }

// catches(fn, *args): the error of fn(*args) as `except Exception as e: return e` gives it, caught
// under rt::traced; None when fn returns.
Ref catches(Call& c) {
    try {
        return rt::traced(c.function(), [&] {
            Ref::steal(PyObject_Call(c[0], c[1], nullptr));
            return rt::none();
        });
    } catch (rt::Error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return Ref::borrow(e.value());
    }
}

void add(const rt::Module& m, const char* name, std::vector<rt::Param> params, rt::Impl impl, rt::FnOptions opts = {}) {
    Ref f = rt::function(m, name, std::move(params), impl, std::move(opts));
    rt::check(PyModule_AddObjectRef(m.obj(), name, f.get()));
}

rt_test::Export reg(+[](PyObject* module) {
    rt::Module m(module);
    add(m, "fails", {{"message"}}, fails, {.firstlineno = 7});
    add(m, "passes", {{"fn"}, {"args", ParamKind::VarArgs}}, passes);
    add(m, "catches", {{"fn"}, {"args", ParamKind::VarArgs}}, catches);
});

}  // namespace
