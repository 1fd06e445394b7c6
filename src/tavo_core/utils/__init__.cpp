// tavo_core.utils: the package facade of the utility modules.
//
// Every name is bound from its home module, never through a deprecated alias module, so importing the
// facade issues no DeprecationWarning; the alias modules still warn when imported directly. Names are
// added here, in the facade's order, as their modules are built.
#include "runtime/module.h"

RT_MODULE(tavo_core_utils, "tavo_core.utils", "Utility modules for use in the TAVO Core package.") {
    for (const char* name : {"RunAnalyzer", "ArgUsages", "MethodSignature", "ParameterInfo", "ParameterKind",
                             "RunArgumentUsageType", "RunProfile", "analyze_method"})
        m.bind_from("tavo_core.schema.utils.analyzer", name);
    m.bind_from("tavo_core.utils.binary_handler_factory", "BinaryHandlingStrategy");
    m.bind_from("tavo_core.utils.binary_handler_factory", "binary_handler_factory");
    m.bind_from("tavo_core.concurrency", "asyncify");
    m.bind_from("tavo_core.concurrency", "get_default_portal");
    m.bind_from("tavo_core.concurrency", "syncify");
    m.bind_from("tavo_core.utils.imports", "check_optional_packages");
    m.bind_from("tavo_core.utils.imports", "deprecated");
    m.bind_from("tavo_core.logging", "LoggerManager");
    m.bind_from("tavo_core.utils.repr", "get_value_repr");
    m.bind_from("tavo_core.retry", "RetryConfig");
    m.bind_from("tavo_core.retry", "retry");
    m.bind_from("tavo_core.utils.validation", "is_valid_url");
    m.bind_from("tavo_core.utils.validation", "validate_enum");
    m.bind_from("tavo_core.utils.validation", "validate_string_enum");

    m.set("__all__", rt::list({
                         RT_ID("RunAnalyzer"),
                         RT_ID("ArgUsages"),
                         RT_ID("MethodSignature"),
                         RT_ID("ParameterInfo"),
                         RT_ID("ParameterKind"),
                         RT_ID("RunArgumentUsageType"),
                         RT_ID("RunProfile"),
                         RT_ID("analyze_method"),
                         RT_ID("BinaryHandlingStrategy"),
                         RT_ID("binary_handler_factory"),
                         RT_ID("asyncify"),
                         RT_ID("get_default_portal"),
                         RT_ID("syncify"),
                         RT_ID("check_optional_packages"),
                         RT_ID("deprecated"),
                         RT_ID("LoggerManager"),
                         RT_ID("get_value_repr"),
                         RT_ID("RetryConfig"),
                         RT_ID("retry"),
                         RT_ID("is_valid_url"),
                         RT_ID("validate_enum"),
                         RT_ID("validate_string_enum"),
                     }));
}
