// tavo_core.event.hook.event_hook: the abstract base of event hooks.
#include "runtime/classes.h"
#include "runtime/async_method.h"

namespace {}  // namespace

RT_MODULE(tavo_core_event_hook_event_hook, "tavo_core.event.hook.event_hook", "Defines an interface for event hooks.") {
    rt::Ref ABC = m.bind_from("abc", "ABC");
    rt::Ref abstractmethod = m.bind_from("abc", "abstractmethod");
    rt::Ref Event = m.bind_from("tavo_core.schema", "Event");

    // With ABC as the base, the abstractmethod marker on __call__ blocks instantiating any
    // subclass that does not override it.
    rt::ClassBuilder b(m, "BaseEventHook", {ABC.get()});
    b.doc("An abstract base class for all event hooks.");
    // b.fn returns the function without attaching it, so it can be wrapped first. Its async body
    // is rt::not_implemented.
    rt::Ref call = b.fn("__call__", {{"self"}, {"event", rt::ParamKind::Pos, {}, Event}},
                        rt::async_method<rt::not_implemented>,
                        {.doc = "Applies the hook to the event.\n\n"
                                "This method must be implemented by subclasses to define how the hook is applied to "
                                "the event.\n\n"
                                "Args:\n"
                                "    event (Event): The event to apply the hook to.\n\n"
                                "Returns:\n"
                                "    Event: The event after the hook is applied.",
                         .is_async = true,
                         .returns = Event});
    // The wrapped function is what the class gets as __call__.
    b.attr("__call__", rt::call(abstractmethod.get(), {call.get()}));
    b.build();
}
