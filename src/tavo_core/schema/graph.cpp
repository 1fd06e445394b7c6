// tavo_core.schema.graph: Node, Edge and Graph records, whose edges must name nodes of their graph.
#include "runtime/classes.h"
#include "runtime/fast_paths.h"
#include "runtime/type_cache.h"
#include "runtime/iter.h"

namespace {

using rt::Call;
using rt::Ref;

/// str(uuid4()), with the module's uuid4 of the moment.
Ref new_id(Call& c) { return rt::fast::uuid4_text(c.global(RT_ID("uuid4")).get()); }

// ---- edge-endpoint check ---------------------------------------------------------------------------
//
// Edges are tested one at a time, in list order, each read only once the one before it has passed: a
// membership test may compare a node id in Python, and reading an edge may run a colliding key's
// __eq__, so what the test of an edge sees depends on everything that ran before it.

/// The error for a dangling edge. Its fields are read again for the message, after the id, as the
/// f-string reads them: a read that runs Python code may have changed them.
[[noreturn]] void raise_dangling(PyObject* edge) {
    // The id is formatted before source_id and target_id are read, so the message shows each value
    // as it stands at its own read.
    Ref id_text = rt::format_plain(rt::attr(edge, RT_ID("id")).get());
    Ref source_text = rt::format_plain(rt::attr(edge, RT_ID("source_id")).get());
    Ref target_text = rt::format_plain(rt::attr(edge, RT_ID("target_id")).get());
    rt::raise(PyExc_ValueError, "Edge '%U' references non-existent node(s): source_id='%U', target_id='%U'",
              id_text.get(), source_text.get(), target_text.get());
}

// Positions in the two-name reader built in validate_edge_endpoints: source_id is 0 and target_id
// is 1, so the order of that reader's names must stay the same.
enum EdgeField : unsigned { kSource, kTarget };

/// `if edge.source_id not in node_ids or edge.target_id not in node_ids: raise ...`
void check_edge(rt::InstanceReader& fields, PyObject* node_ids, PyObject* edge) {
    // The target is read only after the source has passed its membership test, as Python's
    // short-circuit `or` does: an edge with a missing source raises without its target_id ever
    // being read.
    Ref source = fields.get(edge, kSource);
    // PySet_Contains gives 1, 0, or -1 on error (for example an unhashable id), so the result goes
    // through rt::check before it is used as a truth value.
    if (rt::check(PySet_Contains(node_ids, source.get()))) {
        Ref target = fields.get(edge, kTarget);
        if (rt::check(PySet_Contains(node_ids, target.get()))) return;
    }
    // Reached when either endpoint is absent from the set; raise_dangling does not return, so
    // check_edge returns normally only for an edge whose endpoints both passed.
    raise_dangling(edge);
}

// Collects the id of every node into a new set. Duplicate ids collapse into one entry, and an
// empty nodes list gives an empty set, against which every edge fails.
Ref build_node_ids(PyObject* nodes) {
    Ref node_ids = Ref::steal(PySet_New(nullptr));
    rt::InstanceReader fields{RT_ID("id")};
    Ref it = Ref::steal(PyObject_GetIter(nodes));
    // The loop ends when rt::next gives a Ref that tests false.
    while (rt::Ref node = rt::next(it.get())) {
        Ref id = fields.get(node.get(), 0);
        rt::check(PySet_Add(node_ids.get(), id.get()));
    }
    return node_ids;
}

// Body of Graph's after-mode validator, with the instance in c[0]. Node ids are gathered in full
// before edges is read, then each edge is checked in list order and the first dangling one raises
// ValueError. Example: nodes with ids 'a' and 'b' and one edge from 'a' to 'c' fail on the target
// test.
Ref validate_edge_endpoints(Call& c) {
    PyObject* self = c[0];
    Ref nodes = rt::attr(self, RT_ID("nodes"));
    Ref node_ids = build_node_ids(nodes.get());
    Ref edges = rt::attr(self, RT_ID("edges"));
    rt::InstanceReader fields{RT_ID("source_id"), RT_ID("target_id")};
    Ref it = Ref::steal(PyObject_GetIter(edges.get()));
    while (rt::Ref edge = rt::next(it.get())) check_edge(fields, node_ids.get(), edge.get());
    // The same instance is returned, which pydantic keeps as the result of an after validator.
    return Ref::borrow(self);
}

}  // namespace

// Builds Node, Edge and Graph in that order; Graph's nodes and edges annotations name the Node and
// Edge classes, so those two must exist first.
RT_MODULE(tavo_core_schema_graph, "tavo_core.schema.graph",
          "Defines the graph schemas for graph-based implementations.") {
    Ref Any = m.bind_from("typing", "Any");
    // uuid4 is bound as a module global without keeping a Ref here; new_id looks it up on each
    // call, so rebinding the module's uuid4 changes the ids made afterwards.
    m.bind_from("uuid", "uuid4");
    Ref BaseModel = m.bind_from("pydantic", "BaseModel");
    Ref Field = m.bind_from("pydantic", "Field");
    Ref model_validator = m.bind_from("pydantic", "model_validator");

    Ref str_t = Ref::borrow((PyObject*)&PyUnicode_Type);
    Ref optional_str = rt::union_of({(PyObject*)&PyUnicode_Type, Py_None});
    Ref dict_str_any = rt::subscript((PyObject*)&PyDict_Type, {(PyObject*)&PyUnicode_Type, Any.get()});
    // Each call makes a new Field and a new function object, so every class owns its
    // default_factory, and every instance built without an id gets a fresh one from new_id.
    auto id_field = [&](rt::ClassBuilder& b) {
        b.field("id", str_t, rt::call(Field.get(), {}, {{"default_factory", b.fn("<lambda>", {}, new_id).get()}}));
    };
    // dict as default_factory gives each instance its own empty dict rather than one shared
    // default.
    auto metadata_field = [&](rt::ClassBuilder& b) {
        b.field("metadata", dict_str_any, rt::call(Field.get(), {}, {{"default_factory", (PyObject*)&PyDict_Type}}));
    };

    Ref Node;
    {
        rt::ClassBuilder b(m, "Node", {BaseModel.get()});
        b.doc("Represents a node in a graph with associated metadata.\n"
              "\n"
              "Attributes:\n"
              "    id (str): Unique identifier of the node. Defaults to a new random UUID.\n"
              "    type (str): Type or label of the node. Defaults to \"Node\".\n"
              "    metadata (dict[str, Any]): Additional data about the node. Defaults to an empty dictionary.\n");
        id_field(b);
        b.field("type", str_t, rt::str("Node"));
        metadata_field(b);
        Node = b.build();
    }

    Ref Edge;
    {
        rt::ClassBuilder b(m, "Edge", {BaseModel.get()});
        b.doc("Represents a directed relationship between two nodes in a graph.\n"
              "\n"
              "Attributes:\n"
              "    id (str): Unique identifier of the edge. Defaults to a new random UUID.\n"
              "    type (str): Type of the relationship. Defaults to \"Edge\".\n"
              "    source_id (str): Id of the source node.\n"
              "    target_id (str): Id of the target node.\n"
              "    source_type (str | None): Type label of the source node, so that a consumer can resolve the\n"
              "        endpoint through a typed or indexed look-up instead of a scan of all nodes. Defaults to None.\n"
              "    target_type (str | None): Type label of the target node, for the same purpose. Defaults to None.\n"
              "    metadata (dict[str, Any]): Additional data about the edge. Defaults to an empty dictionary.\n");
        id_field(b);
        b.field("type", str_t, rt::str("Edge"));
        // With only an annotation and no default, pydantic treats source_id and target_id as
        // required.
        b.annotate("source_id", str_t);
        b.annotate("target_id", str_t);
        b.field("source_type", optional_str, rt::none());
        b.field("target_type", optional_str, rt::none());
        metadata_field(b);
        Edge = b.build();
    }

    {
        rt::ClassBuilder b(m, "Graph", {BaseModel.get()});
        b.doc("Represents a complete graph structure with nodes and edges.\n"
              "\n"
              "Attributes:\n"
              "    id (str): Unique identifier of the graph. Defaults to a new random UUID.\n"
              "    nodes (list[Node]): The nodes. Defaults to an empty list.\n"
              "    edges (list[Edge]): The edges. Defaults to an empty list.\n"
              "    metadata (dict[str, Any]): Additional data about the graph. Defaults to an empty dictionary.\n");
        id_field(b);
        Ref list_factory = rt::call(Field.get(), {}, {{"default_factory", (PyObject*)&PyList_Type}});
        // nodes and edges both use list as default_factory, so each Graph starts with its own
        // empty lists.
        b.field("nodes", rt::subscript((PyObject*)&PyList_Type, {Node.get()}), list_factory);
        b.field("edges", rt::subscript((PyObject*)&PyList_Type, {Edge.get()}),
                rt::call(Field.get(), {}, {{"default_factory", (PyObject*)&PyList_Type}}));
        metadata_field(b);
        Ref after = rt::call(model_validator.get(), {}, {{"mode", RT_ID("after")}});
        Ref f = b.fn("_validate_edge_endpoints", {{"self"}}, validate_edge_endpoints,
                     {.doc = "Validate that all edges reference existing nodes.\n"
                             "\n"
                             "Returns:\n"
                             "    Graph: The graph itself.\n"
                             "\n"
                             "Raises:\n"
                             "    ValueError: If any edge references a non-existent node.\n",
                      .returns = rt::str("Graph")});
        // In after mode pydantic runs the validator once field validation is done, so nodes and
        // edges already hold Node and Edge instances whose fields the readers can fetch.
        b.attr("_validate_edge_endpoints", rt::call(after.get(), {f.get()}));
        b.build();
    }
}
