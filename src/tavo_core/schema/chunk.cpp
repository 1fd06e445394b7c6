// tavo_core.schema.chunk: the Chunk record, its context rendering and its preview text.
#include "runtime/classes.h"
#include "runtime/fast_paths.h"
#include "runtime/iter.h"

#include <vector>

namespace {

using rt::Call;
using rt::ParamKind;
using rt::Ref;

/// str(uuid4()), with the module's uuid4 of the moment.
Ref new_id(Call& c) { return rt::fast::uuid4_text(c.global(RT_ID("uuid4")).get()); }

// Returns True only when the content is a str instance, subclasses included; content of None or
// bytes gives False.
Ref is_text(Call& c) {
    Ref content = rt::attr(c[0], RT_ID("content"));
    return rt::boolean(rt::isinstance(content.get(), (PyObject*)&PyUnicode_Type));
}

// Mirrors is_text for bytes: a bytes instance or subclass gives True. A chunk whose content is
// None is therefore neither text nor binary.
Ref is_binary(Call& c) {
    Ref content = rt::attr(c[0], RT_ID("content"));
    return rt::boolean(rt::isinstance(content.get(), (PyObject*)&PyBytes_Type));
}

/// One content item as context text: bytes are never decoded into it.
Ref render_item(PyObject* content) {
    // None content renders as the shared empty string, so a chunk without content still puts a
    // content entry into the payload.
    if (content == Py_None) return Ref::borrow(Py_GetConstantBorrowed(Py_CONSTANT_EMPTY_STR));
    // PyBytes_Check settles real bytes quickly, and the general isinstance test runs only for
    // objects that are neither bytes nor str at the C level. Binary data is replaced by the fixed
    // marker text and never decoded.
    if (PyBytes_Check(content) || (!PyUnicode_Check(content) && rt::isinstance(content, (PyObject*)&PyBytes_Type)))
        return Ref::borrow(RT_ID("[Binary content]"));
    // Anything else, normally a str, is returned unchanged rather than converted with str().
    return Ref::borrow(content);
}

// Native body of the static method: its single argument is the item to render, and there is no
// self.
Ref render_context_content(Call& c) { return render_item(c[0]); }

/// The record's own `_render_context_content` function, which to_context calls directly.
struct OwnRender : rt::State<OwnRender> {
    // The unwrapped function object made at module load, which rendered compares by identity.
    Ref render;
    explicit OwnRender(Ref r) : render(std::move(r)) {}
    auto refs() { return std::tie(render); }
};

/// `render(item)`, where `render` is the chunk's `_render_context_content` as just read: the record's own
/// static method renders without a call through the interpreter.
Ref rendered(Call& c, PyObject* render, PyObject* item) {
    // Reading the static method through the chunk gives back this same function unless a subclass
    // or instance replaces it. An override, for example a subclass that renders bytes as hex, is
    // still called through the interpreter and so takes effect.
    if (render == c.state<OwnRender>().render.get()) return render_item(item);
    return rt::call(render, {item});
}

// Each attribute, the configuration's fields included, is read where the method's statements read it
// (a call's function before its argument): reading the chunk or rendering an item may run Python code
// that changes them.
Ref to_context(Call& c) {
    PyObject* self = c[0];
    PyObject* render_name = RT_ID("_render_context_content");
    Ref config = Ref::borrow(c[1]);
    // Without a config, the module global is read at each call, so rebinding
    // _DEFAULT_CHUNK_CONTEXT_CONFIG in the module changes the default for later calls.
    if (config.is_none()) config = c.global(RT_ID("_DEFAULT_CHUNK_CONTEXT_CONFIG"));
    // config.fields is read afresh for every test, not once, because an earlier attribute read or
    // rendering may have replaced it. Membership uses the container's own in, so a list, tuple or
    // set of names all work.
    auto selects = [&](PyObject* name) {  // `name in config.fields`
        Ref fields = rt::attr(config.get(), RT_ID("fields"));
        return rt::check(PySequence_Contains(fields.get(), name)) != 0;
    };

    // Keys enter the payload in a fixed order (id, metadata, score, content, additional_context),
    // whatever order config.fields lists them in. With the default fields the payload is
    // {"content": ..., "additional_context": [...]}.
    Ref payload = rt::dict();
    for (PyObject* name : {RT_ID("id"), RT_ID("metadata"), RT_ID("score")}) {
        if (!selects(name)) continue;
        // These three attributes are stored as they are, without rendering.
        Ref value = rt::attr(self, name);
        rt::check(PyDict_SetItem(payload.get(), name, value.get()));
    }
    if (selects(RT_ID("content"))) {
        // The renderer is read before the content, just as a call evaluates its function before
        // its argument.
        Ref render = rt::attr(self, render_name);
        Ref value = rt::attr(self, RT_ID("content"));
        Ref shown = rendered(c, render.get(), value.get());
        rt::check(PyDict_SetItem(payload.get(), RT_ID("content"), shown.get()));
    }
    if (selects(RT_ID("additional_context"))) {
        Ref items = rt::attr(self, RT_ID("additional_context"));
        std::vector<Ref> texts;  // the list is made once every item is rendered
        Ref it = Ref::steal(PyObject_GetIter(items.get()));
        // An empty Ref from rt::next ends the loop at the end of the iteration.
        while (rt::Ref item = rt::next(it.get())) {
            // The renderer is read again for each item, so a rendering that rebinds it affects
            // every item after it.
            Ref render = rt::attr(self, render_name);
            texts.push_back(rendered(c, render.get(), item.get()));
        }
        // For additional_context ["a", b"xy"] the list becomes ["a", "[Binary content]"].
        Ref shown = rt::list_of(std::move(texts));
        rt::check(PyDict_SetItem(payload.get(), RT_ID("additional_context"), shown.get()));
    }
    // Template rendering is left to the config's own render method, which receives the payload
    // dict.
    Ref text = rt::call_method(config.get(), RT_ID("render"), {payload.get()});
    // Any falsy result, including an empty string or None, comes back as the empty string, like
    // text or "".
    if (rt::truthy(text.get())) return text;
    return Ref::borrow(Py_GetConstantBorrowed(Py_CONSTANT_EMPTY_STR));
}

/// `get_value_repr(value)`, the module's function of the moment.
Ref preview(Call& c, PyObject* value) { return rt::call(c.global(RT_ID("get_value_repr")).get(), {value}); }

/// `format(get_value_repr(self.<name>), "")`: the function is read before the attribute, as a call reads them.
Ref preview_text(Call& c, PyObject* self, PyObject* name) {
    // Reading get_value_repr first keeps the order of get_value_repr(self.name). A property getter
    // that rebinds the global therefore does not affect this call.
    Ref fn = c.global(RT_ID("get_value_repr"));
    Ref value = rt::attr(self, name);
    // Formatting with an empty spec gives str() of the preview for ordinary objects.
    return rt::format_plain(rt::call(fn.get(), {value.get()}).get());
}

// Each part is read where the f-string reads it, after the parts before it are formatted: a format or a
// preview may run Python code that changes the chunk.
Ref chunk_repr(Call& c) {
    PyObject* self = c[0];
    // The id is formatted before the content preview is built, following the f-string's
    // left-to-right order.
    Ref id_text = rt::format_plain(rt::attr(self, RT_ID("id")).get());
    Ref content_text = preview_text(c, self, RT_ID("content"));
    Ref items;
    {
        std::vector<Ref> previews;  // the list is made once every preview exists
        Ref additional = rt::attr(self, RT_ID("additional_context"));
        Ref it = Ref::steal(PyObject_GetIter(additional.get()));
        while (rt::Ref item = rt::next(it.get())) previews.push_back(preview(c, item.get()));
        items = rt::list_of(std::move(previews));
    }
    Ref items_text = rt::format_plain(items.get());
    Ref metadata_text = preview_text(c, self, RT_ID("metadata"));
    Ref score_text = rt::format_plain(rt::attr(self, RT_ID("score")).get());
    // %U takes str objects, and every part above is already formatted text. A chunk whose score is
    // None ends in score=None).
    return Ref::steal(PyUnicode_FromFormat("Chunk(id=%U, content=%U, additional_context=%U, metadata=%U, score=%U)",
                                           id_text.get(), content_text.get(), items_text.get(), metadata_text.get(),
                                           score_text.get()));
}

}  // namespace

RT_MODULE(tavo_core_schema_chunk, "tavo_core.schema.chunk",
          "Defines the Chunk schema, which represents a chunk of content retrieved from a vector store.") {
    // bind_from also stores each name in the module namespace. The functions above read uuid4 and
    // get_value_repr through those globals when they are called, not at load.
    Ref Annotated = m.bind_from("typing", "Annotated");
    Ref Any = m.bind_from("typing", "Any");
    m.bind_from("uuid", "uuid4");
    Ref BaseModel = m.bind_from("pydantic", "BaseModel");
    Ref Field = m.bind_from("pydantic", "Field");
    Ref ContextConfig = m.bind_from("tavo_core.schema.context_config", "ContextConfig");
    m.bind_from("tavo_core.utils.repr", "get_value_repr");

    // Content = Annotated[str, Field(min_length=1)] | Annotated[bytes, Field(min_length=1)]
    Ref one = rt::integer(1);
    // A fresh Field(min_length=1) is made for each type, so str and bytes content must each be
    // non-empty; "" or b"" fails validation.
    auto non_empty = [&](PyObject* type) {
        Ref info = rt::call(Field.get(), {}, {{"min_length", one.get()}});
        return rt::subscript(Annotated.get(), {type, info.get()});
    };
    Ref text_item = non_empty((PyObject*)&PyUnicode_Type);
    Ref bytes_item = non_empty((PyObject*)&PyBytes_Type);
    // Content is also exposed at module level; it is the item type of both content and
    // additional_context.
    Ref Content = rt::union_of({text_item.get(), bytes_item.get()});
    m.set("Content", Content);

    // The default config selects only content and additional_context, so id, metadata and score
    // stay out of the payload. Its template places {context_json} inside context tags.
    Ref default_config = rt::call(ContextConfig.get(), {},
                                  {{"fields", rt::list({RT_ID("content"), RT_ID("additional_context")}).get()},
                                   {"template", rt::str("<context>{context_json}</context>").get()}});
    m.set("_DEFAULT_CHUNK_CONTEXT_CONFIG", default_config);

    // content is only annotated, with no default, so pydantic requires it at construction even
    // though None is accepted.
    Ref optional_content = rt::union_of({Content.get(), Py_None});
    Ref list_content = rt::subscript((PyObject*)&PyList_Type, {Content.get()});
    Ref dict_str_any = rt::subscript((PyObject*)&PyDict_Type, {(PyObject*)&PyUnicode_Type, Any.get()});
    Ref optional_float = rt::union_of({(PyObject*)&PyFloat_Type, Py_None});
    Ref str_t = Ref::borrow((PyObject*)&PyUnicode_Type);
    Ref bool_t = Ref::borrow((PyObject*)&PyBool_Type);

    // Chunk subclasses pydantic's BaseModel, and arbitrary_types_allowed is passed as a class
    // keyword.
    rt::ClassBuilder b(m, "Chunk", {BaseModel.get()});
    b.keyword("arbitrary_types_allowed", Ref::borrow(Py_True));
    b.doc("Represents a chunk of content retrieved from a vector store.\n"
          "\n"
          "Attributes:\n"
          "    id (str): A unique identifier for the chunk. Defaults to a random UUID.\n"
          "    content (str | bytes | None): The content of the chunk, either text, binary, or None.\n"
          "    additional_context (list[str | bytes]): Additional content to be added as context of the chunk.\n"
          "    metadata (dict[str, Any]): Additional metadata associated with the chunk. Defaults to an empty "
          "dictionary.\n"
          "    score (float | None): Similarity score of the chunk (if available). Defaults to None.\n");

    // The factory runs new_id for each instance, so every Chunk built without an id gets a new
    // uuid4 string.
    b.field("id", str_t, rt::call(Field.get(), {}, {{"default_factory", b.fn("<lambda>", {}, new_id).get()}}));
    b.annotate("content", optional_content);
    // Using list and dict as default factories gives each instance its own empty container instead
    // of one shared object.
    b.field("additional_context", list_content,
            rt::call(Field.get(), {}, {{"default_factory", (PyObject*)&PyList_Type}}));
    b.field("metadata", dict_str_any, rt::call(Field.get(), {}, {{"default_factory", (PyObject*)&PyDict_Type}}));
    b.field("score", optional_float, rt::none());

    Ref render_fn =
        b.fn("_render_context_content", {{"content", ParamKind::Pos, {}, optional_content}}, render_context_content,
             {.doc = "Renders one content item for context output.\n"
                     "\n"
                     "Args:\n"
                     "    content (str | bytes | None): The content item.\n"
                     "\n"
                     "Returns:\n"
                     "    str: The text itself, \"[Binary content]\" for bytes, or an empty string for None.\n",
              .returns = str_t});
    // The class attribute is a staticmethod wrapping render_fn. Attribute access unwraps it back
    // to render_fn, which is what the identity test in rendered relies on.
    b.attr("_render_context_content", Ref::steal(PyStaticMethod_New(render_fn.get())));
    b.method("__repr__", {{"self"}}, chunk_repr,
             {.doc = "Returns a short preview of the chunk.\n"
                     "\n"
                     "Returns:\n"
                     "    str: The id, previews of the content, additional context and metadata, and the score.\n",
              .returns = str_t});

    // Public native methods join the class once it exists (pydantic's metaclass refuses them in the body).
    b.after("is_text",
            b.fn("is_text", {{"self"}}, is_text,
                 {.doc = "Checks if the content is text.\n\nReturns:\n    bool: True if the content is a string.\n",
                  .returns = bool_t}));
    // is_binary, like is_text, is attached only after the class exists.
    b.after("is_binary",
            b.fn("is_binary", {{"self"}}, is_binary,
                 {.doc = "Checks if the content is binary.\n\nReturns:\n    bool: True if the content is bytes.\n",
                  .returns = bool_t}));
    // config takes a ContextConfig or None and defaults to None, which to_context maps to the
    // module's default config.
    Ref optional_config = rt::union_of({ContextConfig.get(), Py_None});
    // The closure carries render_fn itself, not the staticmethod wrapper, so rendered compares
    // against the object that attribute access returns.
    b.after(
        "to_context",
        b.fn("to_context", {{"self"}, {"config", ParamKind::Pos, rt::none(), optional_config}}, to_context,
             {.doc =
                  "Renders the chunk as context text.\n"
                  "\n"
                  "Args:\n"
                  "    config (ContextConfig | None): The rendering configuration. Defaults to None, which uses the\n"
                  "        chunk's default configuration (content and additional context as JSON).\n"
                  "\n"
                  "Returns:\n"
                  "    str: The rendered context text, or an empty string if no configured fields resolve.\n",
              .closure = rt::make_state<OwnRender>(render_fn),
              .returns = str_t}));
    // build creates the class, and only then are the functions registered with after attached.
    b.build();
}
