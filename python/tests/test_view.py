"""View: reading in place, keeping the buffer alive, and validation errors."""

import gc
import json
import mmap

import pytest

import tulvex

DOCUMENT = {"a": [1, -2, "x", None, {"deep": [True, 2.5]}], "b~/": "c", "e": {}, "f": []}


@pytest.fixture
def view():
    return tulvex.View(tulvex.dumps(DOCUMENT))


def test_reading_members(view):
    assert len(view) == 4 and view.type == "object"
    a = view["a"]
    assert (a.type, len(a)) == ("array", 5)
    assert [a[i].value() for i in range(4)] == [1, -2, "x", None]
    assert a[-1]["deep"][1].value() == 2.5
    assert view.get("nope") is None and view.get("nope", 7) == 7
    assert a.get(5) is None and a.get(-5).value() == 1
    assert "a" in view and "nope" not in view
    assert list(view) == ["a", "b~/", "e", "f"]
    assert view.keys() == ["a", "b~/", "e", "f"]
    assert [v.type for v in view.values()] == ["array", "string", "object", "array"]
    assert [(k, v.to_python()) for k, v in view.items()] == list(DOCUMENT.items())
    assert [m.to_python() for m in a] == DOCUMENT["a"]
    assert view.to_python() == DOCUMENT
    assert not view["e"] and not view["f"] and view
    assert repr(a) == "<tulvex.View array of 5>"


@pytest.mark.parametrize("pointer, expected", [
    ("", DOCUMENT),
    ("/a/0", 1),
    ("/a/4/deep/1", 2.5),
    ("/b~0~1", "c"),
    ("/a/5", None),
    ("/a/01", None),
    ("/nope", None),
    ("/a/0/x", None),
])
def test_pointer(view, pointer, expected):
    found = view.pointer(pointer)
    assert (found.to_python() if found is not None else None) == expected


@pytest.mark.parametrize("call, error", [
    (lambda v: v["a"][5], IndexError),
    (lambda v: v["a"][-6], IndexError),
    (lambda v: v["nope"], KeyError),
    (lambda v: v["a"]["x"], TypeError),
    (lambda v: v[0], TypeError),
    (lambda v: v["a"][0.5], TypeError),
    (lambda v: v.get(0.5), TypeError),
    (lambda v: len(v["b~/"]), TypeError),
    (lambda v: iter(v["b~/"]), TypeError),
    (lambda v: v["a"].keys(), TypeError),
    (lambda v: v["a"].value(), TypeError),
    (lambda v: v.pointer("a"), ValueError),
    (lambda v: v.pointer("/~2"), ValueError),
    (lambda v: v.to_json(indent=2), TypeError),
    (lambda v: v.to_json(unsupported_type_handling="skip"), ValueError),
])
def test_misuse_raises(view, call, error):
    with pytest.raises(error):
        call(view)


def test_to_json_options(hexbytes):
    v = tulvex.View(tulvex.dumps({"b": [1, "/\u00e9"], "a": None}))
    assert v.to_json() == '{"a":null,"b":[1,"/\u00e9"]}'
    assert v.to_json(members_in_index_order=False) == '{"b":[1,"/\u00e9"],"a":null}'
    assert v.to_json(escape_slash=True, escape_non_ascii=True) == \
        '{"a":null,"b":[1,"\\/\\u00E9"]}'
    assert v.to_json(indented_output=True) == \
        '{\n  "a" : null,\n  "b" : [\n    1,\n    "/\u00e9"\n  ]\n}'
    assert json.loads(v.to_json(spaced_single_line=True)) == {"a": None, "b": [1, "/\u00e9"]}
    minkey = tulvex.View(hexbytes("1e"))
    with pytest.raises(ValueError, match="no equivalent in JSON"):
        minkey.to_json()
    assert minkey.to_json(unsupported_type_handling="null") == "null"
    tagged = tulvex.View(hexbytes("ee 05 18"))
    assert tagged.to_json(write_tag_numbers=True) == "5:null"
    assert (tagged.type, tagged.tag, tagged.value()) == ("null", 5, None)
    assert tulvex.View(b"\x18").tag is None


def test_hash_and_equality_follow_meaning():
    same = [tulvex.View(tulvex.dumps(x, **layout)) for x, layout in [
        ({"a": 1, "b": [2.0]}, {}),
        ({"b": [2], "a": 1.0}, {"sort_keys": False}),
        ({"a": 1, "b": [2]}, {"compact": True}),
    ]]
    assert len({hash(v) for v in same}) == 1
    assert all(v == same[0] for v in same)
    other = tulvex.View(tulvex.dumps({"a": 1, "b": [3]}))
    assert other != same[0] and hash(other) != hash(same[0])
    assert same[0] != {"a": 1, "b": [2]}
    assert len({same[0]: 1, same[1]: 2}) == 1
    assert tulvex.View(b"\x1e") == tulvex.View(b"\x1e") != tulvex.View(b"\x1f")


def test_dumps_copies_views():
    v = tulvex.View(tulvex.dumps({"inner": {"x": [1, 2]}}))
    assert tulvex.loads(tulvex.dumps([v["inner"], v["inner"]["x"]])) == [{"x": [1, 2]}, [1, 2]]


def test_view_outlives_what_it_came_from():
    data = tulvex.dumps({"k": ["v" * 300, 5]})
    inner = tulvex.View(memoryview(data))["k"]
    del data
    gc.collect()
    assert inner[0].value() == "v" * 300
    member = inner[1]
    del inner
    gc.collect()
    assert member.value() == 5


def test_bytes_that_can_change_are_read_from_a_copy():
    data = bytearray(tulvex.dumps(["v" * 300, {"a": 5}]))
    view = tulvex.View(data)
    data[0:1] = b"\x15"  # a head without a type, had the view kept pointing here
    data.extend(b"more")
    assert view[1]["a"].value() == 5
    assert tulvex.loads(bytearray(b"\x31")) == 1


def test_memoryview_input():
    data = b"junk" + tulvex.dumps([1, "two"]) + b"tail"
    window = memoryview(data)[4:-4]
    assert tulvex.loads(window) == [1, "two"]
    v = tulvex.View(window)
    del window
    assert v[1].value() == "two"
    with pytest.raises(BufferError):
        tulvex.View(memoryview(b"\x18\x00\x18")[::2])  # not contiguous


def test_mmap_input(tmp_path):
    path = tmp_path / "value.tv"
    path.write_bytes(tulvex.dumps({"a": list(range(100))}))
    with open(path, "rb") as f:
        mapped = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
    assert tulvex.loads(mapped)["a"][99] == 99
    v = tulvex.View(mapped)
    with pytest.raises(BufferError):
        mapped.close()  # a view still points into the mapping
    assert v["a"][42].value() == 42
    del v
    gc.collect()
    mapped.close()


# Defects of every kind the validator reports, with the library's code and text.
INVALID = [
    ("", {}, 50, "length 0 is invalid for any Tulvex value"),
    ("15", {}, 51, "Invalid type found in binary data"),
    ("1b 00", {}, 50, "given buffer length is unequal to actual length of Slice in buffer"),
    ("18 18", {}, 50, "given buffer length is unequal to actual length of Slice in buffer"),
    ("1d 00 00 00 00 00 00 00 00", {}, 37, "Externals are not allowed in this configuration"),
    ("ee 05 18", {"allow_tags": False}, 41, "Tagged types are not allowed in this configuration"),
    ("41 ff", {"utf8": True}, 15, "Invalid UTF-8 sequence"),
    ("c8 01 00", {}, 2, "Not implemented"),
]


@pytest.mark.parametrize("hex_text, options, code, text", INVALID)
def test_invalid_bytes(hexbytes, hex_text, options, code, text):
    data = hexbytes(hex_text)
    entries = [lambda: tulvex.validate(data, **options), lambda: tulvex.View(data, **options)]
    if not options:
        entries.append(lambda: tulvex.loads(data))
    for entry in entries:
        with pytest.raises(tulvex.InvalidError) as caught:
            entry()
        e = caught.value
        assert isinstance(e, ValueError)
        assert (e.code, e.text, str(e)) == (code, text, text)
        assert e.offset is None or isinstance(e.offset, int)


def test_integer_keys_need_a_translator(hexbytes):
    data = hexbytes("0b 06 01 31 18 03")  # {1: null}, the key an id to translate
    tulvex.validate(data)
    view = tulvex.View(data)
    for call in [lambda: tulvex.loads(data), view.keys, view.to_json, lambda: view["a"]]:
        with pytest.raises(ValueError, match="without attribute translator"):
            call()


def test_options_let_through_what_they_allow(hexbytes):
    tulvex.validate(hexbytes("1d 00 00 00 00 00 00 00 00"), allow_externals=True)
    tulvex.validate(hexbytes("ee 05 18"))
    tulvex.validate(hexbytes("41 ff"))
    with pytest.raises(TypeError):
        tulvex.validate("18")
    with pytest.raises(TypeError):
        tulvex.validate(b"\x18", True)  # options are keyword-only
