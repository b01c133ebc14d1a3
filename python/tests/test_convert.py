"""loads, dumps, load and dump: Python objects to bytes and back."""

import datetime
import io
import json
import math
import random

import pytest

import tulvex
from conftest import corpus_documents

LAYOUTS = [
    {},
    {"compact": True},
    {"sort_keys": False},
    {"compact": True, "sort_keys": False},
]


@pytest.mark.parametrize("path", corpus_documents() or [pytest.param(None, marks=pytest.mark.skip(
    reason="no corpus (TULVEX_CORPUS_DIR)"))])
@pytest.mark.parametrize("layout", LAYOUTS, ids=str)
def test_corpus_round_trips(path, layout):
    with open(path, "rb") as f:
        text = f.read()
    document = json.loads(text)
    data = tulvex.dumps(document, **layout)
    assert tulvex.loads(data) == document
    assert json.loads(tulvex.View(data).to_json()) == document


def random_value(rng, depth=0):
    kind = rng.randrange(9 if depth < 4 else 6)
    if kind == 0:
        return rng.choice([None, True, False])
    if kind == 1:
        # Every integer width, signed and unsigned, and the edges of each.
        bits = rng.choice([3, 7, 8, 15, 16, 31, 32, 48, 63, 64])
        value = rng.randrange(-(1 << bits), 1 << bits) if bits < 64 else rng.randrange(1 << 64)
        return max(value, -(1 << 63))
    if kind == 2:
        return rng.choice([0.0, -0.0, 0.1, 1e300, -2.5e-308, 5e-324]) * rng.random() or rng.random()
    if kind in (3, 4, 5):
        return random_text(rng)
    if kind in (6, 7):
        return [random_value(rng, depth + 1) for _ in range(rng.randrange(0, 12))]
    return {("k%d" % rng.randrange(1000)) if rng.random() < 0.8 else random_text(rng):
            random_value(rng, depth + 1) for _ in range(rng.randrange(0, 12))}


def random_text(rng):
    # Lengths on both sides of the short form's limit of 126 bytes.
    alphabet = "ab\"\\/\n\t\x00\x7f\u00e9\u20ac\U0001f600~"
    return "".join(rng.choice(alphabet) for _ in range(rng.choice([0, 1, 5, 31, 33, 126, 127, 300])))


@pytest.mark.parametrize("layout", LAYOUTS, ids=str)
def test_generated_values_round_trip_and_match_json(layout):
    rng = random.Random(19)
    for _ in range(300):
        value = random_value(rng)
        data = tulvex.dumps(value, **layout)
        assert tulvex.loads(data) == value
        assert json.loads(tulvex.View(data).to_json()) == json.loads(json.dumps(value))


def test_many_objects_with_the_same_keys():
    # Keys come back right however the key cache is hit, missed or overwritten.
    records = [{"id": i, "k%d" % (i % 5000): i, "name\u00e9": str(i), "x" * (i % 40): None}
               for i in range(20000)]
    assert tulvex.loads(tulvex.dumps(records)) == records


def test_repeated_integers():
    # Ints come back right however the int cache is hit, missed or overwritten:
    # more distinct values than it has slots, each one seen more than once.
    values = [v * 7919 - 10**6 for v in range(20000)] + [-6, 257, -2**63, 2**63 - 1]
    document = [values, values[::-1], [{"id": v} for v in values[::3]]]
    assert tulvex.loads(tulvex.dumps(document)) == document


def test_integer_edges():
    for value in [0, 9, 10, -6, -7, 127, 128, -128, -129, 2**31, 2**63 - 1, 2**63, 2**64 - 1,
                  -2**63]:
        assert tulvex.loads(tulvex.dumps(value)) == value
    # Both ends of every byte width, signed and unsigned, read from inside an array.
    edges = [e for n in range(1, 9) for e in (-2**(8 * n - 1), 2**(8 * n - 1) - 1, 2**(8 * n) - 1)]
    assert tulvex.loads(tulvex.dumps(edges)) == edges
    for value in [2**64, -2**63 - 1, 10**30]:
        with pytest.raises(OverflowError):
            tulvex.dumps(value)


def test_other_python_types():
    utc = datetime.timezone.utc
    plus2 = datetime.timezone(datetime.timedelta(hours=2))
    cases = [
        (b"\x00\xff", b"\x00\xff"),
        (bytearray(b"ab"), b"ab"),
        (memoryview(b"xyz")[1:], b"yz"),
        ((1, (2,)), [1, [2]]),
        (True, True),
        (float("inf"), float("inf")),
        (datetime.datetime(2024, 2, 29, 12, 0, 1, 234567, tzinfo=utc),
         datetime.datetime(2024, 2, 29, 12, 0, 1, 234000, tzinfo=utc)),
        (datetime.datetime(2024, 1, 1, 2, 0, tzinfo=plus2), datetime.datetime(2024, 1, 1, tzinfo=utc)),
        # Before 1970 milliseconds round down, towards the past.
        (datetime.datetime(1969, 12, 31, 23, 59, 59, 999500, tzinfo=utc),
         datetime.datetime(1969, 12, 31, 23, 59, 59, 999000, tzinfo=utc)),
        (datetime.datetime(1, 1, 1, tzinfo=utc), datetime.datetime(1, 1, 1, tzinfo=utc)),
    ]
    for value, expected in cases:
        result = tulvex.loads(tulvex.dumps(value))
        assert result == expected and type(result) is type(expected), value
    assert math.isnan(tulvex.loads(tulvex.dumps(float("nan"))))


def test_subclasses_are_written_as_their_base():
    class Text(str):
        pass

    class Number(int):
        pass

    class Mapping(dict):
        pass

    value = Mapping(a=[Text("t"), Number(5), True])
    assert tulvex.loads(tulvex.dumps(value)) == {"a": ["t", 5, True]}


class NoOffset(datetime.tzinfo):
    def utcoffset(self, dt):
        return None


@pytest.mark.parametrize("value, error, text", [
    ({1, 2}, TypeError, "set"),
    ({1: "a"}, TypeError, "keys must be str, not int"),
    (object(), TypeError, "object"),
    (datetime.datetime(2020, 1, 1), ValueError, "naive datetime"),
    (datetime.datetime(2020, 1, 1, tzinfo=NoOffset()), ValueError, "naive datetime"),
    (datetime.date(2020, 1, 1), TypeError, "date"),
    ("\ud800", UnicodeEncodeError, "surrogate"),
])
def test_dumps_refuses_what_has_no_form(value, error, text):
    with pytest.raises(error, match=text):
        tulvex.dumps([1, {"a": value}])


@pytest.mark.parametrize("hex_text, type_name", [
    ("1e", "min-key"), ("1f", "max-key"), ("17", "illegal"), ("f0 00", "custom"),
    ("02 04 31 1f", "max-key"),
])
def test_loads_refuses_types_without_python_form(hexbytes, hex_text, type_name):
    with pytest.raises(ValueError, match="type %s has no Python form" % type_name):
        tulvex.loads(hexbytes(hex_text))


def test_loads_text_that_is_not_utf8():
    with pytest.raises(UnicodeDecodeError):
        tulvex.loads(bytes.fromhex("41ff"))


# Every layout of arrays and objects, with and without zero padding.
LAYOUT_FIXTURES = [
    ("01", []),
    ("0a", {}),
    ("02 04 31 32", [1, 2]),
    ("02 0b 00 00 00 00 00 00 00 31 32", [1, 2]),
    ("03 05 00 31 32", [1, 2]),
    ("03 12 00 00 00 00 00 00 00 1b 00 00 00 00 00 00 f0 3f", [1.0]),
    ("06 07 02 31 32 03 04", [1, 2]),
    ("06 0d 02 00 00 00 00 00 00 31 32 09 0a", [1, 2]),
    ("09 1a 00 00 00 00 00 00 00 31 09 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00", [1]),
    ("13 05 31 32 02", [1, 2]),
    ("13 05 01 0a 02", [[], {}]),
    ("0b 07 01 41 61 31 03", {"a": 1}),
    ("0f 0b 02 41 62 31 41 61 32 03 06", {"b": 1, "a": 2}),
    ("14 06 41 61 31 01", {"a": 1}),
]


@pytest.mark.parametrize("hex_text, expected", LAYOUT_FIXTURES)
def test_every_layout_is_read(hexbytes, hex_text, expected):
    data = hexbytes(hex_text)
    view = tulvex.View(data)
    assert tulvex.loads(data) == expected
    assert view.to_python() == expected
    assert len(view) == len(expected)
    assert [m.to_python() for m in view.values()] == list(expected.values()) \
        if isinstance(expected, dict) else [m.to_python() for m in view] == expected


def test_loads_skips_tags(hexbytes):
    assert tulvex.loads(hexbytes("ee 05 ee 06 18")) is None
    assert tulvex.loads(hexbytes("02 05 ee 07 35")) == [5]


def test_deep_nesting_is_walked_without_recursion():
    def nested(depth):
        value = []
        for _ in range(depth - 1):
            value = [value]
        return value

    def depth_of(value):
        depth = 0
        while isinstance(value, list):
            depth += 1
            value = value[0] if value else None
        return depth

    deepest = nested(10000)
    data = tulvex.dumps(deepest)
    assert depth_of(tulvex.loads(data)) == 10000
    assert depth_of(tulvex.View(data).to_python()) == 10000
    with pytest.raises(ValueError, match="exceeds the supported depth"):
        tulvex.dumps(nested(10001))
    circular = []
    circular.append(circular)
    with pytest.raises(ValueError, match="exceeds the supported depth"):
        tulvex.dumps(circular)


def test_load_and_dump_files():
    f = io.BytesIO()
    tulvex.dump({"a": [1, "b"]}, f, compact=True)
    f.seek(0)
    assert tulvex.load(f) == {"a": [1, "b"]}


def test_dumps_layout_options(hexbytes):
    assert tulvex.dumps({"b": 1, "a": 2}) == hexbytes("0b 0b 02 41 62 31 41 61 32 06 03")
    assert tulvex.dumps({"b": 1, "a": 2}, sort_keys=False) == hexbytes(
        "0f 0b 02 41 62 31 41 61 32 03 06")
    assert tulvex.dumps([1, 2], compact=True) == hexbytes("13 05 31 32 02")
    # Members keep their order: loads gives back the dict as it was written.
    assert list(tulvex.loads(tulvex.dumps({"b": 1, "a": 2}))) == ["b", "a"]
