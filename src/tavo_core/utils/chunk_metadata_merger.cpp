// tavo_core.utils.chunk_metadata_merger: ChunkMetadataMerger, which merges chunk metadata key by key.
#include "runtime/classes.h"
#include "runtime/iter.h"

namespace {

using rt::Call;
using rt::ParamKind;
using rt::Ref;

Ref init(Call& c) {
    PyObject* self = c[0];
    Ref merger_map;
    if (rt::truthy(c[1])) {
        merger_map = Ref::borrow(c[1]);
    } else {
        Ref keys = c.global(RT_ID("DefaultChunkMetadata"));
        Ref prev_key = rt::getattr(keys.get(), RT_ID("PREV_CHUNK_ID"));
        Ref next_key = rt::getattr(keys.get(), RT_ID("NEXT_CHUNK_ID"));
        Ref first = c.global(RT_ID("pick_first"));
        Ref last = c.global(RT_ID("pick_last"));
        merger_map = rt::dict();
        rt::check(PyDict_SetItem(merger_map.get(), prev_key.get(), first.get()));
        rt::check(PyDict_SetItem(merger_map.get(), next_key.get(), last.get()));
    }
    rt::setattr(self, RT_ID("merger_map"), merger_map.get());
    Ref default_merger = rt::truthy(c[2]) ? Ref::borrow(c[2]) : c.global(RT_ID("pick_first"));
    rt::setattr(self, RT_ID("default_merger"), default_merger.get());
    rt::setattr(self, RT_ID("retained_keys"), c[3]);
    return rt::none();
}

/// `set(metadata.keys())`.
Ref key_set(PyObject* metadata) {
    if (PyDict_CheckExact(metadata)) return Ref::steal(PySet_New(metadata));
    Ref keys = rt::call_method(metadata, RT_ID("keys"));
    return Ref::steal(PySet_New(keys.get()));
}

/// The keys every metadata dictionary has: `set.intersection(*(set(m.keys()) for m in metadatas))`.
Ref common_keys(PyObject* metadatas) {
    Ref it = Ref::steal(PyObject_GetIter(metadatas));
    Ref common;
    while (rt::Ref metadata = rt::next(it.get())) {
        if (!common) {
            common = key_set(metadata.get());
        } else if (PyDict_CheckExact(metadata.get())) {
            // Keep what this dictionary has, without a set of its own keys.
            Ref kept = Ref::steal(PySet_New(nullptr));
            Ref keys = Ref::steal(PyObject_GetIter(common.get()));
            while (rt::Ref key = rt::next(keys.get())) {
                if (rt::check(PyDict_Contains(metadata.get(), key.get()))) rt::check(PySet_Add(kept.get(), key.get()));
            }
            common = std::move(kept);
        } else {
            Ref keys = key_set(metadata.get());
            common = Ref::steal(PyNumber_And(common.get(), keys.get()));
        }
    }
    if (!common) rt::raise(PyExc_TypeError, "unbound method set.intersection() needs an argument");
    return common;
}

Ref get_retained_keys(Call& c) {
    Ref common = common_keys(c[1]);
    Ref configured = rt::getattr(c[0], RT_ID("retained_keys"));
    Ref retained = rt::truthy(configured.get()) ? configured : common;
    Ref missing = Ref::steal(PyNumber_Subtract(retained.get(), common.get()));
    if (rt::truthy(missing.get())) {
        Ref text = Ref::steal(PyObject_Format(missing.get(), RT_ID("")));
        Ref message = Ref::steal(PyUnicode_FromFormat("The following keys are missing in the metadata: %U",
                                                      text.get()));
        rt::raise_exc(rt::call(PyExc_ValueError, {message.get()}).get());
    }
    return retained;
}

Ref merge(Call& c) {
    PyObject* self = c[0];
    PyObject* metadatas = c[1];
    Ref result = rt::dict();
    if (!rt::truthy(metadatas)) return result;
    Ref keys = rt::call_method(self, RT_ID("_get_retained_keys"), {metadatas});
    Ref merger_map = rt::getattr(self, RT_ID("merger_map"));
    Ref default_merger = rt::getattr(self, RT_ID("default_merger"));

    Ref seq = Ref::steal(PySequence_Fast(metadatas, "metadatas must be iterable"));
    Ref it = Ref::steal(PyObject_GetIter(keys.get()));
    while (rt::Ref key = rt::next(it.get())) {
        // The caller's list may be changed by a merger or a look-up: its length is read at every step
        // and each dictionary held while it is read, as a list comprehension does.
        Ref values = rt::list();
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); i++) {
            Ref metadata = Ref::borrow(PySequence_Fast_GET_ITEM(seq.get(), i));
            PyObject* value;
            if (PyDict_CheckExact(metadata.get())) {
                if (PyDict_GetItemRef(metadata.get(), key.get(), &value) == 0) {
                    PyErr_SetObject(PyExc_KeyError, key.get());  // taken out by a merger meanwhile
                    value = nullptr;
                }
            } else {
                value = PyObject_GetItem(metadata.get(), key.get());
            }
            if (!value) rt::throw_error();
            Ref held = Ref::steal(value);
            rt::check(PyList_Append(values.get(), held.get()));
        }
        Ref merger;
        if (PyDict_CheckExact(merger_map.get())) {
            PyObject* found;
            if (rt::check(PyDict_GetItemRef(merger_map.get(), key.get(), &found))) merger = Ref::steal(found);
        } else if (rt::check(PySequence_Contains(merger_map.get(), key.get()))) {
            merger = Ref::steal(PyObject_GetItem(merger_map.get(), key.get()));
        }
        Ref merged = rt::call(merger ? merger.get() : default_merger.get(), {values.get()});
        rt::check(PyDict_SetItem(result.get(), key.get(), merged.get()));
    }
    return result;
}

}  // namespace

RT_MODULE(tavo_core_utils_chunk_metadata_merger, "tavo_core.utils.chunk_metadata_merger",
          "Defines a helper class to merge metadata from multiple chunks.\n"
          "\n"
          "Deprecated: this module will be removed in a future release.\n"
          "Use tavo_retrieval.chunk_processor.chunk_metadata_merger.ChunkMetadataMerger instead.\n") {
    Ref Any = m.bind_from("typing", "Any");
    Ref Callable = m.bind_from("typing", "Callable");
    m.bind_from("tavo_core.constants", "DefaultChunkMetadata");
    Ref deprecated = m.bind_from("tavo_core.utils.imports", "deprecated");
    m.bind_from("tavo_core.utils.mergers", "pick_first");
    m.bind_from("tavo_core.utils.mergers", "pick_last");

    PyObject* str_t = (PyObject*)&PyUnicode_Type;
    Ref list_any = Ref::steal(PyObject_GetItem((PyObject*)&PyList_Type, Any.get()));
    Ref merger = Ref::steal(PyObject_GetItem(Callable.get(),
                                             rt::tuple({rt::list({list_any.get()}).get(), Any.get()}).get()));
    Ref merger_map = Ref::steal(PyObject_GetItem((PyObject*)&PyDict_Type, rt::tuple({str_t, merger.get()}).get()));
    Ref set_str = Ref::steal(PyObject_GetItem((PyObject*)&PySet_Type, str_t));
    Ref metadata = Ref::steal(PyObject_GetItem((PyObject*)&PyDict_Type, rt::tuple({str_t, Any.get()}).get()));
    Ref metadatas = Ref::steal(PyObject_GetItem((PyObject*)&PyList_Type, metadata.get()));
    auto optional = [](const Ref& t) { return Ref::steal(PyNumber_Or(t.get(), Py_None)); };

    rt::ClassBuilder b(m, "ChunkMetadataMerger");
    b.doc("Merges the metadata of several chunks into one, key by key.\n"
          "\n"
          "Deprecated: use tavo_retrieval.chunk_processor.chunk_metadata_merger.ChunkMetadataMerger instead.\n"
          "\n"
          "Attributes:\n"
          "    merger_map: The merger function of each key that has its own.\n"
          "    default_merger: The merger function of every other key.\n"
          "    retained_keys: The keys to keep, or None for the keys every metadata dictionary has.\n");
    Ref init_fn =
        b.fn("__init__",
             {{"self"},
              {"merger_func_map", ParamKind::Pos, rt::none(), optional(merger_map)},
              {"default_merger_func", ParamKind::Pos, rt::none(), optional(merger)},
              {"retained_keys", ParamKind::Pos, rt::none(), optional(set_str)}},
             init,
             rt::FnOptions{.doc = "Initializes the merger.\n"
                                  "\n"
                                  "Args:\n"
                                  "    merger_func_map: The merger function of each key; replaces the default\n"
                                  "        map (previous chunk: first value, next chunk: last value) when given.\n"
                                  "    default_merger_func: The merger of every other key; the first value\n"
                                  "        when not given.\n"
                                  "    retained_keys: The keys to keep; the keys every metadata dictionary has\n"
                                  "        when not given.\n",
                           .returns = rt::none()});
    Ref decorator = rt::call(
        deprecated.get(), {},
        {{"deprecated_in", rt::str("0.5.0").get()},
         {"removed_in", rt::str("0.6.0").get()},
         {"details",
          rt::str("Use tavo_retrieval.chunk_processor.chunk_metadata_merger.ChunkMetadataMerger instead.").get()}});
    b.attr("__init__", rt::call(decorator.get(), {init_fn.get()}));
    b.method("merge", {{"self"}, {"metadatas", ParamKind::Pos, {}, metadatas}}, merge,
             rt::FnOptions{.doc = "Merge the metadata dictionaries key by key.\n"
                                  "\n"
                                  "Args:\n"
                                  "    metadatas: The metadata dictionaries, in chunk order.\n"
                                  "\n"
                                  "Returns:\n"
                                  "    The merged metadata.\n"
                                  "\n"
                                  "Raises:\n"
                                  "    ValueError: If a retained key is missing in a metadata dictionary.\n",
                           .returns = metadata});
    b.method("_get_retained_keys", {{"self"}, {"metadatas", ParamKind::Pos, {}, metadatas}}, get_retained_keys,
             rt::FnOptions{.doc = "Get the keys to merge, checked against the metadata dictionaries.\n"
                                  "\n"
                                  "Args:\n"
                                  "    metadatas: The metadata dictionaries.\n"
                                  "\n"
                                  "Returns:\n"
                                  "    The retained keys.\n"
                                  "\n"
                                  "Raises:\n"
                                  "    ValueError: If a retained key is missing in a metadata dictionary.\n",
                           .returns = set_str});
    b.build();
}
