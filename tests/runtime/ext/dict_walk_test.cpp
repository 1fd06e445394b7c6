// Test exports for the walk over a caller's mapping and its reads.
#include "rt_test.h"
#include "runtime/dict_walk.h"

namespace {

using rt::Call;
using rt::Ref;

// walk_items(mapping, fn): [fn(key, value) for key, value in mapping.items()], walked natively.
Ref walk_items(Call& c) {
    Ref out = rt::list();
    rt::for_each_item(c[0], [&](PyObject* key, PyObject* value) {
        Ref got = rt::call(c[1], {key, value});
        rt::check(PyList_Append(out.get(), got.get()));
    });
    return out;
}

// mapping_get(mapping, key): mapping.get(key).
Ref mapping_get(Call& c) { return rt::mapping_get(c[0], c[1]); }

rt_test::Export reg(+[](PyObject* module) {
    rt::Module m(module);
    rt_test::add(m, "walk_items", {{"mapping"}, {"fn"}}, walk_items);
    rt_test::add(m, "mapping_get", {{"mapping"}, {"key"}}, mapping_get);
});

}  // namespace
