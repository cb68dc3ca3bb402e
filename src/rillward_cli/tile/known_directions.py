"""What the user knows of each feature's direction, from a field of the lines (--direction-field
NAME): its value says the feature is digitised with the flow, against it, or that its flow is
unknown (tidal reaches, canals). The three values are `with`, `against`, `unknown` unless
--direction-values W,A,U names others; any case, spaces trimmed, a whole number as its digits
(Arc Hydro's FlowDir: --direction-values 1,2,3). An empty or NULL value is unknown; a value none
of the three names is unknown too, and counted in one warning line."""

import numpy as np

from ..errors import UsageError

DIRECTION_VALUES = ("with", "against", "unknown")
UNKNOWN, WITH, AGAINST = -1, 0, 1  # per line: 0 flows in its digitised order, 1 against it


def direction_key(value):
    """A field value as the three names are compared: trimmed, lower case, a whole number as its
    digits; '' for NULL, NaN and blanks."""
    if value is None:
        return ""
    if isinstance(value, (bool, np.bool_)):
        return str(int(value))
    if isinstance(value, (int, float, np.integer, np.floating)):
        if not np.isfinite(value):
            return ""
        return str(int(value)) if value == np.round(value) else str(value)
    if isinstance(value, bytes):
        value = value.decode("utf-8", "replace")
    return str(value).strip().lower()


def parse_direction_values(text):
    """--direction-values W,A,U: the values for with, against and unknown (None: the defaults)."""
    if text is None:
        return DIRECTION_VALUES
    names = tuple(direction_key(v) for v in str(text).split(","))
    if len(names) != 3 or not all(names) or len(set(names)) != 3:
        raise UsageError(f"--direction-values {text}: give three different values for with, against and unknown, "
                         f"separated by commas (such as 1,2,3 or W,A,U)")
    return names


def direction_codes(values, names=DIRECTION_VALUES):
    """Per value: WITH, AGAINST or UNKNOWN; and whether it is unreadable (not empty, and none of NAMES)."""
    keys = np.array([direction_key(v) for v in np.asarray(values, dtype=object)], dtype=object).astype(str)
    codes = np.full(len(keys), UNKNOWN, np.int8)
    codes[keys == names[0]] = WITH
    codes[keys == names[1]] = AGAINST
    unreadable = (codes == UNKNOWN) & (keys != "") & (keys != names[2])
    return codes, unreadable


def unreadable_text(values, unreadable, field, names=DIRECTION_VALUES):
    """One sentence for the values that say no direction the check can read, with their counts."""
    shown, counts = np.unique(np.array([str(v) for v in np.asarray(values, object)[unreadable]]), return_counts=True)
    order = np.argsort(-counts, kind="stable")[:10]
    listed = ", ".join(f"{shown[k]} ({counts[k]})" for k in order) + (" ..." if len(shown) > 10 else "")
    count = int(unreadable.sum())
    return (f"{count} feature{'s have' if count != 1 else ' has'} a {field} value that is none of {', '.join(names)}, "
            f"taken as unknown: {listed} (give --direction-values W,A,U to name the values)")


def counts_text(codes, field):
    """The features' directions as the field says them, for the console."""
    return (f"directions by {field}: with {int((codes == WITH).sum())}, against {int((codes == AGAINST).sum())}, "
            f"unknown {int((codes == UNKNOWN).sum())}")
