from _subprocess import run_python


def test_converters_load_with_the_first_conversion_only():
    run_python(
        """
        import sys
        from tavo_core.schema.tool import Tool
        names = ("tavo_core.adapters", "tavo_core.adapters.tool", "tavo_core.adapters.tool.google_adk",
                 "tavo_core.adapters.tool.langchain", "tavo_core.adapters.tool.mcp")
        assert not any(n in sys.modules for n in names)
        Tool.from_langchain({"name": "n", "description": "d"})
        assert all(n in sys.modules for n in names), [n for n in names if n not in sys.modules]
        assert "tavo_core.adapters.mcp" not in sys.modules
        """
    )


def test_package_contents():
    import tavo_core.adapters as adapters
    import tavo_core.adapters.tool as tool_adapters
    from tavo_core.adapters.tool.google_adk import from_google_function
    from tavo_core.adapters.tool.langchain import from_langchain_tool
    from tavo_core.adapters.tool.mcp import from_mcp_tool

    assert adapters.__doc__ == "Adapters for external formats."
    assert adapters.__all__ == ["from_google_function", "from_langchain_tool"]
    assert adapters.from_google_function is from_google_function
    assert not hasattr(adapters, "from_mcp_tool")
    assert tool_adapters.__doc__ == "Tool adapters for external formats."
    assert tool_adapters.__all__ == ["from_langchain_tool", "from_google_function", "from_mcp_tool"]
    assert tool_adapters.from_mcp_tool is from_mcp_tool
    assert tool_adapters.from_langchain_tool is from_langchain_tool
