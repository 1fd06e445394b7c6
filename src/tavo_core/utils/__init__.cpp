// tavo_core.utils: the package facade of the utility modules.
//
// The imports run in the facade's documented order. The four deprecated alias modules
// (tavo_core.utils.analyzer, .concurrency, .logger_manager, .retry) are loaded at their steps, but their
// names are bound from their new homes: an alias warns only when an application uses a name through it,
// so importing the facade issues no DeprecationWarning. Every name is bound after its module loaded, and
// the alias modules are loaded here before anyone else can, so `binary_handler_factory` and `retry` stay
// the functions whatever is imported later, hiding the submodules of the same names from attribute access.
#include "runtime/module.h"

RT_MODULE(tavo_core_utils, "tavo_core.utils", "Utility modules for use in the TAVO Core package.") {
    m.bind_from("tavo_core.schema.utils.analyzer", {"RunAnalyzer"});
    m.import("tavo_core.utils.analyzer");
    m.bind_from("tavo_core.schema.utils.analyzer", {"ArgUsages", "MethodSignature", "ParameterInfo", "ParameterKind",
                                                    "RunArgumentUsageType", "RunProfile", "analyze_method"});
    m.bind_from("tavo_core.utils.binary_handler_factory", {"BinaryHandlingStrategy", "binary_handler_factory"});
    m.bind_from("tavo_core.utils.chunk_metadata_merger", {"ChunkMetadataMerger"});
    m.import("tavo_core.utils.concurrency");
    m.bind_from("tavo_core.concurrency", {"asyncify", "get_default_portal", "syncify"});
    m.bind_from("tavo_core.utils.event_formatter", {"format_chunk_for_logging", "format_chunk_message"});
    m.bind_from("tavo_core.utils.google_sheets", {"load_gsheets"});
    m.bind_from("tavo_core.utils.imports", {"check_optional_packages", "deprecated"});
    m.import("tavo_core.utils.logger_manager");
    m.bind_from("tavo_core.logging", {"LoggerManager"});
    m.bind_from("tavo_core.utils.merger_method", {"MergerMethod"});
    m.bind_from("tavo_core.utils.mergers", {"concatenate", "merge_overlapping_strings", "pick_first", "pick_last"});
    m.bind_from("tavo_core.utils.repr", {"get_value_repr"});
    m.import("tavo_core.utils.retry");
    m.bind_from("tavo_core.retry", {"RetryConfig", "retry"});
    m.bind_from("tavo_core.utils.similarity", {"cosine"});
    m.bind_from("tavo_core.utils.validation", {"is_valid_url", "validate_enum", "validate_string_enum"});

    m.set_all({"ArgUsages",
               "BinaryHandlingStrategy",
               "ChunkMetadataMerger",
               "LoggerManager",
               "MethodSignature",
               "MergerMethod",
               "ParameterInfo",
               "ParameterKind",
               "RetryConfig",
               "RunAnalyzer",
               "RunArgumentUsageType",
               "RunProfile",
               "analyze_method",
               "asyncify",
               "binary_handler_factory",
               "check_optional_packages",
               "concatenate",
               "cosine",
               "deprecated",
               "format_chunk_for_logging",
               "format_chunk_message",
               "get_default_portal",
               "get_value_repr",
               "load_gsheets",
               "merge_overlapping_strings",
               "pick_first",
               "pick_last",
               "retry",
               "syncify",
               "is_valid_url",
               "validate_enum",
               "validate_string_enum"});
}
