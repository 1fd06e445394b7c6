// Module objects as seen by a native module body, and the self-registration of bodies.
#pragma once
#include "py.h"

namespace rt {

/// The module whose body is running (or whose functions run later: functions keep the dict).
class Module {
public:
    Module(PyObject* mod);
    PyObject* obj() const noexcept { return mod_.get(); }
    PyObject* dict() const noexcept { return dict_.get(); }
    const std::string& name() const noexcept { return name_; }

    /// `import a.b.c` as a module body would: returns the module `a.b.c` itself. Names of this
    /// package are written with the nominal root name and follow the package if it was loaded under another name.
    Ref import(const char* dotted);
    /// `from module import name`, including the fallback to `sys.modules["module.name"]` for a
    /// submodule of a partly initialised package.
    Ref from(const char* module, const char* name);
    /// `from module import name` and bind it under `as` (default: the same name).
    Ref bind_from(const char* module, const char* name, const char* as = nullptr);
    /// `from module import a, b, ...`: each name bound under its own name, in the order given.
    void bind_from(const char* module, std::initializer_list<const char*> names);
    /// `import a.b` bound as `as` (e.g. `import logging` -> bind_import("logging")).
    Ref bind_import(const char* dotted, const char* as = nullptr);

    void set(const char* name, PyObject* value);
    void set(const char* name, const Ref& value) { set(name, value.get()); }
    /// `__all__ = [...]`: a new list of the names, in the order given.
    void set_all(std::initializer_list<const char*> names);
    /// A module-level name, looked up now (NameError when missing, as Python's global look-up).
    Ref get(const char* name) const;

private:
    Ref mod_;
    Ref dict_;
    std::string name_;
};

/// Actual dotted name of a package module written with the root's nominal name (handles the
/// loaded-under-a-longer-name case).
std::string package_name(const char* nominal);
/// The root's nominal name and the prefix the package is loaded under ("" or "outer."): set by the
/// registry at start-up.
void set_package_names(std::string root, std::string prefix);

/// `from module import name` as code whose module globals are `globals` runs it (a function body).
Ref import_from(PyObject* globals, const char* module, const char* name);

/// Looks up a module-level name in `globals` at call time: one dict look-up, then builtins,
/// NameError as the interpreter words it.
Ref load_global(PyObject* globals, PyObject* name);

using BodyFn = void (*)(Module&);

/// Registers the body of one package module; used through RT_MODULE.
struct BodyRegistration {
    BodyRegistration(const char* dotted, const char* doc, BodyFn fn) noexcept;
    const char* dotted;
    const char* doc;
    BodyFn fn;
    BodyRegistration* next;
};
const BodyRegistration* find_body(std::string_view nominal) noexcept;

/// Defines the body of a package module:
///   RT_MODULE(tavo_core_constants, "tavo_core.constants", "Docstring.") { m.set(...); }
#define RT_MODULE(ident, dotted, doc)                                               \
    static void ident##_body(::rt::Module& m);                                      \
    static ::rt::BodyRegistration ident##_registration(dotted, doc, &ident##_body); \
    static void ident##_body([[maybe_unused]] ::rt::Module& m)

}  // namespace rt
