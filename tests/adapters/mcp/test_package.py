"""The package tavo_core.adapters.mcp and what its adapter module binds."""

import tavo_core.adapters.mcp as package
from tavo_core.adapters.mcp import mcp_server_adapter as module


def test_package_reexports_the_three_names():
    assert package.__all__ == ["MCPServerAdapter", "MCPToolAdapterConfig", "UpstreamToolError"]
    for name in package.__all__:
        assert getattr(package, name) is getattr(module, name)
        assert getattr(module, name).__module__ == "tavo_core.adapters.mcp.mcp_server_adapter"


def test_module_constants():
    assert module._UPSTREAM_NETWORK_ERRORS == (ConnectionError, TimeoutError, OSError)
    assert module._SERVER_STARTUP_DELAY_SEC == 0.5 and isinstance(module._SERVER_STARTUP_DELAY_SEC, float)


def test_annotations_are_postponed():
    import __future__

    assert module.annotations is __future__.annotations
    assert module.MCPServerAdapter.serve.__annotations__ == {"host": "str", "port": "int", "return": "None"}
