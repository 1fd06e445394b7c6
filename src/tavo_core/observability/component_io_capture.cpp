// tavo_core.observability.component_io_capture: the "component_io_capture" domain and its accessors.
#include "runtime/classes.h"

namespace {

using rt::Ref;

// Module docstring, passed to RT_MODULE below.
const char* const kModuleDoc =
    "Opt-in config for Component.run() input/output span capture.\n"
    "\n"
    "Switch capture on for the whole process with `configure_component_io_capture`, or for one\n"
    "block in the current context with `override_component_io_capture` or\n"
    "`capture_content(component_io_capture=...)`.\n";

// Class docstring for ComponentIOCaptureConfig; `max_attribute_bytes` is declared on the base
// class, not here.
const char* const kConfigDoc = "Configuration for capturing Component.run() input/output on trace spans.\n"
                               "\n"
                               "Attributes:\n"
                               "    max_attribute_bytes: The most UTF-8 bytes one captured span attribute may hold.\n"
                               "    capture_input: Whether to capture the run's input, or the names of the keyword\n"
                               "        arguments to capture; an empty list captures nothing.\n"
                               "    capture_output: Whether to capture the run's output.\n";

}  // namespace

RT_MODULE(tavo_core_observability_component_io_capture, "tavo_core.observability.component_io_capture", kModuleDoc) {
    // Binding these names loads content_capture first, so the base class, the enum and the
    // registry all exist before the domain is built.
    Ref CaptureDomain = m.bind_from("tavo_core.observability.content_capture", "CaptureDomain");
    Ref ContentCaptureConfig = m.bind_from("tavo_core.observability.content_capture", "ContentCaptureConfig");
    Ref build = m.bind_from("tavo_core.observability.content_capture", "build_content_capture_accessors");

    Ref Config;
    {
        // Subclassing ContentCaptureConfig keeps its pydantic `model_config` (strict, frozen,
        // extra fields forbidden) and its `max_attribute_bytes` field; only the two capture
        // switches are added.
        rt::ClassBuilder b(m, "ComponentIOCaptureConfig", {ContentCaptureConfig.get()});
        b.doc(kConfigDoc);
        // `list[str]`, then `bool | list[str]` via the type's `|` operator, so capture_input
        // accepts either a switch or a list of keyword names.
        Ref list_str = Ref::steal(PyObject_GetItem((PyObject*)&PyList_Type, (PyObject*)&PyUnicode_Type));
        Ref input_type = Ref::steal(PyNumber_Or((PyObject*)&PyBool_Type, list_str.get()));
        b.field("capture_input", input_type, Ref::borrow(Py_False));
        b.field("capture_output", Ref::borrow((PyObject*)&PyBool_Type), Ref::borrow(Py_False));
        Config = b.build();
    }

    // With every field at its default, this is max_attribute_bytes 65536, capture_input False,
    // capture_output False; it becomes both the domain's default and its starting process-wide
    // config.
    Ref default_config = rt::call(Config.get());
    Ref name = rt::getattr(CaptureDomain.get(), "COMPONENT_IO");
    // This registers the name; a second call with the same name, as a plain string or the enum
    // member, raises ValueError.
    Ref accessors = rt::call(build.get(), {default_config.get()}, {{"name", name.get()}});
    // The accessors come back as the pair (configure, get).
    Ref pair = rt::unpack(accessors.get(), 2);
    m.set("configure_component_io_capture", PyTuple_GET_ITEM(pair.get(), 0));
    Ref get = Ref::borrow(PyTuple_GET_ITEM(pair.get(), 1));
    m.set("get_component_io_capture_config", get);
    // The scoped override is reached through the get accessor's `override` attribute, set by
    // build_content_capture_accessors.
    m.set("override_component_io_capture", rt::getattr(get.get(), "override"));
}
