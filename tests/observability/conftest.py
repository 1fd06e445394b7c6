import pytest

from tavo_core.observability import configure_component_io_capture


@pytest.fixture(autouse=True)
def restore_component_io_capture():
    """Capture configuration is process-wide: every test starts and ends with the default."""
    configure_component_io_capture(None)
    yield
    configure_component_io_capture(None)
