// tavo_core: the package root, its registry of modules and the extension's only export.
#include "runtime/registry.h"

namespace {

// One row per module of the package: its dotted name and a flag that is true exactly on the rows
// whose name has further rows beneath it. Rows are in name order, each package ahead of its own
// modules.
const rt::RegistryRow kRows[] = {
    {"tavo_core", true},
    {"tavo_core.adapters", true},
    {"tavo_core.adapters.mcp", true},
    {"tavo_core.adapters.mcp.mcp_server_adapter", false},
    {"tavo_core.adapters.tool", true},
    {"tavo_core.adapters.tool.google_adk", false},
    {"tavo_core.adapters.tool.langchain", false},
    {"tavo_core.adapters.tool.mcp", false},
    {"tavo_core.concurrency", false},
    {"tavo_core.constants", false},
    {"tavo_core.event", true},
    {"tavo_core.event.event_emitter", false},
    {"tavo_core.event.handler", true},
    {"tavo_core.event.handler.console_event_handler", false},
    {"tavo_core.event.handler.event_handler", false},
    {"tavo_core.event.handler.print_event_handler", false},
    {"tavo_core.event.handler.stream_event_handler", false},
    {"tavo_core.event.hook", true},
    {"tavo_core.event.hook.event_hook", false},
    {"tavo_core.event.hook.json_stringify_event_hook", false},
    {"tavo_core.event.messenger", false},
    {"tavo_core.logging", false},
    {"tavo_core.observability", true},
    {"tavo_core.observability.component_io_capture", false},
    {"tavo_core.observability.content_capture", false},
    {"tavo_core.observability.tracing", false},
    {"tavo_core.retry", false},
    {"tavo_core.schema", true},
    {"tavo_core.schema.chunk", false},
    {"tavo_core.schema.component", false},
    {"tavo_core.schema.context_config", false},
    {"tavo_core.schema.dynamic_component", false},
    {"tavo_core.schema.event", false},
    {"tavo_core.schema.graph", false},
    {"tavo_core.schema.multimodal", true},
    {"tavo_core.schema.multimodal.audio_transcript", false},
    {"tavo_core.schema.multimodal.media", false},
    {"tavo_core.schema.multimodal.video_caption", false},
    {"tavo_core.schema.schema_generator", false},
    {"tavo_core.schema.tool", false},
    {"tavo_core.schema.utils", true},
    {"tavo_core.schema.utils.analyzer", false},
    {"tavo_core.schema.utils.main_method_resolver", false},
    {"tavo_core.utils", true},
    {"tavo_core.utils.analyzer", false},
    {"tavo_core.utils.binary_handler_factory", false},
    {"tavo_core.utils.chunk_metadata_merger", false},
    {"tavo_core.utils.concurrency", false},
    {"tavo_core.utils.event_formatter", false},
    {"tavo_core.utils.google_sheets", false},
    {"tavo_core.utils.imports", false},
    {"tavo_core.utils.logger_manager", false},
    {"tavo_core.utils.merger_method", false},
    {"tavo_core.utils.mergers", false},
    {"tavo_core.utils.repr", false},
    {"tavo_core.utils.retry", false},
    {"tavo_core.utils.similarity", false},
    {"tavo_core.utils.validation", false},
};
// Pins the row count, so adding or dropping a row without changing this number fails the build.
static_assert(sizeof(kRows) / sizeof(kRows[0]) == 58);

// The length is taken from the array itself, so the registry always matches the table above.
const rt::Registry kRegistry = {"tavo_core", kRows, sizeof(kRows) / sizeof(kRows[0])};

// The Py_mod_create slot: rt::create_root makes the module object from the import spec and the
// registry, and the PyModuleDef argument goes unused. It is noexcept because a C++ exception must
// not escape into the interpreter.
PyObject* create_tavo_core(PyObject* spec, PyModuleDef*) noexcept { return rt::create_root(spec, kRegistry); }

// The Py_mod_exec slot runs on the object create returned; its result follows the slot convention
// of 0 for success and -1 with an error set.
int exec_tavo_core(PyObject* module) noexcept { return rt::exec_root(module, kRegistry); }

// The entry {0, nullptr} ends the list; the interpreter runs create, then exec.
PyModuleDef_Slot kSlots[] = {
    {Py_mod_create, (void*)create_tavo_core},
    {Py_mod_exec, (void*)exec_tavo_core},
    {0, nullptr},
};

// No docstring, no per-module state (size 0) and no method table; the module comes entirely from
// the slots.
PyModuleDef kDef = {
    PyModuleDef_HEAD_INIT, "tavo_core", nullptr, 0, nullptr, kSlots, nullptr, nullptr, nullptr,
};

}  // namespace

RT_MODULE(tavo_core, "tavo_core", "Provides fundamental components and utilities.") {}

// The interpreter finds this symbol by the module's name, so it keeps default visibility.
// PyModuleDef_Init returns the definition, which selects multi-phase initialisation through
// kSlots.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit_tavo_core() { return PyModuleDef_Init(&kDef); }
