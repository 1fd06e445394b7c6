// tavo_core.utils.analyzer: the former import path of the run-method analyser, kept as a deprecated alias
// of tavo_core.schema.utils.analyzer.
#include "runtime/alias.h"

RT_MODULE(tavo_core_utils_analyzer, "tavo_core.utils.analyzer",
          "DEPRECATED: The analyzer of a component's `_run` method has moved.\n"
          "\n"
          "It now lives in `tavo_core.schema.utils.analyzer`. Importing from `tavo_core.utils.analyzer` is\n"
          "deprecated and will be removed in a future version.\n") {
    m.bind_import("warnings");
    // The package loads this module silently; an application's first use of a name here is warned.
    rt::deprecated_alias(
        m, "tavo_core.schema.utils.analyzer",
        {"ArgUsages", "MethodSignature", "ParameterInfo", "ParameterKind", "RunAnalyzer", "RunArgumentUsageType",
         "RunProfile", "analyze_method"},
        "Importing from tavo_core.utils.analyzer is deprecated. Use tavo_core.schema.utils.analyzer instead.");
}
