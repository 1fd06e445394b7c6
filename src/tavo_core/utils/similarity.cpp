// tavo_core.utils.similarity: cosine similarity of a vector to each row of a matrix.
#include "runtime/classes.h"

namespace {

using rt::Call;
using rt::ParamKind;
using rt::Ref;

// Builds a 1×N row from the vector and an array from the matrix, then asks cdist for the cosine
// distance of each matrix row to that row, giving an array of shape (rows, 1). Each distance
// becomes a similarity as 1 - distance. For example, vector [1, 0] with matrix [[1, 0], [0, 1]]
// gives distances [[0], [1]] and returns [1.0, 0.0].
Ref cosine(Call& c) {
    Ref np = c.global(RT_ID("np"));
    Ref cdist = c.global(RT_ID("cdist"));
    Ref asarray = rt::getattr(np.get(), RT_ID("asarray"));

    // Built on the first call and kept for the life of the process. The -1 lets numpy infer the
    // length, so a vector of length N becomes shape (1, N).
    static PyObject* one_row = nullptr;  // (1, -1): small ints, immortal
    if (!one_row) one_row = rt::tuple({rt::integer(1).get(), rt::integer(-1).get()}).release();
    Ref vector = rt::call(asarray.get(), {c[0]});
    Ref row = rt::call_method(vector.get(), RT_ID("reshape"), {one_row});
    Ref matrix = rt::call(asarray.get(), {c[1]});
    // cdist needs both arrays 2-D with the same number of columns, so a matrix row of another
    // length raises from here.
    Ref distances = rt::call(cdist.get(), {matrix.get(), row.get()}, {{"metric", RT_ID("cosine")}});

    // 1 - distances, written over the distances: the only array made after the inputs is cdist's.
    Ref subtract = rt::getattr(np.get(), RT_ID("subtract"));
    // Cached like one_row, so each call reuses one Python int.
    static PyObject* one = nullptr;
    if (!one) one = rt::integer(1).release();
    Ref similarities = rt::call(subtract.get(), {one, distances.get()}, {{"out", distances.get()}});
    // ravel turns the (rows, 1) result into one value per row, in row order, and tolist turns the
    // numpy floats into Python floats.
    Ref flat = rt::call_method(similarities.get(), RT_ID("ravel"));
    return rt::call_method(flat.get(), RT_ID("tolist"));
}

}  // namespace

RT_MODULE(tavo_core_utils_similarity, "tavo_core.utils.similarity",
          "Utility function to calculate cosine similarity between a vector and a matrix.") {
    // cosine looks up np and cdist by name on each call.
    m.bind_import("numpy", "np");
    m.bind_from("scipy.spatial.distance", "cdist");

    PyObject* float_t = (PyObject*)&PyFloat_Type;
    PyObject* list_t = (PyObject*)&PyList_Type;
    // The annotations list[float] and list[list[float]] are made by subscripting the built-in list
    // type.
    Ref list_float = Ref::steal(PyObject_GetItem(list_t, float_t));
    Ref list_list_float = Ref::steal(PyObject_GetItem(list_t, list_float.get()));
    m.set("cosine",
          rt::function(m, "cosine",
                       {{"vector", ParamKind::Pos, {}, list_float}, {"matrix", ParamKind::Pos, {}, list_list_float}},
                       cosine,
                       rt::FnOptions{
                           .doc = "Calculate the cosine similarity between a vector and each row of a matrix.\n"
                                  "\n"
                                  "Args:\n"
                                  "    vector: The vector.\n"
                                  "    matrix: The rows to compare the vector with, each as long as the vector.\n"
                                  "\n"
                                  "Returns:\n"
                                  "    One similarity per row, in row order.\n",
                           .returns = list_float}));
}
