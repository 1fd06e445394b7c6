// JSON text of plain values, written as the json module's encoder writes it.
#pragma once
#include "ref.h"

namespace rt {

/// `json.dumps(obj, ensure_ascii=False, indent=indent)` as the stock encoder writes it, when `obj` is made
/// of exact dicts with str keys, lists, tuples, strs, ints, floats, True, False and None, nested less than
/// 100 deep: the text, a canonical str (ASCII when every character is). Anything else: a null Ref and no
/// error, for the encoder to decide; so too when the writer's own memory runs out (the encoder needs less
/// at once). No Python code runs while `obj` is read, so a signal that arrives meanwhile stays pending for
/// the interpreter; the ints wider than 64 bits are written after that, with int's own repr, whose error
/// (over the digit limit) is thrown as the encoder raises it.
Ref json_text(PyObject* obj, int indent);

}  // namespace rt
