// Typed native state: what a module's functions keep between calls, as a C++ struct the collector sees.
//
//   struct DomainState : rt::State<DomainState> {
//       rt::Ref current, lock;
//       unsigned hits = 0;                                   // plain data needs no listing
//       auto refs() { return std::tie(current, lock); }      // every Ref member, for traverse and clear
//   };
//   rt::Ref state = rt::make_state<DomainState>();           // a Python object owning the struct
//   rt::function(m, "get", {}, domain_get, {.closure = state});
//   ... in domain_get: DomainState& s = c.state<DomainState>(); s.current ...
//
// Fields are read by name; a reference listed in `refs()` is visited and cleared by the cycle
// collector, so a state that ends up in a cycle with its functions is freed.
#pragma once
#include "ref.h"
#include <cassert>
#include <tuple>
#include <vector>

namespace rt {

/// What the state object owns; use State<T> to write one.
struct StateBase {
    virtual ~StateBase() = default;
    virtual int traverse(visitproc visit, void* arg) = 0;
    virtual void clear() noexcept = 0;
};

namespace detail {

inline int visit_ref(Ref& r, visitproc visit, void* arg) { return r ? visit(r.get(), arg) : 0; }
inline int visit_ref(std::vector<Ref>& v, visitproc visit, void* arg) {
    for (Ref& r : v)
        if (int e = visit_ref(r, visit, arg)) return e;
    return 0;
}
inline void clear_ref(Ref& r) noexcept { r.reset(); }
inline void clear_ref(std::vector<Ref>& v) noexcept {
    std::vector<Ref> gone;
    gone.swap(v);  // released after the member is empty: a finaliser may look at the state
}

struct StateObject {
    PyObject_HEAD
    StateBase* state;
};

PyTypeObject* state_type();
Ref wrap_state(StateBase* owned);

}  // namespace detail

/// Base of a typed state `T`: T lists its Ref members (or vectors of them) in `refs()`.
template <class T>
struct State : StateBase {
    int traverse(visitproc visit, void* arg) override {
        return std::apply([&](auto&... r) {
            int e = 0;
            ((e = e ? e : detail::visit_ref(r, visit, arg)), ...);
            return e;
        }, static_cast<T*>(this)->refs());
    }
    void clear() noexcept override {
        std::apply([](auto&... r) { (detail::clear_ref(r), ...); }, static_cast<T*>(this)->refs());
    }
};

/// A new state object owning a `T` made from `args`.
template <class T, class... A>
Ref make_state(A&&... args) {
    return detail::wrap_state(new T(std::forward<A>(args)...));
}

/// The `T` a state object owns. The object must be one made by make_state<T>.
template <class T>
T& state(PyObject* obj) noexcept {
    assert(Py_IS_TYPE(obj, detail::state_type()));
    StateBase* s = reinterpret_cast<detail::StateObject*>(obj)->state;
    assert(dynamic_cast<T*>(s));
    return static_cast<T&>(*s);
}

/// True when `obj` is a state object.
bool is_state(PyObject* obj) noexcept;

/// The `T` that `obj` owns, or null when `obj` is anything else (a state object reachable from Python
/// code, which may pass any object where one is expected).
template <class T>
T* state_if(PyObject* obj) noexcept {
    if (!is_state(obj)) return nullptr;
    return dynamic_cast<T*>(reinterpret_cast<detail::StateObject*>(obj)->state);
}

/// The class a class body's methods belong to, as Python's `__class__` cell holds it: filled by
/// ClassBuilder::build(), read by methods that call `super()` explicitly.
struct ClassCell : State<ClassCell> {
    Ref cls;
    auto refs() { return std::tie(cls); }
};

}  // namespace rt
