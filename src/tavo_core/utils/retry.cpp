// tavo_core.utils.retry: the former import path of the retry layer, kept as a deprecated alias of
// tavo_core.retry.
#include "runtime/alias.h"

RT_MODULE(tavo_core_utils_retry, "tavo_core.utils.retry",
          "DEPRECATED: Import from tavo_core.retry instead.\n"
          "\n"
          "This module is deprecated and will be removed in a future release.\n"
          "Please update your imports to use the canonical location:\n"
          "\n"
          "    from tavo_core.retry import RetryConfig, retry\n") {
    m.bind_import("warnings");
    // The package loads this module silently; an application's first use of a name here is warned.
    rt::deprecated_alias(m, "tavo_core.retry",
                         {"BASE_EXPONENTIAL_BACKOFF", "RetryConfig", "_calculate_delay", "_retry_async", "retry"},
                         "tavo_core.utils.retry is deprecated. Import from tavo_core.retry instead.");

    m.set("__all__", rt::list({RT_ID("BASE_EXPONENTIAL_BACKOFF"), RT_ID("RetryConfig"), RT_ID("_calculate_delay"),
                               RT_ID("_retry_async"), RT_ID("retry")}));
}
