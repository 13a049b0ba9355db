"""velm_engine.Document: the coder's contract, the class's own behaviour
and the bundled sample. The class's tests run on the native class and on the
same class written in Python."""

import copy
import json
import pickle
from pathlib import Path

import pytest

from velm_engine import _pydocument, document

SAMPLE = Path(__file__).resolve().parent.parent / "samples" / "documents.json"


@pytest.fixture(params=["native", "python"])
def Document(request):
    return document.Document if request.param == "native" else _pydocument.Document


@pytest.fixture(scope="module")
def samples():
    return json.loads(SAMPLE.read_text(encoding="utf-8"))


def test_contract(Document, samples):
    """What a coder needs: _runtime, display data that json.dumps takes, and
    from_display rebuilding an equal document from it, even after JSON."""
    for data in samples:
        doc = Document.from_display(**data)
        assert type(doc) is Document and doc._runtime == {}
        doc._runtime = {"scratch": 1}
        shown = doc.get_display_data(show_hidden=True)
        assert type(shown) is dict and shown == data and list(shown) == list(data)
        text = json.dumps(shown, ensure_ascii=False)
        again = Document.from_display(**json.loads(text))
        assert again == doc and again._runtime == {}


def test_hidden_fields(Document):
    doc = Document(id=1, _draft=True, title="Tea", _owner="al")
    assert doc.get_display_data() == {"id": 1, "title": "Tea"}
    assert doc.get_display_data(show_hidden=False) == doc.get_display_data(False)
    assert list(doc.get_display_data(show_hidden=True)) == ["id", "_draft", "title", "_owner"]
    assert doc.hidden_fields() == {"_draft": True, "_owner": "al"}
    assert Document.is_hidden("_x") and not Document.is_hidden("x")
    # Display data is a new dict each time.
    doc.get_display_data(show_hidden=True)["id"] = 99
    assert doc["id"] == 1
    assert doc._draft is True


@pytest.mark.parametrize("names", [("cls",), ("self",), ("cls", "self", "show_hidden")])
def test_any_field_name_round_trips(Document, names):
    data = {name: i for i, name in enumerate(names)}
    doc = Document.from_display(**data)
    assert doc.get_display_data(show_hidden=True) == data
    assert Document(**data) == doc


def test_equality(Document):
    class Other(Document):
        pass

    assert Document(a=1, b=2) == Document(b=2, a=1)
    assert Document(a=1) != Document(a=2)
    assert Document(a=1) != Other(a=1)
    assert Other.from_display(a=1) == Other(a=1) and type(Other.from_display()) is Other
    assert Document(a=1) != {"a": 1}
    doc = Document(a=1)
    doc._runtime["x"] = 1
    assert doc == Document(a=1)
    with pytest.raises(TypeError):
        hash(doc)


@pytest.mark.parametrize(
    "fields, text",
    [
        ({}, "Document()"),
        ({"id": 1, "title": "Tea", "_draft": True}, "Document(id=1, title='Tea', _draft=True)"),
        ({"a b": 1, "c": [1]}, "Document(**{'a b': 1, 'c': [1]})"),
        ({"class": 1}, "Document(**{'class': 1})"),
    ],
)
def test_repr_reads_back(Document, fields, text):
    doc = Document(**fields)
    assert repr(doc) == text
    assert eval(text, {"Document": Document}) == doc


def test_recursive_repr(Document):
    doc = Document(a=1)
    doc["self_ref"] = doc
    assert repr(doc) == "Document(a=1, self_ref=...)"


def test_mapping_and_attributes(Document):
    doc = Document()
    assert bool(doc) is True and len(doc) == 0
    doc["title"] = "Tea"
    doc.update(id=1)
    assert list(doc) == ["title", "id"] and list(doc.items()) == [("title", "Tea"), ("id", 1)]
    assert doc.title == "Tea" and "id" in doc and doc.get("missing", 5) == 5
    del doc["title"]
    assert dict(doc) == {"id": 1}
    assert Document(**doc) == doc
    with pytest.raises(AttributeError, match="no attribute or field 'missing'"):
        doc.missing
    with pytest.raises(KeyError):
        doc["missing"]
    with pytest.raises(TypeError, match="field names must be strings"):
        doc[1] = 2
    assert "id" in dir(doc)


def test_copies_are_independent(Document):
    doc = Document(id=1, tags=["a"], _draft=True)
    doc._runtime["x"] = 1
    shallow, deep, pickled = copy.copy(doc), copy.deepcopy(doc), pickle.loads(pickle.dumps(doc))
    for other in (shallow, deep, pickled, doc.copy()):
        assert other == doc and other is not doc and other._runtime == {}
        other["id"] = 2
    assert doc["id"] == 1
    deep["tags"].append("b")
    assert doc["tags"] == ["a"]


def test_sample_is_varied(samples):
    assert len(samples) >= 20
    texts = [json.dumps(item, ensure_ascii=False) for item in samples]
    assert {} in samples
    assert any(not text.isascii() for text in texts)
    assert any(any(name.startswith("_") for name in item) for item in samples)
    assert any("\\n" in text for text in texts)
