// Component.to_dynamic: a DynamicComponent that builds instances of the class per invocation.
#include "component.h"

namespace tavo::component {

Ref component_to_dynamic(Call& c) {
    // Imported when called: the dynamic component module imports this one at load.
    Ref dynamic = rt::import_from(c.globals(), "tavo_core.schema.dynamic_component", "DynamicComponent");
    return rt::call(dynamic.get(), {},
                    {{"component_class", c[0]},
                     {"init_kwargs", c[1]},
                     {"cache_instances", c[2]},
                     {"cache_size", c[3]}});
}

}  // namespace tavo::component
