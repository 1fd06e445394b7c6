// The MCP server adapter's log filter: the upstream URL's credentials masked in the records that reach the
// root logger's handlers.
#include "mcp_server_adapter.h"
#include "runtime/function.h"
#include "runtime/module.h"
#include "runtime/state.h"

namespace tavo::mcp_adapter {

using rt::Call;
using rt::Error;
using rt::Ref;

namespace {

/// Appends (`prefix` + `secret` + `suffix`, `replacement`) to `pairs` when `secret` is not empty and the
/// needle is not there yet.
void add_needle(PyObject* pairs, const char* prefix, PyObject* secret, const char* suffix, const char* replacement) {
    if (!rt::truthy(secret)) return;
    Ref needle = Ref::steal(PyUnicode_FromFormat("%s%U%s", prefix, secret, suffix));
    Ref shown = rt::str(replacement);
    Ref pair = rt::tuple({needle.get(), shown.get()});
    if (!rt::check(PySequence_Contains(pairs, pair.get()))) rt::check(PyList_Append(pairs, pair.get()));
}

/// The parts of the upstream URL that may carry credentials, as (text, masked text) pairs: the user info
/// and the query, both as written and as the HTTP client prints them. Null when there is none.
Ref credential_needles(PyObject* url) {
    if (!PyUnicode_Check(url)) return Ref();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(url);
    if (PyUnicode_FindChar(url, '@', 0, n, 1) == -1 && PyUnicode_FindChar(url, '?', 0, n, 1) == -1) return Ref();
    Ref parse = rt::import("urllib.parse");
    Ref parts = Ref::steal_or_null(PyObject_CallMethodOneArg(parse.get(), RT_ID("urlsplit"), url));
    if (!parts) {
        // Not a URL the client could reach, so none it would log.
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) rt::throw_error();
        PyErr_Clear();
        return Ref();
    }
    Ref pairs = rt::list();
    Ref netloc = rt::getattr(parts.get(), RT_ID("netloc"));
    Ref at = rt::str("@");
    Ref split = rt::call_method(netloc.get(), RT_ID("rpartition"), {at.get()});
    if (rt::truthy(PyTuple_GET_ITEM(split.get(), 1)))
        add_needle(pairs.get(), "//", PyTuple_GET_ITEM(split.get(), 0), "@", "//***@");
    Ref query = rt::getattr(parts.get(), RT_ID("query"));
    add_needle(pairs.get(), "?", query.get(), "", "?***");
    // The HTTP client logs its own normalised form of the URL (percent-encoded).
    Ref httpx = rt::import("httpx");
    Ref URL = rt::getattr(httpx.get(), RT_ID("URL"));
    Ref parsed = Ref::steal_or_null(PyObject_CallOneArg(URL.get(), url));
    if (!parsed) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) rt::throw_error();
        PyErr_Clear();
    } else {
        static PyObject* ascii = rt::intern("ascii");
        Ref userinfo = rt::getattr(parsed.get(), RT_ID("userinfo"));
        Ref userinfo_text = rt::call_method(userinfo.get(), RT_ID("decode"), {ascii});
        add_needle(pairs.get(), "//", userinfo_text.get(), "@", "//***@");
        Ref raw_query = rt::getattr(parsed.get(), RT_ID("query"));
        Ref query_text = rt::call_method(raw_query.get(), RT_ID("decode"), {ascii});
        add_needle(pairs.get(), "?", query_text.get(), "", "?***");
    }
    if (PyList_GET_SIZE(pairs.get()) == 0) return Ref();
    return pairs;
}

/// `text` with every needle replaced, or null when it holds none.
Ref masked_text(PyObject* text, PyObject* pairs) {
    Ref out;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs); i++) {
        PyObject* pair = PyList_GET_ITEM(pairs, i);
        PyObject* current = out ? out.get() : text;
        if (!rt::check(PyUnicode_Contains(current, PyTuple_GET_ITEM(pair, 0)))) continue;
        out = Ref::steal(PyUnicode_Replace(current, PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1), -1));
    }
    return out;
}

struct Masks : rt::State<Masks> {
    Ref pairs;
    explicit Masks(PyObject* p) : pairs(Ref::borrow(p)) {}
    auto refs() { return std::tie(pairs); }
};

/// The log filter: a record whose text holds a credential of the upstream URL gets the masked text as its
/// message (and masked traceback and stack texts); every other record passes untouched.
Ref mask_record(Call& c) {
    PyObject* record = c[0];
    PyObject* pairs = c.state<Masks>().pairs.get();
    Ref message = Ref::steal_or_null(PyObject_CallMethodNoArgs(record, RT_ID("getMessage")));
    if (!message) {
        // A record that cannot be formatted is reported by the handler that emits it.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) rt::throw_error();
        PyErr_Clear();
        return rt::boolean(true);
    }
    if (!PyUnicode_Check(message.get())) return rt::boolean(true);
    if (Ref masked = masked_text(message.get(), pairs)) {
        rt::setattr(record, RT_ID("msg"), masked.get());
        Ref no_args = Ref::steal(PyTuple_New(0));
        rt::setattr(record, RT_ID("args"), no_args.get());
    }
    for (PyObject* name : {RT_ID("exc_text"), RT_ID("stack_info")}) {
        Ref text = rt::getattr_opt(record, name);
        if (!text || !PyUnicode_Check(text.get())) continue;
        if (Ref masked = masked_text(text.get(), pairs)) rt::setattr(record, name, masked.get());
    }
    return rt::boolean(true);
}

}  // namespace

CredentialMask::~CredentialMask() {
    if (!filter_) return;
    // Only reached when a frame is torn down without unwinding; report, never raise.
    PyObject* saved = PyErr_GetRaisedException();
    try {
        remove();
    } catch (Error& e) {
        e.restore();
        PyErr_WriteUnraisable(nullptr);
    }
    PyErr_SetRaisedException(saved);
}

void CredentialMask::install(PyObject* url, PyObject* globals) {
    Ref pairs = credential_needles(url);
    if (!pairs) return;
    Ref modname = rt::load_global(globals, RT_ID("__name__"));
    Ref filter = rt::function(modname.get(), globals, "mask_upstream_credentials", {{"record"}}, mask_record,
                              {.closure = rt::make_state<Masks>(pairs.get())});
    Ref logging = rt::import("logging");
    Ref root = rt::call_method(logging.get(), RT_ID("getLogger"));
    Ref handlers_now = rt::getattr(root.get(), RT_ID("handlers"));
    Ref handlers = Ref::steal(PySequence_List(handlers_now.get()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(handlers.get()); i++) {
        try {
            rt::call_method(PyList_GET_ITEM(handlers.get(), i), RT_ID("addFilter"), {filter.get()});
        } catch (Error&) {
            // Off the handlers it went on, then the refusal goes on.
            rt::check(PyList_SetSlice(handlers.get(), i, PY_SSIZE_T_MAX, nullptr));
            filter_ = filter;
            handlers_ = handlers;
            try {
                remove();
            } catch (Error&) {}
            throw;
        }
    }
    filter_ = std::move(filter);
    handlers_ = std::move(handlers);
}

void CredentialMask::remove() {
    if (!filter_) return;
    Ref filter = std::move(filter_), handlers = std::move(handlers_);
    std::optional<Error> failure;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(handlers.get()); i++) {
        try {
            rt::call_method(PyList_GET_ITEM(handlers.get(), i), RT_ID("removeFilter"), {filter.get()});
        } catch (Error& e) {
            if (!failure) failure = e;
        }
    }
    if (failure) throw *failure;
}

void remove_after(CredentialMask& mask, std::optional<Error>& failure) {
    try {
        mask.remove();
    } catch (Error& e) {
        if (failure) rt::chain_context(e.value(), failure->value());
        failure = e;
    }
}

}  // namespace tavo::mcp_adapter
