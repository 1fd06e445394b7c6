// tavo_core.constants: the shared enumerations.
#include "runtime/classes.h"

RT_MODULE(tavo_core_constants, "tavo_core.constants", "Contains constants used throughout the tavo_core package.") {
    // Bound from the standard enum module and kept as references: each make_enum call below takes
    // one as its base class.
    rt::Ref IntEnum = m.bind_from("enum", "IntEnum");
    rt::Ref StrEnum = m.bind_from("enum", "StrEnum");

    // As an IntEnum, levels order numerically, so with severity INFO (2) a DEBUG (1) event
    // compares below it.
    rt::make_enum(m, IntEnum.get(), "EventLevel", "Defines event levels for the event emitter module.",
                  {{"TRACE", rt::integer(0)},
                   {"DEBUG", rt::integer(1)},
                   {"INFO", rt::integer(2)},
                   {"WARN", rt::integer(3)},
                   {"ERROR", rt::integer(4)},
                   {"FATAL", rt::integer(5)}});
    // StrEnum members are str instances, so each compares equal to its plain text, e.g.
    // EventType.CODE == "code".
    rt::make_enum(m, StrEnum.get(), "EventType", "Defines event types for the event emitter module.",
                  {{"ACTIVITY", rt::str("activity")},
                   {"CODE", rt::str("code")},
                   {"REFERENCE", rt::str("reference")},
                   {"RESPONSE", rt::str("response")},
                   {"STATUS", rt::str("status")},
                   {"THINKING", rt::str("thinking")}});
    // Being texts, members concatenate like str: EventType.THINKING + EventTypeSuffix.START gives
    // "thinking_start".
    rt::make_enum(m, StrEnum.get(), "EventTypeSuffix", "Defines suffixes for block based event types.",
                  {{"START", rt::str("_start")}, {"END", rt::str("_end")}});
    rt::make_enum(m, StrEnum.get(), "EventValueType", "Defines value types for the event schema.",
                  {{"AUDIO", rt::str("audio")},
                   {"BYTES", rt::str("bytes")},
                   {"IMAGE", rt::str("image")},
                   {"JSON", rt::str("json")},
                   {"TEXT", rt::str("text")},
                   {"VIDEO", rt::str("video")}});

    // A plain class rather than an enum: its attributes are bare texts, with no members to iterate
    // or look up by value.
    rt::ClassBuilder chunk_meta(m, "DefaultChunkMetadata");
    chunk_meta.doc("Defines constants for default chunk metadata keys.");
    chunk_meta.attr("CHUNK_ID", rt::str("chunk_id"));
    chunk_meta.attr("PREV_CHUNK_ID", rt::str("previous_chunk"));
    chunk_meta.attr("NEXT_CHUNK_ID", rt::str("next_chunk"));
    // Every attribute is set before build(), which makes the class from them.
    chunk_meta.build();

    // Iteration yields the members in this order: TEXT, SIMPLE, JSON.
    rt::make_enum(m, StrEnum.get(), "LogMode", "Defines supported log modes for the SDK logging system.",
                  {{"TEXT", rt::str("text")}, {"SIMPLE", rt::str("simple")}, {"JSON", rt::str("json")}});
}
