import gc
import logging

import pytest

from tavo_core.schema.component import Component


@pytest.fixture(autouse=True)
def restore_global_level():
    yield
    Component._global_log_level = None  # the interface cannot clear it


class Plain(Component):
    pass


class Loud(Component):
    _default_log_level = logging.INFO


def test_level_starts_at_the_class_default_and_registers_the_instance():
    plain, loud = Plain(), Loud()
    assert id(plain) not in Component._instances
    assert plain.log_level == logging.DEBUG
    assert loud.log_level == logging.INFO
    assert Component._instances[id(plain)] is plain
    key = id(plain)
    del plain
    gc.collect()
    assert key not in Component._instances


def test_level_is_kept_once_read():
    class Shifting(Component):
        pass

    first = Shifting()
    assert first.log_level == logging.DEBUG
    Shifting._default_log_level = logging.ERROR
    assert first.log_level == logging.DEBUG
    assert Shifting().log_level == logging.ERROR


def test_global_level_replaces_instance_levels_until_set_again():
    a, b = Plain(), Loud()
    a.log_level = logging.WARNING
    b.log_level  # registered with its default
    Loud.set_global_log_level(logging.ERROR)  # through any class: acts on every component
    assert Component._global_log_level == logging.ERROR
    assert "_global_log_level" not in vars(Loud)
    assert "_log_level" not in vars(a)
    assert (a.log_level, b.log_level, Plain().log_level) == (logging.ERROR, logging.ERROR, logging.ERROR)
    a.log_level = logging.INFO
    assert (a.log_level, b.log_level) == (logging.INFO, logging.ERROR)


@pytest.mark.parametrize("level", [15, "INFO", True, None, 10.0])
def test_refused_levels(level):
    component = Plain()
    with pytest.raises(ValueError) as info:
        component.log_level = level
    assert str(info.value) == "The provided level must be a valid logging level."
    assert info.value.__cause__ is None
    assert "_log_level" not in vars(component)
    assert id(component) not in Component._instances
    with pytest.raises(ValueError, match="valid logging level"):
        Component.set_global_log_level(level)
    assert Component._global_log_level is None


def test_accepted_levels_include_notset_and_registered_names():
    component = Plain()
    component.log_level = logging.NOTSET
    assert component.log_level == 0
    logging.addLevelName(15, "VERBOSE")
    try:
        component.log_level = 15
        assert component.log_level == 15
    finally:
        del logging._levelToName[15]
        del logging._nameToLevel["VERBOSE"]
    assert Component._validate_log_level(logging.CRITICAL) is None


def test_instances_of_one_class_name_share_one_logger():
    class Shared(Component):
        pass

    first, second = Shared(), Shared()
    assert first._logger is second._logger is logging.getLogger("Shared")
    first.log_level = logging.ERROR
    assert not second._logger.isEnabledFor(logging.DEBUG)
    assert second.log_level == logging.DEBUG
    third = Shared()
    third._logger  # making a logger applies the instance's level to the shared one
    assert second._logger.level == logging.DEBUG


def test_assigned_level_reaches_a_logger_only_when_one_exists():
    component = Plain()
    component.log_level = logging.WARNING
    assert "_logger_instance" not in vars(component)
    assert component._logger.level == logging.WARNING


def test_logger_assignment():
    class Assigned(Component):
        pass

    component = Assigned()
    component.log_level = logging.WARNING
    custom = logging.Logger("custom")
    component._logger = custom
    assert component._logger is custom and custom.level == logging.WARNING
    component.log_level = logging.ERROR
    assert custom.level == logging.ERROR
    Component.set_global_log_level(logging.CRITICAL)
    assert custom.level == logging.CRITICAL


@pytest.mark.parametrize("value", [logging.LoggerAdapter(logging.getLogger("x"), {}), "logger"])
def test_logger_assignment_refuses_other_objects(value):
    component = Plain()
    with pytest.raises(TypeError) as info:
        component._logger = value
    assert str(info.value) == "_logger must be an instance of logging.Logger"
    assert vars(component) == {}


def test_global_level_sets_existing_loggers_at_once():
    class Held(Component):
        pass

    component = Held()
    logger = component._logger
    assert logger.level == logging.DEBUG
    Component.set_global_log_level(logging.WARNING)
    assert logger.level == logging.WARNING
    assert "_log_level" not in vars(component)


def test_subclass_names_do_not_change_the_shared_state():
    class Sneaky(Component):
        _global_log_level = logging.CRITICAL
        _instances = {}

        @staticmethod
        def _validate_log_level(level):
            raise AssertionError("not consulted")

    component = Sneaky()
    assert component.log_level == logging.DEBUG
    assert Component._instances[id(component)] is component
    component.log_level = logging.INFO
    Sneaky.set_global_log_level(logging.ERROR)
    assert Component._global_log_level == logging.ERROR
