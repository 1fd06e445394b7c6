"""The 58 modules of the package, in the order of its layout, and a first-import observer for fresh interpreters."""

MODULES = [
    "tavo_core",
    "tavo_core.constants",
    "tavo_core.logging",
    "tavo_core.observability",
    "tavo_core.observability.content_capture",
    "tavo_core.observability.component_io_capture",
    "tavo_core.observability.tracing",
    "tavo_core.event",
    "tavo_core.event.event_emitter",
    "tavo_core.event.handler",
    "tavo_core.event.handler.event_handler",
    "tavo_core.event.handler.console_event_handler",
    "tavo_core.event.handler.print_event_handler",
    "tavo_core.event.handler.stream_event_handler",
    "tavo_core.event.hook",
    "tavo_core.event.hook.event_hook",
    "tavo_core.event.hook.json_stringify_event_hook",
    "tavo_core.event.messenger",
    "tavo_core.schema",
    "tavo_core.schema.event",
    "tavo_core.schema.component",
    "tavo_core.schema.schema_generator",
    "tavo_core.schema.tool",
    "tavo_core.schema.utils",
    "tavo_core.schema.utils.main_method_resolver",
    "tavo_core.schema.utils.analyzer",
    "tavo_core.schema.dynamic_component",
    "tavo_core.schema.chunk",
    "tavo_core.schema.context_config",
    "tavo_core.schema.graph",
    "tavo_core.schema.multimodal",
    "tavo_core.schema.multimodal.audio_transcript",
    "tavo_core.schema.multimodal.media",
    "tavo_core.schema.multimodal.video_caption",
    "tavo_core.adapters",
    "tavo_core.adapters.tool",
    "tavo_core.adapters.tool.google_adk",
    "tavo_core.adapters.tool.langchain",
    "tavo_core.adapters.tool.mcp",
    "tavo_core.adapters.mcp",
    "tavo_core.adapters.mcp.mcp_server_adapter",
    "tavo_core.concurrency",
    "tavo_core.retry",
    "tavo_core.utils",
    "tavo_core.utils.validation",
    "tavo_core.utils.imports",
    "tavo_core.utils.repr",
    "tavo_core.utils.binary_handler_factory",
    "tavo_core.utils.logger_manager",
    "tavo_core.utils.analyzer",
    "tavo_core.utils.concurrency",
    "tavo_core.utils.retry",
    "tavo_core.utils.mergers",
    "tavo_core.utils.merger_method",
    "tavo_core.utils.chunk_metadata_merger",
    "tavo_core.utils.event_formatter",
    "tavo_core.utils.similarity",
    "tavo_core.utils.google_sheets",
]

PACKAGES = {
    "tavo_core", "tavo_core.observability", "tavo_core.event", "tavo_core.event.handler", "tavo_core.event.hook",
    "tavo_core.schema", "tavo_core.schema.utils", "tavo_core.schema.multimodal", "tavo_core.adapters",
    "tavo_core.adapters.tool", "tavo_core.adapters.mcp", "tavo_core.utils",
}



def first_import_report(statement, args=("-W", "error::DeprecationWarning")):
    """Runs `statement` as the first import of a fresh interpreter (by default with DeprecationWarning as an
    error) and reports the package modules in the order they were first asked for, the warnings issued, and
    which of the heavy dependencies and package areas got loaded."""
    import json

    from _subprocess import run_python

    out = run_python(
        f"""
        import json, logging, sys, warnings
        asked = []
        def hook(event, args):
            if event == "import" and args[0].startswith("tavo_core") and args[0] not in asked:
                asked.append(args[0])
        sys.addaudithook(hook)
        root_handlers = list(logging.getLogger().handlers)
        with warnings.catch_warnings(record=True) as caught:
            {statement}
        print(json.dumps({{
            "asked": asked,
            "loaded": sorted(m for m in sys.modules if m.startswith("tavo_core")),
            "warnings": [[w.category.__name__, str(w.message)] for w in caught],
            "deps": [m for m in ("numpy", "scipy", "gspread", "google.auth") if m in sys.modules],
            "root_configured": logging.getLogger().handlers != root_handlers,
        }}))
        """,
        args=args,
    )
    return json.loads(out.stdout)
