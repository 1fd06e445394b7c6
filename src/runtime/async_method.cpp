// Bodies shared by native coroutine methods.
#include "async_method.h"

namespace rt {

Async not_implemented(Args) {
    PyErr_SetNone(PyExc_NotImplementedError);
    throw_error();
    co_return none();
}

Async returns_none(Args) { co_return none(); }

}  // namespace rt
