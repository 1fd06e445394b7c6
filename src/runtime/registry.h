// The package's module registry: a fixed table of dotted names served by a meta-path finder.
#pragma once
#include "module.h"

namespace rt {

struct RegistryRow {
    const char* name;  // nominal dotted name
    bool is_package;
};

/// The package's table: the root package's nominal name and every module of the package, itself included.
struct Registry {
    const char* root;
    const RegistryRow* rows;
    size_t count;
};

/// The create step of the root package: start-up on first call (finder, path hook, renaming), then a
/// module that is a package already. Returns a new reference, or null with an exception set.
PyObject* create_root(PyObject* spec, const Registry& registry) noexcept;
/// The exec step of the root package: the root's own initialisation. Returns 0, or -1 with an
/// exception set.
int exec_root(PyObject* module, const Registry& registry) noexcept;

}  // namespace rt
