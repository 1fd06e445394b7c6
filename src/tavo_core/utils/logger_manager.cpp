// tavo_core.utils.logger_manager: the former import path of the logging names, kept as a deprecated alias.
#include "runtime/alias.h"

RT_MODULE(tavo_core_utils_logger_manager, "tavo_core.utils.logger_manager",
          "DEPRECATED: Import from tavo_core.logging instead.\n"
          "\n"
          "This module is deprecated and will be removed in a future release.\n"
          "Please update your imports to use the canonical location:\n"
          "\n"
          "    from tavo_core.logging import LoggerManager\n") {
    m.bind_import("warnings");
    // The package loads this module silently; an application's first use of a name here is warned.
    rt::deprecated_alias(m, "tavo_core.logging",
                         {"DEFAULT_DATE_FORMAT", "JSON_ERROR_FIELDS_MAP", "LOG_FORMAT_KEY", "LOG_FORMAT_MAP",
                          "RICH_CLOSE_TAG", "TEXT_COLOR_MAP", "LoggerManager", "SimpleRichHandler", "TextRichHandler"},
                         "tavo_core.utils.logger_manager is deprecated. Import from tavo_core.logging instead.");

    m.set("__all__", rt::list({RT_ID("DEFAULT_DATE_FORMAT"), RT_ID("JSON_ERROR_FIELDS_MAP"), RT_ID("LOG_FORMAT_MAP"),
                               RT_ID("LOG_FORMAT_KEY"), RT_ID("LoggerManager"), RT_ID("RICH_CLOSE_TAG"),
                               RT_ID("SimpleRichHandler"), RT_ID("TEXT_COLOR_MAP"), RT_ID("TextRichHandler")}));
}
