// The package's module registry: a fixed table of dotted names served by a meta-path finder.
#pragma once
#include "module.h"

namespace rt {

struct RegistryRow {
    const char* name;  // nominal dotted name
    bool is_package;
};

/// The create step of the root package: start-up on first call (finder, path hook, renaming), then a
/// module that is a package already. Returns a new reference, or null with an exception set.
PyObject* create_root(PyObject* spec, const RegistryRow* rows, size_t count) noexcept;
/// The exec step of the root package: the root's own initialisation. Returns 0, or -1 with an
/// exception set.
int exec_root(PyObject* module, const RegistryRow* rows, size_t count) noexcept;

}  // namespace rt
