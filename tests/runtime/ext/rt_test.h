// Test-only extension `_rt_test`: exposes runtime-layer building blocks to pytest.
#pragma once
#include "runtime/py.h"

namespace rt_test {

/// Adds names to the `_rt_test` module when it is initialised.
struct Export {
    using Fn = void (*)(PyObject* module);
    explicit Export(Fn fn) noexcept;
    Fn fn;
    Export* next;
};

}  // namespace rt_test
