import re

import pydantic
import pytest

from tavo_core.schema import graph as module
from tavo_core.schema.graph import Edge, Graph, Node

UUID_TEXT = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


def test_module_contents():
    assert module.__doc__ == "Defines the graph schemas for graph-based implementations."
    public = [n for n in vars(module) if not n.startswith("__")]
    assert public == ["Any", "uuid4", "BaseModel", "Field", "model_validator", "Node", "Edge", "Graph"]
    assert list(Node.model_fields) == ["id", "type", "metadata"]
    assert list(Edge.model_fields) == [
        "id", "type", "source_id", "target_id", "source_type", "target_type", "metadata"
    ]
    assert list(Graph.model_fields) == ["id", "nodes", "edges", "metadata"]
    assert Node.__doc__.startswith("Represents a node in a graph with associated metadata.")
    assert Edge.__doc__.startswith("Represents a directed relationship between two nodes in a graph.")
    assert Graph.__doc__.startswith("Represents a complete graph structure with nodes and edges.")
    factories = {cls.model_fields["id"].default_factory for cls in (Node, Edge, Graph)}
    assert len(factories) == 3
    assert Graph._validate_edge_endpoints.__doc__.startswith("Validate that all edges reference existing nodes.")


def test_defaults_are_fresh():
    g = Graph()
    assert g.nodes == [] and g.edges == [] and g.metadata == {} and UUID_TEXT.match(g.id)
    a, b = Node(), Node()
    assert a.id != b.id and UUID_TEXT.match(a.id) and a.type == "Node"
    a.metadata["k"] = 1
    assert b.metadata == {}
    e = Edge(source_id="a", target_id="b")
    assert (e.type, e.source_type, e.target_type) == ("Edge", None, None)


@pytest.mark.parametrize(
    "nodes, edges",
    [
        ([{"id": "a"}, {"id": "b"}], []),
        ([{"id": "a"}, {"id": "a"}], [{"source_id": "a", "target_id": "a"}]),
        ([{"id": "a", "type": "T"}, {"id": "b"}],
         [{"source_id": "a", "target_id": "b", "source_type": "Nope", "target_type": "Other"}]),
    ],
)
def test_valid_graphs(nodes, edges):
    g = Graph(nodes=nodes, edges=edges)
    assert all(isinstance(n, Node) for n in g.nodes) and all(isinstance(e, Edge) for e in g.edges)


@pytest.mark.parametrize(
    "edges, message",
    [
        ([Edge(id="e1", source_id="a", target_id="x")],
         "Edge 'e1' references non-existent node(s): source_id='a', target_id='x'"),
        ([Edge(id="e0", source_id="a", target_id="b"), Edge(id="e2", source_id="q", target_id="b"),
          Edge(id="e3", source_id="a", target_id="z")],
         "Edge 'e2' references non-existent node(s): source_id='q', target_id='b'"),
    ],
)
def test_dangling_edges(edges, message):
    with pytest.raises(pydantic.ValidationError) as excinfo:
        Graph(nodes=[Node(id="a"), Node(id="b")], edges=edges)
    (err,) = excinfo.value.errors()
    assert err["type"] == "value_error" and err["msg"] == "Value error, " + message


def test_missing_endpoint_is_a_field_error():
    with pytest.raises(pydantic.ValidationError) as excinfo:
        Graph(nodes=[], edges=[{"source_id": "a"}])
    assert excinfo.value.errors()[0]["loc"] == ("edges", 0, "target_id")


def test_appended_edge_is_checked_only_on_revalidation():
    g = Graph(nodes=[Node(id="a")])
    g.edges.append(Edge(id="late", source_id="a", target_id="gone"))
    with pytest.raises(pydantic.ValidationError, match="Edge 'late' references"):
        Graph.model_validate(g.model_dump())


def test_json_round_trip_and_large_graph():
    nodes = [{"id": str(i)} for i in range(2000)]
    edges = [{"source_id": str(i % 2000), "target_id": str((i * 7) % 2000)} for i in range(4000)]
    g = Graph(nodes=nodes, edges=edges)
    assert Graph.model_validate_json(g.model_dump_json()) == g


class Label(str):
    pass


@pytest.mark.parametrize("bad_at", [0, 5, 15, 16, 17, 40, 4095, 4096, 4998])
def test_first_dangling_edge_is_reported_wherever_it_stands(bad_at):
    nodes = [Node(id=f"n{i}") for i in range(50)]
    edges = [Edge(id=f"e{i}", source_id=f"n{i % 50}", target_id=f"n{(i * 3) % 50}") for i in range(5000)]
    edges[bad_at] = Edge(id="bad", source_id="n1", target_id="nowhere")
    edges[-1] = Edge(id="later", source_id="nowhere", target_id="n1")
    with pytest.raises(pydantic.ValidationError, match="Edge 'bad' references"):
        Graph(nodes=nodes, edges=edges)


def test_unusual_ids_take_the_interpreter_path():
    # Text subclasses and values assigned after construction (not validated) are looked up as Python
    # would; the result is the same.
    nodes = [Node(id="a"), Node(id="b")]
    nodes[1].id = Label("b")
    edges = [Edge(source_id="a", target_id="b") for _ in range(40)]
    edges[20].target_id = Label("b")
    edges[30].source_id = ("not", "text")
    with pytest.raises(pydantic.ValidationError, match=r"source_id='\('not', 'text'\)', target_id='b'"):
        Graph.model_validate({"nodes": nodes, "edges": edges})
    edges[30].source_id = "a"
    assert len(Graph.model_validate({"nodes": nodes, "edges": edges}).edges) == 40
    nodes[0].id = ["unhashable"]
    with pytest.raises(TypeError):
        Graph.model_validate({"nodes": nodes, "edges": edges})
