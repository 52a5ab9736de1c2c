"""The tiled small matrix product against the plain triple loop, bit for bit."""

import numpy as np
import pytest

dct = pytest.importorskip("_descriptor_cpp_testing")


def plain_product(a, b, c, k_begin, k_end, from_c):
    """C[r][j] as one sequential sum over k in ascending order (Python floats are float64)."""
    out = c.copy()
    for r in range(c.shape[0]):
        for j in range(c.shape[1]):
            s = float(c[r, j]) if from_c else 0.0
            for k in range(k_begin, k_end):
                s += float(a[r, k]) * float(b[k, j])
            out[r, j] = s
    return out


@pytest.mark.parametrize("from_c", [False, True], ids=["from-zero", "from-c"])
@pytest.mark.parametrize("a_by_columns", [False, True], ids=["a-rows", "a-columns"])
@pytest.mark.parametrize("rows,cols,depth", [(1, 1, 1), (3, 5, 7), (4, 4, 0), (9, 6, 13), (13, 11, 3)],
                         ids=lambda v: str(v))
def test_product_is_the_sequential_sum(rows, cols, depth, a_by_columns, from_c):
    rng = np.random.default_rng(rows * 100 + cols * 10 + depth)
    # Magnitudes spread over many binades, so that any other summation order shows in the bits.
    a = rng.standard_normal((rows, depth)) * 10.0 ** rng.integers(-8, 8, (rows, depth))
    b = rng.standard_normal((depth, cols)) * 10.0 ** rng.integers(-8, 8, (depth, cols))
    c = rng.standard_normal((rows, cols))
    given = np.ascontiguousarray(a.T) if a_by_columns else a
    for k_begin, k_end in ((0, depth), (min(1, depth), depth), (0, depth // 2)):
        got = dct.small_matrix_product(given, b, c, k_begin, k_end, a_by_columns=a_by_columns, from_c=from_c)
        expected = plain_product(a, b, c, k_begin, k_end, from_c)
        assert got.tobytes() == expected.tobytes()


def test_upper_writes_every_element_on_and_above_the_diagonal():
    rng = np.random.default_rng(7)
    n = 10
    a, b = rng.standard_normal((n, 5)), rng.standard_normal((5, n))
    marker = np.full((n, n), np.nan)
    got = dct.small_matrix_product(a, b, marker, 0, 5, upper=True)
    expected = plain_product(a, b, marker, 0, 5, False)
    upper = np.triu_indices(n)
    assert got[upper].tobytes() == expected[upper].tobytes()


@pytest.mark.parametrize("text,shown", [
    (b"plain ascii", b"plain ascii"),
    ("Na\u00e9 \u4e2d \U0001f600".encode(), "Na\u00e9 \u4e2d \U0001f600".encode()),  # valid UTF-8 kept
    (b"0.75\xff", b"0.75\\xff"),
    (b"a\x00b", b"a\\x00b"),
    (b"\xc3", b"\\xc3"),                       # truncated two-byte sequence
    (b"\xc0\xaf", b"\\xc0\\xaf"),               # overlong
    (b"\xed\xa0\x80", b"\\xed\\xa0\\x80"),      # surrogate
    (b"\xf4\x90\x80\x80", b"\\xf4\\x90\\x80\\x80"),  # above U+10FFFF
    (b"\x80x", b"\\x80x"),                      # stray continuation byte
    (b"\xe2\x82", b"\\xe2\\x82"),               # truncated at the end
], ids=["ascii", "utf8", "ff", "nul", "truncated", "overlong", "surrogate", "too-high", "continuation", "end"])
def test_printable_text_escapes_exactly_the_bytes_that_are_not_utf8(text, shown):
    out = dct.printable_text(text)
    assert out == shown
    out.decode("utf-8")  # always decodes


def test_all_finite():
    assert dct.all_finite([]) and dct.all_finite([0.0, -1e308, 5e-324])
    for bad in (float("nan"), float("inf"), -float("inf")):
        assert not dct.all_finite([1.0, bad, 2.0])
