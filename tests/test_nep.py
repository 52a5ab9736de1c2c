"""NEP: the model file reader, NepOptions / NepCalculator and the descriptor kernel."""

import math
from dataclasses import replace

import numpy as np
import pytest
from scipy.special import eval_chebyt, eval_legendre

import _descriptor_cpp as dc
import _descriptor_cpp_testing as dct
from conftest import (Structure, batch, cancelling_control, diamond_si, fcc_cu, flag_readings, from_fractional,
                      rocksalt_nacl, rotated, rotation_matrix, supercell, triclinic)
from nep_helpers import (FIVE_BODY_FACTOR, SMALLEST_FILES, TRIPLE_DEGREES, NepModelSpec, atomic_number,
                         chebyshev_basis, degree_columns, flag_columns, one_neighbour_triple, options,
                         reference_rows)

RTOL, ATOL = 1e-10, 1e-12
ALL_FLAGS = (1, 1, 1, 1, 1, 1)


def write(tmp_path, text, name="model.txt"):
    path = tmp_path / name
    path.write_text(text)
    return str(path)


def calculator(tmp_path, spec, num_threads=0, name="model.txt"):
    return dc.NepCalculator(options(spec.write(tmp_path, name), num_threads))


def compute(calc, *structures, control=None):
    return calc.compute(*batch(*structures), control=control)


def dimer(distance, direction=(1.0, 0.0, 0.0), numbers=(14, 14), side=30.0):
    u = np.asarray(direction, dtype=float)
    u = u / np.linalg.norm(u)
    positions = np.array([[10.0, 11.0, 12.0], [10.0, 11.0, 12.0] + distance * u])
    return Structure(np.array(numbers, np.int32), positions, np.eye(3) * side)


# --- shared recurrences ---------------------------------------------------------------------------

@pytest.mark.parametrize("x", [-1.0, -0.73, 0.0, 0.31, 0.999, 1.0])
def test_chebyshev_and_legendre_recurrences(x):
    degrees = np.arange(13)
    np.testing.assert_allclose(dct.chebyshev_t(x, 12), eval_chebyt(degrees, x), rtol=0, atol=1e-14)
    np.testing.assert_allclose(dct.legendre_p(x, 12), eval_legendre(degrees, x), rtol=0, atol=1e-14)
    assert dct.chebyshev_t(x, 0) == [1.0] and dct.legendre_p(x, 1) == [1.0, x]


# --- the model file reader ------------------------------------------------------------------------

@pytest.mark.parametrize("form", sorted(SMALLEST_FILES))
def test_smallest_file_of_each_version_and_form(tmp_path, form):
    text, version = SMALLEST_FILES[form]
    path = write(tmp_path, text)
    m = dct.nep_model_fields(path)
    assert (m["version"], m["num_types"], m["feature_count"], m["angular_term_count"]) == (version, 1, 1, 0)
    assert (m["radial_coefficients"], m["angular_coefficients"], m["q_scaler"]) == ([1.5], [2.5], [0.75])
    assert (m["species"], m["type_index"], m["model_path"]) == ([6], {6: 0}, path)
    assert (m["radial_cutoff"], m["angular_cutoff"]) == (4.5, 3.5)
    assert (m["pair_radial_cutoffs"], m["pair_angular_cutoffs"]) == ([4.5], [3.5])
    assert m["type_index_max_load_factor"] == 1.0
    # One number fewer is a truncated block.
    short = text.replace("\n0.75\n", "\n")
    with pytest.raises(ValueError, match="^NEP model parameter block is truncated$"):
        dct.nep_model_fields(write(tmp_path, short, "short.txt"))


def test_fields_and_pair_major_copies(tmp_path):
    spec = NepModelSpec(elements=("Na", "Cl", "Si"), radial_cutoffs=(5.0, 6.0, 4.5), angular_cutoffs=(4.0, 3.0, 3.5),
                        n_max=(3, 2), basis_size=(4, 5), l_max=3, flags=(1, 0, 1), ann=(5, 0), version=5)
    m = dct.nep_model_fields(spec.write(tmp_path))
    nr, na = spec.n_max
    kr, ka = spec.basis_size
    assert (m["n_max_radial"], m["n_max_angular"], m["basis_size_radial"], m["basis_size_angular"]) == (3, 2, 4, 5)
    assert (m["l_max"], m["angular_term_count"], m["feature_count"]) == (3, 5, 4 + 5 * 3)
    assert [m[f] for f in ("four_body", "five_body", "coupled_112", "coupled_123", "coupled_233",
                           "coupled_134")] == [True, False, True, False, False, False]
    assert m["species"] == [11, 17, 14] and m["type_index"] == {11: 0, 17: 1, 14: 2}
    np.testing.assert_array_equal(m["radial_coefficients"], spec.radial.ravel())
    np.testing.assert_array_equal(m["angular_coefficients"], spec.angular.ravel())
    np.testing.assert_array_equal(m["q_scaler"], spec.q_scaler)
    # Pair-major: ((i N + j)(n_max + 1) + n)(basis + 1) + k.
    np.testing.assert_array_equal(m["pair_radial_coefficients"], spec.radial.transpose(2, 3, 0, 1).ravel())
    np.testing.assert_array_equal(m["pair_angular_coefficients"], spec.angular.transpose(2, 3, 0, 1).ravel())
    np.testing.assert_array_equal(m["pair_radial_cutoffs"], spec.pair_cutoffs(spec.radial_cutoffs).ravel())
    np.testing.assert_array_equal(m["pair_angular_cutoffs"], spec.pair_cutoffs(spec.angular_cutoffs).ravel())
    assert (m["radial_cutoff"], m["angular_cutoff"]) == (6.0, 4.0)
    assert (m["radial_cutoffs"], m["angular_cutoffs"]) == ([5.0, 6.0, 4.5], [4.0, 3.0, 3.5])
    assert (nr, na, kr, ka) == (3, 2, 4, 5)


def test_comments_blank_lines_and_trailing_values(tmp_path):
    spec = NepModelSpec(n_max=(1, 1), basis_size=(1, 1), l_max=2)
    lines = spec.text().splitlines()
    commented = ["# written by hand", ""]
    for k, line in enumerate(lines):
        commented.append(line + ("  # the header" if k == 0 else "   # values" if k == 3 else ""))
        if k % 5 == 2:
            commented += ["   ", "# comment only", "\t"]
    reference = dct.nep_model_fields(spec.write(tmp_path))
    assert dct.nep_model_fields(write(tmp_path, "\n".join(commented), "c.txt")) | {"model_path": 0} == \
        reference | {"model_path": 0}
    # Numbers after the block are read and dropped; a word after them is not a number.
    longer = spec.text() + "1.0 2.0\n3.0\n"
    assert dct.nep_model_fields(write(tmp_path, longer, "l.txt"))["q_scaler"] == reference["q_scaler"]
    with pytest.raises(ValueError, match="^invalid NEP parameter: extra$"):
        dct.nep_model_fields(write(tmp_path, longer + "extra\n", "w.txt"))


def test_repeated_element_keeps_the_first_type(tmp_path):
    spec = NepModelSpec(elements=("C", "C"), n_max=(1, 1), basis_size=(1, 1), l_max=1)
    m = dct.nep_model_fields(spec.write(tmp_path))
    assert m["species"] == [6, 6] and m["type_index"] == {6: 0}
    assert dc.NepCalculator(options(spec.write(tmp_path))).species == [6, 6]


def test_cutoff_line_forms(tmp_path):
    base = NepModelSpec(elements=("Si", "C"), radial_cutoffs=(5.0,), angular_cutoffs=(4.0,), n_max=(1, 1),
                        basis_size=(1, 1), l_max=1)
    m = dct.nep_model_fields(base.write(tmp_path))
    assert (m["radial_cutoffs"], m["angular_cutoffs"]) == ([5.0, 5.0], [4.0, 4.0])
    per_type = NepModelSpec(elements=("Si", "C"), radial_cutoffs=(5.0, 6.0), angular_cutoffs=(4.0, 3.0),
                            n_max=(1, 1), basis_size=(1, 1), l_max=1)
    m = dct.nep_model_fields(per_type.write(tmp_path))
    assert m["pair_radial_cutoffs"] == [5.0, 5.5, 5.5, 6.0] and m["pair_angular_cutoffs"] == [4.0, 3.5, 3.5, 3.0]
    assert (m["radial_cutoff"], m["angular_cutoff"]) == (6.0, 4.0)
    # The two values after the cutoffs are read past, whatever they hold.
    text = base.text().replace("cutoff 5.0 4.0 100 80", "cutoff 5.0 4.0 x y")
    assert dct.nep_model_fields(write(tmp_path, text, "x.txt"))["radial_cutoffs"] == [5.0, 5.0]


@pytest.mark.parametrize("values, flags, term_count", [
    ((4, 2, 1), ("four_body", "five_body"), 6),
    ((4, 0, 0, 1), ("coupled_112",), 5),
    ((3, 0, 0, 0, -1, 0, 7), ("coupled_123", "coupled_134"), 5),
    ((2, 1, 1, 1, 1, 1, 1, "ignored"), ("four_body", "five_body", "coupled_112", "coupled_123", "coupled_233",
                                        "coupled_134"), 8),
], ids=["4-2-1", "4-0-0-1", "negative-flag-counts", "beyond-the-eighth-ignored"])
def test_l_max_line_flags(tmp_path, values, flags, term_count):
    spec = NepModelSpec(n_max=(4, 4), basis_size=(1, 1), l_max=values[0], flags=values[1:])
    text = spec.text()
    m = dct.nep_model_fields(write(tmp_path, text))
    assert m["angular_term_count"] == term_count
    for name in ("four_body", "five_body", "coupled_112", "coupled_123", "coupled_233", "coupled_134"):
        assert m[name] == (name in flags)
    assert m["feature_count"] == 5 + term_count * 5


def test_version_3_network_size(tmp_path):
    # n_max 4 4 with l_max 4 2 1: F = 35, so N1 = 30 needs 30 * 37 = 1110 network values.
    spec = NepModelSpec(version=3, elements=("Si", "O"), n_max=(4, 4), basis_size=(2, 2), l_max=4, flags=(2, 1),
                        ann=(30, 0))
    assert spec.feature_count == 35 and spec.network_count == 1110
    block = spec.block()
    header = "\n".join(spec.header_lines()) + "\n"
    exact = header + " ".join(repr(float(v)) for v in block) + "\n"
    assert dct.nep_model_fields(write(tmp_path, exact))["feature_count"] == 35
    with pytest.raises(ValueError, match="^NEP model parameter block is truncated$"):
        dct.nep_model_fields(write(tmp_path, header + " ".join(repr(float(v)) for v in block[:-1]) + "\n", "short.txt"))


# The reader's checks in file order: a valid model with one line changed at a time.
BASE = ["nep4 1 Si", "cutoff 5 4 100 80", "n_max 1 1", "basis_size 1 1", "l_max 2 0 0", "ANN 2 0"]
# F = 2 + 2 * 2 = 6; block: 2 * 8 network values, the bias, 4 radial, 4 angular, 6 q_scaler = 31.
BLOCK = " ".join(["0.5"] * 31)


def model(*changes, block=BLOCK, cut=None):
    """BASE with line k replaced (k, text) or removed (k, None); `cut` keeps only that many lines."""
    lines = list(BASE)
    for k, text in sorted(changes, key=lambda c: -c[0]):
        if text is None:
            del lines[k]
        else:
            lines[k] = text
    if cut is not None:
        return "\n".join(lines[:cut]) + "\n"
    return "\n".join(lines + [block]) + "\n"


def many_types(symbol, count):
    return f"nep4 {count} " + " ".join([symbol] * count)


READER_MESSAGES = [
    ("empty", "", ValueError, "invalid NEP model header"),
    ("comment-only", "# nothing\n\n   \n", ValueError, "invalid NEP model header"),
    ("two-tokens", model((0, "nep4 1")), ValueError, "invalid NEP model header"),
    ("not-nep", model((0, "pen4 1 Si")), ValueError, "invalid NEP model header"),
    ("no-version", model((0, "nep 1 Si")), ValueError, "invalid NEP version: "),
    ("letter-version", model((0, "nepx 1 Si")), ValueError, "invalid NEP version: x"),
    ("version-6", model((0, "nep6 1 Si")), ValueError, "unsupported NEP model version"),
    ("version-2", model((0, "nep2 1 Si")), ValueError, "unsupported NEP model version"),
    ("dipole", model((0, "nep4_dipole 1 Si")), ValueError,
     "NepCalculator currently supports ordinary NEP descriptors only"),
    ("charge", model((0, "nep3_charge 1 Si")), ValueError,
     "NepCalculator currently supports ordinary NEP descriptors only"),
    ("polar", model((0, "nep5polarizability 1 Si")), ValueError,
     "NepCalculator currently supports ordinary NEP descriptors only"),
    ("type-count-word", model((0, "nep4 one Si")), ValueError, "invalid number of NEP atom types: one"),
    ("two-types-one-symbol", model((0, "nep4 2 Si")), ValueError, "NEP model header has an invalid atom type list"),
    ("zero-types", model((0, "nep4 0 Si")), ValueError, "NEP model header has an invalid atom type list"),
    ("extra-symbol", model((0, "nep4 1 Si C")), ValueError, "NEP model header has an invalid atom type list"),
    ("lowercase-symbol", model((0, "nep4 1 si")), ValueError, "unknown element in NEP model: si"),
    ("beyond-plutonium", model((0, "nep4 2 Si Am")), ValueError, "unknown element in NEP model: Am"),
    ("header-only", model(cut=1), ValueError, "unexpected end of NEP model"),
    ("zbl-then-end", "nep4 1 Si\nzbl 0.7 1.4\n", ValueError, "unexpected end of NEP model"),
    ("spin-cutoff", model((1, "spin_cutoff 5 4")), ValueError,
     "spin NEP descriptors are not supported by NepCalculator"),
    ("no-cutoff", model((1, None)), ValueError, "NEP model is missing cutoff"),
    ("misspelt-cutoff", model((1, "cutof 5 4 100 80")), ValueError, "NEP model is missing cutoff"),
    ("two-value-cutoff", model((1, "cutoff 5 4")), ValueError, "NEP cutoff line has an invalid number of values"),
    ("six-token-cutoff", model((0, "nep4 2 Si C"), (1, "cutoff 5 4 6 3 100")), ValueError,
     "NEP cutoff line has an invalid number of values"),
    ("bad-angular-cutoff", model((1, "cutoff 5 x 100 80")), ValueError, "invalid angular cutoff: x"),
    ("nan-radial-cutoff", model((1, "cutoff nan 4 100 80")), ValueError, "invalid radial cutoff: nan"),
    ("inf-cutoff", model((1, "cutoff 5 inf 100 80")), ValueError, "invalid angular cutoff: inf"),
    ("zero-cutoff", model((1, "cutoff 0 4 100 80")), ValueError, "NEP cutoffs must be positive"),
    ("negative-type-cutoff", model((0, "nep4 2 Si C"), (1, "cutoff 5 4 6 -3 100 80")), ValueError,
     "NEP cutoffs must be positive"),
    ("end-after-cutoff", model(cut=2), ValueError, "unexpected end of NEP model"),
    ("n_max-one-value", model((2, "n_max 1")), ValueError, "invalid NEP n_max line"),
    ("n_max-misspelt", model((2, "nmax 1 1")), ValueError, "invalid NEP n_max line"),
    ("n_max-float", model((2, "n_max 1 1.0")), ValueError, "invalid angular n_max: 1.0"),
    ("n_max-beyond-int32", model((2, "n_max 2147483648 1")), ValueError, "invalid radial n_max: 2147483648"),
    ("end-after-n_max", model(cut=3), ValueError, "unexpected end of NEP model"),
    ("basis-four-tokens", model((3, "basis_size 1 1 1")), ValueError, "invalid NEP basis_size line"),
    ("basis-word", model((3, "basis_size x 1")), ValueError, "invalid radial basis size: x"),
    ("basis-trailing", model((3, "basis_size 1 1x")), ValueError, "invalid angular basis size: 1x"),
    ("end-after-basis", model(cut=4), ValueError, "unexpected end of NEP model"),
    ("l_max-one-flag", model((4, "l_max 2 0")), ValueError, "invalid NEP l_max line"),
    ("l_max-misspelt", model((4, "lmax 2 0 0")), ValueError, "invalid NEP l_max line"),
    ("l_max-word", model((4, "l_max two 0 0")), ValueError, "invalid l_max: two"),
    ("l_max-9", model((4, "l_max 9 0 0")), ValueError, "NEP l_max must be in [0, 8]"),
    ("l_max-negative", model((4, "l_max -1 0 0")), ValueError, "NEP l_max must be in [0, 8]"),
    ("flag-word", model((4, "l_max 2 0 y")), ValueError, "invalid NEP angular flag: y"),
    ("negative-n_max", model((2, "n_max -1 1")), ValueError, "invalid NEP descriptor dimensions"),
    ("negative-basis", model((3, "basis_size 1 -1")), ValueError, "invalid NEP descriptor dimensions"),
    ("256-features", model((2, "n_max 255 0"), (4, "l_max 1 0 0")), ValueError, "invalid NEP descriptor dimensions"),
    # 2 (n_max_angular + 1) wraps to 0 in 32 bits; the dimension is formed in 64.
    ("dimension-wrap", model((2, "n_max 0 2147483647")), ValueError, "invalid NEP descriptor dimensions"),
    ("end-after-l_max", model(cut=5), ValueError, "unexpected end of NEP model"),
    ("ANN-one-size", model((5, "ANN 2")), ValueError, "invalid NEP ANN line"),
    ("ANN-lowercase", model((5, "ann 2 0")), ValueError, "invalid NEP ANN line"),
    ("ANN-word", model((5, "ANN x 0")), ValueError, "invalid NEP first hidden layer size: x"),
    ("ANN-second-word", model((5, "ANN 2 y")), ValueError, "invalid NEP second hidden layer size: y"),
    ("ANN-zero", model((5, "ANN 0 0")), ValueError, "invalid NEP ANN sizes"),
    ("ANN-negative-second", model((5, "ANN 2 -1")), ValueError, "invalid NEP ANN sizes"),
    ("two-layers-v3", model((0, "nep3 1 Si"), (5, "ANN 2 1")), ValueError, "unsupported two-layer NEP model"),
    ("two-layers-v5", model((0, "nep5 1 Si"), (5, "ANN 2 1")), ValueError, "unsupported two-layer NEP model"),
    ("parameter-word", model(block=BLOCK + " abc"), ValueError, "invalid NEP parameter: abc"),
    ("parameter-overflow", model(block="1e999 " + BLOCK), ValueError, "invalid NEP parameter: 1e999"),
    ("parameter-nan", model(block="nan " + BLOCK), ValueError, "invalid NEP parameter: nan"),
    ("one-short", model(block=" ".join(["0.5"] * 30)), ValueError, "NEP model parameter block is truncated"),
    ("no-block", model(cut=6), ValueError, "NEP model parameter block is truncated"),
    # Crafted sizes: each product and sum is checked before anything is copied.
    ("radial-coefficients-overflow",
     model((0, many_types("H", 6000)), (2, "n_max 255 0"), (3, "basis_size 2147483647 0"), (4, "l_max 0 0 0")),
     OverflowError, "NEP radial coefficients is too large"),
    ("angular-coefficients-overflow",
     model((0, many_types("He", 6000)), (2, "n_max 0 254"), (3, "basis_size 0 2147483647"), (4, "l_max 1 0 0")),
     OverflowError, "NEP angular coefficients is too large"),
    ("network-overflow", model((0, many_types("Li", 4)), (5, "ANN 2147483647 2147483647")),
     OverflowError, "NEP network weights is too large"),
    # (N1 (F + 1) + N2 (N1 + 2)) N = 2^64 - 20 fits; the whole block does not.
    ("block-overflow", model((0, many_types("Be", 4)), (2, "n_max 0 0"), (3, "basis_size 0 0"),
                             (4, "l_max 0 0 0"), (5, "ANN 2147483647 2147483645")),
     OverflowError, "NEP parameter block is too large"),
    ("huge-network", model((0, "nep3 1 Si"), (5, "ANN 2147483647 0")), ValueError,
     "NEP model parameter block is truncated"),
    ("huge-basis", model((3, "basis_size 2147483647 2147483647")), ValueError,
     "NEP model parameter block is truncated"),
]


@pytest.mark.parametrize("text, error, message", [row[1:] for row in READER_MESSAGES],
                         ids=[row[0] for row in READER_MESSAGES])
def test_reader_messages(tmp_path, text, error, message):
    path = write(tmp_path, text)
    with pytest.raises(error) as info:
        dc.NepCalculator(options(path))
    assert str(info.value) == message


def test_reader_base_model_is_valid(tmp_path):
    calc = dc.NepCalculator(options(write(tmp_path, model())))
    assert calc.feature_count == 6


def not_utf8_directory(tmp):
    (tmp / "d\udcff").mkdir()  # the byte 0xff on disk
    return bytes(tmp) + b"/d\xff", str(tmp) + "/d\\xff"


# (the path as given, the path as the message shows it)
UNREADABLE_PATHS = {
    "missing": lambda tmp: (str(tmp / "missing.txt"),) * 2,
    "empty-path": lambda tmp: ("", ""),
    "directory": lambda tmp: (str(tmp),) * 2,
    "directory-slash": lambda tmp: (str(tmp) + "/",) * 2,
    "embedded-nul": lambda tmp: (str(tmp) + "/a\0b", str(tmp) + "/a\\x00b"),
    "not-utf8": lambda tmp: (bytes(tmp) + b"/\xff.txt", str(tmp) + "/\\xff.txt"),
    "not-utf8-directory": not_utf8_directory,
    "utf8-kept": lambda tmp: (str(tmp / "\u00e9t\u00e9.txt"),) * 2,
}


@pytest.mark.parametrize("name", list(UNREADABLE_PATHS))
def test_unreadable_files(tmp_path, name):
    path, shown = UNREADABLE_PATHS[name](tmp_path)
    o = dc.NepOptions()
    o.model_path = path
    with pytest.raises(RuntimeError) as info:
        dc.NepCalculator(o)
    # Bytes that are not UTF-8, and NUL, are shown escaped, so the message arrives whole.
    assert str(info.value) == "could not open NEP model: " + shown


SMALLEST_V4 = SMALLEST_FILES["v4"][0].encode()

# File text in refusals: a byte that is not UTF-8, or a NUL, is shown as \xHH; valid UTF-8 stays as it is.
FILE_TEXT_MESSAGES = [
    ("last-parameter", SMALLEST_V4.replace(b"\n0.75\n", b"\n0.75\xff\n"), "invalid NEP parameter: 0.75\\xff"),
    ("stray-line-after-model", SMALLEST_V4 + b"\xff\n", "invalid NEP parameter: \\xff"),
    ("nul-in-parameter", SMALLEST_V4.replace(b"\n0.75\n", b"\n0.7\x005\n"), "invalid NEP parameter: 0.7\\x005"),
    ("symbol", SMALLEST_V4.replace(b" C\n", b" C\xff\n"), "unknown element in NEP model: C\\xff"),
    ("symbol-nul", SMALLEST_V4.replace(b" C\n", b" C\x00a\n"), "unknown element in NEP model: C\\x00a"),
    ("symbol-utf8", SMALLEST_V4.replace(b" C\n", " \u00c5\n".encode()), "unknown element in NEP model: \u00c5"),
    # The version is the one byte after "nep": here the first of a two-byte character.
    ("version-byte", SMALLEST_V4.replace(b"nep4", "nep\u00e9".encode()), "invalid NEP version: \\xc3"),
    ("type-count", SMALLEST_V4.replace(b"nep4 1", b"nep4 1\xfe"), "invalid number of NEP atom types: 1\\xfe"),
    ("cutoff", SMALLEST_V4.replace(b"cutoff 4.5", b"cutoff 4.5\x80"), "invalid radial cutoff: 4.5\\x80"),
    ("n_max", SMALLEST_V4.replace(b"n_max 0 0", b"n_max 0 \xc0\xaf"), "invalid angular n_max: \\xc0\\xaf"),
    ("ANN", SMALLEST_V4.replace(b"ANN 1 0", b"ANN 1\xed\xa0\x80 0"),
     "invalid NEP first hidden layer size: 1\\xed\\xa0\\x80"),
]


@pytest.mark.parametrize("text, message", [row[1:] for row in FILE_TEXT_MESSAGES],
                         ids=[row[0] for row in FILE_TEXT_MESSAGES])
def test_file_text_in_messages_is_escaped(tmp_path, text, message):
    assert text != SMALLEST_V4
    path = tmp_path / "model.txt"
    path.write_bytes(text)
    with pytest.raises(ValueError) as info:
        dc.NepCalculator(options(path))
    assert str(info.value) == message


@pytest.mark.parametrize("token, message", [
    (b"1\xff", "invalid thing: 1\\xff"), (b"\x00", "invalid thing: \\x00"),
    ("\u00e9".encode(), "invalid thing: \u00e9"),
], ids=["not-utf8", "nul", "utf8-kept"])
def test_parse_messages_escape_the_token(token, message):
    for parse in (dct.parse_nep_int, dct.parse_nep_double):
        with pytest.raises(ValueError) as info:
            parse(token, "thing")
        assert str(info.value) == message


@pytest.mark.parametrize("token, value", [
    ("0", 0), ("+5", 5), ("-0", 0), ("007", 7), ("2147483647", 2147483647), ("-2147483648", -2147483648),
    ("2147483648", None), ("-2147483649", None), ("", None), ("+", None), ("-", None), ("+-1", None), ("1.0", None),
    ("1e3", None), ("0x10", None), ("12a", None), (" 1", None), ("99999999999999999999", None),
])
def test_parse_nep_int(token, value):
    if value is None:
        with pytest.raises(ValueError) as info:
            dct.parse_nep_int(token, "thing")
        assert str(info.value) == "invalid thing: " + token
    else:
        assert dct.parse_nep_int(token, "thing") == value


@pytest.mark.parametrize("token, value", [
    ("0", 0.0), ("+1.5", 1.5), ("-2.25e-3", -2.25e-3), (".5", 0.5), ("5.", 5.0), ("1E+2", 100.0),
    ("1.7976931348623157e308", 1.7976931348623157e308), ("-0.0", -0.0),
    ("1e309", None), ("inf", None), ("-inf", None), ("nan", None), ("", None), ("+-1", None), ("1.5x", None),
    ("1e", None), ("--1", None), ("1,5", None),
])
def test_parse_nep_double(token, value):
    if value is None:
        with pytest.raises(ValueError) as info:
            dct.parse_nep_double(token, "thing")
        assert str(info.value) == "invalid thing: " + token
    else:
        assert dct.parse_nep_double(token, "thing") == value


def test_checked_nep_size():
    assert dct.checked_nep_size(2**32 - 1, 2**32 + 1, "x") == 2**64 - 1
    with pytest.raises(OverflowError, match="^NEP radial basis is too large$"):
        dct.checked_nep_size(2**32, 2**32, "radial basis")


# --- options and calculator -----------------------------------------------------------------------

def test_options_record():
    o = dc.NepOptions()
    assert (o.model_path, o.num_threads) == ("", 0)
    o.model_path, o.num_threads = "a.txt", 3
    assert (o.model_path, o.num_threads) == ("a.txt", 3)
    with pytest.raises(TypeError):
        o.num_threads = 1.5
    with pytest.raises(AttributeError):
        o.cutoff = 1.0


def test_calculator_properties(tmp_path):
    spec = NepModelSpec(elements=("Na", "Cl"), radial_cutoffs=(5.0, 6.5), angular_cutoffs=(4.0, 3.0), n_max=(3, 2),
                        basis_size=(4, 4), l_max=4, flags=(1, 1))
    path = spec.write(tmp_path)
    o = options(path)
    calc = dc.NepCalculator(o)
    o.model_path = "elsewhere.txt"  # the calculator reads everything from its model
    assert calc.model_path == path
    assert (calc.feature_count, calc.species, calc.radial_cutoff, calc.angular_cutoff) == (4 + 6 * 3, [11, 17], 6.5,
                                                                                           4.0)
    assert (calc.n_max_radial, calc.n_max_angular, calc.l_max) == (3, 2, 4)
    with pytest.raises(AttributeError):
        calc.feature_count = 3
    with pytest.raises(TypeError):
        dc.NepCalculator(arg0=o)
    assert not calc.closed()
    calc.close()
    assert calc.closed()
    with pytest.raises(RuntimeError, match="^NEP calculator is closed$"):
        compute(calc, rocksalt_nacl())


def test_num_threads_checked_after_the_file(tmp_path):
    with pytest.raises(RuntimeError, match="^could not open NEP model: "):
        dc.NepCalculator(options(tmp_path / "missing.txt", num_threads=-1))
    with pytest.raises(ValueError, match="^NEP num_threads must be non-negative$"):
        dc.NepCalculator(options(NepModelSpec().write(tmp_path), num_threads=-1))


@pytest.fixture(scope="module")
def si_model_path(tmp_path_factory):
    spec = NepModelSpec(elements=("Si", "C"), n_max=(3, 2), basis_size=(4, 4), l_max=4, flags=(1, 1))
    return spec, spec.write(tmp_path_factory.mktemp("nep"))


@pytest.mark.parametrize("num_threads", [0, 1])
def test_empty_batches_return_empty_arrays(si_model_path, num_threads):
    spec, path = si_model_path
    calc = dc.NepCalculator(options(path, num_threads))
    control = dc.ComputeControl()
    control.cancel()
    empty_structure = Structure(np.zeros(0, np.int32), np.zeros((0, 3)), np.eye(3))
    assert compute(calc, empty_structure, control=control).shape == (0, spec.feature_count)
    assert compute(calc, control=control).shape == (0, spec.feature_count)
    assert (control.cancelled(), control.completed(), control.total()) == (True, 0, 0)


@pytest.mark.parametrize("num_threads", [0, 1, 4])
def test_cancelled_before_the_call(si_model_path, num_threads):
    _, path = si_model_path
    calc = dc.NepCalculator(options(path, num_threads))
    control = dc.ComputeControl()
    control.reset(7)
    control.cancel()
    with pytest.raises(dc.CancelledError, match="^descriptor computation cancelled$"):
        compute(calc, diamond_si(), diamond_si(), control=control)
    assert (control.cancelled(), control.completed(), control.total()) == (True, 0, 7)


def unit_reading(calc, arrays, per_structure, unit, readings=None):
    """The reading of the flag at which the run looks at it before beginning `unit` (a structure with
    num_threads 1, a batch atom otherwise), from runs that were not cancelled. With num_threads 1 each
    structure reads it once as it starts and then while its list is built, and once at the end; with one
    list for the batch it is read while the list is built, then as each structure starts and before each
    of its atoms, and once at the end. `readings`: how often a whole run reads it, when known."""
    if readings is None:
        readings = flag_readings(lambda c: calc.compute(*arrays, control=c))
    offsets = arrays[4]
    if per_structure:
        # The structures are alike: each reads the flag as often.
        each = (readings - 1) // (len(offsets) - 1)
        return unit * each + 1
    structure = int(np.searchsorted(offsets, unit, side="right")) - 1
    later_atoms = int(offsets[-1]) - unit - 1
    later_structures = len(offsets) - 2 - structure
    return readings - (later_atoms + later_structures + 1)


@pytest.mark.parametrize("num_threads, unit, done", [(1, 1, 8), (1, 2, 16), (0, 6, 6), (3, 13, 13)],
                         ids=["first-structure", "per-structure", "per-atom", "per-atom-two-pass"])
def test_cancel_lands_mid_run(si_model_path, num_threads, unit, done):
    _, path = si_model_path
    calc = dc.NepCalculator(options(path, num_threads))
    three = batch(diamond_si(), diamond_si(), diamond_si())  # atoms 0-7, 8-15, 16-23
    expected = calc.compute(*three)
    assert np.any(expected != 0, axis=1).all()
    # cancelled as the run looks at the flag before beginning `unit`
    control = cancelling_control(reading=unit_reading(calc, three, num_threads == 1, unit))
    control.reset(9)
    cancelled, rows = dct.nep_compute_rows(calc, *three, control)
    # Every unit begun before the cancel is finished; nothing after it begins, and no progress is counted.
    assert cancelled
    assert np.any(rows != 0, axis=1).tolist() == [True] * done + [False] * (24 - done)
    np.testing.assert_array_equal(rows[:done], expected[:done])
    assert (control.completed(), control.total(), control.cancelled()) == (0, 9, True)
    with pytest.raises(dc.CancelledError, match="^descriptor computation cancelled$"):
        calc.compute(*three, control=cancelling_control(reading=unit_reading(calc, three, num_threads == 1, unit)))


@pytest.mark.parametrize("num_threads", [0, 1, 3])
def test_cancel_point_never_reached_leaves_the_result(si_model_path, num_threads):
    _, path = si_model_path
    calc = dc.NepCalculator(options(path, num_threads))
    three = batch(diamond_si(), diamond_si(), diamond_si())
    readings = flag_readings(lambda c: calc.compute(*three, control=c))
    control = cancelling_control(reading=readings + 1)
    cancelled, rows = dct.nep_compute_rows(calc, *three, control)
    # Every unit runs and the control is left as it was, one reading still to come.
    assert not cancelled
    np.testing.assert_array_equal(rows, calc.compute(*three))
    # (reading control.cancelled() here would itself be that reading)
    assert dct.readings_left(control) == 1
    assert (control.completed(), control.total()) == (0, 0)


def test_modes_give_identical_rows(si_model_path):
    spec, path = si_model_path
    structures = [diamond_si(), supercell(triclinic_si_c(), (1, 2, 1)), diamond_si(5.2)]
    rows = [compute(dc.NepCalculator(options(path, t)), *structures) for t in (0, 1, 2, 7)]
    for other in rows[1:]:
        np.testing.assert_array_equal(other, rows[0])
    # Each structure alone gives the same rows as inside the batch.
    alone = np.vstack([compute(dc.NepCalculator(options(path)), s) for s in structures])
    np.testing.assert_array_equal(alone, rows[0])


def triclinic_si_c():
    t = triclinic()
    t.numbers = np.where(t.numbers == 1, 14, 6).astype(np.int32)
    return t


def test_element_missing_from_the_model(si_model_path):
    _, path = si_model_path
    gold = diamond_si()
    gold.numbers[2] = 79
    for t in (0, 1):
        with pytest.raises(ValueError, match="^structure contains an element not present in the NEP model: 79$"):
            compute(dc.NepCalculator(options(path, t)), diamond_si(), gold)
    zero = diamond_si()
    zero.numbers[0] = 0
    with pytest.raises(ValueError, match="^structure contains an element not present in the NEP model: 0$"):
        compute(dc.NepCalculator(options(path)), zero)


def test_periodic_flags_are_ignored(si_model_path):
    _, path = si_model_path
    calc = dc.NepCalculator(options(path))
    args = list(batch(diamond_si(), triclinic_si_c()))
    reference = calc.compute(*args)
    args[3] = np.array([[0, 0, 0], [1, 0, 7]], np.int32)
    np.testing.assert_array_equal(calc.compute(*args), reference)


@pytest.mark.parametrize("num_threads", [0, 1])
def test_batch_checks(si_model_path, num_threads):
    _, path = si_model_path
    calc = dc.NepCalculator(options(path, num_threads))
    numbers, positions, cells, pbc, offsets = batch(diamond_si(), diamond_si())
    with pytest.raises(ValueError, match="^offsets do not describe the flattened arrays$"):
        calc.compute(numbers, positions, cells, pbc, np.array([0, 8, 15], np.int64))
    with pytest.raises(ValueError, match="^offsets must be monotonic$"):
        calc.compute(numbers, positions, cells, pbc, np.array([0, 17, 16], np.int64))
    bad = positions.copy()
    bad[11, 2] = np.nan
    with pytest.raises(ValueError, match="^positions must be finite$"):
        calc.compute(numbers, bad, cells, pbc, offsets)
    bad[11, 2] = np.inf
    with pytest.raises(ValueError, match="^positions must be finite$"):
        calc.compute(numbers, bad, cells, pbc, offsets)
    # A structure without atoms has its cell checked in both modes.
    empty = Structure(np.zeros(0, np.int32), np.zeros((0, 3)), np.zeros((3, 3)))
    with pytest.raises(ValueError, match="^cell matrix is singular$"):
        compute(calc, diamond_si(), empty)
    # A cell far too small for the cutoff has more images than the search can make.
    tiny = Structure(np.array([14], np.int32), np.zeros((1, 3)), np.eye(3) * 1e-4)
    with pytest.raises(ValueError, match="^neighbor cutoff is too large for the cell$"):
        compute(calc, diamond_si(), tiny)


# Finite model numbers whose rows overflow: (changes to the model, what the reference row shows).
EXTREME_MODELS = {
    "radial-coefficients": lambda spec: replace(spec, radial=np.full_like(spec.radial, 1e308)),
    "angular-coefficients": lambda spec: replace(spec, angular=np.full_like(spec.angular, 1e200)),
    "q-scaler": lambda spec: replace(spec, radial=np.ones_like(spec.radial), q_scaler=np.full_like(spec.q_scaler,
                                                                                                   1e308)),
    # inf times a scale of zero, and inf - inf in the coupled terms: NaN
    "nan": lambda spec: replace(spec, radial=np.full_like(spec.radial, 1e308), q_scaler=np.zeros_like(spec.q_scaler),
                                angular=spec.angular * 1e200),
}


def extreme_spec(name):
    base = NepModelSpec(n_max=(2, 1), basis_size=(3, 2), l_max=3, flags=(1, 1, 1, 1), seed=5)
    return EXTREME_MODELS[name](base)


def lone_si():
    return Structure(np.array([14], np.int32), np.zeros((1, 3)), np.eye(3) * 9.0)


@pytest.mark.parametrize("num_threads", [0, 1, 3])
@pytest.mark.parametrize("name", list(EXTREME_MODELS))
def test_rows_that_are_not_finite_are_refused(tmp_path, name, num_threads):
    spec = extreme_spec(name)
    with np.errstate(all="ignore"):
        reference = reference_rows(spec, diamond_si())
    assert not np.isfinite(reference).all()
    if name == "nan":
        assert np.isnan(reference).any()
    calc = calculator(tmp_path, spec, num_threads)  # the numbers themselves are valid
    # An atom without neighbours has a finite row of zeros, alone or beside others.
    np.testing.assert_array_equal(compute(calc, lone_si(), lone_si()), np.zeros((2, spec.feature_count)))
    for structures in ([diamond_si()], [lone_si(), diamond_si()], [diamond_si(), lone_si()]):
        with pytest.raises(ValueError) as info:
            compute(calc, *structures)
        assert str(info.value) == "NEP features are not finite"


@pytest.mark.parametrize("num_threads", [0, 1, 3])
def test_cancel_wins_over_rows_that_are_not_finite(tmp_path, num_threads):
    calc = calculator(tmp_path, extreme_spec("radial-coefficients"), num_threads)
    three = batch(diamond_si(), diamond_si(), diamond_si())

    def refused(control):
        with pytest.raises(ValueError, match="^NEP features are not finite$"):
            calc.compute(*three, control=control)

    readings = flag_readings(refused)
    # Cancelled before the second structure (num_threads 1) or its fifth atom, after rows that are not
    # finite were written: the run ends cancelled.
    per_structure = num_threads == 1
    reading = unit_reading(calc, three, per_structure, 1 if per_structure else 12, readings)
    cancelled, rows = dct.nep_compute_rows(calc, *three, cancelling_control(reading=reading))
    done = 8 if per_structure else 12
    assert cancelled
    assert (~np.isfinite(rows[:done])).any(axis=1).all()  # each row begun holds a value that is not finite
    np.testing.assert_array_equal(rows[done:], 0.0)
    # Cancelled at the run's last reading, every row written: still CancelledError.
    with pytest.raises(dc.CancelledError, match="^descriptor computation cancelled$"):
        calc.compute(*three, control=cancelling_control(reading=readings))
    # A cancel point the run never reaches leaves the refusal.
    refused(cancelling_control(reading=readings + 1))


# --- the descriptor kernel ------------------------------------------------------------------------

def test_dimer_radial_features_closed_form(tmp_path):
    spec = NepModelSpec(elements=("Si", "C"), radial_cutoffs=(5.0, 6.0), angular_cutoffs=(4.0, 3.0), n_max=(4, 2),
                        basis_size=(6, 3), l_max=0, flags=(0, 0))
    calc = calculator(tmp_path, spec)
    r = 3.7
    rows = compute(calc, dimer(r, (0.3, -0.5, 0.8), numbers=(14, 6)))
    assert rows.shape == (2, 5)  # l_max 0 without flags: radial columns only
    rc = 5.5
    fc = 0.5 * (math.cos(math.pi * r / rc) + 1.0)
    x = 2.0 * (r / rc - 1.0) ** 2 - 1.0
    f = np.array([(math.cos(k * math.acos(x)) + 1.0) / 2.0 * fc for k in range(7)])
    # Si centre with a C neighbour is pair (0, 1); C with Si is pair (1, 0), with its own coefficients.
    np.testing.assert_allclose(rows[0], spec.radial[:, :, 0, 1] @ f * spec.q_scaler, rtol=RTOL, atol=ATOL)
    np.testing.assert_allclose(rows[1], spec.radial[:, :, 1, 0] @ f * spec.q_scaler, rtol=RTOL, atol=ATOL)
    assert not np.allclose(rows[0], rows[1])


def test_one_neighbour_angular_closed_forms(tmp_path):
    spec = NepModelSpec(n_max=(1, 2), basis_size=(3, 4), l_max=8, flags=ALL_FLAGS, radial_cutoffs=(5.0,),
                        angular_cutoffs=(4.5,))
    calc = calculator(tmp_path, spec)
    r = 3.1
    rows = compute(calc, dimer(r, (-0.2, 0.7, 0.4)))
    g = spec.angular[:, :, 0, 0] @ chebyshev_basis(r, 4.5, 4)
    for l in range(1, 9):
        # Sum over m of |Y_lm|^2 along one direction: (2l + 1) / (4 pi).
        expected = (2 * l + 1) / (4 * math.pi) * g * g * spec.q_scaler[degree_columns(spec, l)]
        np.testing.assert_allclose(rows[0, degree_columns(spec, l)], expected, rtol=RTOL, atol=ATOL)
    for name, degrees in TRIPLE_DEGREES.items():
        expected = one_neighbour_triple(*degrees, g) * spec.q_scaler[flag_columns(spec, name)]
        np.testing.assert_allclose(rows[0, flag_columns(spec, name)], expected, rtol=RTOL, atol=ATOL)
    five = FIVE_BODY_FACTOR * (3 / (4 * math.pi)) ** 2 * g ** 4
    np.testing.assert_allclose(rows[0, flag_columns(spec, "five_body")], five * spec.q_scaler[flag_columns(
        spec, "five_body")], rtol=RTOL, atol=ATOL)
    # Both atoms see the same bond.
    np.testing.assert_allclose(rows[1], rows[0], rtol=RTOL, atol=ATOL)


def test_neighbour_along_z_with_unit_coefficient(tmp_path):
    # g_0 = f_0 = fc with a single unit coefficient; scaled so that g_0 = 1 at this distance.
    r, rc = 1.5, 4.0
    fc = 0.5 * (math.cos(math.pi * r / rc) + 1.0)
    angular = np.zeros((1, 1, 1, 1))
    angular[0, 0, 0, 0] = 1.0 / fc
    spec = NepModelSpec(n_max=(0, 0), basis_size=(0, 0), l_max=1, flags=(0, 1), angular=angular,
                        radial_cutoffs=(rc,), angular_cutoffs=(rc,))
    rows = compute(calculator(tmp_path, spec), dimer(r, (0, 0, 1), side=20.0))
    np.testing.assert_allclose(rows[0, 1:], [0.238732414637843 * spec.q_scaler[1],
                                             0.026596810706114 * spec.q_scaler[2]], rtol=1e-13)


def test_strict_cutoffs_and_coincident_atoms(tmp_path):
    spec = NepModelSpec(n_max=(2, 1), basis_size=(2, 2), l_max=2, flags=(1, 1), radial_cutoffs=(4.0,),
                        angular_cutoffs=(4.0,))
    calc = calculator(tmp_path, spec)
    # A neighbour exactly at the cutoff is in the list (d^2 <= rc^2) but adds nothing.
    at_cutoff = compute(calc, dimer(4.0, side=20.0))
    np.testing.assert_array_equal(at_cutoff, np.zeros_like(at_cutoff))
    # An atom on top of another is passed over: the pair equals the lone atom.
    on_top = Structure(np.array([14, 14, 14], np.int32), np.array([[1.0, 1, 1], [1.0, 1, 1], [3.5, 1, 1]]),
                       np.eye(3) * 20.0)
    pair = Structure(np.array([14, 14], np.int32), np.array([[1.0, 1, 1], [3.5, 1, 1]]), np.eye(3) * 20.0)
    rows, reference = compute(calc, on_top), compute(calc, pair)
    np.testing.assert_array_equal(rows[0], rows[1])
    np.testing.assert_allclose(rows[0], reference[0], rtol=RTOL, atol=ATOL)
    # The third atom sees two identical neighbours: twice the radial sums, four times the l = 1 block.
    np.testing.assert_allclose(rows[2, :3], 2 * reference[1, :3], rtol=RTOL, atol=ATOL)
    np.testing.assert_allclose(rows[2, degree_columns(spec, 1)], 4 * reference[1, degree_columns(spec, 1)],
                               rtol=RTOL, atol=ATOL)
    # An isolated atom has a row of (scaled) zeros.
    lone = Structure(np.array([14], np.int32), np.zeros((1, 3)), np.eye(3) * 9.0)
    np.testing.assert_array_equal(compute(calc, lone), np.zeros((1, spec.feature_count)))


def test_five_body_needs_degree_one_sums(tmp_path):
    spec = NepModelSpec(n_max=(1, 1), basis_size=(2, 2), l_max=0, flags=(1, 1, 1))
    rows = compute(calculator(tmp_path, spec), diamond_si())
    assert rows.shape == (8, 2 + 3 * 2)
    np.testing.assert_array_equal(rows[:, 2:], 0.0)
    assert np.all(rows[:, :2] != 0.0)


@pytest.mark.parametrize("l_max, flags", [(8, ALL_FLAGS), (3, ALL_FLAGS), (2, (1, 0, 1, 1)), (1, (0, 1, 1))],
                         ids=["l8-all", "l3-all", "l2-some", "l1-some"])
def test_rows_against_the_plain_reference(tmp_path, l_max, flags):
    spec = NepModelSpec(elements=("Si", "C", "O"), radial_cutoffs=(4.2, 3.6, 4.0), angular_cutoffs=(3.4, 3.0, 3.8),
                        n_max=(3, 2), basis_size=(5, 4), l_max=l_max, flags=flags, seed=l_max)
    structure = triclinic()
    structure.numbers = np.array([14, 6, 8, 14, 6, 8], np.int32)
    rows = compute(calculator(tmp_path, spec), structure)
    np.testing.assert_allclose(rows, reference_rows(spec, structure), rtol=1e-9, atol=1e-12)


def plutonium_dioxide(a=5.396, seed=6):
    """Fluorite PuO2 in its primitive cell, the atoms slightly displaced."""
    cell = 0.5 * a * np.array([[0, 1, 1], [1, 0, 1], [1, 1, 0]], dtype=float)
    s = from_fractional([94, 8, 8], [(0, 0, 0), (0.25, 0.25, 0.25), (0.75, 0.75, 0.75)], cell)
    s.positions = s.positions + np.random.default_rng(seed).normal(scale=0.1, size=s.positions.shape)
    return s


@pytest.mark.parametrize("elements", [("O", "Pu"), ("Pu", "O"), ("Pu",)], ids=["O-Pu", "Pu-O", "Pu-alone"])
@pytest.mark.parametrize("num_threads", [0, 1])
def test_plutonium_the_last_element(tmp_path, elements, num_threads):
    cutoffs = {"O": (3.2, 2.9), "Pu": (4.1, 3.6)}
    spec = NepModelSpec(elements=elements, radial_cutoffs=tuple(cutoffs[e][0] for e in elements),
                        angular_cutoffs=tuple(cutoffs[e][1] for e in elements), n_max=(2, 2), basis_size=(3, 3),
                        l_max=4, flags=(1, 1, 1))
    calc = calculator(tmp_path, spec, num_threads)
    assert calc.species == [atomic_number(e) for e in elements] and 94 in calc.species
    structure = plutonium_dioxide()
    if elements == ("Pu",):
        structure = supercell(Structure(structure.numbers[:1], structure.positions[:1], structure.cell), (2, 1, 1))
    rows = compute(calc, structure)
    assert np.all(rows[:, :3] != 0.0)
    np.testing.assert_allclose(rows, reference_rows(spec, structure), rtol=1e-9, atol=1e-12)


def cubic_structures():
    bcc = from_fractional([26, 26], [(0, 0, 0), (0.5, 0.5, 0.5)], np.eye(3) * 2.87)
    return {"fcc": fcc_cu(), "bcc": bcc, "rocksalt": rocksalt_nacl(), "diamond": diamond_si()}


@pytest.mark.parametrize("name", ["fcc", "bcc", "rocksalt", "diamond"])
def test_cubic_sites_have_zero_odd_and_low_blocks(tmp_path, name):
    structure = cubic_structures()[name]
    symbols = {26: "Fe", 29: "Cu", 11: "Na", 17: "Cl", 14: "Si"}
    elements = tuple(symbols[z] for z in dict.fromkeys(structure.numbers.tolist()))
    spec = NepModelSpec(elements=elements, radial_cutoffs=(6.0,), angular_cutoffs=(6.0,), n_max=(1, 1),
                        basis_size=(3, 3), l_max=8, flags=(0, 0))
    rows = compute(calculator(tmp_path, spec), structure)
    zero = (1, 2, 5) if name == "diamond" else (1, 2, 3, 5, 7)
    scale = np.abs(rows[:, degree_columns(spec, 4)]).max()
    assert scale > 1e-3
    for l in range(1, 9):
        block = rows[:, degree_columns(spec, l)]
        if l in zero:
            np.testing.assert_allclose(block, 0.0, atol=1e-12 * scale)
        else:
            assert np.abs(block).max() > 1e-6 * scale, l


def test_angular_coefficients_scale_each_block_by_its_power(tmp_path):
    spec = NepModelSpec(elements=("Si", "C"), n_max=(2, 2), basis_size=(3, 3), l_max=4, flags=ALL_FLAGS)
    scaled = replace(spec, angular=1.5 * spec.angular)
    structure = triclinic_si_c()
    rows = compute(calculator(tmp_path, spec), structure)
    other = compute(calculator(tmp_path, scaled, name="scaled.txt"), structure)
    np.testing.assert_allclose(other[:, :3], rows[:, :3], rtol=RTOL, atol=ATOL)
    for l in range(1, 5):
        np.testing.assert_allclose(other[:, degree_columns(spec, l)], 1.5 ** 2 * rows[:, degree_columns(spec, l)],
                                   rtol=RTOL, atol=ATOL)
    for name in TRIPLE_DEGREES:
        np.testing.assert_allclose(other[:, flag_columns(spec, name)], 1.5 ** 3 * rows[:, flag_columns(spec, name)],
                                   rtol=RTOL, atol=ATOL)
    np.testing.assert_allclose(other[:, flag_columns(spec, "five_body")],
                               1.5 ** 4 * rows[:, flag_columns(spec, "five_body")], rtol=RTOL, atol=ATOL)


def test_type_order_with_permuted_coefficients(tmp_path):
    spec = NepModelSpec(elements=("Si", "C", "O"), radial_cutoffs=(4.2, 3.6, 4.0), angular_cutoffs=(3.4, 3.0, 3.8),
                        n_max=(2, 2), basis_size=(3, 3), l_max=4, flags=(1, 1, 1))
    permuted = spec.with_types_permuted([2, 0, 1])
    structure = triclinic()
    structure.numbers = np.array([14, 6, 8, 14, 6, 8], np.int32)
    rows = compute(calculator(tmp_path, spec), structure)
    other = compute(calculator(tmp_path, permuted, name="permuted.txt"), structure)
    np.testing.assert_allclose(other, rows, rtol=RTOL, atol=ATOL)
    assert dc.NepCalculator(options(permuted.write(tmp_path, "p.txt"))).species == [8, 14, 6]


@pytest.fixture(scope="module")
def rich_model(tmp_path_factory):
    spec = NepModelSpec(elements=("Na", "Cl"), radial_cutoffs=(5.0, 5.5), angular_cutoffs=(4.0, 4.4), n_max=(3, 3),
                        basis_size=(5, 5), l_max=6, flags=ALL_FLAGS)
    return spec, dc.NepCalculator(options(spec.write(tmp_path_factory.mktemp("nep"))))


def jittered_nacl(seed=4):
    s = rocksalt_nacl()
    s.positions = s.positions + np.random.default_rng(seed).normal(scale=0.15, size=s.positions.shape)
    return s


def test_rotation_and_translation_invariance(rich_model):
    _, calc = rich_model
    s = jittered_nacl()
    rows = compute(calc, s)
    np.testing.assert_allclose(compute(calc, rotated(s, rotation_matrix(5))), rows, rtol=1e-9, atol=ATOL)
    moved = s.copy()
    moved.positions = moved.positions + [0.37, -1.9, 12.4]
    np.testing.assert_allclose(compute(calc, moved), rows, rtol=1e-9, atol=ATOL)
    # Unwrapped coordinates: atoms moved by whole lattice vectors.
    unwrapped = s.copy()
    unwrapped.positions = unwrapped.positions + np.random.default_rng(2).integers(-2, 3, (8, 3)) @ s.cell
    np.testing.assert_allclose(compute(calc, unwrapped), rows, rtol=1e-9, atol=ATOL)


def test_permutation_and_supercell_invariance(rich_model):
    _, calc = rich_model
    s = jittered_nacl()
    rows = compute(calc, s)
    order = np.random.default_rng(8).permutation(len(s))
    shuffled = Structure(s.numbers[order], s.positions[order], s.cell)
    np.testing.assert_allclose(compute(calc, shuffled), rows[order], rtol=1e-9, atol=ATOL)
    big = compute(calc, supercell(s, (2, 1, 2)))
    np.testing.assert_allclose(big, np.tile(rows, (4, 1)), rtol=1e-9, atol=ATOL)
    # A different cell choice of the same crystal: the rows of the primitive cell's atoms.
    sheared = s.copy()
    sheared.cell = s.cell + np.array([[0, 0, 0], [1, 0, 0], [0, 0, 0]]) @ s.cell
    np.testing.assert_allclose(compute(calc, sheared), rows, rtol=1e-9, atol=ATOL)


def test_atomic_numbers_map_to_their_types(rich_model):
    spec, calc = rich_model
    rows = compute(calc, jittered_nacl())
    np.testing.assert_allclose(rows, reference_rows(spec, jittered_nacl()), rtol=1e-9, atol=ATOL)
    assert atomic_number("Cl") == 17
