// Annotation objects built as annotations write them.
#pragma once
#include "ref.h"
#include <initializer_list>

namespace rt {

/// `a | b | ...` of types, as an annotation writes a union.
Ref union_of(std::initializer_list<PyObject*> types);
/// `generic[item]` or `generic[a, b, ...]`, as an annotation subscripts a generic.
Ref subscript(PyObject* generic, std::initializer_list<PyObject*> items);

}  // namespace rt
