// Class builder: classes are made by their real metaclass, as a class statement would.
#include "classes.h"
#include <cstring>

namespace rt {

// Splits off the last dotted segment as the short name: for "Outer.Inner" name_ is "Inner" and
// qualname_ stays "Outer.Inner"; an undotted qualname is used whole. Keywords start as an empty
// dict so build() can always pass one to prepare_class.
ClassBuilder::ClassBuilder(const Module& m, const char* qualname, std::initializer_list<PyObject*> bases)
    : m_(m), qualname_(qualname) {
    const char* dot = std::strrchr(qualname, '.');
    name_ = dot ? dot + 1 : qualname;
    bases_ = tuple(bases);
    kwds_ = dict();
}

ClassBuilder& ClassBuilder::doc(const char* text) {
    doc_ = str(text);
    return *this;
}

// Entries keep insertion order and are never merged; a name given twice is stored twice, and
// build() writes both in order, so the later value wins.
ClassBuilder& ClassBuilder::attr(const char* name, Ref value) {
    ns_.emplace_back(intern(name), std::move(value));
    return *this;
}

ClassBuilder& ClassBuilder::annotate(const char* name, Ref annotation) {
    // Created on first use only, so a class with no annotations gets no `__annotations__` entry at
    // build().
    if (!annotations_) annotations_ = dict();
    check(PyDict_SetItem(annotations_.get(), intern(name), annotation.get()));
    return *this;
}

ClassBuilder& ClassBuilder::field(const char* name, Ref annotation, Ref value) {
    annotate(name, std::move(annotation));
    return attr(name, std::move(value));
}

ClassBuilder& ClassBuilder::keyword(const char* name, Ref value) {
    check(PyDict_SetItem(kwds_.get(), intern(name), value.get()));
    return *this;
}

Ref ClassBuilder::fn(const char* name, std::vector<Param> params, Impl impl, FnOptions opts) const {
    // Gives the function the qualname "Class.name", e.g. "Outer.Inner.run" for a nested class.
    std::string q = qualname_ + "." + name;
    return function(m_, q.c_str(), std::move(params), impl, std::move(opts));
}

ClassBuilder& ClassBuilder::method(const char* name, std::vector<Param> params, Impl impl, FnOptions opts) {
    Ref f = fn(name, std::move(params), impl, std::move(opts));
    // Wrapping is chosen by exact name only; any other method is stored as the plain function.
    if (!std::strcmp(name, "__init_subclass__") || !std::strcmp(name, "__class_getitem__"))
        f = Ref::steal(PyClassMethod_New(f.get()));
    else if (!std::strcmp(name, "__new__")) f = Ref::steal(PyStaticMethod_New(f.get()));
    return attr(name, std::move(f));
}

ClassBuilder& ClassBuilder::classmethod(const char* name, std::vector<Param> params, Impl impl, FnOptions opts) {
    Ref f = fn(name, std::move(params), impl, std::move(opts));
    return attr(name, Ref::steal(PyClassMethod_New(f.get())));
}

ClassBuilder& ClassBuilder::staticmethod(const char* name, std::vector<Param> params, Impl impl, FnOptions opts) {
    Ref f = fn(name, std::move(params), impl, std::move(opts));
    return attr(name, Ref::steal(PyStaticMethod_New(f.get())));
}

ClassBuilder& ClassBuilder::property(const char* name, Impl getter, Impl setter, const char* doc) {
    Ref fget = fn(name, {{"self"}}, getter, FnOptions{doc});
    // Without a setter, None is passed as fset, which leaves the property read-only; `doc` reaches
    // only the getter's options.
    Ref fset = setter ? fn(name, {{"self"}, {"value"}}, setter) : none();
    Ref prop = call((PyObject*)&PyProperty_Type, {fget.get(), fset.get()});
    return attr(name, std::move(prop));
}

ClassBuilder& ClassBuilder::after(const char* name, Ref value) {
    after_.emplace_back(intern(name), std::move(value));
    return *this;
}

Ref ClassBuilder::class_cell() {
    // The cell is registered as its own owner, so class_slots_ keeps it alive until build() stores
    // the class into its `cls` member.
    Ref cell = make_state<ClassCell>();
    class_slot(cell, state<ClassCell>(cell.get()).cls);
    return cell;
}

ClassBuilder& ClassBuilder::class_slot(Ref owner, Ref& slot) {
    class_slots_.emplace_back(std::move(owner), &slot);
    return *this;
}

Ref ClassBuilder::build() {
    // Cached for the process lifetime and never released; filled on the first build() call.
    static PyObject* resolve_bases = nullptr;
    static PyObject* prepare_class = nullptr;
    if (!resolve_bases) {
        Ref types = import("types");
        Ref resolve = getattr(types.get(), "resolve_bases");
        Ref prepare = getattr(types.get(), "prepare_class");
        // Checked again because the import and look-ups run Python code, during which another
        // thread may have set the cache first; the pair is then stored together or not at all.
        if (!resolve_bases) {  // both at once: another thread may have filled them meanwhile
            resolve_bases = resolve.release();
            prepare_class = prepare.release();
        }
    }
    Ref resolved = call(resolve_bases, {bases_.get()});
    Ref name = str(name_);
    // Returns a tuple (metaclass, namespace, keywords), with the `metaclass` keyword already taken
    // out of the keywords passed on to the metaclass call.
    Ref prepared = call(prepare_class, {name.get(), resolved.get(), kwds_.get()});
    PyObject* meta = PyTuple_GET_ITEM(prepared.get(), 0);
    PyObject* ns = PyTuple_GET_ITEM(prepared.get(), 1);
    PyObject* kwds = PyTuple_GET_ITEM(prepared.get(), 2);

    Ref modname = str(m_.name());
    Ref qualname = str(qualname_);
    // Namespace order: `__module__`, `__qualname__`, `__annotations__`, `__doc__`, then body
    // entries as added, then `__orig_bases__`.
    check(PyObject_SetItem(ns, RT_ID("__module__"), modname.get()));
    check(PyObject_SetItem(ns, RT_ID("__qualname__"), qualname.get()));
    // A class body with annotations sets up `__annotations__` before its docstring is stored.
    if (annotations_) check(PyObject_SetItem(ns, RT_ID("__annotations__"), annotations_.get()));
    if (doc_) check(PyObject_SetItem(ns, RT_ID("__doc__"), doc_.get()));
    for (auto& [k, v] : ns_) check(PyObject_SetItem(ns, k, v.get()));
    // As the class statement: resolve_bases gives the same tuple back when no base has __mro_entries__.
    if (resolved.get() != bases_.get()) check(PyObject_SetItem(ns, RT_ID("__orig_bases__"), bases_.get()));

    Ref args = tuple({name.get(), resolved.get(), ns});
    // The metaclass gets the resolved bases, not the original ones; those survive only through
    // `__orig_bases__`.
    Ref cls = Ref::steal(PyObject_Call(meta, args.get(), kwds));
    for (auto& [k, v] : after_) setattr(cls.get(), k, v.get());
    // Every registered slot receives the same class reference, after the after() attributes have
    // been set.
    for (auto& [owner, slot] : class_slots_) *slot = cls;
    // Only an undotted qualname is bound in the module dict; "A.B" is left for the caller to place
    // on A.
    if (qualname_.find('.') == std::string::npos) check(PyDict_SetItem(m_.dict(), name.get(), cls.get()));
    return cls;
}

Ref make_enum(const Module& m, PyObject* base, const char* name, const char* doc,
              std::initializer_list<std::pair<const char*, Ref>> members) {
    ClassBuilder b(m, name, {base});
    b.doc(doc);
    // Members go in as ordinary body assignments, in the order given, for the base's metaclass to
    // turn into members.
    for (auto& [k, v] : members) b.attr(k, v);
    return b.build();
}

Ref super(PyObject* cls, PyObject* obj) { return call((PyObject*)&PySuper_Type, {cls, obj}); }

}  // namespace rt
