// JSON text of plain values, written as the json module's encoder writes it.
#include "json_writer.h"
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>

namespace rt {

namespace {

/// Containers at this level and deeper are left to the encoder (its own recursion and circularity checks).
constexpr int kMaxLevel = 100;
/// The longest text the writer makes, in characters: a str of any kind that long can still be allocated.
constexpr Py_ssize_t kMaxLength = PY_SSIZE_T_MAX / 4 - 64;

/// Whether the character is written escaped: the quote, the backslash and the control characters.
constexpr bool escaped(Py_UCS4 c) { return c < 0x20 || c == '"' || c == '\\'; }

/// How many leading bytes of [p, stop) need no escape, eight at a time while they last.
const Py_UCS1* plain_run(const Py_UCS1* p, const Py_UCS1* stop) {
    constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    while (stop - p >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        const std::uint64_t quote = w ^ (ones * '"'), backslash = w ^ (ones * '\\');
        // A high bit is set for some byte below 0x20 or equal to one of the two, and only then.
        const std::uint64_t hit = ((w - ones * 0x20) & ~w) | ((quote - ones) & ~quote) |
                                  ((backslash - ones) & ~backslash);
        if (hit & highs) break;
        p += 8;
    }
    while (p < stop && !escaped(*p)) p++;
    return p;
}

template <class Src>
const Src* plain_run(const Src* p, const Src* stop) {
    while (p < stop && !escaped(*p)) p++;
    return p;
}

template <class Dst, class Src>
Dst* copy_chars(Dst* out, const Src* from, Py_ssize_t n) {
    if constexpr (sizeof(Dst) == sizeof(Src)) {
        std::memcpy(out, from, (size_t)n * sizeof(Src));
    } else {
        for (Py_ssize_t i = 0; i < n; i++) out[i] = from[i];
    }
    return out + n;
}

/// The escape of one character that needs it, as the encoder writes it (at most six characters).
template <class Dst>
Dst* put_escape(Dst* out, Py_UCS4 c) {
    static const char hex[] = "0123456789abcdef";
    *out++ = '\\';
    switch (c) {
        case '"': *out++ = '"'; break;
        case '\\': *out++ = '\\'; break;
        case '\b': *out++ = 'b'; break;
        case '\f': *out++ = 'f'; break;
        case '\n': *out++ = 'n'; break;
        case '\r': *out++ = 'r'; break;
        case '\t': *out++ = 't'; break;
        default:
            *out++ = 'u';
            *out++ = '0';
            *out++ = '0';
            *out++ = hex[c >> 4];
            *out++ = hex[c & 15];
    }
    return out;
}

/// The writer's own memory ran out: it gives the value up, nothing set, and json.dumps, which needs less
/// at once, decides (it may well succeed).
struct OutOfRoom {};

/// A MemoryError of an allocation the writer itself asked for becomes OutOfRoom; anything else propagates.
[[noreturn]] void own_allocation_failed() {
    if (!PyErr_ExceptionMatches(PyExc_MemoryError)) throw_error();
    PyErr_Clear();
    throw OutOfRoom{};
}

struct PyMemFree {
    void operator()(char* p) const noexcept { PyMem_Free(p); }
};

/// Writes straight into a buffer of the narrowest kind the texts met so far need (one byte a character
/// while they are Latin-1, widened once to two or four bytes when a wider text comes), so that the
/// result is made in one copy as a canonical str. The walk runs no Python code: sizes read once and
/// items borrowed from the caller's containers stay valid throughout. The ints wider than 64 bits are
/// held meanwhile and written by finish(), whose int repr may run Python code once nothing is read.
class JsonWriter {
public:
    explicit JsonWriter(int indent) : indent_(indent < 0 ? 0 : indent) {}
    ~JsonWriter() {
        for (Py_ssize_t i = 0; i < nwide_; i++) Py_DECREF(wide_[i].value);
        PyMem_Free(wide_);
        PyMem_Free(buf_);
    }
    JsonWriter(const JsonWriter&) = delete;
    JsonWriter& operator=(const JsonWriter&) = delete;

    /// False, with nothing to undo, when `o` holds a value the encoder must decide on.
    bool value(PyObject* o, int level) {
        PyTypeObject* tp = Py_TYPE(o);
        if (tp == &PyUnicode_Type) return text(o);
        if (tp == &PyLong_Type) return integer(o);
        if (tp == &PyFloat_Type) return floating(PyFloat_AS_DOUBLE(o));
        if (o == Py_None) return ascii("null", 4);
        if (o == Py_True) return ascii("true", 4);
        if (o == Py_False) return ascii("false", 5);
        if (level >= kMaxLevel) return false;
        if (tp == &PyList_Type || tp == &PyTuple_Type) return sequence(o, level);
        if (tp == &PyDict_Type) return mapping(o, level);
        return false;
    }

    /// The text, with the wide ints written in document order: the first error of their repr is raised,
    /// as the encoder raises it.
    Ref finish() {
        Py_ssize_t total = len_;
        for (Py_ssize_t i = 0; i < nwide_; i++) {
            PyObject* digits = PyLong_Type.tp_repr(wide_[i].value);  // what the encoder calls: no signal check
            if (!digits) throw_error();
            Py_SETREF(wide_[i].value, digits);
            total += PyUnicode_GET_LENGTH(digits);
            if (total > kMaxLength) no_memory();
        }
        // Each text's kind and ASCII flag are canonical, so the widest one gives the result's.
        Ref out = Ref::steal_or_null(PyUnicode_New(total, max_));
        if (!out) own_allocation_failed();
        char* dst = (char*)PyUnicode_DATA(out.get());
        Py_ssize_t from = 0;
        for (Py_ssize_t i = 0; i < nwide_; i++) {
            const Py_ssize_t n = wide_[i].at - from;
            if (n) std::memcpy(dst, buf_ + from * kind_, (size_t)(n * kind_));
            dst += n * kind_;
            from = wide_[i].at;
            PyObject* digits = wide_[i].value;
            const Py_UCS1* p = PyUnicode_1BYTE_DATA(digits);
            const Py_ssize_t m = PyUnicode_GET_LENGTH(digits);
            switch (kind_) {
                case PyUnicode_1BYTE_KIND: copy_chars((Py_UCS1*)dst, p, m); break;
                case PyUnicode_2BYTE_KIND: copy_chars((Py_UCS2*)dst, p, m); break;
                default: copy_chars((Py_UCS4*)dst, p, m);
            }
            dst += m * kind_;
        }
        if (len_ > from) std::memcpy(dst, buf_ + from * kind_, (size_t)((len_ - from) * kind_));
        return out;
    }

private:
    [[noreturn, gnu::cold]] static void no_memory() { throw OutOfRoom{}; }

    /// Room for `n` more characters.
    void reserve(Py_ssize_t n) {
        if (cap_ - len_ < n) grow(n);
    }

    [[gnu::noinline]] void grow(Py_ssize_t n) {
        if (n > kMaxLength - len_) no_memory();
        const Py_ssize_t cap = std::max({len_ + n, cap_ < kMaxLength / 2 ? cap_ * 2 : kMaxLength, Py_ssize_t(256)});
        char* p = (char*)PyMem_Realloc(buf_, (size_t)(cap * kind_));
        if (!p) no_memory();
        buf_ = p;
        cap_ = cap;
    }

    /// Converts what is written so far to `kind` characters, wider than the buffer's.
    void widen(int kind) {
        char* wider = (char*)PyMem_Malloc((size_t)(std::max(cap_, Py_ssize_t(1)) * kind));
        if (!wider) no_memory();
        if (kind == PyUnicode_2BYTE_KIND) {
            copy_chars((Py_UCS2*)wider, (const Py_UCS1*)buf_, len_);
        } else if (kind_ == PyUnicode_1BYTE_KIND) {
            copy_chars((Py_UCS4*)wider, (const Py_UCS1*)buf_, len_);
        } else {
            copy_chars((Py_UCS4*)wider, (const Py_UCS2*)buf_, len_);
        }
        PyMem_Free(buf_);
        buf_ = wider;
        kind_ = kind;
    }

    template <class T>
    T* end() {
        return (T*)buf_ + len_;
    }

    /// ASCII characters; `n` of them are reserved already.
    void put_ascii(const char* s, Py_ssize_t n) {
        switch (kind_) {
            case PyUnicode_1BYTE_KIND: std::memcpy(end<Py_UCS1>(), s, (size_t)n); break;
            case PyUnicode_2BYTE_KIND: copy_chars(end<Py_UCS2>(), (const unsigned char*)s, n); break;
            default: copy_chars(end<Py_UCS4>(), (const unsigned char*)s, n);
        }
        len_ += n;
    }

    bool ascii(const char* s, Py_ssize_t n) {
        reserve(n);
        put_ascii(s, n);
        return true;
    }

    /// `,` unless first, then a new line indented to `level`; `closing`: the bracket written after it.
    void line(bool first, int level, char closing = 0) {
        const Py_ssize_t spaces = (Py_ssize_t)indent_ * level;
        reserve(spaces + 3);
        switch (kind_) {
            case PyUnicode_1BYTE_KIND: fill_line(end<Py_UCS1>(), first, spaces, closing); break;
            case PyUnicode_2BYTE_KIND: fill_line(end<Py_UCS2>(), first, spaces, closing); break;
            default: fill_line(end<Py_UCS4>(), first, spaces, closing);
        }
    }

    template <class T>
    void fill_line(T* out, bool first, Py_ssize_t spaces, char closing) {
        T* const start = out;
        if (!first) *out++ = ',';
        *out++ = '\n';
        std::fill_n(out, spaces, T(' '));
        out += spaces;
        if (closing) *out++ = (T)closing;
        len_ += out - start;
    }

    bool integer(PyObject* o) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (overflow) {
            hold_wide(o);
            return true;
        }
        char digits[24];
        return ascii(digits, std::to_chars(digits, digits + sizeof digits, v).ptr - digits);
    }

    void hold_wide(PyObject* o) {
        if (nwide_ == wide_cap_) {
            const Py_ssize_t cap = wide_cap_ ? wide_cap_ * 2 : 8;
            Wide* p = (Wide*)PyMem_Realloc(wide_, (size_t)cap * sizeof(Wide));
            if (!p) no_memory();
            wide_ = p;
            wide_cap_ = cap;
        }
        wide_[nwide_++] = {len_, Py_NewRef(o)};
    }

    /// As float.__repr__ writes it (the encoder's call), without its signal check; the encoder's own words
    /// for what is not finite.
    bool floating(double d) {
        if (d != d) return ascii("NaN", 3);
        if (d == Py_HUGE_VAL) return ascii("Infinity", 8);
        if (d == -Py_HUGE_VAL) return ascii("-Infinity", 9);
        std::unique_ptr<char, PyMemFree> repr(PyOS_double_to_string(d, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr));
        if (!repr) own_allocation_failed();
        return ascii(repr.get(), (Py_ssize_t)std::strlen(repr.get()));
    }

    bool text(PyObject* s) {
        const int kind = PyUnicode_KIND(s);
        if (kind > kind_) widen(kind);
        if (!PyUnicode_IS_ASCII(s)) {
            max_ = std::max<Py_UCS4>(max_, kind == PyUnicode_1BYTE_KIND   ? 0xff
                                           : kind == PyUnicode_2BYTE_KIND ? 0xffff
                                                                          : 0x10ffff);
        }
        const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
        reserve(n + 2);
        const void* data = PyUnicode_DATA(s);
        switch (kind_ * 8 + kind) {
            case 1 * 8 + 1: put_text<Py_UCS1>((const Py_UCS1*)data, n); break;
            case 2 * 8 + 1: put_text<Py_UCS2>((const Py_UCS1*)data, n); break;
            case 2 * 8 + 2: put_text<Py_UCS2>((const Py_UCS2*)data, n); break;
            case 4 * 8 + 1: put_text<Py_UCS4>((const Py_UCS1*)data, n); break;
            case 4 * 8 + 2: put_text<Py_UCS4>((const Py_UCS2*)data, n); break;
            default: put_text<Py_UCS4>((const Py_UCS4*)data, n);
        }
        return true;
    }

    /// The quoted text, `n + 2` characters reserved: runs that need no escape are copied whole, and each
    /// escape reserves what it adds.
    template <class Dst, class Src>
    void put_text(const Src* p, Py_ssize_t n) {
        const Src* const stop = p + n;
        Dst* out = end<Dst>();
        *out++ = '"';
        for (;;) {
            const Src* run = p;
            p = plain_run(p, stop);
            out = copy_chars(out, run, p - run);
            if (p == stop) break;
            len_ = out - (Dst*)buf_;
            reserve(6 + (stop - p));  // this escape, the rest of the text and the closing quote
            out = put_escape(end<Dst>(), *p++);
        }
        *out++ = '"';
        len_ = out - (Dst*)buf_;
    }

    bool sequence(PyObject* o, int level) {
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
        if (n == 0) return ascii("[]", 2);
        PyObject** items = PySequence_Fast_ITEMS(o);
        ascii("[", 1);
        for (Py_ssize_t i = 0; i < n; i++) {
            line(i == 0, level + 1);
            if (!value(items[i], level + 1)) return false;
        }
        line(true, level, ']');
        return true;
    }

    bool mapping(PyObject* o, int level) {
        if (PyDict_GET_SIZE(o) == 0) return ascii("{}", 2);
        ascii("{", 1);
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        bool first = true;
        while (PyDict_Next(o, &pos, &k, &v)) {
            if (!PyUnicode_CheckExact(k)) return false;
            line(first, level + 1);
            first = false;
            text(k);
            ascii(": ", 2);
            if (!value(v, level + 1)) return false;
        }
        line(true, level, '}');
        return true;
    }

    /// An int written by finish(), and where its text goes; `value` is a strong reference (to its repr
    /// once made).
    struct Wide {
        Py_ssize_t at;
        PyObject* value;
    };

    const int indent_;
    char* buf_ = nullptr;  // len_ characters written of cap_, kind_ bytes each
    Py_ssize_t len_ = 0, cap_ = 0;
    int kind_ = PyUnicode_1BYTE_KIND;
    Py_UCS4 max_ = 0x7f;  // the canonical maximum of the texts written
    Wide* wide_ = nullptr;
    Py_ssize_t nwide_ = 0, wide_cap_ = 0;
};

}  // namespace

Ref json_text(PyObject* obj, int indent) {
    try {
        JsonWriter w(indent);
        if (!w.value(obj, 0)) return {};
        return w.finish();
    } catch (OutOfRoom&) {
        return {};  // its buffers are freed by now
    }
}

}  // namespace rt
