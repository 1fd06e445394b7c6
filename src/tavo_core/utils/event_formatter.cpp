// tavo_core.utils.event_formatter: the log text of one content chunk.
#include "runtime/dict_walk.h"
#include "runtime/classes.h"
#include "runtime/iter.h"

#include <vector>

namespace {

using rt::Call;
using rt::ParamKind;
using rt::Param;
using rt::Ref;

/// Appends the plain text of a value, as a replacement field of a formatted string literal gives it.
void add_text_of(rt::TextBuilder& out, PyObject* value) {
    if (PyUnicode_CheckExact(value)) return out.add(value);
    Ref text = Ref::steal(PyObject_Format(value, RT_ID("")));
    out.add(text.get());
}

Ref format_chunk_for_logging(Call& c) {
    PyObject* chunk = c[0];
    PyObject* rank = c[1];
    static PyObject* const ellipsis = rt::intern("...");

    Ref is_text = rt::call_attr(chunk, RT_ID("is_text"));
    Ref preview;
    if (rt::truthy(is_text.get())) {
        Ref content = rt::attr(chunk, RT_ID("content"));
        Ref limit = c.global(RT_ID("MAX_PREVIEW_LENGTH"));
        preview = rt::cut_text(content.get(), limit.get(), ellipsis);
    }

    rt::TextBuilder message;
    Ref id = rt::attr(chunk, RT_ID("id"));
    message.add_ascii("ID: ");
    add_text_of(message, id.get());
    message.add_ascii("\n    Content: ");
    if (preview) add_text_of(message, preview.get());
    else message.add_ascii("(Binary content)");

    // `chunk.score` and `chunk.metadata` are tested and dropped, then read again where they are
    // written: testing them and the flags may run Python code, which may have replaced them.
    bool has_score;
    {
        Ref score = rt::attr(chunk, RT_ID("score"));
        has_score = !score.is_none();
    }
    if (has_score && rt::truthy(c[2])) {
        Ref score = rt::attr(chunk, RT_ID("score"));
        message.add_ascii("\n    Score: ");
        add_text_of(message, score.get());
    }

    bool has_metadata;
    {
        Ref metadata = rt::attr(chunk, RT_ID("metadata"));
        has_metadata = rt::truthy(metadata.get());
    }
    if (has_metadata && rt::truthy(c[3])) {
        Ref metadata = rt::attr(chunk, RT_ID("metadata"));
        message.add_ascii("\n    Metadata:");
        auto entry = [&](PyObject* key, PyObject* value) {
            message.add_ascii("\n      - ");
            add_text_of(message, key);
            message.add_ascii(": ");
            add_text_of(message, value);
        };
        // `for key, value in metadata.items()`: pending signal handlers run where the loop jumps back,
        // and a plain dict's size is checked before each step, as its iterator does.
        rt::for_each_item(metadata.get(), entry);
    }
    Ref body = message.finish();

    rt::TextBuilder out;
    out.add_ascii("\n  - ");
    if (rt::truthy(rank)) {
        out.add_ascii("Rank: ");
        add_text_of(out, rank);
        out.add_ascii("\n    ");
    }
    out.add(body.get());
    return out.finish();
}

Ref format_chunk_message(Call& c) {
    Ref current = c.global(RT_ID("format_chunk_for_logging"));
    return rt::call(current.get(), {c[0], c[1], c[2], c[3]});
}

const char* const kDoc =
    "Formats a log to display a single chunk.\n"
    "\n"
    "Args:\n"
    "    chunk: The chunk to be formatted.\n"
    "    rank: The optional rank of the formatted chunk. Defaults to None.\n"
    "    include_score: Whether to include the score in the formatted message. Defaults to True.\n"
    "    include_metadata: Whether to include the metadata in the formatted message. Defaults to True.\n"
    "\n"
    "Returns:\n"
    "    A formatted log message that displays information about the logged chunk.\n";

}  // namespace

RT_MODULE(tavo_core_utils_event_formatter, "tavo_core.utils.event_formatter",
          "Utility functions for formatting events.") {
    Ref deprecated = m.bind_from("tavo_core.utils.imports", "deprecated");
    m.bind_from("tavo_core.utils.repr", "MAX_PREVIEW_LENGTH");

    // Annotations are kept as their text: the chunk record is not imported here.
    auto params = []() -> std::vector<Param> {
        return {{"chunk", ParamKind::Pos, {}, rt::str("Chunk")},
                {"rank", ParamKind::Pos, rt::none(), rt::str("int | None")},
                {"include_score", ParamKind::Pos, rt::boolean(true), rt::str("bool")},
                {"include_metadata", ParamKind::Pos, rt::boolean(true), rt::str("bool")}};
    };
    m.set("format_chunk_for_logging", rt::function(m, "format_chunk_for_logging", params(), format_chunk_for_logging,
                                                   rt::FnOptions{.doc = kDoc, .returns = rt::str("str")}));
    Ref old = rt::function(m, "format_chunk_message", params(), format_chunk_message,
                           rt::FnOptions{.doc = kDoc, .returns = rt::str("str")});
    Ref decorator = rt::call(deprecated.get(), {},
                             {{"deprecated_in", rt::str("0.4.0").get()},
                              {"removed_in", rt::str("0.5.0").get()},
                              {"details", rt::str("Use format_chunk_for_logging instead.").get()}});
    m.set("format_chunk_message", rt::call(decorator.get(), {old.get()}));
}
