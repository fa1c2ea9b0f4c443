"""The one way a run hides its secrets: the user information of addresses and the values of
keys whose names say they hold a secret, in texts and in loaded configurations."""

import pytest

from tessel import configuration
from tessel.manifest import runner
from tessel.utils.redact import MASK, redact, redact_data, secret_key


@pytest.mark.parametrize(
    "name, secret",
    [
        ("password", True),
        ("DB_PASSWORD", True),
        ("Passwd", True),
        ("client_secret", True),
        ("liveview_callback_token", True),
        ("API-KEY", True),
        ("ssh_key_file", True),
        # "pass" counts as a whole part of a name only.
        ("pass", True),
        ("DB_PASS", True),
        ("ssh-pass", True),
        ("smtp.Pass.old", True),
        ("passport", False),
        ("bypass", False),
        ("compass_heading", False),
        ("user", False),
        ("", False),
        (3, False),
        (None, False),
    ],
)
def test_secret_names(name, secret):
    assert secret_key(name) is secret


@pytest.mark.parametrize(
    "text, shown",
    [
        # Addresses: the user information up to the last "@" of the authority.
        ("https://me:pw@host:8443/a.yaml?x=1", "https://******@host:8443/a.yaml?x=1"),
        ("https://TOKEN@host/a.yaml", "https://******@host/a.yaml"),
        ("https://u:p@ss@host/a", "https://******@host/a"),
        ("ssh://git@host/r.git and http://a:b@c", "ssh://******@host/r.git and http://******@c"),
        ("https://host/a@b.yaml", "https://host/a@b.yaml"),
        ("git@host:r.git", "git@host:r.git"),
        ("a://b://c@d", "a://b://c@d"),
        # Keys and the rest of their line.
        ("password: Hunter2Secret: oops", "password: ******"),
        ("    password: Hunter2Secret: oops\n    ^", "    password: ******\n    ^"),
        ("user: bob, DB_PASS = x y\nnext: 1", "user: bob, DB_PASS = ******\nnext: 1"),
        ("{'token': 'abc', 'user': 'bob'}", "{'token': ******"),
        ('"api_key":"abc"', '"api_key":******'),
        ("--db-password=abc", "--db-password=******"),
        ("https://h/p?token=abc&x=1", "https://h/p?token=******"),
        ("user: a\r\nsecret: b\r\nx: c", "user: a\r\nsecret: ******\r\nx: c"),
        # Nothing to mask: no value, or no secret's name.
        ("password:\n  nested: x", "password:\n  nested: x"),
        ("passport: P123 time=12:30", "passport: P123 time=12:30"),
        ("no secrets at all", "no secrets at all"),
    ],
)
def test_redacted_texts(text, shown):
    assert redact(text) == shown


@pytest.mark.parametrize(
    "text, shown",
    [
        ("a" * 1_000_000, None),
        ("a:" * 500_000, None),
        ("key=" * 250_000, "key=" + MASK),
        ("a" + " " * 1_000_000 + ":", None),
        ("https://" + "@" * 1_000_000, "https://" + MASK + "@"),
        ("://" * 333_333, None),
        ("x://" + "y" * 1_000_000, None),
        ("password: x\n" * 80_000, "password: %s\n" % MASK * 80_000),
    ],
    ids=["letters", "keys", "secret keys", "blanks", "ats", "schemes", "authority", "lines"],
)
def test_megabyte_texts_of_every_shape_are_redacted_in_one_pass(text, shown):
    # A search that backtracks takes hours on these; a linear one, milliseconds.
    assert redact(text) == (text if shown is None else shown)


def test_configurations_keep_their_shape_and_shared_nodes():
    shared = {"image": "https://u:pw@host/r1.bin", "Password": "hunter2"}
    looped = [1]
    looped.append(looped)
    config = {
        "devices": {"R1": shared, "R2": shared},
        "cleaners": ("keep", {"api_key": None}),
        "tokens": ["a", "b"],
        "loop": looped,
        "count": 3,
    }
    copy = redact_data(config)
    assert copy == {
        "devices": {"R1": copy["devices"]["R1"], "R2": copy["devices"]["R1"]},
        "cleaners": ("keep", {"api_key": None}),
        "tokens": MASK,
        "loop": copy["loop"],
        "count": 3,
    }
    assert copy["devices"]["R1"] == {"image": "https://******@host/r1.bin", "Password": MASK}
    assert copy["devices"]["R1"] is copy["devices"]["R2"]
    assert copy["loop"][1] is copy["loop"] and copy["loop"] is not looped
    assert shared["Password"] == "hunter2"  # the original is left as it was


def test_a_configuration_of_shared_levels_is_copied_once_per_node():
    level = ["lol"] * 9
    for _ in range(30):  # 9**30 texts, expanded
        level = [level] * 9
    copy = redact_data({"top": level})
    assert copy["top"][0] is copy["top"][8]


@pytest.mark.parametrize("load", ["configuration", "manifest"])
def test_a_yaml_error_quotes_no_line_of_the_file(tmp_path, load):
    path = tmp_path / "settings.yaml"
    path.write_text("report:\n  password: Hunter2Secret: oops\n")
    reader = configuration.load if load == "configuration" else runner.load_manifest
    with pytest.raises(Exception) as error:
        reader(str(path))
    message = str(error.value)
    assert "not valid YAML" in message and "line 2" in message
    assert "Hunter2Secret" not in message
