"""A small retrieval pipeline built from tavo_core's parts.

A retriever scores a handful of chunks against a question, the best ones are rendered to context and
merged into one text, and an answerer, built per run by a DynamicComponent from a Lazy binding, writes the
reply. A Messenger reports progress; every event goes to the terminal and to a stream that a consumer task
reads. The retriever is also exposed as a tool and invoked directly. The run's trace spans, caught by an
in-memory exporter, are printed last.
"""

import asyncio
import json
import logging
from collections import Counter

from opentelemetry import trace
from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.sdk.trace.export import SimpleSpanProcessor
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter

from tavo_core.constants import EventType
from tavo_core.event import EventEmitter, Messenger
from tavo_core.event.handler import ConsoleEventHandler, StreamEventHandler
from tavo_core.schema import Chunk, Component, ContextConfig, DynamicComponent, Event, Lazy, main
from tavo_core.utils import cosine

DOCUMENTS = [
    ("tavo_core runs components as coroutines on the caller's event loop.", "guide"),
    ("An EventEmitter passes events through hooks to handlers in order.", "guide"),
    ("Chunks carry content, a score and metadata, and render themselves to context.", "reference"),
    ("Retry wraps any call with exponential back-off and an overall time-out.", "reference"),
]
VOCABULARY = sorted({word.strip(".,'").lower() for text, _ in DOCUMENTS for word in text.split()})


def embed(text: str) -> list[float]:
    """A toy embedding: word counts over the corpus vocabulary."""
    counts = Counter(word.strip(".,'?").lower() for word in text.split())
    return [float(counts[word]) for word in VOCABULARY]


class Retriever(Component):
    """Scores every document against the query and returns the best ones as chunks."""

    @main
    async def retrieve(self, query: str, top_k: int = 2) -> list[Chunk]:
        scores = cosine(embed(query), [embed(text) for text, _ in DOCUMENTS])
        ranked = sorted(zip(scores, DOCUMENTS), key=lambda pair: -pair[0])[:top_k]
        return [Chunk(content=text, score=float(score), metadata={"source": source})
                for score, (text, source) in ranked]


class Answerer(Component):
    """Writes the reply from the merged context, in the style it was built with."""

    def __init__(self, style: str) -> None:
        self.style = style

    @main
    async def answer(self, query: str, context: str, event_emitter: EventEmitter | None = None) -> str:
        reply = f"({self.style}) {context.splitlines()[1][2:]}"
        if event_emitter is not None:
            await event_emitter.emit(Event(value=reply, type=EventType.RESPONSE))
        return reply


CONTEXT = ContextConfig(fields=["content", "score"], template="- {content} (score {score:.2f})")


async def pipeline(emitter: EventEmitter, query: str) -> str:
    await Messenger("Retrieving for {query}").run(event_emitter=emitter, state_variables={"query": query})
    chunks = await Retriever().run(query=query, top_k=2)
    # Each chunk renders itself through the same configuration; the texts merge into one context.
    context = "Context:\n" + "\n".join(chunk.to_context(CONTEXT) for chunk in chunks)
    answerer = DynamicComponent(Answerer, init_kwargs={"style": Lazy.from_runtime("style")}, cache_instances=True)
    return await answerer.run(style="brief", query=query, context=context, event_emitter=emitter)


async def run_demo() -> None:
    emitter = EventEmitter(handlers=[ConsoleEventHandler(), StreamEventHandler()])

    async def consume() -> list[dict]:
        return [json.loads(text) async for text in emitter.stream()]

    consumer = asyncio.create_task(consume())
    reply = await pipeline(emitter, "How does an EventEmitter pass events?")
    await emitter.close()
    streamed = await consumer
    print(f"\nreply: {reply}")
    print(f"stream consumer read {len(streamed)} events:", ", ".join(event["value"][:24] for event in streamed))

    retriever_tool = Retriever().as_tool(name="retrieve", description="Finds the chunks closest to a query.")
    found = await retriever_tool.invoke(query="What does retry do?", top_k=1)
    print(f"\ntool {retriever_tool.name!r} takes {sorted(retriever_tool.input_schema['properties'])}: "
          f"{found[0].content!r}")


def main_() -> None:
    # Log lines stay quiet, so the terminal shows the events: the components' lifecycle markers (logged at
    # DEBUG), the tool's INFO lines, and the one-time note that DynamicComponent's entry is its `_run`.
    Component.set_global_log_level(logging.INFO)
    logging.getLogger().setLevel(logging.WARNING)
    logging.getLogger("MainMethodResolver.DynamicComponent").setLevel(logging.ERROR)
    exporter = InMemorySpanExporter()
    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    trace.set_tracer_provider(provider)

    asyncio.run(run_demo())

    print("\nspans of the run:")
    spans = exporter.get_finished_spans()
    names = {span.context.span_id: span.name for span in spans}
    for span in spans:
        parent = names.get(span.parent.span_id) if span.parent else None
        print(f"  {span.name:<18} inside {parent or '-':<18} {dict(span.attributes)}")


if __name__ == "__main__":
    main_()
