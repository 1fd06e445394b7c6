// The state object type: a GC-tracked Python object owning one typed native state.
#include "state.h"

namespace rt {
namespace detail {
namespace {

// Visits the references the owned state lists; a null state, as dealloc leaves it, visits nothing
// and reports 0.
int state_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    StateBase* s = reinterpret_cast<StateObject*>(self)->state;
    return s ? s->traverse(visit, arg) : 0;
}

int state_clear(PyObject* self) noexcept {
    if (StateBase* s = reinterpret_cast<StateObject*>(self)->state) s->clear();
    return 0;
}

// Untracked first so the collector cannot reach the object mid-teardown; the pointer is nulled
// before the delete so traverse and clear never see a freed state.
void state_dealloc(PyObject* self) noexcept {
    PyObject_GC_UnTrack(self);
    StateBase* s = reinterpret_cast<StateObject*>(self)->state;
    reinterpret_cast<StateObject*>(self)->state = nullptr;
    delete s;
    PyObject_GC_Del(self);
}

PyTypeObject g_state_type = [] {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "native_state";
    t.tp_basicsize = sizeof(StateObject);
    // The disallow-instantiation flag keeps Python code from making one: instances come only from
    // wrap_state.
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION;
    t.tp_doc = "State kept by native functions.";
    t.tp_traverse = state_traverse;
    t.tp_clear = state_clear;
    t.tp_dealloc = state_dealloc;
    return t;
}();

bool g_ready = false;

}  // namespace

// Readies the type on first use; if check throws, g_ready stays false and the next call tries
// again.
PyTypeObject* state_type() {
    if (!g_ready) {
        check(PyType_Ready(&g_state_type));
        g_ready = true;
    }
    return &g_state_type;
}

// Owns `owned` from entry: every failure path deletes it before throwing.
Ref wrap_state(StateBase* owned) {
    PyTypeObject* tp;
    try {
        tp = state_type();
    } catch (...) {
        delete owned;
        throw;
    }
    auto* o = PyObject_GC_New(StateObject, tp);
    if (!o) {
        delete owned;
        throw_error();
    }
    o->state = owned;
    // Tracked only after state is set, so traverse never reads an unset pointer.
    PyObject_GC_Track((PyObject*)o);
    return Ref::steal((PyObject*)o);
}

}  // namespace detail

// Answers false without readying the type while no state object has been made.
bool is_state(PyObject* obj) noexcept { return detail::g_ready && Py_IS_TYPE(obj, &detail::g_state_type); }

}  // namespace rt
