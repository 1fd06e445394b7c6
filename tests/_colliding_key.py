"""A dict key of another type with the hash of a text: a look-up of that text in the dict compares the two,
which runs the key's own code in the middle of the look-up."""


class Colliding:
    """Compares unequal to everything; the first comparison after `armed` is set runs `action`."""

    def __init__(self, name, action):
        self.name = name
        self.action = action
        self.armed = False

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        if self.armed and self.action is not None:
            action, self.action = self.action, None
            action()
        return False

    def __repr__(self):
        return f"Colliding({self.name!r})"


def met_before(name, action, **items):
    """A dict holding `items` in which a look-up of `name` meets a Colliding key first; building the dict
    compares them too, so the key is armed only once it is built."""
    key = Colliding(name, action)
    built = {key: 0, **items}
    key.armed = True
    return built


def with_colliding_dict(obj, name, action):
    """Gives `obj` an instance dict in which reading the attribute `name` runs `action` once."""
    key = Colliding(name, action)
    object.__setattr__(obj, "__dict__", {key: 0, **obj.__dict__})
    key.armed = True
    return obj
