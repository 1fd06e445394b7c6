// tavo_core.schema.utils: helpers of the schema package (main-method resolution).
#include "runtime/module.h"

RT_MODULE(tavo_core_schema_utils, "tavo_core.schema.utils", "Utility modules for use within the schema package.") {
    m.bind_from("tavo_core.schema.utils.main_method_resolver", "MainMethodResolver");
    m.set("__all__", rt::list({RT_ID("MainMethodResolver")}));
}
