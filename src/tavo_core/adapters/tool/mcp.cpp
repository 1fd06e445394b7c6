// tavo_core.adapters.tool.mcp: tools listed by an MCP client session as Tool records.
#include "runtime/async_method.h"
#include "runtime/state.h"

namespace {

using rt::Call;
using rt::FnOptions;
using rt::ParamKind;
using rt::FrameRef;
using rt::Ref;

/// What a converted tool's function keeps: the session and the listed MCP tool itself.
struct McpCall : rt::State<McpCall> {
    // Both references are owned by the state, and `refs()` lists them to the runtime.
    Ref session, mcp_tool;
    McpCall(PyObject* s, PyObject* t) : session(Ref::borrow(s)), mcp_tool(Ref::borrow(t)) {}
    auto refs() { return std::tie(session, mcp_tool); }
};

/// `_invoke_mcp(**kwargs)`: one call of the MCP tool through the session, its name read anew; the
/// result comes back as the session gives it.
rt::Async invoke_mcp(rt::Args c) {
    // The state is the closure that from_mcp_tool attached to this function object.
    McpCall& own = c.state<McpCall>();
    FrameRef call_tool = rt::getattr(own.session.get(), RT_ID("call_tool"));
    // The tool's name is read at each call, so changing `name` on the listed tool object changes
    // which MCP tool is called.
    FrameRef name = rt::getattr(own.mcp_tool.get(), RT_ID("name"));
    // The keyword arguments go to `call_tool` as one dict in its second position. For example,
    // `invoke(query="x")` calls `session.call_tool(name, {"query": "x"})`.
    FrameRef pending = rt::call(call_tool.get(), {name.get(), c[0]});
    Ref result = co_await pending;
    co_return result;
}

Ref from_mcp_tool(Call& c) {
    PyObject* session = c[0];
    PyObject* mcp_tool = c[1];
    Ref Any = c.global(RT_ID("Any"));
    // Each conversion builds its own function object, bound by its closure to this session and
    // tool.
    Ref invoke = rt::function(c, "from_mcp_tool.<locals>._invoke_mcp", {{"kwargs", ParamKind::VarKw, {}, Any}},
                              rt::async_method<invoke_mcp>,
                              FnOptions{.is_async = true,
                                        .closure = rt::make_state<McpCall>(session, mcp_tool),
                                        .returns = Any});

    // The name, description and schema are taken from the MCP tool as they are, with no checks or
    // copies.
    Ref name = rt::getattr(mcp_tool, RT_ID("name"));
    Ref description = rt::getattr(mcp_tool, RT_ID("description"));
    Ref input_schema = rt::getattr(mcp_tool, RT_ID("inputSchema"));
    // The dict is made once its values are read, as a dict display makes it: reading runs any code.
    Ref tool_name = rt::getattr(mcp_tool, RT_ID("name"));
    Ref meta = rt::dict();
    Ref source = rt::str("mcp");
    rt::check(PyDict_SetItem(meta.get(), RT_ID("source"), source.get()));
    rt::check(PyDict_SetItem(meta.get(), RT_ID("mcp_tool"), tool_name.get()));

    Ref Tool = c.global(RT_ID("Tool"));
    // An MCP tool always converts with no output schema and as asynchronous.
    return rt::call(Tool.get(), {},
                    {{"name", name.get()},
                     {"description", description.get()},
                     {"input_schema", input_schema.get()},
                     {"output_schema", Py_None},
                     {"func", invoke.get()},
                     {"is_async", Py_True},
                     {"meta", meta.get()}});
}

}  // namespace

RT_MODULE(tavo_core_adapters_tool_mcp, "tavo_core.adapters.tool.mcp",
          "MCP tool adapter conversions.\n\n"
          "Turns a tool listed by an MCP client session into a Tool whose function calls it through the session.") {
    m.bind_from("typing", "Any");
    // Binding these names imports the mcp package when this module loads.
    Ref ClientSession = m.bind_from("mcp.client.session", "ClientSession");
    Ref MCPTool = m.bind_from("mcp.types", "Tool", "MCPTool");
    Ref Tool = m.bind_from("tavo_core.schema.tool", "Tool");

    m.set("from_mcp_tool",
          rt::function(m, "from_mcp_tool",
                       {{"session", ParamKind::Pos, {}, ClientSession}, {"mcp_tool", ParamKind::Pos, {}, MCPTool}},
                       from_mcp_tool,
                       FnOptions{.doc = "Converts a tool listed by an MCP client session into a Tool.\n\n"
                                        "The Tool's asynchronous function takes keyword arguments only and calls the\n"
                                        "MCP tool through the session, returning the call result as it comes. The\n"
                                        "session must stay open and initialised while the Tool is used.\n\n"
                                        "Args:\n"
                                        "    session (ClientSession): The MCP client session.\n"
                                        "    mcp_tool (MCPTool): The listed MCP tool.\n\n"
                                        "Returns:\n"
                                        "    Tool: The converted tool, marked in `meta` as coming from MCP.",
                                 .returns = Tool}));
}
