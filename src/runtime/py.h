// The helpers over the C API, one header per concern; module code includes them all through this one.
// What a function keeps for itself while it runs Python code is a C++ container of strong references,
// never a list or tuple of its own (see values.h, above rt::list_of).
#pragma once
#include "annotations.h"
#include "attrs.h"
#include "calls.h"
#include "errors.h"
#include "values.h"
#include "warn.h"
