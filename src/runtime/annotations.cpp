// Annotation objects built as annotations write them.
#include "annotations.h"
#include "py.h"

namespace rt {

Ref union_of(std::initializer_list<PyObject*> types) {
    auto it = types.begin();
    Ref u = Ref::borrow(*it++);
    // Folds left as the annotation reads: for (int, str, None) it computes int | str first, then
    // that result | None, each step's result replacing the last.
    for (; it != types.end(); ++it) u = Ref::steal(PyNumber_Or(u.get(), *it));
    return u;
}

Ref subscript(PyObject* generic, std::initializer_list<PyObject*> items) {
    // One item is the key itself, as `generic[x]` passes x; several become one tuple, as
    // `generic[a, b]` does.
    Ref key = items.size() == 1 ? Ref::borrow(*items.begin()) : tuple(items);
    return Ref::steal(PyObject_GetItem(generic, key.get()));
}

}  // namespace rt
