// Small C API helpers of the runtime, exported for their tests.
#include "rt_test.h"
#include "runtime/function.h"
#include "runtime/iter.h"

namespace {

using rt::Call;
using rt::Ref;

void add(const rt::Module& m, const char* name, std::vector<rt::Param> params, rt::Impl impl) {
    Ref f = rt::function(m, name, std::move(params), impl);
    rt::check(PyModule_AddObjectRef(m.obj(), name, f.get()));
}

static rt_test::Export reg(+[](PyObject* module) {
    rt::Module m(module);
    add(m, "unpack", {{"item"}, {"n"}}, +[](Call& c) -> Ref {
        const Py_ssize_t n = PyLong_AsSsize_t(c[1]);
        if (n == -1 && PyErr_Occurred()) rt::throw_error();
        return rt::unpack(c[0], n);
    });
    // collect(iterable, as_tuple): the items gathered as scratch, then made into one list or tuple.
    add(m, "collect", {{"iterable"}, {"as_tuple"}}, +[](Call& c) -> Ref {
        std::vector<Ref> items;
        Ref it = Ref::steal(PyObject_GetIter(c[0]));
        while (Ref item = rt::next(it.get())) items.push_back(std::move(item));
        return rt::truthy(c[1]) ? rt::tuple_of(std::move(items)) : rt::list_of(std::move(items));
    });
    // items_of(iterable): list(iterable) as scratch, handed back as a tuple.
    add(m, "items_of", {{"iterable"}}, +[](Call& c) -> Ref { return rt::tuple_of(rt::items_of(c[0])); });
    // collect_small(iterable, as_tuple): the same through a small-buffer scratch of four inline items.
    add(m, "collect_small", {{"iterable"}, {"as_tuple"}}, +[](Call& c) -> Ref {
        rt::Scratch<4> items;
        Ref it = Ref::steal(PyObject_GetIter(c[0]));
        while (Ref item = rt::next(it.get())) items.push(std::move(item));
        return rt::truthy(c[1]) ? items.take_tuple() : items.take_list();
    });
    // build_text(*pieces): a str for each str piece, (text, start, end) for a substring, bytes for ASCII.
    add(m, "build_text", {{"pieces", rt::ParamKind::VarArgs}}, +[](Call& c) -> Ref {
        rt::TextBuilder b;
        PyObject* pieces = c[0];
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(pieces); i++) {
            PyObject* p = PyTuple_GET_ITEM(pieces, i);
            if (PyTuple_Check(p)) {
                b.add(PyTuple_GET_ITEM(p, 0), PyLong_AsSsize_t(PyTuple_GET_ITEM(p, 1)),
                      PyLong_AsSsize_t(PyTuple_GET_ITEM(p, 2)));
            } else if (PyBytes_Check(p)) {
                b.add_ascii(std::string_view(PyBytes_AS_STRING(p), (size_t)PyBytes_GET_SIZE(p)));
            } else {
                b.add(p);
            }
        }
        return b.finish();
    });
    add(m, "attr", {{"o"}, {"name"}}, +[](Call& c) -> Ref { return rt::attr(c[0], c[1]); });
    add(m, "call_attr", {{"o"}, {"name"}, {"args", rt::ParamKind::VarArgs}}, +[](Call& c) -> Ref {
        PyObject* args = c[2];
        switch (PyTuple_GET_SIZE(args)) {
            case 0: return rt::call_attr(c[0], c[1]);
            case 1: return rt::call_attr(c[0], c[1], {PyTuple_GET_ITEM(args, 0)});
            default: return rt::call_attr(c[0], c[1], {PyTuple_GET_ITEM(args, 0), PyTuple_GET_ITEM(args, 1)});
        }
    });
    add(m, "call_object", {{"o"}, {"args", rt::ParamKind::VarArgs}}, +[](Call& c) -> Ref {
        PyObject* args = c[1];
        switch (PyTuple_GET_SIZE(args)) {
            case 0: return rt::call_object(c[0], {});
            case 1: return rt::call_object(c[0], {PyTuple_GET_ITEM(args, 0)});
            default: return rt::call_object(c[0], {PyTuple_GET_ITEM(args, 0), PyTuple_GET_ITEM(args, 1)});
        }
    });
    add(m, "cut_text", {{"text"}, {"limit"}, {"suffix"}},
        +[](Call& c) -> Ref { return rt::cut_text(c[0], c[1], c[2]); });
    // guarded_depth(n): n levels of a native recursion, each counted by a guard; returns n.
    add(m, "guarded_depth", {{"n"}}, +[](Call& c) -> Ref {
        const long n = PyLong_AsLong(c[0]);
        if (n == -1 && PyErr_Occurred()) rt::throw_error();
        struct Down {
            static long go(long left) {
                rt::RecursionGuard guard(" while testing a guard");
                return left == 0 ? 0 : 1 + go(left - 1);
            }
        };
        return rt::integer(Down::go(n));
    });
    add(m, "format_plain", {{"value"}}, +[](Call& c) -> Ref { return rt::format_plain(c[0]); });
    // Runs `from os.path import join, sep` and `__all__ = ["sep", "join"]` as a body of `target` would.
    add(m, "bind_os_path_names", {{"target"}}, +[](Call& c) -> Ref {
        rt::Module target(c[0]);
        target.bind_from("os.path", {"join", "sep"});
        target.set_all({"sep", "join"});
        return Ref::borrow(Py_None);
    });
});

}  // namespace
