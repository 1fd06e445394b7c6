// The MCP server adapter's log filter: the upstream URL's credentials masked in the records that reach the
// root logger's handlers.
#include "mcp_server_adapter.h"
#include "runtime/function.h"
#include "runtime/state.h"

namespace tavo::mcp_adapter {

using rt::Call;
using rt::Error;
using rt::Ref;

namespace {

/// Appends (`prefix` + `secret` + `suffix`, `replacement`) to `pairs` when `secret` is not empty and the
/// needle is not there yet. The pairs are held here until all are found: finding them runs the URL
/// parsers' code.
void add_needle(std::vector<Ref>& pairs, const char* prefix, PyObject* secret, const char* suffix,
                const char* replacement) {
    if (!rt::truthy(secret)) return;
    Ref needle = Ref::steal(PyUnicode_FromFormat("%s%S%s", prefix, secret, suffix));
    Ref shown = rt::str(replacement);
    Ref pair = rt::tuple({needle.get(), shown.get()});
    // Pairs of plain texts: comparing them runs no Python code.
    for (const Ref& known : pairs)
        if (rt::check(PyObject_RichCompareBool(known.get(), pair.get(), Py_EQ))) return;
    pairs.push_back(std::move(pair));
}

/// The forms of one upstream URL, from one parse: (url, needles, redacted). The needles are the parts
/// that may carry credentials, the user info and the query, both as written and as the HTTP client prints
/// them, as a tuple of (text, masked text) pairs, or None when there is none; `redacted` is the URL with
/// those parts read "***".
Ref url_forms(PyObject* url) {
    // A plain str: the parts are cut from it by str's own methods, not by those a subclass may override.
    Ref text = PyUnicode_Check(url) ? Ref::steal(PyUnicode_FromObject(url)) : Ref::steal_or_null(PyObject_Str(url));
    if (text && !PyUnicode_CheckExact(text.get())) text = Ref::steal(PyUnicode_FromObject(text.get()));
    if (!text) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) rt::throw_error();
        PyErr_Clear();
        return rt::tuple({url, Py_None, rt::str("***").get()});
    }
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text.get());
    if (PyUnicode_FindChar(text.get(), '@', 0, n, 1) == -1 && PyUnicode_FindChar(text.get(), '?', 0, n, 1) == -1)
        return rt::tuple({url, Py_None, text.get()});
    Ref parse = rt::import("urllib.parse");
    Ref parts = Ref::steal_or_null(PyObject_CallMethodOneArg(parse.get(), RT_ID("urlsplit"), text.get()));
    if (!parts) {
        // Not a URL the client could reach, so none it would log; nothing of it is shown.
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) rt::throw_error();
        PyErr_Clear();
        return rt::tuple({url, Py_None, rt::str("***").get()});
    }
    Ref masked = rt::str("***");
    std::vector<Ref> pairs;
    Ref netloc = rt::getattr(parts.get(), RT_ID("netloc"));
    Ref at = rt::str("@");
    Ref split = rt::unpack(rt::call_method(netloc.get(), RT_ID("rpartition"), {at.get()}).get(), 3);
    Ref new_netloc = netloc;
    if (rt::truthy(PyTuple_GET_ITEM(split.get(), 1))) {
        add_needle(pairs, "//", PyTuple_GET_ITEM(split.get(), 0), "@", "//***@");
        new_netloc = Ref::steal(PyUnicode_FromFormat("***@%S", PyTuple_GET_ITEM(split.get(), 2)));
    }
    Ref query = rt::getattr(parts.get(), RT_ID("query"));
    add_needle(pairs, "?", query.get(), "", "?***");
    Ref new_query = rt::truthy(query.get()) ? masked : query;
    Ref replace = rt::getattr(parts.get(), RT_ID("_replace"));
    Ref replaced = rt::call(replace.get(), {}, {{"netloc", new_netloc.get()}, {"query", new_query.get()}});
    Ref redacted = rt::call_method(parse.get(), RT_ID("urlunsplit"), {replaced.get()});
    // The HTTP client logs its own normalised form of the URL (percent-encoded).
    Ref httpx = rt::import("httpx");
    Ref URL = rt::getattr(httpx.get(), RT_ID("URL"));
    Ref parsed = Ref::steal_or_null(PyObject_CallOneArg(URL.get(), text.get()));
    if (!parsed) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) rt::throw_error();
        PyErr_Clear();
    } else {
        static PyObject* ascii = rt::intern("ascii");
        Ref userinfo = rt::getattr(parsed.get(), RT_ID("userinfo"));
        Ref userinfo_text = rt::call_method(userinfo.get(), RT_ID("decode"), {ascii});
        add_needle(pairs, "//", userinfo_text.get(), "@", "//***@");
        Ref raw_query = rt::getattr(parsed.get(), RT_ID("query"));
        Ref query_text = rt::call_method(raw_query.get(), RT_ID("decode"), {ascii});
        add_needle(pairs, "?", query_text.get(), "", "?***");
    }
    Ref needles = pairs.empty() ? rt::none() : rt::tuple_of(std::move(pairs));
    return rt::tuple({url, needles.get(), redacted.get()});
}

/// `text` with the needles of every mask in force (`needle_sets`, needle tuples) replaced, or null when
/// it holds none.
Ref masked_by_all(PyObject* text, const std::vector<Ref>& needle_sets) {
    Ref out;
    for (const Ref& held : needle_sets) {
        PyObject* needles = held.get();
        for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(needles); j++) {
            PyObject* pair = PyTuple_GET_ITEM(needles, j);
            PyObject* current = out ? out.get() : text;
            if (!rt::check(PyUnicode_Contains(current, PyTuple_GET_ITEM(pair, 0)))) continue;
            out = Ref::steal(PyUnicode_Replace(current, PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1), -1));
        }
    }
    return out;
}

/// The filter's own state: the masks in force, and a formatter for a traceback no handler has formatted yet.
struct Masks : rt::State<Masks> {
    Ref active, formatter;
    Masks(PyObject* a, PyObject* f) : active(Ref::borrow(a)), formatter(Ref::borrow(f)) {}
    auto refs() { return std::tie(active, formatter); }
};

/// The traceback text of a record: what a handler formatted already, else the standard formatting of
/// its exception. Null when it has none or it cannot be formatted (the handler reports that).
Ref traceback_text(PyObject* record, PyObject* formatter, PyObject* exc_info) {
    Ref exc_text = rt::getattr_opt(record, RT_ID("exc_text"));
    if (exc_text && PyUnicode_Check(exc_text.get()) && PyUnicode_GET_LENGTH(exc_text.get())) return exc_text;
    if (!exc_info || !rt::truthy(exc_info)) return Ref();
    Ref text = Ref::steal_or_null(PyObject_CallMethodOneArg(formatter, RT_ID("formatException"), exc_info));
    if (!text) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) rt::throw_error();
        PyErr_Clear();
        return Ref();
    }
    return PyUnicode_Check(text.get()) ? text : Ref();
}

/// The log filter: a record whose text holds a credential of an upstream URL gets the masked text as its
/// message, and masked traceback and stack texts; every other record passes untouched.
Ref mask_record(Call& c) {
    PyObject* record = c[0];
    Masks& s = c.state<Masks>();
    // A snapshot, held here: masks come and go on the loop's thread while other threads log, and the
    // record's own code runs below.
    const std::vector<Ref> needle_sets = rt::items_of(s.active.get());
    if (needle_sets.empty()) return rt::boolean(true);
    Ref message = Ref::steal_or_null(PyObject_CallMethodNoArgs(record, RT_ID("getMessage")));
    if (!message) {
        // A record that cannot be formatted is reported by the handler that emits it.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) rt::throw_error();
        PyErr_Clear();
    } else if (PyUnicode_Check(message.get())) {
        if (Ref masked = masked_by_all(message.get(), needle_sets)) {
            rt::setattr(record, RT_ID("msg"), masked.get());
            Ref no_args = rt::tuple({});
            rt::setattr(record, RT_ID("args"), no_args.get());
        }
    }
    // Handlers format a record's exception after their filters ran, and some (JSON, rich tracebacks) from
    // the exception itself rather than from the text: a traceback that shows a credential is replaced by
    // its masked text, and the exception taken off the record.
    Ref exc_info = rt::getattr_opt(record, RT_ID("exc_info"));
    if (Ref text = traceback_text(record, s.formatter.get(), exc_info.get())) {
        if (Ref masked = masked_by_all(text.get(), needle_sets)) {
            rt::setattr(record, RT_ID("exc_text"), masked.get());
            rt::setattr(record, RT_ID("exc_info"), Py_None);
        }
    }
    Ref stack = rt::getattr_opt(record, RT_ID("stack_info"));
    if (stack && PyUnicode_Check(stack.get()))
        if (Ref masked = masked_by_all(stack.get(), needle_sets))
            rt::setattr(record, RT_ID("stack_info"), masked.get());
    return rt::boolean(true);
}

/// The module's masking state (make_masking).
struct Masking : rt::State<Masking> {
    Ref forms;     // weakref.WeakKeyDictionary: adapter -> url_forms of the URL it last used
    Ref active;    // the needles of the masks in force -> how many
    Ref filter;    // the one filter
    Ref handlers;  // the handlers it is on
    auto refs() { return std::tie(forms, active, filter, handlers); }
};

/// The forms of `adapter`'s `url`, from the adapter's cache when it used the same URL last; an adapter
/// that cannot be a weak key (unhashable, say) has them computed every time.
Ref forms_of(Masking& s, PyObject* adapter, PyObject* url) {
    Ref cached = Ref::steal_or_null(PyObject_CallMethodOneArg(s.forms.get(), RT_ID("get"), adapter));
    if (!cached) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) rt::throw_error();
        PyErr_Clear();
    } else if (PyTuple_Check(cached.get())) {
        PyObject* known = PyTuple_GET_ITEM(cached.get(), 0);
        if (known == url ||
            (PyUnicode_CheckExact(known) && PyUnicode_CheckExact(url) && PyUnicode_Compare(known, url) == 0))
            return cached;
    }
    Ref forms = url_forms(url);
    if (PyObject_SetItem(s.forms.get(), adapter, forms.get()) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) rt::throw_error();
        PyErr_Clear();
    }
    return forms;
}

/// How many masks of `needles` are in force.
long in_force(Masking& s, PyObject* needles) {
    PyObject* found;
    if (PyDict_GetItemRef(s.active.get(), needles, &found) < 0) rt::throw_error();
    Ref count = Ref::steal_or_null(found);
    return count ? PyLong_AsLong(count.get()) : 0;
}

/// Takes one mask of `needles` out of force; the last one takes the filter off its handlers.
void release(Masking& s, PyObject* needles) {
    const long left = in_force(s, needles) - 1;
    if (left > 0) {
        Ref n = rt::integer(left);
        rt::check(PyDict_SetItem(s.active.get(), needles, n.get()));
        return;
    }
    if (left == 0) rt::check(PyDict_DelItem(s.active.get(), needles));
    if (PyDict_GET_SIZE(s.active.get())) return;
    const std::vector<Ref> handlers = rt::items_of(s.handlers.get());
    rt::check(PyList_SetSlice(s.handlers.get(), 0, PY_SSIZE_T_MAX, nullptr));
    call_on_each(handlers, RT_ID("removeFilter"), {s.filter.get()});
}

}  // namespace

Ref make_masking(const rt::Module& m) {
    Ref logging = rt::import("logging");
    Ref Formatter = rt::getattr(logging.get(), RT_ID("Formatter"));
    Ref formatter = rt::call(Formatter.get());
    Ref active = rt::dict();
    Ref masking = rt::make_state<Masking>();
    Masking& s = rt::state<Masking>(masking.get());
    Ref weakref = rt::import("weakref");
    s.forms = rt::call_method(weakref.get(), RT_ID("WeakKeyDictionary"));
    s.active = active;
    s.filter = rt::function(m, "mask_upstream_credentials", {{"record"}}, mask_record,
                            {.closure = rt::make_state<Masks>(active.get(), formatter.get())});
    s.handlers = rt::list();
    return masking;
}

Ref redacted_url(PyObject* masking, PyObject* adapter, PyObject* url) {
    Ref forms = forms_of(rt::state<Masking>(masking), adapter, url);
    return Ref::borrow(PyTuple_GET_ITEM(forms.get(), 2));
}

CredentialMask::~CredentialMask() {
    if (!needles_) return;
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

void CredentialMask::install(PyObject* masking, PyObject* adapter, PyObject* url) {
    Masking& s = rt::state<Masking>(masking);
    Ref forms = forms_of(s, adapter, url);
    Ref needles = Ref::borrow(PyTuple_GET_ITEM(forms.get(), 1));
    if (needles.is_none()) return;
    Ref n = rt::integer(in_force(s, needles.get()) + 1);
    rt::check(PyDict_SetItem(s.active.get(), needles.get(), n.get()));
    masking_ = Ref::borrow(masking);
    needles_ = needles;
    // On every root handler, those added since the filter went on included.
    try {
        Ref logging = rt::import("logging");
        Ref root = rt::call_method(logging.get(), RT_ID("getLogger"));
        Ref handlers_now = rt::getattr(root.get(), RT_ID("handlers"));
        for (const Ref& handler : rt::items_of(handlers_now.get())) {
            if (rt::check(PySequence_Contains(s.handlers.get(), handler.get()))) continue;
            rt::call_method(handler.get(), RT_ID("addFilter"), {s.filter.get()});
            rt::check(PyList_Append(s.handlers.get(), handler.get()));
        }
    } catch (Error&) {
        // The refusal goes on, with this mask out of force again.
        try {
            remove();
        } catch (Error&) {}
        throw;
    }
}

void CredentialMask::remove() {
    if (!needles_) return;
    Ref masking = std::move(masking_), needles = std::move(needles_);
    release(rt::state<Masking>(masking.get()), needles.get());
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
