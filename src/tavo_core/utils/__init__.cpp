// tavo_core.utils: the package facade of the utility modules.
//
// The imports run in the facade's documented order. The names of the four deprecated alias modules
// (tavo_core.utils.analyzer, .concurrency, .logger_manager, .retry) are bound from their new homes, so
// importing the facade issues no DeprecationWarning; an alias module still warns once when imported
// itself. The names are bound after their modules load, so `binary_handler_factory` and `retry` are the
// functions, hiding the submodules of the same names from attribute access.
#include "runtime/module.h"

RT_MODULE(tavo_core_utils, "tavo_core.utils", "Utility modules for use in the TAVO Core package.") {
    m.bind_from("tavo_core.schema.utils.analyzer", {"RunAnalyzer"});
    m.bind_from("tavo_core.schema.utils.analyzer",  // what the alias tavo_core.utils.analyzer re-exports
                {"ArgUsages", "MethodSignature", "ParameterInfo", "ParameterKind", "RunArgumentUsageType", "RunProfile",
                 "analyze_method"});
    m.bind_from("tavo_core.utils.binary_handler_factory", {"BinaryHandlingStrategy", "binary_handler_factory"});
    m.bind_from("tavo_core.utils.chunk_metadata_merger", {"ChunkMetadataMerger"});
    m.bind_from("tavo_core.concurrency", {"asyncify", "get_default_portal", "syncify"});  // alias .concurrency
    m.bind_from("tavo_core.utils.event_formatter", {"format_chunk_for_logging", "format_chunk_message"});
    m.bind_from("tavo_core.utils.google_sheets", {"load_gsheets"});
    m.bind_from("tavo_core.utils.imports", {"check_optional_packages", "deprecated"});
    m.bind_from("tavo_core.logging", {"LoggerManager"});  // alias .logger_manager
    m.bind_from("tavo_core.utils.merger_method", {"MergerMethod"});
    m.bind_from("tavo_core.utils.mergers", {"concatenate", "merge_overlapping_strings", "pick_first", "pick_last"});
    m.bind_from("tavo_core.utils.repr", {"get_value_repr"});
    m.bind_from("tavo_core.retry", {"RetryConfig", "retry"});  // alias .retry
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
