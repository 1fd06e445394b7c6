// tavo_core.schema.multimodal.video_caption: video-caption metadata that cleans its segments when validated.
#include "runtime/classes.h"
#include "runtime/fast_paths.h"
#include "runtime/type_cache.h"
#include "runtime/iter.h"

#include <vector>

namespace {

using rt::Call;
using rt::Ref;

// Time comparisons keep the interpreter's semantics (NaN fails every one); plain floats skip the dispatch.
bool compare(PyObject* a, PyObject* b, int op) {
    // Callers pass only Py_GT or Py_GE, the two ops the float branch handles; a NaN on either side
    // makes both comparisons false.
    if (PyFloat_CheckExact(a) && PyFloat_CheckExact(b)) {
        const double x = PyFloat_AS_DOUBLE(a), y = PyFloat_AS_DOUBLE(b);
        return op == Py_GT ? x > y : x >= y;
    }
    // Ints, float subclasses and other types use the full rich comparison, which may run Python
    // code and raise.
    return rt::check(PyObject_RichCompareBool(a, b, op)) != 0;
}

PyObject* zero() {
    static PyObject* z = rt::integer(0).release();  // small ints are immortal
    return z;
}
PyObject* one() {
    static PyObject* o = rt::integer(1).release();
    return o;
}

// A NaN float is not >= 0.0, so a NaN time counts as negative and the item holding it is dropped.
bool non_negative(PyObject* t) {
    if (PyFloat_CheckExact(t)) return PyFloat_AS_DOUBLE(t) >= 0.0;
    return rt::check(PyObject_RichCompareBool(t, zero(), Py_GE)) != 0;
}

// Floats get delta added exactly; any other type gets 1 added or subtracted by delta's sign alone.
// Callers pass only 1.0 and -1.0, so both paths move the value by one.
Ref add(PyObject* t, double delta) {
    if (PyFloat_CheckExact(t)) return Ref::steal(PyFloat_FromDouble(PyFloat_AS_DOUBLE(t) + delta));
    return Ref::steal(delta > 0 ? PyNumber_Add(t, one()) : PyNumber_Subtract(t, one()));
}

/// A list comprehension over `items`: `pick(item)` gives the value to append, or a null Ref to skip the
/// item. The list is made once every value exists.
template <class Pick>
Ref comprehension(PyObject* items, Pick pick) {
    // Values are held here until the walk ends, so an exception from pick or the iterator leaves
    // no partial list.
    std::vector<Ref> out;
    Ref it = Ref::steal(PyObject_GetIter(items));
    while (rt::Ref item = rt::next(it.get())) {
        if (Ref value = pick(item.get())) out.push_back(std::move(value));
    }
    return rt::list_of(std::move(out));
}

// Keeps keyframes whose time_offset is non-negative, in their order. Example: offsets -0.5, 0 and
// 2.0 keep the last two.
Ref ensure_keyframes(Call& c) {
    PyObject* self = c[0];
    Ref keyframes = rt::attr(self, RT_ID("keyframes"));
    // Static, so built on the first call and reused by later ones; the lambda can use it without a
    // capture.
    static rt::InstanceReader fields{RT_ID("time_offset")};
    Ref kept = comprehension(keyframes.get(), [](PyObject* kf) {
        Ref offset = fields.get(kf, 0);
        return non_negative(offset.get()) ? Ref::borrow(kf) : Ref();
    });
    // The filtered list is a new object set on the model; the list read above is not modified.
    rt::fast::model_setattr(self, RT_ID("keyframes"), kept.get());
    return Ref::borrow(self);
}

// Keeps a transcript only when start_time >= 0, end_time >= 0 and end_time >= start_time. Example:
// times 2.0 to 1.5 are dropped, 1.0 to 1.0 kept, and -1.0 to 3.0 dropped before end_time is even
// read.
Ref ensure_transcripts(Call& c) {
    PyObject* self = c[0];
    Ref transcripts = rt::attr(self, RT_ID("transcripts"));
    static rt::InstanceReader fields{RT_ID("start_time"), RT_ID("end_time")};
    Ref kept = comprehension(transcripts.get(), [](PyObject* t) {
        Ref start = fields.get(t, 0);
        if (!non_negative(start.get())) return Ref();
        Ref end = fields.get(t, 1);
        if (!non_negative(end.get())) return Ref();
        // The last test reads both times again, as `t.end_time >= t.start_time` does: a read may change them.
        end = fields.get(t, 1);
        start = fields.get(t, 0);
        return compare(end.get(), start.get(), Py_GE) ? Ref::borrow(t) : Ref();
    });
    rt::fast::model_setattr(self, RT_ID("transcripts"), kept.get());
    return Ref::borrow(self);
}

// When segment_caption is empty or otherwise false, fills it from keyframe captions, else from
// transcript texts. Example: keyframe captions None, 'a' and '' give ['a'].
Ref ensure_caption(Call& c) {
    PyObject* self = c[0];
    Ref caption = rt::attr(self, RT_ID("segment_caption"));
    if (rt::truthy(caption.get())) return Ref::borrow(self);
    Ref keyframes = rt::attr(self, RT_ID("keyframes"));
    static rt::InstanceReader caption_field{RT_ID("caption")};
    // `[k.caption for k in keyframes if k.caption]`: the caption kept is read after the one tested.
    Ref captions = comprehension(keyframes.get(), [](PyObject* kf) {
        if (!rt::truthy(caption_field.get(kf, 0).get())) return Ref();
        return caption_field.get(kf, 0);
    });
    // Keyframe captions win only when at least one is truthy; otherwise the transcripts are tried.
    if (PyList_GET_SIZE(captions.get()) > 0) {
        rt::fast::model_setattr(self, RT_ID("segment_caption"), captions.get());
        return Ref::borrow(self);
    }
    // With no transcripts either, segment_caption is left as it was.
    if (rt::truthy(rt::attr(self, RT_ID("transcripts")).get())) {
        static rt::InstanceReader text_field{RT_ID("text")};
        Ref transcripts = rt::attr(self, RT_ID("transcripts"));  // the list walked is read after the one tested
        // Every transcript text is taken, empty ones included, with no filter.
        Ref texts = comprehension(transcripts.get(), [](PyObject* t) { return text_field.get(t, 0); });
        rt::fast::model_setattr(self, RT_ID("segment_caption"), texts.get());
    }
    return Ref::borrow(self);
}

/// The start time of the segment after position `i` in `self.segments` as it is now, or None for the last.
Ref next_start(PyObject* self, Py_ssize_t i, rt::InstanceReader& times) {
    // `self.segments[i + 1].start_time if i + 1 < len(self.segments) else None`: the list is read for
    // each use, since what ran meanwhile (a look-up, a signal handler) may have replaced or changed it.
    Py_ssize_t size = PyObject_Size(rt::attr(self, RT_ID("segments")).get());
    // PyObject_Size returns -1 on error, which is raised here instead of being taken as a length.
    if (size < 0) rt::throw_error();
    // The last segment, or any index past a list that has shrunk, has no next start.
    if (i + 1 >= size) return rt::none();
    Ref segments = rt::attr(self, RT_ID("segments"));
    Ref index = Ref::steal(PyLong_FromSsize_t(i + 1));
    Ref next = Ref::steal(PyObject_GetItem(segments.get(), index.get()));
    return times.get(next.get(), 0);
}

// Walks the segments in order and leaves a segment alone when both times are set and end_time >
// start_time. Otherwise, when start_time is set and the next segment starts more than one unit
// later, end_time becomes that start minus one; failing that, both times become None. Example:
// start 10, end 5, next start 20 gives end 19; start 10, end 10, next start 10.5 clears both.
Ref normalize_segments(Call& c) {
    PyObject* self = c[0];
    PyObject* start_name = RT_ID("start_time");
    PyObject* end_name = RT_ID("end_time");
    // Static, so built on the first call; start_name and end_name are also the attribute names the
    // writes below use.
    static rt::InstanceReader times{start_name, end_name};
    // `for i, segment in enumerate(self.segments)`: each step runs pending signal handlers, then takes
    // the next item of the list as it is then, so a handler that empties it ends the walk.
    Ref segments = rt::attr(self, RT_ID("segments"));
    Ref it = Ref::steal(PyObject_GetIter(segments.get()));
    for (Py_ssize_t i = 0;; i++) {
        Ref segment = rt::next(it.get());
        if (!segment) break;
        Ref s = times.get(segment.get(), 0);
        Ref e = times.get(segment.get(), 1);
        // None on either side skips this test, so a segment missing one time goes on to the repair
        // below.
        if (!s.is_none() && !e.is_none() && compare(e.get(), s.get(), Py_GT)) continue;
        Ref n = next_start(self, i, times);
        if (!s.is_none() && !n.is_none()) {
            // Example: with start 10 the limit is 11, so a next start of exactly 11 is not enough
            // and the times are cleared.
            Ref limit = add(s.get(), 1.0);
            if (compare(n.get(), limit.get(), Py_GT)) {
                Ref end = add(n.get(), -1.0);
                // Only end_time is written; start_time keeps its value.
                rt::fast::model_setattr(segment.get(), end_name, end.get());
                continue;
            }
        }
        // Reached when start_time is None, the segment is last, or the next start is not beyond
        // start plus one.
        rt::fast::model_setattr(segment.get(), start_name, Py_None);
        rt::fast::model_setattr(segment.get(), end_name, Py_None);
    }
    return Ref::borrow(self);
}

}  // namespace

RT_MODULE(tavo_core_schema_multimodal_video_caption, "tavo_core.schema.multimodal.video_caption",
          "Schemas for video-caption metadata.") {
    Ref BaseModel = m.bind_from("pydantic", "BaseModel");
    Ref Field = m.bind_from("pydantic", "Field");
    Ref model_validator = m.bind_from("pydantic", "model_validator");
    Ref AudioTranscript = m.bind_from("tavo_core.schema.multimodal.audio_transcript", "AudioTranscript");

    PyObject* str_t = (PyObject*)&PyUnicode_Type;
    PyObject* float_t = (PyObject*)&PyFloat_Type;
    // Returns a fresh dict each call, so each class gets its own config mapping.
    auto allow_extra = [] {
        Ref config = rt::dict();
        rt::check(PyDict_SetItemString(config.get(), "extra", RT_ID("allow")));
        return config;
    };
    // A new Field per call, each with list as default_factory, so every instance gets its own
    // empty lists.
    auto fresh_list = [&] { return rt::call(Field.get(), {}, {{"default_factory", (PyObject*)&PyList_Type}}); };
    auto list_of = [](PyObject* t) { return rt::subscript((PyObject*)&PyList_Type, {t}); };
    // One after-mode decorator is made and applied to each validator function below.
    Ref after = rt::call(model_validator.get(), {}, {{"mode", RT_ID("after")}});

    Ref Keyframe;
    {
        rt::ClassBuilder b(m, "Keyframe", {BaseModel.get()});
        b.doc("A keyframe extracted from a video segment.\n"
              "\n"
              "Attributes:\n"
              "    time_offset (float): Time within the segment where the keyframe occurs.\n"
              "    caption (str | None): Text description of the keyframe.\n");
        b.attr("model_config", allow_extra());
        b.annotate("time_offset", Ref::borrow(float_t));
        b.field("caption", rt::union_of({str_t, Py_None}), rt::none());
        Keyframe = b.build();
    }

    Ref VideoSegment;
    {
        rt::ClassBuilder b(m, "VideoSegment", {BaseModel.get()});
        b.doc("A timed video segment with captions, transcripts, and keyframes.\n"
              "\n"
              "Attributes:\n"
              "    start_time (float | None): The segment start time in seconds. Defaults to None.\n"
              "    end_time (float | None): The segment end time in seconds. Defaults to None.\n"
              "    transcripts (list[AudioTranscript]): The segment transcripts.\n"
              "    segment_caption (list[str]): The segment captions.\n"
              "    keyframes (list[Keyframe]): The segment keyframes.\n");
        b.attr("model_config", allow_extra());
        Ref optional_float = rt::union_of({float_t, Py_None});
        b.field("start_time", optional_float, rt::none());
        b.field("end_time", optional_float, rt::none());
        b.field("transcripts", list_of(AudioTranscript.get()), fresh_list());
        b.field("segment_caption", list_of(str_t), fresh_list());
        b.field("keyframes", list_of(Keyframe.get()), fresh_list());

        struct Validator {
            const char* name;
            rt::Impl impl;
            const char* doc;
        };
        // The three validators are attached in this order, each under its own name, so pydantic
        // finds them as model validators of VideoSegment.
        for (const Validator& v : {
                 Validator{"ensure_keyframes", ensure_keyframes,
                           "Discard keyframes with negative time offsets.\n"
                           "\n"
                           "Returns:\n"
                           "    VideoSegment: The video segment with keyframes whose time offsets are non-negative.\n"},
                 Validator{"ensure_transcripts", ensure_transcripts,
                           "Discard transcripts with invalid timestamps.\n"
                           "\n"
                           "Returns:\n"
                           "    VideoSegment: The video segment with non-negative, non-reversed transcripts.\n"},
                 Validator{"ensure_caption", ensure_caption,
                           "Populate an empty caption from valid keyframes or transcripts.\n"
                           "\n"
                           "Returns:\n"
                           "    VideoSegment: The video segment with populated caption.\n"},
             }) {
            Ref f = b.fn(v.name, {{"self"}}, v.impl, {.doc = v.doc, .returns = rt::str("VideoSegment")});
            b.attr(v.name, rt::call(after.get(), {f.get()}));
        }
        VideoSegment = b.build();
    }

    {
        rt::ClassBuilder b(m, "VideoCaptionMetadata", {BaseModel.get()});
        b.doc("Caption metadata for an entire video.\n"
              "\n"
              "Attributes:\n"
              "    video_summary (str): A high-level video summary.\n"
              "    segments (list[VideoSegment]): Captioned video segments.\n");
        b.annotate("video_summary", Ref::borrow(str_t));
        // segments defaults to an empty list, for which normalize_segments does nothing.
        b.field("segments", list_of(VideoSegment.get()), fresh_list());
        Ref f =
            b.fn("ensure_segment_end_time_greater_than_start_time", {{"self"}}, normalize_segments,
                 {.doc = "Normalize segments whose end time is not after their start time.\n"
                         "\n"
                         "Returns:\n"
                         "    VideoCaptionMetadata: The video caption metadata with normalized segment end times.\n",
                  .returns = rt::str("VideoCaptionMetadata")});
        // Decorated with the same after-mode decorator made above, so it runs once segments
        // already hold VideoSegment instances, whose own validators have run.
        b.attr("ensure_segment_end_time_greater_than_start_time", rt::call(after.get(), {f.get()}));
        b.build();
    }
}
