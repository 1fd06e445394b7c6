// tavo_core.observability: the tracer, span keys and content-capture configuration under one path.
#include "runtime/module.h"

// The package module defines nothing of its own: each name is bound from one of three submodules
// and re-exported under `tavo_core.observability`.
RT_MODULE(tavo_core_observability, "tavo_core.observability", "Content-capture config primitives for TAVO Core.") {
    // The component I/O module comes first: it registers its capture domain before any name of the
    // package can be reached.
    const char* io = "tavo_core.observability.component_io_capture";
    // Binding from component_io_capture runs that module, which in turn loads content_capture and
    // calls build_content_capture_accessors for CaptureDomain.COMPONENT_IO, so the domain is in
    // the registry before `capture_content` can look it up.
    m.bind_from(io, "ComponentIOCaptureConfig");
    m.bind_from(io, "configure_component_io_capture");
    m.bind_from(io, "get_component_io_capture_config");
    m.bind_from(io, "override_component_io_capture");

    const char* cc = "tavo_core.observability.content_capture";
    m.bind_from(cc, "DEFAULT_MAX_ATTRIBUTE_BYTES");
    m.bind_from(cc, "CaptureDomain");
    m.bind_from(cc, "ContentCaptureConfig");
    m.bind_from(cc, "build_content_capture_accessors");
    m.bind_from(cc, "capture_content");
    m.bind_from(cc, "get_registered_capture_domains");

    const char* tr = "tavo_core.observability.tracing";
    m.bind_from(tr, "SpanAttribute");
    m.bind_from(tr, "get_tracer");

    // The twelve names bound above, and only those, form the star-import set.
    m.set("__all__", rt::list({
                         RT_ID("DEFAULT_MAX_ATTRIBUTE_BYTES"),
                         RT_ID("CaptureDomain"),
                         RT_ID("ComponentIOCaptureConfig"),
                         RT_ID("ContentCaptureConfig"),
                         RT_ID("SpanAttribute"),
                         RT_ID("build_content_capture_accessors"),
                         RT_ID("capture_content"),
                         RT_ID("configure_component_io_capture"),
                         RT_ID("get_component_io_capture_config"),
                         RT_ID("get_registered_capture_domains"),
                         RT_ID("get_tracer"),
                         RT_ID("override_component_io_capture"),
                     }));
}
