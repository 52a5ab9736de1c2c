"""The MLIP-4 JSON reader, quad-double arithmetic and the Gaussian expectations
of contracted direction monomials (internal routines, through the test extension)."""

import json
import locale
import re
import shutil
import subprocess
from fractions import Fraction

import numpy as np
import pytest

t = pytest.importorskip("_descriptor_cpp_testing")


def as_bytes_tree(value):
    """Python's json tree with strings as UTF-8 bytes and numbers as floats."""
    if isinstance(value, str):
        return value.encode()
    if isinstance(value, bool) or value is None:
        return value
    if isinstance(value, (int, float)):
        return float(value)
    if isinstance(value, list):
        return [as_bytes_tree(v) for v in value]
    return {k.encode(): as_bytes_tree(v) for k, v in value.items()}


def parse(text):
    return t.json_parse(text.encode() if isinstance(text, str) else text)


def error_of(text):
    with pytest.raises(ValueError) as info:
        parse(text)
    m = re.fullmatch(r"invalid MLIP-4 JSON at byte (\d+): (.*)", str(info.value), re.S)
    assert m, str(info.value)
    return int(m.group(1)), m.group(2)


VALID = [
    ' [1, 2.5e1 ,-3] ',
    '[]', '{}', '[ ]', '{ }',
    '{"species_order": [0, 1], "params": [1.5, -2e-3, 0.25], "nested": {"a": [true, false, null]}}',
    '[["x", {"y": []}], "text with / and \\" and \\\\ and \\n\\t\\r\\b\\f"]',
    '\t\r\n{"k":\n[1E3, 1e-310, 0.0, -0.0]}\n',
    '"\u00e9 bytes above 127"',
]


@pytest.mark.parametrize("text", VALID, ids=range(len(VALID)))
def test_valid_texts_parse_as_python_json(text):
    tree, end = parse(text)
    assert tree == as_bytes_tree(json.loads(text))
    assert end == len(text.rstrip(" \t\r\n").encode())


def test_liberties_of_the_grammar():
    assert parse("[+5, 007, -0012.5]")[0] == [5.0, 7.0, -12.5]
    assert parse('{"a": 1, "a": 2}')[0] == {b"a": 1.0}          # the first occurrence wins
    assert parse('"\\u00e9x"')[0] == b"?x"                      # unicode escape becomes '?'
    assert parse(b'"\x01\xff"')[0] == b"\x01\xff"               # bytes taken as they are
    assert parse("1e-320")[0] == 1e-320                         # subnormal underflow accepted
    assert parse("[truex]".replace("x]", "]"))[0] == [True]
    assert parse("true false")[1] == 4                          # what follows is the caller's


ERRORS = [
    ("[1,]", 3, "expected a number"),
    ("", 0, "unexpected end of input"),
    ("   ", 3, "unexpected end of input"),
    ("[1", 2, "expected ','"),
    ("[1 2]", 3, "expected ','"),
    ("[truex]", 5, "expected ','"),
    ("tru", 0, "invalid literal"),
    (" nan", 1, "invalid literal"),
    ("Infinity", 0, "expected a number"),
    ("1e", 2, "invalid number"),
    ("-", 1, "invalid number"),
    ("1e999", 5, "invalid number"),
    ("{1: 2}", 1, "expected '\"'"),
    ('{"a" 1}', 5, "expected ':'"),
    ('{"a": 1 "b": 2}', 8, "expected ','"),
    ('"abc', 4, "unterminated string"),
    ('"ab\\', 4, "unterminated string escape"),
    ('"\\u12', 3, "short unicode escape"),
    ('"\\x"', 3, "invalid string escape"),
    ("\f1", 0, "expected a number"),                           # form feed is not a blank
]


@pytest.mark.parametrize("text,offset,message", ERRORS, ids=[e[2] + ":" + e[0] for e in ERRORS])
def test_errors_report_their_byte_offset(text, offset, message):
    assert error_of(text) == (offset, message)


def test_nesting_is_bounded():
    assert parse("[" * 512 + "]" * 512)[1] == 1024
    assert error_of("[" * 513 + "]" * 513) == (512, "nesting too deep")
    assert error_of('{"a":' * 600 + "1" + "}" * 600) == (5 * 512, "nesting too deep")
    assert error_of("[" * 100000)[1] == "nesting too deep"


@pytest.fixture
def decimal_comma_locale(tmp_path, monkeypatch):
    """Switches LC_NUMERIC to a locale whose decimal point is a comma (built
    with localedef when none is installed), and back to C afterwards."""
    names = ("de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8")
    chosen = None
    for name in names:
        try:
            locale.setlocale(locale.LC_NUMERIC, name)
            chosen = name
            break
        except locale.Error:
            continue
    if chosen is None and shutil.which("localedef"):
        subprocess.run(["localedef", "-i", "de_DE", "-f", "UTF-8", str(tmp_path / "de_DE.UTF-8")],
                       capture_output=True, check=False)
        monkeypatch.setenv("LOCPATH", str(tmp_path))
        try:
            locale.setlocale(locale.LC_NUMERIC, "de_DE.UTF-8")
            chosen = "de_DE.UTF-8"
        except locale.Error:
            pass
    if chosen is None:
        pytest.skip("no locale with a decimal comma can be made here")
    try:
        assert locale.localeconv()["decimal_point"] == ","
        yield chosen
    finally:
        locale.setlocale(locale.LC_NUMERIC, "C")


def test_numbers_do_not_depend_on_the_locale(decimal_comma_locale):
    assert parse("[2.5, 1e-3, +0.125]")[0] == [2.5, 1e-3, 0.125]


@pytest.mark.parametrize("text,expected", [("3.0", 3), ("-2147483648", -2147483648), ("2147483647", 2147483647),
                                           ("+7", 7), ("0", 0)])
def test_json_to_int_accepts_exact_integers(text, expected):
    assert t.json_to_int(text.encode()) == expected


@pytest.mark.parametrize("text,message", [
    ("2.5", "MLIP-4 JSON value is not an integer"),
    ("2147483648", "MLIP-4 JSON value is not an integer"),
    ("-2147483649", "MLIP-4 JSON value is not an integer"),
    ('"3"', "MLIP-4 JSON value is not a finite number"),
    ("[3]", "MLIP-4 JSON value is not a finite number"),
    ("null", "MLIP-4 JSON value is not a finite number"),
])
def test_json_to_int_refusals(text, message):
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        t.json_to_int(text.encode())


def test_json_object_at():
    assert t.json_object_at(b'{"params": [1]}', "params") == [1.0]
    for text in (b'{"param": 1}', b"[1]", b'"params"'):
        with pytest.raises(ValueError, match=r"^MLIP-4 JSON is missing key 'params'$"):
            t.json_object_at(text, "params")


# ---- quad-double arithmetic against exact fractions -------------------------

def exact(q):
    return sum(Fraction(c) for c in q)


def random_quad(rng, scale=1.0):
    """A normalised quad built by summing random doubles exactly."""
    x = (float(rng.uniform(-1, 1) * scale), 0.0, 0.0, 0.0)
    for k in (1, 2, 3):
        x = t.quad_add(x, (float(rng.uniform(-1, 1)) * scale * 2.0 ** (-53 * k), 0.0, 0.0, 0.0))
    return x


def test_quad_components_are_ordered_and_non_overlapping():
    rng = np.random.default_rng(42)
    for _ in range(200):
        q = t.quad_mul(random_quad(rng), random_quad(rng))
        for a, b in zip(q, q[1:]):
            assert b == 0.0 or abs(b) <= abs(a) * 2.0 ** -52


def test_quad_operations_against_fractions():
    rng = np.random.default_rng(42)
    for _ in range(300):
        x, y = random_quad(rng, 10.0 ** rng.integers(-5, 6)), random_quad(rng, 10.0 ** rng.integers(-5, 6))
        ex, ey = exact(x), exact(y)
        prod = exact(t.quad_mul(x, y))
        assert abs(prod - ex * ey) <= abs(ex * ey) * Fraction(2) ** -200
        quot = exact(t.quad_div(x, y))
        assert abs(quot - ex / ey) <= abs(ex / ey) * Fraction(2) ** -200
        total = exact(t.quad_add(x, y))
        assert abs(total - (ex + ey)) <= (abs(ex) + abs(ey)) * Fraction(2) ** -200
        sx, sy = (x, y) if ex * ey > 0 else (x, tuple(-c for c in y))
        same = exact(t.quad_add(sx, sy))
        assert abs(same - (exact(sx) + exact(sy))) <= abs(exact(sx) + exact(sy)) * Fraction(2) ** -200
        d = float(rng.uniform(-100, 100))
        scaled = exact(t.quad_mul_double(x, d))
        assert abs(scaled - ex * Fraction(d)) <= abs(ex * Fraction(d)) * Fraction(2) ** -200


def test_quad_cancellation_keeps_the_low_components():
    one_third = t.quad_div((1.0, 0, 0, 0), (3.0, 0, 0, 0))
    back = t.quad_mul_double(one_third, 3.0)
    assert abs(exact(back) - 1) <= Fraction(2) ** -200
    diff = t.quad_add(back, (-1.0, 0, 0, 0))
    assert abs(exact(diff)) <= Fraction(2) ** -200


def test_quad_compare_is_lexicographic_against_a_double():
    assert t.quad_compare((1e-20, 1e-40, 0, 0), 1e-20) == 1
    assert t.quad_compare((1e-20, -1e-40, 0, 0), 1e-20) == -1
    assert t.quad_compare((1e-20, 0, 0, 0), 1e-20) == 0
    assert t.quad_compare((-1.0, 0, 0, 0), 1e-30) == -1


# ---- expectations of direction monomials ------------------------------------

def test_reduction_of_direction_monomials():
    def exact_map(expansion):
        return {k: exact(v) for k, v in expansion.items()}

    assert exact_map(t.reduce_direction_monomial(0, 0, 2)) == {(0, 0, 0): 1, (0, 2, 0): -1, (2, 0, 0): -1}
    assert exact_map(t.reduce_direction_monomial(1, 0, 1)) == {(1, 0, 1): 1}
    # z^4 = (1 - x^2 - y^2)^2, and zero sums are kept
    z4 = exact_map(t.reduce_direction_monomial(0, 0, 4))
    expected = {(0, 0, 0): 1, (2, 0, 0): -2, (0, 2, 0): -2, (4, 0, 0): 1, (0, 4, 0): 1, (2, 2, 0): 2}
    assert {k: v for k, v in z4.items() if v != 0} == expected
    assert all(k[2] in (0, 1) for k in z4)


@pytest.mark.parametrize("triples,expected", [
    ([(2, 0, 0)], 0),
    ([(2, 0, 0), (2, 0, 0)], 1),
    ([(1, 0, 0)] * 4, 3),
    ([(1, 0, 0)] * 6, 15),
    ([(1, 0, 0), (0, 1, 0)], 0),
])
def test_multi_integrate_sq(triples, expected):
    assert exact(t.multi_integrate_sq(triples)) == expected


def test_integrate_contracted_product():
    # two tensors of label 0, one contraction: (1,0,0)^2 + (0,1,0)^2 + (0,0,1)^2 -> 1 + 1 + 1
    key = [0, 0, 0, 1, 1, 0]
    assert exact(t.integrate_contracted_product(key, [(0, 0, 0), (0, 0, 0)])) == 3
    assert exact(t.integrate_contracted_product([], [])) == 1
    # different labels are independent groups: each lone first power has odd count
    assert exact(t.integrate_contracted_product([0, 1, 0, 1, 1, 0], [(0, 0, 0), (0, 0, 0)])) == 0
