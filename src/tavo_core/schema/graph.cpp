// tavo_core.schema.graph: Node, Edge and Graph records, whose edges must name nodes of their graph.
#include "runtime/classes.h"

namespace {

using rt::Call;
using rt::Ref;

PyObject* str_type() { return (PyObject*)&PyUnicode_Type; }

Ref new_id(Call& c) {
    Ref uuid4 = c.global(RT_ID("uuid4"));
    Ref u = rt::call(uuid4.get());
    return rt::pystr(u.get());
}

/// format(value, ""): the plain text form an f-string gives.
Ref plain(PyObject* value) {
    if (PyUnicode_CheckExact(value)) return Ref::borrow(value);
    return Ref::steal(PyObject_Format(value, Py_GetConstantBorrowed(Py_CONSTANT_EMPTY_STR)));
}

Ref validate_edge_endpoints(Call& c) {
    PyObject* self = c[0];
    PyObject* id_name = RT_ID("id");
    PyObject* source_name = RT_ID("source_id");
    PyObject* target_name = RT_ID("target_id");

    Ref nodes = rt::getattr(self, RT_ID("nodes"));
    Ref node_ids = Ref::steal(PySet_New(nullptr));
    {
        Ref it = Ref::steal(PyObject_GetIter(nodes.get()));
        while (PyObject* raw = PyIter_Next(it.get())) {
            Ref node = Ref::steal(raw);
            Ref id = rt::getattr(node.get(), id_name);
            rt::check(PySet_Add(node_ids.get(), id.get()));
        }
        if (PyErr_Occurred()) rt::throw_error();
    }

    Ref edges = rt::getattr(self, RT_ID("edges"));
    Ref it = Ref::steal(PyObject_GetIter(edges.get()));
    unsigned visited = 0;
    while (PyObject* raw = PyIter_Next(it.get())) {
        Ref edge = Ref::steal(raw);
        if ((++visited & 0xFFF) == 0 && PyErr_CheckSignals() < 0) rt::throw_error();
        Ref source = rt::getattr(edge.get(), source_name);
        if (rt::check(PySet_Contains(node_ids.get(), source.get()))) {
            Ref target = rt::getattr(edge.get(), target_name);
            if (rt::check(PySet_Contains(node_ids.get(), target.get()))) continue;
        }
        Ref id = rt::getattr(edge.get(), id_name);
        Ref target = rt::getattr(edge.get(), target_name);
        Ref id_text = plain(id.get());
        Ref source_text = plain(source.get());
        Ref target_text = plain(target.get());
        rt::raise(PyExc_ValueError, "Edge '%U' references non-existent node(s): source_id='%U', target_id='%U'",
                  id_text.get(), source_text.get(), target_text.get());
    }
    if (PyErr_Occurred()) rt::throw_error();
    return Ref::borrow(self);
}

}  // namespace

RT_MODULE(tavo_core_schema_graph, "tavo_core.schema.graph",
          "Defines the graph schemas for graph-based implementations.") {
    Ref Any = m.bind_from("typing", "Any");
    m.bind_from("uuid", "uuid4");
    Ref BaseModel = m.bind_from("pydantic", "BaseModel");
    Ref Field = m.bind_from("pydantic", "Field");
    Ref model_validator = m.bind_from("pydantic", "model_validator");

    Ref str_t = Ref::borrow(str_type());
    Ref optional_str = Ref::steal(PyNumber_Or(str_type(), Py_None));
    Ref dict_str_any = Ref::steal(Py_GenericAlias((PyObject*)&PyDict_Type, rt::tuple({str_type(), Any.get()}).get()));
    auto id_field = [&](rt::ClassBuilder& b) {
        b.field("id", str_t, rt::call(Field.get(), {}, {{"default_factory", b.fn("<lambda>", {}, new_id).get()}}));
    };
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
        b.field("nodes", Ref::steal(Py_GenericAlias((PyObject*)&PyList_Type, Node.get())), list_factory);
        b.field("edges", Ref::steal(Py_GenericAlias((PyObject*)&PyList_Type, Edge.get())),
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
        b.attr("_validate_edge_endpoints", rt::call(after.get(), {f.get()}));
        b.build();
    }
}
