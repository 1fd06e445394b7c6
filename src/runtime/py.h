// The helpers over the C API, one header per concern; module code includes them all through this one.
#pragma once
#include "annotations.h"
#include "attrs.h"
#include "calls.h"
#include "errors.h"
#include "values.h"
#include "warn.h"
