// tavo_core.utils.validation: enumeration checks and the URL check for outbound targets.
#include "runtime/classes.h"
#include "runtime/iter.h"

#include <arpa/inet.h>
#include <cstring>
#include <new>
#include <vector>

namespace {

using rt::Call;
using rt::ParamKind;
using rt::Ref;

// ---- is_valid_url -------------------------------------------------------------------------------

/// "localhost." and any name under "localhost" (RFC 6761) name this machine without being spelt
/// as one of LOCALHOSTS.
bool is_localhost_name(PyObject* lowered) {
    // A single trailing dot is dropped first, so "localhost." is compared as "localhost".
    Ref name = Ref::borrow(lowered);
    const Py_ssize_t len = PyUnicode_GET_LENGTH(lowered);
    if (len > 0 && PyUnicode_READ_CHAR(lowered, len - 1) == '.')
        name = Ref::steal(PyUnicode_Substring(lowered, 0, len - 1));
    if (PyUnicode_CompareWithASCIIString(name.get(), "localhost") == 0) return true;
    Ref suffix = rt::str(".localhost");
    // Direction 1 asks for a suffix match, and -1 (an error) is turned into a throw by check.
    // "api.localhost" matches, while "notlocalhost" does not, because the suffix includes the
    // leading dot.
    return rt::check((int)PyUnicode_Tailmatch(name.get(), suffix.get(), 0, PY_SSIZE_T_MAX, 1)) == 1;
}

/// The C library's IPv4 parser, as socket.inet_aton uses it: it also takes the shorthand, decimal,
/// octal and hexadecimal forms ("127.1", "2130706433", "0x7f000001", "0") that every resolver turns
/// into an address without a look-up. Returns false for text it does not accept.
bool inet_aton_host(PyObject* host, uint32_t* out) {
    Py_ssize_t n;
    // Fails for text that UTF-8 cannot encode, such as a lone surrogate. That case is treated as
    // non-IPv4 rather than as an error.
    const char* utf8 = PyUnicode_AsUTF8AndSize(host, &n);
    if (!utf8) {
        PyErr_Clear();  // not encodable: no IPv4 text
        return false;
    }
    if ((size_t)n != std::strlen(utf8)) return false;  // an embedded NUL: socket.inet_aton refuses it
    in_addr addr;
    if (!inet_aton(utf8, &addr)) return false;
    *out = ntohl(addr.s_addr);
    return true;
}

// The checks run in this order: scheme, presence of a host, names of this machine, then the class
// of an IP address. The first check that fails returns false, and Python errors propagate to
// is_valid_url.
bool url_is_valid(Call& c, PyObject* text) {
    Ref urlparse = c.global(RT_ID("urlparse"));
    Ref result = rt::call(urlparse.get(), {text});

    Ref scheme = rt::getattr(result.get(), RT_ID("scheme"));
    Ref schemes = c.global(RT_ID("SAFE_URL_SCHEMES"));
    if (!rt::check(PySequence_Contains(schemes.get(), scheme.get()))) return false;

    Ref hostname = rt::getattr(result.get(), RT_ID("hostname"));
    // hostname is None when the URL has no network location, as in "http:path". An empty host is
    // refused the same way.
    if (hostname.is_none() || !rt::truthy(hostname.get())) return false;
    Ref lowered = rt::call_method(hostname.get(), RT_ID("lower"));
    Ref localhosts = c.global(RT_ID("LOCALHOSTS"));
    if (rt::check(PySequence_Contains(localhosts.get(), lowered.get()))) return false;
    // is_localhost_name reads characters through str macros, so it only runs when lower() returned
    // a str.
    if (PyUnicode_Check(lowered.get()) && is_localhost_name(lowered.get())) return false;

    Ref ip_address = c.global(RT_ID("ip_address"));
    Ref address;
    try {
        // ip_address takes standard dotted IPv4 and IPv6 text. It raises ValueError for host names
        // and for shorthand forms such as "127.1".
        address = rt::call(ip_address.get(), {hostname.get()});
    } catch (rt::Error& e) {
        // Only ValueError falls back to the C parser. Any other error goes on to is_valid_url.
        if (!e.matches(PyExc_ValueError)) throw;
        uint32_t packed;
        if (!PyUnicode_Check(hostname.get()) || !inet_aton_host(hostname.get(), &packed)) {
            return true;  // a host name: judged by its text alone, never resolved
        }
        Ref as_int = Ref::steal(PyLong_FromUnsignedLong(packed));
        address = rt::call(ip_address.get(), {as_int.get()});
    }
    static PyObject* const refused[] = {rt::intern("is_private"), rt::intern("is_loopback"),
                                        rt::intern("is_link_local"), rt::intern("is_multicast")};
    // The properties are tested in array order, and the first true one refuses the URL.
    for (PyObject* property : refused)
        if (rt::truthy(rt::getattr(address.get(), property).get())) return false;
    // Anything else that is not globally reachable (shared address space, reserved ranges...).
    return rt::truthy(rt::getattr(address.get(), RT_ID("is_global")).get());
}

Ref is_valid_url(Call& c) {
    try {
        // Any Exception raised while checking, from urlparse, ip_address or an attribute read,
        // yields False. BaseException subclasses outside Exception still propagate.
        return rt::boolean(url_is_valid(c, c[0]));
    } catch (rt::Error& e) {
        if (e.matches(PyExc_Exception)) return rt::boolean(false);
        throw;
    } catch (std::bad_alloc&) {
        return rt::boolean(false);  // MemoryError is an Exception too
    }
}

// ---- enumeration checks -------------------------------------------------------------------------

Ref validate_enum(Call& c) {
    PyObject* enum_type = c[0];
    PyObject* value = c[1];
    try {
        // Calling the enumeration class looks a member up by value, so both a value and a member
        // itself pass without error.
        rt::call(enum_type, {value});
        return rt::none();
    } catch (rt::Error& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        // A new reference to the look-up's ValueError, later handed over as the new error's
        // context.
        Ref lookup_error = Ref::borrow(e.value());
        // Held here while the members' values are read, then made into the list the message shows.
        std::vector<Ref> values;
        Ref it = Ref::steal(PyObject_GetIter(enum_type));
        while (rt::Ref member = rt::next(it.get())) values.push_back(rt::getattr(member.get(), RT_ID("value")));
        Ref valid_values = rt::list_of(std::move(values));
        Ref name = rt::getattr(enum_type, RT_ID("__name__"));
        Ref name_text = Ref::steal(PyObject_Format(name.get(), RT_ID("")));
        Ref values_text = Ref::steal(PyObject_Format(valid_values.get(), RT_ID("")));
        // The message looks like "Invalid Color: 'x'. Valid values: ['red', 'blue']." The bad
        // value is shown through repr (%R), while the name and the list go through format with an
        // empty spec.
        Ref message = Ref::steal(PyUnicode_FromFormat("Invalid %U: %R. Valid values: %U.", name_text.get(), value,
                                                      values_text.get()));
        Ref error = rt::call(PyExc_ValueError, {message.get()});
        // raise ... from None inside the handler: no cause, the look-up's error kept but not shown.
        PyException_SetContext(error.get(), lookup_error.release());
        PyException_SetCause(error.get(), nullptr);
        ((PyBaseExceptionObject*)error.get())->suppress_context = 1;
        throw rt::Error(std::move(error));
    }
}

Ref validate_string_enum(Call& c) {
    // The logger is the module global created at import.
    Ref logger = c.global(RT_ID("logger"));
    static PyObject* message =
        rt::intern("`validate_string_enum` is deprecated and will be removed in v0.5. Use `validate_enum` instead.");
    // The deprecation warning is logged on every call, not once.
    rt::call_method(logger.get(), RT_ID("warning"), {message});
    // The call goes through the module's current validate_enum, so its ValueError reaches the
    // caller unchanged.
    Ref validate = c.global(RT_ID("validate_enum"));
    rt::call(validate.get(), {c[0], c[1]});
    return rt::none();
}

}  // namespace

RT_MODULE(tavo_core_utils_validation, "tavo_core.utils.validation", "Defines validation utilities.") {
    Ref Enum = m.bind_from("enum", "Enum");
    Ref StrEnum = m.bind_from("enum", "StrEnum");
    m.bind_from("ipaddress", "ip_address");
    Ref TypeVar = m.bind_from("typing", "TypeVar");
    m.bind_from("urllib.parse", "urlparse");
    Ref LoggerManager = m.bind_from("tavo_core.logging", "LoggerManager");

    // E is bounded by Enum and serves only in validate_enum's annotation type[E].
    Ref E = rt::call(TypeVar.get(), {RT_ID("E")}, {{"bound", Enum.get()}});
    m.set("E", E);
    // One logger is made at import by LoggerManager().get_logger with this module's name.
    Ref manager = rt::call(LoggerManager.get());
    Ref module_name = rt::str(m.name());
    m.set("logger", rt::call_method(manager.get(), RT_ID("get_logger"), {module_name.get()}));
    // url_is_valid reads these tuples by name at each call, so replacing them on the module
    // changes what is accepted.
    m.set("SAFE_URL_SCHEMES", rt::tuple({rt::str("http").get(), rt::str("https").get()}));
    m.set("LOCALHOSTS", rt::tuple({rt::str("localhost").get(), rt::str("0.0.0.0").get(), rt::str("127.0.0.1").get()}));

    PyObject* str_t = (PyObject*)&PyUnicode_Type;
    PyObject* type_t = (PyObject*)&PyType_Type;
    m.set("is_valid_url",
          rt::function(m, "is_valid_url", {{"text", ParamKind::Pos, {}, Ref::borrow(str_t)}}, is_valid_url,
                       rt::FnOptions{
                           .doc =
                               "Check if a URL is valid.\n"
                               "\n"
                               "This validates URL format and rejects dangerous schemes and private/local addresses.\n"
                               "Only http and https are accepted; the host must not name this machine and, when it\n"
                               "is an IP address in any form the system's IPv4 parser or `ipaddress` accepts, must\n"
                               "be globally reachable. Host names are never resolved.\n"
                               "\n"
                               "Args:\n"
                               "    text: The URL to check.\n"
                               "\n"
                               "Returns:\n"
                               "    True if the URL is valid, False otherwise.\n",
                           .returns = Ref::borrow((PyObject*)&PyBool_Type)}));

    // The type[E] annotation for validate_enum's first parameter, made by subscripting the
    // built-in type.
    Ref type_of_e = Ref::steal(PyObject_GetItem(type_t, E.get()));
    m.set("validate_enum",
          rt::function(m, "validate_enum",
                       {{"enum_type", ParamKind::Pos, {}, type_of_e},
                        {"value", ParamKind::Pos, {}, Ref::borrow((PyObject*)&PyBaseObject_Type)}},
                       validate_enum,
                       rt::FnOptions{.doc = "Validates that the provided value is a valid enum value.\n"
                                            "\n"
                                            "Args:\n"
                                            "    enum_type: The enumeration to check against.\n"
                                            "    value: A member of the enumeration or the value of one.\n"
                                            "\n"
                                            "Raises:\n"
                                            "    ValueError: If the value is not a value of the enumeration.\n",
                                     .returns = rt::none()}));

    // The type[StrEnum] annotation for validate_string_enum's first parameter.
    Ref type_of_str_enum = Ref::steal(PyObject_GetItem(type_t, StrEnum.get()));
    m.set("validate_string_enum",
          rt::function(m, "validate_string_enum",
                       {{"enum_type", ParamKind::Pos, {}, type_of_str_enum},
                        {"value", ParamKind::Pos, {}, Ref::borrow(str_t)}},
                       validate_string_enum,
                       rt::FnOptions{.doc = "Validates that the provided value is a valid string enum value.\n"
                                            "\n"
                                            "Deprecated: use `validate_enum` instead.\n"
                                            "\n"
                                            "Args:\n"
                                            "    enum_type: The string enumeration to check against.\n"
                                            "    value: A member of the enumeration or the value of one.\n"
                                            "\n"
                                            "Raises:\n"
                                            "    ValueError: If the value is not a value of the enumeration.\n",
                                     .returns = rt::none()}));
}
