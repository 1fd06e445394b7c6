// Class builder: collects a class namespace in definition order and calls the real metaclass.
#pragma once
#include "function.h"
#include <utility>
#include <vector>

namespace rt {

class ClassBuilder {
public:
    /// `qualname` may be dotted for a nested class; a top-level class is bound in the module by build().
    ClassBuilder(const Module& m, const char* qualname, std::initializer_list<PyObject*> bases = {});

    ClassBuilder& doc(const char* text);
    /// A class-body assignment `name = value`.
    ClassBuilder& attr(const char* name, Ref value);
    /// An annotation `name: annotation` (object or text), kept in `__annotations__` in order.
    ClassBuilder& annotate(const char* name, Ref annotation);
    /// `name: annotation = value`.
    ClassBuilder& field(const char* name, Ref annotation, Ref value);
    /// A class keyword (`metaclass=...` or keywords for `__init_subclass__`).
    ClassBuilder& keyword(const char* name, Ref value);

    /// A function of this class (qualname "Class.name"), not yet placed in the namespace.
    Ref fn(const char* name, std::vector<Param> params, Impl impl, FnOptions opts = {}) const;
    /// A method; `__init_subclass__` and `__class_getitem__` become class methods and `__new__` a
    /// static method, as the compiler does for functions written in Python.
    ClassBuilder& method(const char* name, std::vector<Param> params, Impl impl, FnOptions opts = {});
    ClassBuilder& classmethod(const char* name, std::vector<Param> params, Impl impl, FnOptions opts = {});
    ClassBuilder& staticmethod(const char* name, std::vector<Param> params, Impl impl, FnOptions opts = {});
    /// A read-only (or read-write, with `setter`) property.
    ClassBuilder& property(const char* name, Impl getter, Impl setter = nullptr, const char* doc = nullptr);
    /// Set on the class after it exists (what pydantic's metaclass must not see in the body).
    ClassBuilder& after(const char* name, Ref value);

    /// A ClassCell state that build() fills with the class: the closure of methods that need their
    /// own class (explicit `super(cls, self)`), as a Python `__class__` cell.
    Ref class_cell();
    /// Has build() store the class in `slot`, a member of the typed state `owner` (kept alive meanwhile):
    /// for methods whose state holds more than their class.
    ClassBuilder& class_slot(Ref owner, Ref& slot);

    Ref build();

    const Module& module() const { return m_; }
    const std::string& qualname() const { return qualname_; }

private:
    const Module& m_;
    std::string qualname_;
    std::string name_;
    Ref bases_;
    Ref kwds_;
    std::vector<std::pair<PyObject*, Ref>> ns_;
    Ref annotations_;
    Ref doc_;
    std::vector<std::pair<PyObject*, Ref>> after_;
    std::vector<std::pair<Ref, Ref*>> class_slots_;
};

/// An enumeration made through the enum machinery: `class name(base): doc; K = V ...`.
Ref make_enum(const Module& m, PyObject* base, const char* name, const char* doc,
              std::initializer_list<std::pair<const char*, Ref>> members);

/// `super(cls, obj)`.
Ref super(PyObject* cls, PyObject* obj);

}  // namespace rt
