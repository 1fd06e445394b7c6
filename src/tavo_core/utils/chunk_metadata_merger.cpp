// tavo_core.utils.chunk_metadata_merger: ChunkMetadataMerger, which merges chunk metadata key by key.
#include "runtime/classes.h"
#include "runtime/iter.h"

#include <vector>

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

/// True when taking the keys of `metadata` as a set runs no Python code: a plain dictionary whose keys
/// are all plain texts (hashed and compared by the interpreter itself).
bool plain_text_keys(PyObject* metadata) {
    if (!PyDict_CheckExact(metadata)) return false;
    Py_ssize_t pos = 0;
    PyObject* key;
    while (PyDict_Next(metadata, &pos, &key, nullptr))
        if (!PyUnicode_CheckExact(key)) return false;
    return true;
}

/// `set.intersection(*(set(m.keys()) for m in metadatas))`: each dictionary's keys are taken when the
/// walk reaches it, and intersected once all are taken. While every dictionary so far has plain text
/// keys, nothing the intersection does runs Python code, so it is kept as it goes, without a set per
/// dictionary; from the first other one on, each key set is made as `set()` makes it (hashing each key,
/// failing as the dictionary's iterator fails when a key's `__eq__` changes the dictionary meanwhile)
/// and the sets are intersected at the end.
Ref common_keys(PyObject* metadatas) {
    Ref common;             // the keys of the plain dictionaries walked first, all plain texts
    std::vector<Ref> sets;  // the key sets of the dictionaries after them, held here
    Ref it = Ref::steal(PyObject_GetIter(metadatas));
    while (rt::Ref metadata = rt::next(it.get())) {
        if (sets.empty() && plain_text_keys(metadata.get())) {
            if (!common) {
                common = Ref::steal(PySet_New(metadata.get()));
                continue;
            }
            Ref kept = Ref::steal(PySet_New(nullptr));
            Ref each = Ref::steal(PyObject_GetIter(common.get()));
            while (Ref key = Ref::steal_or_null(PyIter_Next(each.get())))
                if (rt::check(PyDict_Contains(metadata.get(), key.get()))) rt::check(PySet_Add(kept.get(), key.get()));
            if (PyErr_Occurred()) rt::throw_error();
            common = std::move(kept);
            continue;
        }
        Ref keys = rt::call_method(metadata.get(), RT_ID("keys"));
        sets.push_back(Ref::steal(PySet_New(keys.get())));
    }
    if (common && sets.empty()) return common;
    if (common) sets.insert(sets.begin(), std::move(common));
    static PyObject* intersection =  // set's own method: built-in types cannot be changed
        rt::getattr((PyObject*)&PySet_Type, RT_ID("intersection")).release();
    Ref args = rt::tuple_of(std::move(sets));
    return Ref::steal(PyObject_Call(intersection, args.get(), nullptr));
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

/// `metadata[key]`, one look-up for a plain dictionary.
Ref item(PyObject* metadata, PyObject* key) {
    if (!PyDict_CheckExact(metadata)) return Ref::steal(PyObject_GetItem(metadata, key));
    PyObject* value;
    if (PyDict_GetItemRef(metadata, key, &value) == 0) {
        Ref args = rt::tuple({key});  // KeyError(key), a tuple key included
        PyErr_SetObject(PyExc_KeyError, args.get());
    }
    return Ref::steal(value);
}

/// `[metadata[key] for metadata in metadatas]`. A list is walked as its iterator walks it (the length
/// read at each step, which a look-up or a signal handler may change), without making the iterator. The
/// values are held here until all are read, then made into the list.
Ref gather(PyObject* metadatas, PyObject* key) {
    std::vector<Ref> values;
    if (PyList_CheckExact(metadatas)) {
        for (Py_ssize_t i = 0;; i++) {
            rt::check_signals();
            if (i >= PyList_GET_SIZE(metadatas)) break;
            Ref metadata = Ref::borrow(PyList_GET_ITEM(metadatas, i));
            values.push_back(item(metadata.get(), key));
        }
        return rt::list_of(std::move(values));
    }
    Ref it = Ref::steal(PyObject_GetIter(metadatas));
    while (rt::Ref metadata = rt::next(it.get())) values.push_back(item(metadata.get(), key));
    return rt::list_of(std::move(values));
}

// Per key, as the method's statements do: the values are gathered by walking `metadatas` afresh, and the
// merger is chosen by reading `merger_map` (twice when the key is in it) or `default_merger` then, since
// a merger, a look-up or a signal handler may have changed any of them.
Ref merge(Call& c) {
    PyObject* self = c[0];
    PyObject* metadatas = c[1];
    Ref result = rt::dict();
    if (!rt::truthy(metadatas)) return result;
    Ref keys = rt::call_method(self, RT_ID("_get_retained_keys"), {metadatas});
    Ref it = Ref::steal(PyObject_GetIter(keys.get()));
    while (rt::Ref key = rt::next(it.get())) {
        Ref values = gather(metadatas, key.get());
        // self.merger_map[key] if key in self.merger_map else self.default_merger
        Ref merger;
        if (rt::check(PySequence_Contains(rt::getattr(self, RT_ID("merger_map")).get(), key.get())))
            merger = Ref::steal(PyObject_GetItem(rt::getattr(self, RT_ID("merger_map")).get(), key.get()));
        else merger = rt::getattr(self, RT_ID("default_merger"));
        Ref merged = rt::call(merger.get(), {values.get()});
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
