// tavo_core.utils.mergers: merger functions (pick, join, overlapping-text merge) and their deprecated
// public names.
#include "runtime/classes.h"
#include "runtime/iter.h"

#include <cstring>
#include <vector>

namespace {

using rt::Call;
using rt::ParamKind;
using rt::Param;
using rt::Ref;

// ---- texts as code points -------------------------------------------------------------------------

/// A read-only view of a str's code points.
struct Text {
    // The str being viewed; the view holds no reference, so the caller must keep it alive for as
    // long as the view is used.
    PyObject* obj;
    // Raw code-point storage of `obj`; `kind` is its width in bytes (1, 2 or 4), and `len` counts
    // code points, not bytes.
    const void* data;
    int kind;
    Py_ssize_t len;

    explicit Text(PyObject* s)
        : obj(s), data(PyUnicode_DATA(s)), kind(PyUnicode_KIND(s)), len(PyUnicode_GET_LENGTH(s)) {}
    // Reads code point `i` with no bounds check; callers keep `i` in [0, len).
    Py_UCS4 operator[](Py_ssize_t i) const noexcept { return PyUnicode_READ(kind, data, i); }
};

// Raises TypeError for anything that is not a str, and returns the argument unchanged so it can be
// used inline in a constructor call.
PyObject* require_text(PyObject* o) {
    if (!PyUnicode_Check(o)) rt::raise(PyExc_TypeError, "expected str instance, %.200s found", Py_TYPE(o)->tp_name);
    return o;
}

/// Whether a[ai, ai+n) equals b[bi, bi+n), code point by code point.
bool same_range(const Text& a, Py_ssize_t ai, const Text& b, Py_ssize_t bi, Py_ssize_t n) noexcept {
    // With equal widths, the ranges compare as bytes; offsets and the byte count are scaled by
    // `kind`. With different widths, the texts are compared code point by code point, since the
    // same characters may be stored at different widths.
    if (a.kind == b.kind)
        return std::memcmp((const char*)a.data + ai * a.kind, (const char*)b.data + bi * b.kind,
                           (size_t)(n * a.kind)) == 0;
    for (Py_ssize_t i = 0; i < n; i++)
        if (a[ai + i] != b[bi + i]) return false;
    return true;
}

/// End (exclusive) of the line that starts at `off`, with str.splitlines(keepends=True) boundaries.
Py_ssize_t line_end(const Text& t, Py_ssize_t off) noexcept {
    for (Py_ssize_t i = off; i < t.len; i++) {
        const Py_UCS4 ch = t[i];
        // Uses the same break set as str.splitlines. "\r\n" is one break, so for "ab\r\ncd" from 0
        // this returns 4, not 3.
        if (Py_UNICODE_ISLINEBREAK(ch)) return (ch == '\r' && i + 1 < t.len && t[i + 1] == '\n') ? i + 2 : i + 1;
    }
    return t.len;
}

/// Length of the common prefix of whole lines, walking all texts together and stopping at the first
/// line position where they differ, so no text is split further than that.
Py_ssize_t common_prefix_length(const std::vector<Text>& texts) {
    // With no texts, there is no common prefix.
    if (texts.empty()) return 0;
    const Text& first = texts[0];
    Py_ssize_t off = 0;  // every text holds the same lines before `off`
    Py_ssize_t prefix = 0;
    // Set once a line ending in a line feed has been accepted; a final unterminated line counts
    // only after that.
    bool taken = false;
    for (;;) {
        // Stops as soon as any text is exhausted, because that text has no further line to
        // compare.
        for (const Text& t : texts)
            if (off >= t.len) return prefix;  // a text has no line at this position
        const Py_ssize_t end = line_end(first, off);
        bool last_for_all = end == first.len;
        for (size_t k = 1; k < texts.size(); k++) {
            const Text& t = texts[k];
            // Another text must end its line at the same index and hold the same code points.
            // Otherwise the prefix stops before this line.
            if (line_end(t, off) != end || !same_range(first, off, t, off, end - off)) return prefix;
            last_for_all = last_for_all && end == t.len;
        }
        // Only a line whose last character is '\n' (including "\r\n") is accepted and the walk
        // continues. A line ending in any other break, such as a lone '\r', ends the walk. For
        // ["a\nb\nx", "a\nb\ny"], the lines "a\n" and "b\n" are taken, then "x" differs from "y",
        // so the result is 4.
        if (first[end - 1] == '\n') {
            prefix = off = end;
            taken = true;
            continue;
        }
        // A final line without a line feed counts only where it ends every text, after a taken line.
        if (last_for_all && taken) prefix = end;
        return prefix;
    }
}

/// Longest L <= n with a[n-L, n) == b[0, L): the widest border between the end of `a` and the start of
/// `b`, found with the prefix function of `b` in O(n).
template <class A, class B>
Py_ssize_t border(const A* a, const B* b, Py_ssize_t n, std::vector<Py_ssize_t>& pi) {
    // Needs `n` >= 1, since pi[0] is written; overlap_length returns early when n is 0.
    pi.resize((size_t)n);
    pi[0] = 0;
    // Prefix function of b[0, n): pi[i] is the longest proper border of b[0..i], and each mismatch
    // falls back along pi.
    for (Py_ssize_t i = 1, k = 0; i < n; i++) {
        while (k > 0 && b[i] != b[k]) k = pi[k - 1];
        if (b[i] == b[k]) k++;
        pi[i] = k;
    }
    Py_ssize_t q = 0;  // after a[i], q <= i + 1, so q reaches n only at the last step
    // Runs the matcher over the last `n` code points of `a`. After the final step, q is the
    // longest suffix of that window equal to a prefix of `b`. For a window "xabc" and b "abcd", q
    // grows 0, 1, 2, 3, giving 3. The casts let code points of different widths be compared.
    for (Py_ssize_t i = 0; i < n; i++) {
        while (q > 0 && (Py_UCS4)a[i] != (Py_UCS4)b[q]) q = pi[q - 1];
        if ((Py_UCS4)a[i] == (Py_UCS4)b[q]) q++;
    }
    return q;
}

// Dispatches on the width of `b` so that each of the nine width pairs gets its own loop, which
// reads plain arrays.
template <class A>
Py_ssize_t border_b(const A* a, const Text& b, Py_ssize_t n, std::vector<Py_ssize_t>& pi) {
    switch (b.kind) {
        case PyUnicode_1BYTE_KIND: return border(a, (const Py_UCS1*)b.data, n, pi);
        case PyUnicode_2BYTE_KIND: return border(a, (const Py_UCS2*)b.data, n, pi);
        default: return border(a, (const Py_UCS4*)b.data, n, pi);
    }
}

/// Length of the overlap of `a`'s end with `b`'s start, within `max_window` code points of each and at
/// least `min_overlap` long; 0 when there is none. Both bounds are at least 0.
Py_ssize_t overlap_length(const Text& a, const Text& b, Py_ssize_t min_overlap, Py_ssize_t max_window,
                          std::vector<Py_ssize_t>& pi) {
    // Both ends are searched over the same length, at most the shorter text and at most
    // `max_window`.
    Py_ssize_t n = a.len < b.len ? a.len : b.len;
    if (max_window < n) n = max_window;
    // Also skips the search when even a full-window overlap would fall short of `min_overlap`.
    if (n == 0 || n < min_overlap) return 0;
    // `a.data` points at code point 0, so the window start is offset by `start` in units of
    // `a.kind`.
    const Py_ssize_t start = a.len - n;  // the last n code points of `a`
    Py_ssize_t q;
    switch (a.kind) {
        case PyUnicode_1BYTE_KIND: q = border_b((const Py_UCS1*)a.data + start, b, n, pi); break;
        case PyUnicode_2BYTE_KIND: q = border_b((const Py_UCS2*)a.data + start, b, n, pi); break;
        default: q = border_b((const Py_UCS4*)a.data + start, b, n, pi); break;
    }
    // Every shorter overlap is a border of this one, so shorter still: none reaches the minimum.
    return q >= min_overlap ? q : 0;
}

/// A bound of the overlap search as an index; negative bounds count as 0, huge ones as unbounded.
Py_ssize_t bound(PyObject* value) {
    // Accepts ints and objects with `__index__`; the result is converted to a C index in the next
    // step.
    Ref index = Ref::steal(PyNumber_Index(value));
    Py_ssize_t n = PyNumber_AsSsize_t(index.get(), nullptr);  // clamps on overflow
    if (n == -1 && PyErr_Occurred()) rt::throw_error();
    // For example, -5 becomes 0, and 10**30, clamped to PY_SSIZE_T_MAX, leaves the search
    // effectively unbounded.
    return n < 0 ? 0 : n;
}

using rt::join;

/// The text forms of the values of an iterable, in order, held here: each `__str__` may run any code.
std::vector<Ref> text_forms(PyObject* values) {
    std::vector<Ref> out;
    Ref it = Ref::steal(PyObject_GetIter(values));
    while (rt::Ref value = rt::next(it.get())) out.push_back(Ref::steal(PyObject_Str(value.get())));
    return out;
}

// ---- mergers ----------------------------------------------------------------------------------------

Ref pick(PyObject* values, bool last) {
    // Falsy input, such as an empty list or None, yields None before any indexing is tried.
    if (!rt::truthy(values)) return rt::none();
    // An exact list is read directly. Any other input is indexed with values[0] or values[-1], so
    // a mapping is looked up by those keys.
    if (PyList_CheckExact(values)) {
        const Py_ssize_t n = PyList_GET_SIZE(values);
        if (n > 0) return Ref::borrow(PyList_GET_ITEM(values, last ? n - 1 : 0));
    }
    // The index objects 0 and -1 are created on the first call that needs them and reused on later
    // calls.
    static PyObject* first_index = nullptr;
    static PyObject* last_index = nullptr;
    if (!first_index) {
        first_index = rt::integer(0).release();  // small ints: immortal
        last_index = rt::integer(-1).release();
    }
    return Ref::steal(PyObject_GetItem(values, last ? last_index : first_index));
}

Ref pick_first_impl(Call& c) { return pick(c[0], false); }
Ref pick_last_impl(Call& c) { return pick(c[0], true); }

// The closure is the delimiter given when the merger was built. With "-" and [1, "a"], the result
// is "1-a".
Ref concat_with_delimiter(Call& c) {
    Ref texts = rt::list_of(text_forms(c[0]));
    return join(c.closure(), texts.get());
}

Ref concatenate_impl(Call& c) {
    // Reads the module global `Any` on each call to build the `list[Any]` annotation of the new
    // merger.
    Ref Any = c.global(RT_ID("Any"));
    Ref list_any = Ref::steal(PyObject_GetItem((PyObject*)&PyList_Type, Any.get()));
    return rt::function(c, "_concatenate.<locals>._concat_with_delimiter", {{"values", ParamKind::Pos, {}, list_any}},
                        concat_with_delimiter,
                        rt::FnOptions{.doc = "Join the text forms of the values with the delimiter.",
                                      .closure = Ref::borrow(c[0]),
                                      .returns = Ref::borrow((PyObject*)&PyUnicode_Type)});
}

/// The overlapping-text merge over the text forms of `values`.
Ref merge_overlapping(PyObject* values, PyObject* delimiter, PyObject* min_overlap_obj, PyObject* max_window_obj) {
    // The views below point into `parts`, which holds the texts while the bounds' __index__ and pending
    // signal handlers run.
    const std::vector<Ref> parts = text_forms(values);
    // Each text form becomes one part; the views built below read from `parts`.
    const Py_ssize_t n = (Py_ssize_t)parts.size();
    std::vector<Text> texts;
    texts.reserve(parts.size());
    for (const Ref& part : parts) texts.emplace_back(part.get());

    // Every part begins with the common prefix; the merge works on what follows it.
    const Py_ssize_t prefix = common_prefix_length(texts);
    std::vector<Py_ssize_t> cut(texts.size(), 0);  // code points cut from each part's end
    // With fewer than two parts there is no neighbour pair, and the bounds are not converted at
    // all.
    if (n > 1) {
        const Py_ssize_t min_overlap = bound(min_overlap_obj);
        const Py_ssize_t max_window = bound(max_window_obj);
        std::vector<Py_ssize_t> pi;
        for (Py_ssize_t i = 0; i + 1 < n; i++) {
            Text a = texts[(size_t)i], b = texts[(size_t)i + 1];
            // Both views are shifted past the shared prefix, so an overlap cannot reach into the
            // shared lines.
            a.data = (const char*)a.data + prefix * a.kind;
            a.len -= prefix;
            b.data = (const char*)b.data + prefix * b.kind;
            b.len -= prefix;
            // The overlap is cut from the end of the earlier part, so the later part keeps it. The
            // last part is never cut, and the cut never exceeds the shifted length of `a`, so lo
            // <= hi below.
            cut[(size_t)i] = overlap_length(a, b, min_overlap, max_window, pi);
            // Checks for pending signals once per pair, so a long merge can be interrupted.
            rt::check_signals();
        }
    }

    // Each piece stripped as str.strip() does; empty pieces are dropped.
    Ref kept = rt::list();
    // Strips with Py_UNICODE_ISSPACE, as str.strip() with no argument does, and skips pieces that
    // end up empty.
    auto keep = [&](PyObject* text, Py_ssize_t lo, Py_ssize_t hi) {
        Text t(text);
        while (lo < hi && Py_UNICODE_ISSPACE(t[lo])) lo++;
        while (hi > lo && Py_UNICODE_ISSPACE(t[hi - 1])) hi--;
        if (lo == hi) return;
        Ref piece = Ref::steal(PyUnicode_Substring(text, lo, hi));
        rt::check(PyList_Append(kept.get(), piece.get()));
    };
    // The shared prefix is written once, taken from the first part. For ["h\nabc", "h\nbcd"]
    // joined with "\n", the prefix is 2 and the overlap "bc" is cut, giving "h\na\nbcd".
    if (n > 0) keep(texts[0].obj, 0, prefix);
    for (Py_ssize_t i = 0; i < n; i++) keep(texts[(size_t)i].obj, prefix, texts[(size_t)i].len - cut[(size_t)i]);
    return join(delimiter, kept.get());
}

/// The settings one overlapping-strings merger was built with.
struct OverlapSettings : rt::State<OverlapSettings> {
    // The settings are held as given; the two bounds are converted with `bound` each time the
    // merger runs.
    Ref delimiter, min_overlap, max_window;
    OverlapSettings(PyObject* d, PyObject* m, PyObject* w)
        : delimiter(Ref::borrow(d)), min_overlap(Ref::borrow(m)), max_window(Ref::borrow(w)) {}
    auto refs() { return std::tie(delimiter, min_overlap, max_window); }
};

// Reads the settings stored in the closure state, so an invalid bound raises when the merger is
// called, not when it is built.
Ref merge_overlapping_strings_merger(Call& c) {
    OverlapSettings& s = c.state<OverlapSettings>();
    return merge_overlapping(c[0], s.delimiter.get(), s.min_overlap.get(), s.max_window.get());
}

// Captures delimiter, min_overlap and max_window as passed, with no checks, into the new merger's
// state.
Ref build_merge_overlapping_strings_impl(Call& c) {
    PyObject* str_t = (PyObject*)&PyUnicode_Type;
    Ref list_str = Ref::steal(PyObject_GetItem((PyObject*)&PyList_Type, str_t));
    return rt::function(c, "_build_merge_overlapping_strings.<locals>._merge_overlapping_strings",
                        {{"values", ParamKind::Pos, {}, list_str}}, merge_overlapping_strings_merger,
                        rt::FnOptions{.doc = "Merge texts, writing their shared leading lines and each overlap once.",
                                      .closure = rt::make_state<OverlapSettings>(c[0], c[1], c[2]),
                                      .returns = Ref::borrow(str_t)});
}

Ref get_common_prefix_impl(Call& c) {
    PyObject* strings = c[0];
    // Falsy input, such as an empty list, returns "" without being iterated.
    if (!rt::truthy(strings)) return Ref::borrow(RT_ID(""));
    // Materializes the input once as a list or tuple; a non-iterable raises TypeError with the
    // given message.
    Ref seq = Ref::steal(PySequence_Fast(strings, "strings must be iterable"));
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
    std::vector<Text> texts;
    texts.reserve((size_t)n);
    // Each element must be a str, otherwise TypeError is raised, since the prefix walk reads their
    // code points.
    for (Py_ssize_t i = 0; i < n; i++) texts.emplace_back(require_text(PySequence_Fast_GET_ITEM(seq.get(), i)));
    const Py_ssize_t len = common_prefix_length(texts);
    if (len == 0) return Ref::borrow(RT_ID(""));
    // The prefix is copied out of the first text; every other text starts with the same code
    // points.
    return Ref::steal(PyUnicode_Substring(texts[0].obj, 0, len));
}

// Returns the start of the second text that the first one ends with. For "hello wor" and "world"
// with the defaults, the window is 5, "o wor" against "world" gives 3, and the result is "wor".
Ref find_overlap_impl(Call& c) {
    Text a(require_text(c[0]));
    Text b(require_text(c[1]));
    const Py_ssize_t min_overlap = bound(c[2]);
    const Py_ssize_t max_window = bound(c[3]);
    std::vector<Py_ssize_t> pi;
    const Py_ssize_t q = overlap_length(a, b, min_overlap, max_window, pi);
    if (q == 0) return Ref::borrow(RT_ID(""));
    return Ref::steal(PyUnicode_Substring(b.obj, 0, q));
}

// ---- deprecated public names -------------------------------------------------------------------------

/// The body of a public name: the private twin, looked up when called.
Ref forward(Call& c, PyObject* twin, std::initializer_list<PyObject*> args) {
    // Looks up the private name in the module globals at each call, so the public names follow any
    // rebinding of their twins.
    Ref fn = c.global(twin);
    return rt::call(fn.get(), args);
}

Ref pick_first_public(Call& c) { return forward(c, RT_ID("_pick_first"), {c[0]}); }
Ref pick_last_public(Call& c) { return forward(c, RT_ID("_pick_last"), {c[0]}); }
Ref concatenate_public(Call& c) { return forward(c, RT_ID("_concatenate"), {c[0]}); }
// Forwards all three settings, so the defaults of the public name are the ones that apply.
Ref merge_overlapping_strings_public(Call& c) {
    return forward(c, RT_ID("_build_merge_overlapping_strings"), {c[0], c[1], c[2]});
}

const char* const kModuleDoc = "Defines a collection of merger functions.\n"
                               "\n"
                               "Deprecated: this module will be removed in a future release.\n"
                               "Use tavo_retrieval.chunk_processor.mergers instead.\n";

}  // namespace

RT_MODULE(tavo_core_utils_mergers, "tavo_core.utils.mergers", kModuleDoc) {
    Ref Any = m.bind_from("typing", "Any");
    Ref Callable = m.bind_from("typing", "Callable");
    Ref deprecated = m.bind_from("tavo_core.utils.imports", "deprecated");

    PyObject* str_t = (PyObject*)&PyUnicode_Type;
    PyObject* int_t = (PyObject*)&PyLong_Type;
    Ref str_ann = Ref::borrow(str_t);
    Ref int_ann = Ref::borrow(int_t);
    Ref list_any = Ref::steal(PyObject_GetItem((PyObject*)&PyList_Type, Any.get()));
    Ref list_str = Ref::steal(PyObject_GetItem((PyObject*)&PyList_Type, str_t));
    Ref any_merger = Ref::steal(PyObject_GetItem(Callable.get(),
                                                 rt::tuple({rt::list({list_any.get()}).get(), str_t}).get()));
    Ref str_merger = Ref::steal(PyObject_GetItem(Callable.get(),
                                                 rt::tuple({rt::list({list_str.get()}).get(), str_t}).get()));
    // Default arguments: "-" for concatenate, and "\n", 1 and 200 for the overlap delimiter,
    // minimum and window.
    Ref dash = rt::str("-");
    Ref line_feed = rt::str("\n");
    Ref one = rt::integer(1);
    Ref window = rt::integer(200);

    // Each helper returns a fresh parameter list, since every function built below takes its list
    // by move.
    auto values_param = [&]() -> std::vector<Param> { return {{"values", ParamKind::Pos, {}, list_any}}; };
    auto delimiter_param = [&]() -> std::vector<Param> { return {{"delimiter", ParamKind::Pos, dash, str_ann}}; };
    auto overlap_params = [&]() -> std::vector<Param> {
        return {{"delimiter", ParamKind::Pos, line_feed, str_ann},
                {"min_overlap", ParamKind::Pos, one, int_ann},
                {"max_window", ParamKind::Pos, window, int_ann}};
    };

    const char* const pick_first_doc = "Pick the first value.\n"
                                       "\n"
                                       "Args:\n"
                                       "    values: The values to merge.\n"
                                       "\n"
                                       "Returns:\n"
                                       "    The first value, or None when there is none.\n";
    const char* const pick_last_doc = "Pick the last value.\n"
                                      "\n"
                                      "Args:\n"
                                      "    values: The values to merge.\n"
                                      "\n"
                                      "Returns:\n"
                                      "    The last value, or None when there is none.\n";
    const char* const concatenate_doc = "Make a merger that joins the text forms of the values.\n"
                                        "\n"
                                        "Args:\n"
                                        "    delimiter: The text placed between two values.\n"
                                        "\n"
                                        "Returns:\n"
                                        "    The merger.\n";
    const char* const overlap_doc =
        "Make a merger of texts whose leading lines and neighbouring ends overlap.\n"
        "\n"
        "The merger writes the complete lines that every text starts with once, cuts from each text\n"
        "the end that the next text starts with, strips every piece and joins the non-empty ones.\n"
        "\n"
        "Args:\n"
        "    delimiter: The text placed between two pieces.\n"
        "    min_overlap: The shortest overlap, in characters, that is cut.\n"
        "    max_window: How many characters at the end of a text and the start of the next are searched.\n"
        "\n"
        "Returns:\n"
        "    The merger.\n";

    // The private names are bound without the deprecated decorator; the public names defined below
    // forward to them.
    m.set("_pick_first", rt::function(m, "_pick_first", values_param(), pick_first_impl,
                                      rt::FnOptions{.doc = pick_first_doc, .returns = Any}));
    m.set("_pick_last", rt::function(m, "_pick_last", values_param(), pick_last_impl,
                                     rt::FnOptions{.doc = pick_last_doc, .returns = Any}));
    m.set("_concatenate", rt::function(m, "_concatenate", delimiter_param(), concatenate_impl,
                                       rt::FnOptions{.doc = concatenate_doc, .returns = any_merger}));
    m.set("_build_merge_overlapping_strings",
          rt::function(m, "_build_merge_overlapping_strings", overlap_params(), build_merge_overlapping_strings_impl,
                       rt::FnOptions{.doc = overlap_doc, .returns = str_merger}));
    m.set("_get_common_prefix",
          rt::function(m, "_get_common_prefix", {{"strings", ParamKind::Pos, {}, list_str}}, get_common_prefix_impl,
                       rt::FnOptions{.doc = "Get the complete lines that every text starts with.\n"
                                            "\n"
                                            "A final line without a line feed is included only when every text ends\n"
                                            "with it after at least one included line.\n"
                                            "\n"
                                            "Args:\n"
                                            "    strings: The texts.\n"
                                            "\n"
                                            "Returns:\n"
                                            "    The common leading lines, joined.\n",
                                     .returns = str_ann}));
    m.set("_find_overlap",
          rt::function(m, "_find_overlap",
                       {{"first_string", ParamKind::Pos, {}, str_ann},
                        {"second_string", ParamKind::Pos, {}, str_ann},
                        {"min_overlap", ParamKind::Pos, one, int_ann},
                        {"max_window", ParamKind::Pos, window, int_ann}},
                       find_overlap_impl,
                       rt::FnOptions{.doc =
                                         "Find the longest end of the first text that starts the second.\n"
                                         "\n"
                                         "Args:\n"
                                         "    first_string: The earlier text.\n"
                                         "    second_string: The later text.\n"
                                         "    min_overlap: The shortest overlap, in characters; negative counts as 0.\n"
                                         "    max_window: How many characters of each text are searched; negative\n"
                                         "        counts as 0.\n"
                                         "\n"
                                         "Returns:\n"
                                         "    The overlap, or an empty text when there is none.\n",
                                     .returns = str_ann}));

    // Builds a public function, applies `deprecated` with the version strings and its details, and
    // binds the decorated result under the public name.
    auto wrap = [&](const char* name, std::vector<Param> params, rt::Impl impl, const char* doc, Ref returns,
                    const char* details) {
        Ref fn = rt::function(m, name, std::move(params), impl,
                              rt::FnOptions{.doc = doc, .returns = std::move(returns)});
        Ref details_text = rt::str(details);
        Ref deco = rt::call(deprecated.get(), {},
                            {{"deprecated_in", rt::str("0.5.0").get()},
                             {"removed_in", rt::str("0.6.0").get()},
                             {"details", details_text.get()}});
        m.set(name, rt::call(deco.get(), {fn.get()}));
    };
    wrap("pick_first", values_param(), pick_first_public, pick_first_doc, Any,
         "Use tavo_retrieval.chunk_processor.mergers.pick_first instead.");
    wrap("pick_last", values_param(), pick_last_public, pick_last_doc, Any,
         "Use tavo_retrieval.chunk_processor.mergers.pick_last instead.");
    wrap("concatenate", delimiter_param(), concatenate_public, concatenate_doc, any_merger,
         "Use tavo_retrieval.chunk_processor.mergers.concatenate instead.");
    wrap("merge_overlapping_strings", overlap_params(), merge_overlapping_strings_public, overlap_doc, str_merger,
         "Use tavo_retrieval.chunk_processor.mergers.merge_overlapping_strings instead.");
}
