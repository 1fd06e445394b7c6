// Test-only extension `_rt_test`: exposes runtime-layer building blocks to pytest.
#pragma once
#include "runtime/function.h"
#include "runtime/py.h"

namespace rt_test {

/// Adds names to the `_rt_test` module when it is initialised.
struct Export {
    using Fn = void (*)(PyObject* module);
    explicit Export(Fn fn) noexcept;
    Fn fn;
    Export* next;
};

/// Binds a new native function `name` of the module `m`.
void add(const rt::Module& m, const char* name, std::vector<rt::Param> params, rt::Impl impl, rt::FnOptions opts = {});

}  // namespace rt_test
