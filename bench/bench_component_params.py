"""Component.input_params and run_profile on a warm class against a plain-Python twin of the members.

Both sides read the same cached model and profile objects after the first read; the twin is the
members written in Python over the same generator and analyser.
"""

import logging
import timeit
import warnings
from functools import lru_cache

from _report import per_call, report

from tavo_core.schema.component import Component, main
from tavo_core.schema.schema_generator import generate_params_model


class PyComponent:
    @classmethod
    @lru_cache(maxsize=None)
    def _get_input_params_model(cls):
        main_method = cls.get_main() or cls._run
        try:
            return generate_params_model(main_method, cls.__name__)
        except Exception:
            logging.getLogger(__name__).exception("Failed to generate input params model for %s", cls.__name__)
            return None

    @property
    def input_params(self):
        return self.__class__._get_input_params_model()


class TextProcessor(Component):
    @main
    async def process(self, text: str, count: int = 5):
        return text * count


class PyTextProcessor(PyComponent):
    @classmethod
    def get_main(cls):
        return TextProcessor.get_main()


if __name__ == "__main__":
    native, python = TextProcessor(), PyTextProcessor()
    assert native.input_params is native.input_params and python.input_params is not None
    # The floor: the per-class cache asked directly, as the property does when nothing overrides it.
    cache = vars(Component)["_get_input_params_model"].__func__
    report("input_params (warm class)", per_call(lambda: native.input_params, 200_000),
           per_call(lambda: python.input_params, 200_000), floor_fn=per_call(lambda: cache(TextProcessor), 200_000))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        profile = native.run_profile
    assert native.run_profile is profile
    print(f"run_profile (warm class): native {per_call(lambda: native.run_profile, 100_000)() * 1e6:.2f} us")
