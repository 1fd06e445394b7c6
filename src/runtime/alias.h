// Deprecated alias modules: an old import path whose names are served from their new home.
#pragma once
#include "module.h"

namespace rt {

/// Makes the running module body a deprecated alias of `home`. The `names` are taken from `home` now
/// (loading it) but not bound: a module-level `__getattr__` serves them, and the first use of any of them
/// issues `message` as a DeprecationWarning attributed to the line that used it, then binds them all, so
/// later uses are plain look-ups and warn no more. Loading the alias issues nothing, so a package may
/// load it without warning the application. `__dir__` lists the names; in a module without `__all__`, a
/// star import counts as a use and sees them all.
void deprecated_alias(Module& m, const char* home, std::initializer_list<const char*> names, const char* message);

}  // namespace rt
