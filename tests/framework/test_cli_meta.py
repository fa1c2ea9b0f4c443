"""The forms of a ``--meta`` value other than key=value and inline JSON: a URL, a file and
base64, the order in which a value is recognised, and the one-line errors of each form, which
quote no secret."""

import base64
import json

import pytest

from tessel.cli.utils import load_dict_from_cli

from helpers import free_port


def b64(data, urlsafe=False, padded=True):
    raw = json.dumps(data).encode()
    text = (base64.urlsafe_b64encode if urlsafe else base64.b64encode)(raw).decode()
    return text if padded else text.rstrip("=")


# Chosen so that each encoding has padding and, for the URL-safe one, its own characters.
OBJECT = {"a": 1, "s": "??>>~~"}


@pytest.mark.parametrize(
    "text",
    [
        b64(OBJECT),
        b64(OBJECT, padded=False),
        b64(OBJECT, urlsafe=True),
        b64(OBJECT, urlsafe=True, padded=False),
    ],
    ids=["standard", "standard unpadded", "url-safe", "url-safe unpadded"],
)
def test_base64_of_a_json_object(text):
    assert load_dict_from_cli([text]) == OBJECT


def test_the_object_encodes_with_padding_and_each_alphabets_own_character():
    assert b64(OBJECT).endswith("=") and "+" in b64(OBJECT) and "-" in b64(OBJECT, urlsafe=True)


@pytest.mark.parametrize(
    "text, expected",
    [
        # Base64 that decodes to no JSON object is read as key=value.
        ("abc=", {"abc": ""}),
        (b64([10]), {b64([10])[:-2]: "="}),
        ("a=" + b64(OBJECT), {"a": b64(OBJECT)}),
        # Wrong padding or mixed alphabets are no base64.
        (b64(OBJECT) + "=", {b64(OBJECT)[:-1]: "="}),
        (b64(OBJECT).replace("eyJh", "ey_h"), {b64(OBJECT).replace("eyJh", "ey_h")[:-1]: ""}),
    ],
    ids=["no json", "not an object", "key=base64", "too much padding", "mixed alphabets"],
)
def test_text_that_is_no_base64_object_is_key_value(text, expected):
    assert load_dict_from_cli([text]) == expected


def test_files_urls_and_the_order_of_recognition(tmp_path, web, monkeypatch):
    monkeypatch.chdir(tmp_path)
    www, base = web
    (tmp_path / "meta.yaml").write_text("team: core\nnested:\n  level: 2\nshared: file\n")
    (tmp_path / "meta.json").write_text('{"big": 1e5, "shared": "json file"}')
    (www / "meta.yml").write_text("from_url: true\nshared: url\n")
    # An existing file comes before base64 and key=value of the same text.
    (tmp_path / "k=v").write_text("from_file: 1\n")
    (tmp_path / b64({"b": 2})).write_text("from_file: 2\n")
    strings = [
        '{"shared": "json"}',
        "meta.yaml",
        base + "/meta.yml",
        str(tmp_path / "meta.json"),
        "k=v",
        b64({"b": 2}),
        b64({"shared": "base64"}),
    ]
    assert load_dict_from_cli(strings) == {
        "team": "core",
        "nested": {"level": 2},
        "from_url": True,
        "big": 100000.0,
        "from_file": 2,
        "shared": "base64",
    }


@pytest.mark.parametrize(
    "value, culprit",
    [
        ("missing.yaml", "'missing.yaml': no such file"),
        ("www", "'www': cannot read the file: Is a directory"),
        ("list.yaml", "'list.yaml' does not hold a JSON or YAML mapping"),
        ("empty.yaml", "'empty.yaml' does not hold a JSON or YAML mapping"),
        ("broken.yaml", "'broken.yaml' is neither JSON nor YAML: "),
        ("dated.yaml", "'dated.yaml' is not plain JSON data: date values cannot be kept"),
        ("{URL}/absent.json", "'{URL}/absent.json' cannot be fetched: HTTP 404"),
        ("{URL}/list.yaml", "'{URL}/list.yaml' does not hold a JSON or YAML mapping"),
        ("http://127.0.0.1:{CLOSED}/m.json", "cannot be fetched: ConnectionError"),
        (
            "http://who:pass@127.0.0.1:{CLOSED}/m.json",
            "'http://******@127.0.0.1:{CLOSED}/m.json' cannot be fetched: ConnectionError",
        ),
        ("{URL}/python.yaml", "'{URL}/python.yaml' is neither JSON nor YAML: "),
    ],
)
def test_sources_that_cannot_be_used(tmp_path, web, monkeypatch, value, culprit):
    monkeypatch.chdir(tmp_path)
    www, base = web
    for folder in (tmp_path, www):
        (folder / "list.yaml").write_text("- a\n- b\n")
    (tmp_path / "empty.yaml").write_text("")
    (tmp_path / "broken.yaml").write_text("a: [1\n")
    (tmp_path / "dated.yaml").write_text("when: 2024-01-02\n")
    # Never built: YAML is read safely.
    (www / "python.yaml").write_text("x: !!python/object/apply:os.getcwd []\n")
    places = {"{URL}": base, "{CLOSED}": str(free_port("127.0.0.1"))}
    for key, text in places.items():
        value, culprit = value.replace(key, text), culprit.replace(key, text)
    with pytest.raises(ValueError) as raised:
        load_dict_from_cli(["ok=1", value])
    message = str(raised.value)
    assert message.startswith("meta value ") and culprit in message
    assert "\n" not in message and "who" not in message and "pass@" not in message


@pytest.mark.parametrize(
    "value, shown",
    [
        # JSON allows a value on the line after its key; the error shows it on the key's line.
        ('{"password":\n"S3cret", bad}', """'{"password": ******'"""),
        ('{"a": 1,\r\n"api_key":\r\n\r\n"S3cret"', """'{"a": 1, "api_key": ******'"""),
        ("token={'S3cret'}", "'token=******'"),
    ],
    ids=["next line", "blank lines between", "key=value"],
)
def test_an_error_line_quotes_no_secret(value, shown):
    with pytest.raises(ValueError) as raised:
        load_dict_from_cli([value])
    message = str(raised.value)
    assert message.startswith(f"meta value {shown}")
    assert "S3cret" not in message and "\n" not in message
