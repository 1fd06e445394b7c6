// tavo_core.utils.concurrency: the former import path of the synchronous/asynchronous bridges, kept as a
// deprecated alias of tavo_core.concurrency.
#include "runtime/alias.h"

RT_MODULE(tavo_core_utils_concurrency, "tavo_core.utils.concurrency",
          "DEPRECATED: Import from tavo_core.concurrency instead.\n"
          "\n"
          "This module is deprecated and will be removed in a future release.\n"
          "Please update your imports to use the canonical location:\n"
          "\n"
          "    from tavo_core.concurrency import asyncify, get_default_portal, syncify\n") {
    m.bind_import("warnings");
    // The package loads this module silently; an application's first use of a name here is warned.
    rt::deprecated_alias(m, "tavo_core.concurrency", {"asyncify", "get_default_portal", "syncify"},
                         "tavo_core.utils.concurrency is deprecated. Import from tavo_core.concurrency instead.");

    m.set("__all__", rt::list({RT_ID("asyncify"), RT_ID("get_default_portal"), RT_ID("syncify")}));
}
