// tavo_core.utils: the package facade of the utility modules.
//
// Every name is bound from its home module, never through a deprecated alias module, so importing the
// facade issues no DeprecationWarning; the alias modules still warn when imported directly. Names are
// added here, in the facade's order, as their modules are built.
#include "runtime/module.h"

RT_MODULE(tavo_core_utils, "tavo_core.utils", "Utility modules for use in the TAVO Core package.") {
    m.bind_from("tavo_core.logging", "LoggerManager");

    m.set("__all__", rt::list({RT_ID("LoggerManager")}));
}
