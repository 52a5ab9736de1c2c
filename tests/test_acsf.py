"""AcsfOptions and AcsfCalculator: checks, closed forms, references, invariances, control and threads."""

import math
import sys
import threading

import mpmath
import numpy as np
import pytest

import _descriptor_cpp as dc
import _descriptor_cpp_testing as dct
from acsf_helpers import (
    acsf_options,
    angular,
    brute_force_rows,
    fc,
    layout_of,
    triangle_rows,
)
from conftest import (
    Structure,
    batch,
    cancelling_control,
    diamond_si,
    fcc_cu,
    fcc_primitive,
    flag_readings,
    random_alloy,
    rocksalt_nacl,
    rotated,
    rotation_matrix,
    supercell,
    triclinic,
)

# Tolerances, all in one place.
RTOL = 1e-12  # against closed forms and brute-force sums
ATOL = 1e-12
RTOL_MOVED = 1e-10  # rotated / translated / permuted inputs change rounding only
ATOL_MOVED = 1e-10

G2 = [(0.05, 0.0), (0.5, 2.0), (1.2, 3.1)]
G3 = [1.0, 2.5]
# Repeated eta and (zeta, lambda) values, |lambda| != 1, integer and non-integer zeta.
G4 = [(0.01, 1.0, 1.0), (0.01, 2.0, -1.0), (0.05, 1.5, 1.0), (0.01, 4.0, 0.5), (0.05, 2.0, -1.0)]
G5 = [(0.01, 1.0, -1.0), (0.02, 16.0, 1.0), (0.01, 2.5, 0.5), (0.03, 4.0, 1.0)]
PARAMS = dict(g2=G2, g3=G3, g4=G4, g5=G5)


def compute(structures, species, r_cut=5.0, control=None, **params):
    calc = dc.AcsfCalculator(acsf_options(species, r_cut, **params))
    return calc.compute(*batch(*structures), control=control)


def close_rows(actual, expected, rtol=RTOL, atol=ATOL):
    np.testing.assert_allclose(actual, expected, rtol=rtol, atol=atol * max(1.0, np.nanmax(np.abs(expected))))


def isolated(positions, numbers, box=30.0):
    """Atoms far from their periodic images."""
    return Structure(np.asarray(numbers, np.int32), np.asarray(positions, float), np.eye(3) * box)


# ----------------------------------------------------------------------------- options and calculator


def test_options_defaults_and_fields():
    o = dc.AcsfOptions()
    assert o.species == [] and o.r_cut == 6.0 and o.num_threads == 0
    assert o.g2_params == o.g3_params == o.g4_params == o.g5_params == []
    assert (o.n_g2, o.n_g3, o.n_g4, o.n_g5) == (0, 0, 0, 0)
    o.species.append(3)  # a list read is a new list
    assert o.species == []
    with pytest.raises(TypeError):
        o.r_cut = "6"
    with pytest.raises(AttributeError):
        o.n_g6 = 1


def test_calculator_keeps_its_own_copy_and_takes_options_by_position():
    o = acsf_options([29, 8], g2=G2)
    calc = dc.AcsfCalculator(o)
    o.species = [1]
    o.n_g2 = 0
    assert calc.species == [29, 8]
    assert calc.feature_count == 2 * (1 + 3)
    with pytest.raises(TypeError):
        dc.AcsfCalculator(arg0=o)
    with pytest.raises(TypeError):
        dc.AcsfCalculator(options=o)
    with pytest.raises(AttributeError):
        calc.feature_count = 3


def test_close_is_final():
    calc = dc.AcsfCalculator(acsf_options([29]))
    assert not calc.closed()
    calc.close()
    assert calc.closed()
    with pytest.raises(RuntimeError, match="^ACSF calculator is closed$"):
        calc.compute(*batch(fcc_primitive()))


@pytest.mark.parametrize(
    "S, n_g2, n_g3, n_g4, n_g5",
    [(1, 0, 0, 0, 0), (2, 3, 2, 0, 0), (3, 8, 0, 4, 4), (4, 1, 1, 2, 1), (0, 5, 5, 5, 5), (1, -1, 0, 0, 0),
     (2, -4, 0, 0, 0), (3, 0, 0, -1, 0)],
    ids=["one", "radial_only", "three_species", "four_species", "no_species", "F_zero_from_negative",
         "F_negative", "negative_pair_count"],
)
def test_feature_count_formula(S, n_g2, n_g3, n_g4, n_g5):
    o = dc.AcsfOptions()
    o.species = list(range(1, S + 1))
    o.n_g2, o.n_g3, o.n_g4, o.n_g5 = n_g2, n_g3, n_g4, n_g5
    assert dc.AcsfCalculator(o).feature_count == S * (1 + n_g2 + n_g3) + int(S * (S + 1) * (n_g4 + n_g5) / 2)


BIG = 2**62
# 3 * WRAP3 = 2**64 + 2: an unchecked product would wrap to 2.
WRAP3 = 6148914691236517206


@pytest.mark.parametrize(
    "S, counts",
    [(0, dict(n_g2=2**63 - 1)), (4, dict(n_g2=BIG)), (0, dict(n_g4=BIG, n_g5=BIG)), (2, dict(n_g4=BIG)),
     (1, dict(n_g5=WRAP3)), (3, dict(n_g2=BIG, n_g4=BIG // 8))],
    ids=["one_plus_n_g2", "radial_block", "pair_count_sum", "pair_product", "pair_product_wrapping",
         "final_sum"],
)
def test_feature_count_overflow_is_refused(S, counts):
    o = dc.AcsfOptions()
    o.species = list(range(1, S + 1))
    for k, v in counts.items():
        setattr(o, k, v)
    calc = dc.AcsfCalculator(o)
    with pytest.raises(ValueError, match="^invalid ACSF parameters$"):
        calc.feature_count
    calc.close()  # refused before the array is made, so before the closed test
    with pytest.raises(ValueError, match="^invalid ACSF parameters$"):
        calc.compute(*batch(fcc_primitive(z=1)))


# ----------------------------------------------------------------------------- the message table


def base_case():
    return acsf_options([29], r_cut=3.0, **PARAMS), list(batch(fcc_primitive()))


def set_opt(**fields):
    def apply(o, b):
        for k, v in fields.items():
            setattr(o, k, v)
    return apply


def set_number(value, atom=0):
    def apply(o, b):
        b[0] = b[0].copy()
        b[0][atom] = value
    return apply


def set_pbc(o, b):
    b[3] = np.array([[1, 0, 1]], np.int32)


def set_singular_cell(o, b):
    b[2] = np.zeros((1, 3, 3))


def set_nan_position(o, b):
    b[1] = np.array([[0.0, np.nan, 0.0]])


def set_bad_offsets(o, b):
    b[4] = np.array([0, 2], np.int64)


def set_bad_shape(o, b):
    b[1] = np.zeros((1, 4))


def set_empty_batch(o, b):
    b[:] = batch()
    o.species = []


def both(*fs):
    def apply(o, b):
        for f in fs:
            f(o, b)
    return apply


INF, NAN = math.inf, math.nan
TOO_BIG = "array is too big; `arr.size * arr.dtype.itemsize` is larger than the maximum possible size."  # NumPy's

MESSAGE_CASES = [
    # (id, change, closed, exception, message)
    ("bad_shape_first", both(set_bad_shape, set_opt(n_g4=BIG)), True, ValueError,
     "invalid StructureBatch array shapes"),
    ("overflow_before_closed", set_opt(n_g4=BIG), True, ValueError, "invalid ACSF parameters"),
    ("negative_F_before_closed", set_opt(n_g2=-10, n_g3=0, g2_params=[], g3_params=[], n_g4=0, n_g5=0),
     True, ValueError, "negative dimensions are not allowed"),
    ("output_beyond_any_array", set_opt(n_g2=2**60), True, ValueError, TOO_BIG),
    ("output_beyond_any_array_without_atoms",
     both(set_opt(n_g2=2**61), lambda o, b: b.__setitem__(slice(None), batch())), True, ValueError, TOO_BIG),
    ("closed_before_batch", set_pbc, True, RuntimeError, "ACSF calculator is closed"),
    ("closed_with_F_zero", set_opt(species=[29], n_g2=-1, n_g3=0, n_g4=0, n_g5=0), True, RuntimeError,
     "ACSF calculator is closed"),
    ("pbc", set_pbc, False, ValueError, "only fully periodic structures are supported"),
    ("singular_cell", set_singular_cell, False, ValueError, "cell matrix is singular"),
    ("offsets", set_bad_offsets, False, ValueError, "offsets do not describe the flattened arrays"),
    ("positions", set_nan_position, False, ValueError, "positions must be finite"),
    ("batch_before_species", both(set_pbc, set_number(8)), False, ValueError,
     "only fully periodic structures are supported"),
    ("species_duplicates", set_opt(species=[29, 29]), False, ValueError, "species must not contain duplicates"),
    ("atomic_number_zero", set_number(0), False, ValueError, "atomic numbers must be positive"),
    ("outside_species", set_number(8), False, ValueError,
     "batch contains an atomic number outside calculator species"),
    ("species_before_parameters", both(set_number(8), set_opt(r_cut=-1.0)), False, ValueError,
     "batch contains an atomic number outside calculator species"),
    ("r_cut_zero", set_opt(r_cut=0.0), False, ValueError, "invalid ACSF parameters"),
    ("r_cut_nan", set_opt(r_cut=NAN), False, ValueError, "invalid ACSF parameters"),
    ("r_cut_inf", set_opt(r_cut=INF), False, ValueError, "invalid ACSF parameters"),
    ("n_g2_negative", set_opt(species=[29], n_g2=-1, g2_params=[], n_g3=0, n_g4=0, n_g5=0), False,
     ValueError, "invalid ACSF parameters"),
    ("n_g3_negative", set_opt(n_g3=-1, g3_params=[]), False, ValueError, "invalid ACSF parameters"),
    ("g2_length_before_finite", set_opt(g2_params=[INF, 1.0, 2.0], n_g2=1), False, ValueError,
     "invalid ACSF parameters"),
    ("g3_length", set_opt(g3_params=[1.0]), False, ValueError, "invalid ACSF parameters"),
    ("g4_length", set_opt(g4_params=[1.0, 1.0]), False, ValueError, "invalid ACSF parameters"),
    ("g5_length", set_opt(n_g5=2, g5_params=[1.0, 1.0, 1.0]), False, ValueError, "invalid ACSF parameters"),
    ("g4_length_that_would_wrap", both(set_empty_batch, set_opt(n_g4=WRAP3, g4_params=[1.0, 1.0])), False,
     ValueError, "invalid ACSF parameters"),
    ("g5_length_that_would_wrap", both(set_empty_batch, set_opt(n_g5=WRAP3, g5_params=[1.0, 1.0])), False,
     ValueError, "invalid ACSF parameters"),
    ("num_threads_negative", set_opt(num_threads=-1), False, ValueError, "invalid ACSF parameters"),
    ("num_threads_negative_several_structures",
     both(set_opt(num_threads=-1), lambda o, b: b.__setitem__(slice(None), batch(fcc_primitive(), fcc_cu()))),
     False, ValueError, "invalid ACSF parameters"),
    ("g2_not_finite", set_opt(g2_params=[1.0, NAN], n_g2=1), False, ValueError,
     "ACSF parameters must be finite"),
    ("g2_finite_before_eta", set_opt(g2_params=[-1.0, 0.0, 1.0, INF], n_g2=2), False, ValueError,
     "ACSF parameters must be finite"),
    ("g2_eta_zero", set_opt(g2_params=[0.0, 1.0], n_g2=1), False, ValueError,
     "ACSF G2 eta parameters must be positive"),
    ("g2_eta_before_g4", both(set_opt(g2_params=[-1.0, 1.0], n_g2=1), set_opt(g4_params=[NAN, 1, 1], n_g4=1)),
     False, ValueError, "ACSF G2 eta parameters must be positive"),
    ("g4_not_finite", set_opt(g4_params=[1.0, 1.0, INF], n_g4=1), False, ValueError,
     "ACSF parameters must be finite"),
    ("g4_eta", set_opt(g4_params=[0.0, 1.0, 1.0], n_g4=1), False, ValueError,
     "ACSF G4 eta and zeta parameters must be positive"),
    ("g4_zeta", set_opt(g4_params=[1.0, -2.0, 1.0], n_g4=1), False, ValueError,
     "ACSF G4 eta and zeta parameters must be positive"),
    ("g4_before_g3", both(set_opt(g3_params=[INF, 1.0]), set_opt(g4_params=[0.0, 1.0, 1.0], n_g4=1)), False,
     ValueError, "ACSF G4 eta and zeta parameters must be positive"),
    ("g3_not_finite", set_opt(g3_params=[1.0, NAN]), False, ValueError, "ACSF parameters must be finite"),
    ("g3_before_g5_eta", both(set_opt(g3_params=[1.0, NAN]), set_opt(g5_params=[0.0, 1.0, 1.0], n_g5=1)),
     False, ValueError, "ACSF parameters must be finite"),
    ("g5_not_finite", set_opt(g5_params=[1.0, 1.0, -INF], n_g5=1), False, ValueError,
     "ACSF parameters must be finite"),
    ("g5_finite_before_eta", set_opt(g5_params=[0.0, 1.0, 1.0, 1.0, 1.0, NAN], n_g5=2), False, ValueError,
     "ACSF parameters must be finite"),
    ("g5_eta", set_opt(g5_params=[-1.0, 1.0, 1.0], n_g5=1), False, ValueError,
     "ACSF G5 eta and zeta parameters must be positive"),
    ("g5_zeta", set_opt(g5_params=[1.0, 0.0, 1.0], n_g5=1), False, ValueError,
     "ACSF G5 eta and zeta parameters must be positive"),
]


@pytest.mark.parametrize("change, closed, exc, message", [c[1:] for c in MESSAGE_CASES],
                         ids=[c[0] for c in MESSAGE_CASES])
def test_message_table(change, closed, exc, message):
    options, b = base_case()
    change(options, b)
    calc = dc.AcsfCalculator(options)
    if closed:
        calc.close()
    with pytest.raises(exc) as info:
        calc.compute(*b)
    assert str(info.value) == message


def test_failed_checks_leave_the_control_unreset():
    control = dc.ComputeControl()
    control.reset(7)
    options, b = base_case()
    options.r_cut = -1.0
    with pytest.raises(ValueError):
        dc.AcsfCalculator(options).compute(*b, control=control)
    assert control.total() == 7


def test_any_finite_lambda_rs_and_kappa_are_accepted():
    rows = compute([fcc_primitive()], [29], 3.0, g2=[(0.5, -4.0)], g3=[-7.0], g4=[(0.1, 1.0, 7.0)],
                   g5=[(0.1, 2.0, -0.25)])
    assert rows.shape == (1, 1 + 1 + 1 + 2)


# ----------------------------------------------------------------------------- closed forms


@pytest.mark.parametrize("d", [0.7, 1.9, 3.3, 4.999], ids=["short", "mid", "long", "near_cutoff"])
def test_dimer_closed_form(d):
    u = np.array([1.0, 2.0, -0.5]) / np.linalg.norm([1.0, 2.0, -0.5])
    s = isolated([[1.0, 1.0, 1.0], np.array([1.0, 1.0, 1.0]) + d * u], [1, 8])
    r_cut = 5.0
    rows = compute([s], [1, 8], r_cut, **PARAMS)
    lay = layout_of([1, 8], **PARAMS)
    expected = np.zeros((2, lay.F))
    for centre, other_species in ((0, 1), (1, 0)):
        f = fc(d, r_cut)
        expected[centre, lay.g1(other_species)] = f
        for k, (eta, rs) in enumerate(G2):
            expected[centre, lay.g2(other_species, k)] = math.exp(-eta * (d - rs) ** 2) * f
        for k, kappa in enumerate(G3):
            expected[centre, lay.g3(other_species, k)] = math.cos(kappa * d) * f
    close_rows(rows, expected)


def test_neighbour_exactly_at_cutoff_adds_nothing():
    s = isolated([[0.0, 0.0, 0.0], [3.0, 0.0, 0.0]], [1, 1])
    rows = compute([s], [1], 3.0, **PARAMS)
    np.testing.assert_array_equal(rows, 0.0)


def law_of_cosines_sides(r1, r2, theta_deg):
    r12 = math.sqrt(r1 * r1 + r2 * r2 - 2 * r1 * r2 * math.cos(math.radians(theta_deg)))
    return [[0.0, r1, r2], [r1, 0.0, r12], [r2, r12, 0.0]]


TRIANGLES = [
    (2.0, 2.5, 70.0),   # every side within the cutoff
    (2.2, 2.2, 180.0),  # antiparallel neighbours: the cosine sits at -1
    (3.5, 3.5, 120.0),  # third side beyond the cutoff: G4 0, G5 not
    (1.5, 4.0, 100.0),  # one outer atom sees only the centre
    (2.0, 3.0, 0.0),    # parallel neighbours: the cosine sits at +1
]


@pytest.mark.parametrize("r1, r2, theta", TRIANGLES, ids=["acute", "linear", "wide", "lopsided", "parallel"])
def test_trimer_closed_form(r1, r2, theta):
    sides = law_of_cosines_sides(r1, r2, theta)
    t = math.radians(theta)
    axis = np.array([0.3, -0.2, 0.9]) / np.linalg.norm([0.3, -0.2, 0.9])
    ortho = np.cross(axis, [1.0, 0.0, 0.0])
    ortho /= np.linalg.norm(ortho)
    centre = np.array([2.0, 3.0, 1.0])
    pos = [centre, centre + r1 * axis, centre + r2 * (math.cos(t) * axis + math.sin(t) * ortho)]
    species = [1, 6, 8]
    # Centre carbon (index 1), neighbours hydrogen (0) and oxygen (2): pair block p = 0 + 2 * 3 / 2 = 3.
    s = isolated(pos, [6, 1, 8])
    r_cut = 5.0
    rows = compute([s], species, r_cut, **PARAMS)
    expected = triangle_rows(sides, [1, 0, 2], 3, r_cut, **PARAMS)
    assert np.all(np.isfinite(rows))
    close_rows(rows, expected)
    lay = layout_of(species, **PARAMS)
    if sides[1][2] <= r_cut:
        pair_cols = np.arange(lay.S * lay.B, lay.F)
        used = pair_cols[np.abs(rows[0, pair_cols]) > 0]
        assert set(used) <= set(range(lay.pair(0, 2), lay.pair(0, 2) + lay.P))
        assert lay.pair(0, 2) == lay.S * lay.B + 3 * lay.P


def test_third_side_beyond_cutoff_feeds_g5_only():
    sides = law_of_cosines_sides(3.5, 3.5, 120.0)
    assert sides[1][2] > 5.0
    s = isolated([[0, 0, 0], [3.5, 0, 0], [3.5 * math.cos(2 * math.pi / 3), 3.5 * math.sin(2 * math.pi / 3), 0]],
                 [1, 1, 1])
    rows = compute([s], [1], 5.0, g4=[(0.01, 1.0, 1.0)], g5=[(0.01, 1.0, 1.0)])
    lay = layout_of([1], g4=[0], g5=[0])
    assert rows[0, lay.g4(0, 0, 0)] == 0.0
    expected = 2 * 0.25 * math.exp(-0.01 * 2 * 3.5**2) * fc(3.5, 5.0) ** 2
    assert rows[0, lay.g5(0, 0, 0)] == pytest.approx(expected, rel=RTOL)


@pytest.mark.parametrize("exponent", [50.0, 600.0, 700.0], ids=["moderate", "tiny", "near_normal_limit"])
def test_g5_keeps_its_relative_accuracy_for_steep_etas(exponent):
    # r_j = r_k = 4 at 75 degrees: eta (r_j^2 + r_k^2) = exponent.
    sides = law_of_cosines_sides(4.0, 4.0, 75.0)
    t = math.radians(75.0)
    s = isolated([[1, 1, 1], [5.0, 1, 1], [1 + 4 * math.cos(t), 1 + 4 * math.sin(t), 1]], [1, 1, 1])
    g5 = [(exponent / 32.0, 2.0, 1.0), (exponent / 32.0, 1.5, -1.0)]
    rows = compute([s], [1], 5.0, g5=g5)
    expected = triangle_rows(sides, [0, 0, 0], 1, 5.0, g5=g5)
    assert np.all(expected[0, 1:] > 0)
    np.testing.assert_allclose(rows[0], expected[0], rtol=RTOL, atol=0.0)


def test_neighbour_on_the_centre_takes_no_part_in_pairs():
    # Atom 1 sits on atom 0: for centre 0 it is a neighbour at r = 0 (G1..G3 only).
    s = isolated([[1.0, 1.0, 1.0], [1.0, 1.0, 1.0], [3.0, 1.5, 1.0]], [1, 1, 1])
    g2 = [(0.4, 1.5)]
    rows = compute([s], [1], 5.0, g2=g2, g3=[2.0], g4=[(0.01, 1.0, 1.0)], g5=[(0.01, 1.0, 1.0)])
    d = math.hypot(2.0, 0.5)
    f = fc(d, 5.0)
    assert rows[0, 0] == pytest.approx(1.0 + f, rel=RTOL)
    assert rows[0, 1] == pytest.approx(math.exp(-0.4 * 1.5**2) + math.exp(-0.4 * (d - 1.5) ** 2) * f, rel=RTOL)
    assert rows[0, 2] == pytest.approx(1.0 + math.cos(2.0 * d) * f, rel=RTOL)
    np.testing.assert_array_equal(rows[:2, 3:], 0.0)  # atoms 0 and 1 each have only one pair member
    assert rows[2, 3] > 0 and rows[2, 4] > 0  # atom 2 pairs its two (coincident) neighbours


def fcc_shell_expected(a, r_cut, eta4, eta5, zeta, lam):
    """The one-atom fcc cell: 12 nearest neighbours at d = a / sqrt(2), the next shell at a > r_cut.

    Of the 66 neighbour pairs, 24 meet at 60 degrees (third side d), 12 at 90 (third side a),
    24 at 120 (third side a sqrt(3/2)) and 6 at 180 (third side 2d); only the first lie within r_cut.
    """
    d = a / math.sqrt(2.0)
    f = fc(d, r_cut)
    g1 = 12 * f
    g4 = 24 * 2 * angular(zeta, lam, 0.5) * math.exp(-eta4 * 3 * d * d) * f**3
    g5 = 2 * math.exp(-eta5 * 2 * d * d) * f**2 * (
        24 * angular(zeta, lam, 0.5) + 12 * angular(zeta, lam, 0.0) + 24 * angular(zeta, lam, -0.5)
        + 6 * angular(zeta, lam, -1.0))
    return g1, g4, g5


@pytest.mark.parametrize("copies", [1, 3], ids=["distinct", "repeated"])
@pytest.mark.parametrize("lam", [1.0, -1.0], ids=["lambda_plus", "lambda_minus"])
def test_fcc_primitive_analytic(lam, copies):
    a, r_cut, zeta = 3.615, 3.4, 1.5
    g1, g4, g5 = fcc_shell_expected(a, r_cut, 0.02, 0.03, zeta, lam)
    rows = compute([fcc_primitive(a)], [29], r_cut, g4=[(0.02, zeta, lam)] * copies, g5=[(0.03, zeta, lam)] * copies)
    assert np.all(np.isfinite(rows))
    np.testing.assert_allclose(rows[0], [g1] + [g4] * copies + [g5] * copies, rtol=RTOL)


@pytest.mark.parametrize("make", [fcc_cu, rocksalt_nacl, lambda: supercell(fcc_primitive(), 2)],
                         ids=["fcc_cu", "rocksalt_nacl", "fcc_primitive_2x2x2"])
def test_inversion_centres_give_finite_rows_with_fractional_zeta(make):
    s = make()
    species = sorted(set(int(z) for z in s.numbers))
    rows = compute([s], species, 6.0, g4=[(0.01, 1.5, 1.0), (0.01, 0.5, 1.0)], g5=[(0.02, 2.5, 1.0)])
    assert np.all(np.isfinite(rows))
    close_rows(rows, brute_force_rows(s, species, 6.0, g4=[(0.01, 1.5, 1.0), (0.01, 0.5, 1.0)],
                                      g5=[(0.02, 2.5, 1.0)]))


def test_large_lambda_still_gives_the_finite_terms():
    # zeta 2 with lambda -3 at cos -1: base 2, factor 4
    s = isolated([[0, 0, 0], [2.0, 0, 0], [-2.0, 0, 0]], [1, 1, 1])
    rows = compute([s], [1], 5.0, g4=[(0.01, 2.0, -3.0)])
    expected = 2 * 4.0 * math.exp(-0.01 * (4 + 4 + 16)) * fc(2.0, 5.0) ** 2 * fc(4.0, 5.0)
    assert rows[0, 1] == pytest.approx(expected, rel=RTOL)


@pytest.mark.parametrize("g4, g5", [
    ([(0.01, 1.5, 2.0), (0.01, 2.0, -3.0)], []),  # base (1 - 2) / 2 < 0: zeta 1.5 has no real power of it
    ([(0.01, 1.5, -3.0)], []),
    ([], [(0.01, 1.5, 2.0)]),
    ([(0.01, 2.0, 1e300)], []),  # the power overflows
    ([], [(0.01, 3.0, 1e300)]),
], ids=["g4_fractional_zeta", "g4_lambda_minus_3", "g5_fractional_zeta", "g4_huge_lambda", "g5_huge_lambda"])
def test_rows_that_are_not_finite_are_refused(g4, g5):
    # Antiparallel neighbours of the first atom.
    s = isolated([[0, 0, 0], [2.0, 0, 0], [-2.0, 0, 0]], [1, 1, 1])
    with pytest.raises(ValueError) as info:
        compute([s], [1], 5.0, g4=g4, g5=g5)
    assert str(info.value) == "ACSF features are not finite"


def test_images_of_the_centre_are_neighbours():
    # Simple cubic, side 3, r_cut 3.5: six images of the atom itself at distance 3.
    s = Structure(np.array([5], np.int32), np.array([[0.4, 0.2, 0.1]]), np.eye(3) * 3.0)
    eta, zeta, lam = 0.02, 2.0, -1.0
    rows = compute([s], [5], 3.5, g4=[(eta, zeta, lam)], g5=[(eta, zeta, lam)])
    f = fc(3.0, 3.5)
    # 12 pairs at 90 degrees (third side 4.24 > 3.5) and 3 antiparallel pairs (third side 6).
    g5 = 2 * math.exp(-eta * 18.0) * f**2 * (12 * angular(zeta, lam, 0.0) + 3 * angular(zeta, lam, -1.0))
    np.testing.assert_allclose(rows[0], [6 * f, 0.0, g5], rtol=RTOL)


# ----------------------------------------------------------------------------- brute-force references

REFERENCE_CASES = {
    "triclinic": (triclinic, [1, 6, 8], 5.0),
    "rocksalt_nacl": (rocksalt_nacl, [11, 17], 5.0),
    "diamond_si": (diamond_si, [14], 4.5),
    "alloy": (lambda: random_alloy(n_cells=1), [13, 26, 28, 29], 5.5),
    "small_cell_large_cutoff": (lambda: fcc_primitive(2.5), [29], 4.0),
}


@pytest.mark.parametrize("name", sorted(REFERENCE_CASES))
def test_rows_match_brute_force(name):
    make, species, r_cut = REFERENCE_CASES[name]
    s = make()
    rows = compute([s], species, r_cut, **PARAMS)
    close_rows(rows, brute_force_rows(s, species, r_cut, **PARAMS))


def test_unused_species_have_zero_blocks():
    s = rocksalt_nacl()
    species = [17, 3, 11]  # lithium listed but absent
    rows = compute([s], species, 5.0, **PARAMS)
    lay = layout_of(species, **PARAMS)
    close_rows(rows, brute_force_rows(s, species, 5.0, **PARAMS))
    for b in range(3):
        np.testing.assert_array_equal(rows[:, lay.pair(1, b):lay.pair(1, b) + lay.P], 0.0)
    np.testing.assert_array_equal(rows[:, lay.B:2 * lay.B], 0.0)


@pytest.mark.parametrize("zeta", [1.0, 2.0, 3.0, 4.0, 7.0, 16.0, 64.0, 65.0, 1.5, 0.3, 33.5])
@pytest.mark.parametrize("lam", [1.0, -1.0, 0.5, 2.0, -3.0])
def test_angular_factor_agrees_with_power(zeta, lam):
    for c in np.linspace(-1.0, 1.0, 41):
        base = (lam * c + 1.0) * 0.5
        expected = base**zeta if (base >= 0 or zeta == int(zeta)) else math.nan
        got = dct.acsf_angular_factor(zeta, lam, c)
        if math.isnan(expected):
            assert math.isnan(got)
        else:
            assert got == pytest.approx(expected, rel=1e-13, abs=0.0)


def test_pair_cosine_is_accurate_on_zero_to_pi():
    quarter = math.pi / 4
    xs = list(np.linspace(0.0, math.pi, 4001))
    for edge in (quarter, 2 * quarter, 3 * quarter, math.pi):  # quadrant boundaries and the end
        xs += [np.nextafter(edge, 0.0), edge, np.nextafter(edge, 4.0)]
    xs = [x for x in xs if 0.0 <= x <= math.pi]
    for x in xs:
        exact = float(mpmath.cos(mpmath.mpf(float(x))))
        assert abs(dct.acsf_pair_cosine(float(x)) - exact) <= 2.5e-16 * max(abs(exact), 1e-300)
    assert dct.acsf_pair_cosine(math.pi) == -1.0 and dct.acsf_pair_cosine(0.0) == 1.0


@pytest.mark.parametrize("base", [1e-7, 1e-10, 3e-155, 0.0], ids=["1e-7", "1e-10", "tiny", "zero"])
def test_angular_factor_below_the_normal_range(base):
    c = 2 * base - 1.0  # lambda 1
    b = (c + 1.0) * 0.5
    expected = b**40.0
    got = dct.acsf_angular_factor(40.0, 1.0, c)
    if expected >= sys.float_info.min:
        assert got == pytest.approx(expected, rel=1e-13, abs=0.0)
    else:  # subnormal or zero: evaluated exactly as the power function does
        assert got == expected
    assert dct.acsf_angular_factor(2.0, -3.0, 1.0) == 1.0


def test_g4_plan_keeps_first_occurrence_order():
    g4 = [(0.1, 1, 1), (0.2, 1, 1), (0.1, 2, 1), (0.1, 1, -1), (0.2, 2, 1), (0.3, 1, -0.0), (0.3, 1, 0.0)]
    etas, zl, eta_index, zl_index = dct.acsf_g4_plan([float(v) for t in g4 for v in t], len(g4))
    assert etas == [0.1, 0.2, 0.3]
    assert eta_index == [0, 1, 0, 0, 1, 2, 2]
    assert [tuple(p) for p in zl] == [(1.0, 1.0), (2.0, 1.0), (1.0, -1.0), (1.0, 0.0)]
    assert zl_index == [0, 0, 1, 2, 1, 3, 3]
    assert dct.acsf_g4_plan([], 0) == ([], [], [], [])


def test_repeated_g4_values_give_the_same_rows_as_separate_functions():
    s = triclinic()
    species = [1, 6, 8]
    g4 = [(0.01, 1.0, 1.0), (0.01, 2.0, -1.0), (0.05, 1.0, 1.0), (0.01, 1.0, 1.0)]
    g5 = [(0.01, 1.0, 1.0), (0.05, 2.0, -1.0)]
    together = compute([s], species, 5.0, g4=g4, g5=g5)
    lay = layout_of(species, g4=g4, g5=g5)
    for q, triple in enumerate(g4):
        alone = compute([s], species, 5.0, g4=[triple])
        lone = layout_of(species, g4=[triple])
        for a in range(3):
            for b in range(a, 3):
                np.testing.assert_array_equal(together[:, lay.g4(a, b, q)], alone[:, lone.g4(a, b, 0)])
    for q, triple in enumerate(g5):
        alone = compute([s], species, 5.0, g5=[triple])
        lone = layout_of(species, g5=[triple])
        for a in range(3):
            for b in range(a, 3):
                np.testing.assert_array_equal(together[:, lay.g5(a, b, q)], alone[:, lone.g5(a, b, 0)])


def test_self_pair_is_skipped_only_when_the_list_stores_shifts():
    # Atom 0: its self pair, a periodic image of itself and atom 1. Atom 1: atom 0.
    o = acsf_options([1], 5.0)
    numbers = np.array([1, 1], np.int32)
    rows = np.array([0, 3, 4], np.int64)
    neighbors = np.array([0, 0, 1, 0], np.int32)
    shifts = np.array([[0, 0, 0], [1, 0, 0], [0, 0, 0], [0, 0, 0]], np.int32)
    vectors = np.array([[0, 0, 0], [4.0, 0, 0], [0, 2.0, 0], [0, -2.0, 0]])
    d2 = np.einsum("ij,ij->i", vectors, vectors)
    with_shifts = dct.acsf_rows_from_pairs(o, numbers, rows, neighbors, shifts, vectors, d2)
    without = dct.acsf_rows_from_pairs(o, numbers, rows, neighbors, np.zeros((0, 3), np.int32), vectors, d2)
    np.testing.assert_allclose(with_shifts[:, 0], [fc(4.0, 5.0) + fc(2.0, 5.0), fc(2.0, 5.0)], rtol=RTOL)
    np.testing.assert_allclose(without[:, 0], [1.0 + fc(4.0, 5.0) + fc(2.0, 5.0), fc(2.0, 5.0)], rtol=RTOL)


# ----------------------------------------------------------------------------- invariances

INVARIANCE_CASES = {
    "triclinic": (triclinic, [1, 6, 8]),
    "rocksalt_nacl": (rocksalt_nacl, [11, 17]),
    "diamond_si": (diamond_si, [14]),
    "alloy": (lambda: random_alloy(n_cells=1), [13, 26, 28, 29]),
}
R_CUT = 5.0


@pytest.fixture(params=sorted(INVARIANCE_CASES))
def case(request):
    make, species = INVARIANCE_CASES[request.param]
    s = make()
    return s, species, compute([s], species, R_CUT, **PARAMS)


def test_rotation_invariance(case):
    s, species, rows = case
    moved = compute([rotated(s, rotation_matrix(5))], species, R_CUT, **PARAMS)
    close_rows(moved, rows, RTOL_MOVED, ATOL_MOVED)


def test_translation_and_wrapping_invariance(case):
    s, species, rows = case
    m = s.copy()
    m.positions = m.positions + np.array([0.37, -1.2, 2.9])
    m.positions[::2] += np.array([1, -2, 1]) @ m.cell  # some atoms moved by whole lattice vectors
    close_rows(compute([m], species, R_CUT, **PARAMS), rows, RTOL_MOVED, ATOL_MOVED)


def test_permutation_of_atoms_permutes_rows(case):
    s, species, rows = case
    perm = np.random.default_rng(11).permutation(len(s))
    m = Structure(s.numbers[perm], s.positions[perm], s.cell)
    close_rows(compute([m], species, R_CUT, **PARAMS), rows[perm], RTOL_MOVED, ATOL_MOVED)


def test_supercell_repeats_rows(case):
    s, species, rows = case
    big = supercell(s, (2, 1, 2))
    close_rows(compute([big], species, R_CUT, **PARAMS), np.tile(rows, (4, 1)), RTOL_MOVED, ATOL_MOVED)


def test_species_order_only_moves_columns():
    s = triclinic()
    rows = compute([s], [1, 6, 8], R_CUT, **PARAMS)
    other = compute([s], [8, 1, 6], R_CUT, **PARAMS)
    lay = layout_of([1, 6, 8], **PARAMS)
    new = {0: 1, 1: 2, 2: 0}  # position of each species of the first list in the second
    for t in range(3):
        np.testing.assert_array_equal(other[:, new[t] * lay.B:(new[t] + 1) * lay.B],
                                      rows[:, t * lay.B:(t + 1) * lay.B])
        for u in range(t, 3):
            a, b = lay.pair(t, u), lay.pair(new[t], new[u])
            np.testing.assert_array_equal(other[:, b:b + lay.P], rows[:, a:a + lay.P])


# ----------------------------------------------------------------------------- batches and num_threads


def empty_structure():
    return Structure(np.zeros(0, np.int32), np.zeros((0, 3)), np.eye(3) * 4.0)


def test_batch_equals_structures_one_by_one():
    structures = [triclinic(), rocksalt_nacl(), empty_structure(), diamond_si(), random_alloy(n_cells=1)]
    species = [1, 6, 8, 11, 17, 14, 13, 26, 28, 29]
    control = dc.ComputeControl()
    together = compute(structures, species, R_CUT, control=control, **PARAMS)
    assert (control.total(), control.completed()) == (5, 5)
    alone = np.concatenate([compute([s], species, R_CUT, **PARAMS) for s in structures])
    np.testing.assert_array_equal(together, alone)


@pytest.mark.parametrize("num_threads", [1, 3, 64])
def test_num_threads_gives_the_same_rows(num_threads):
    s = random_alloy(n_cells=1)
    species = [13, 26, 28, 29]
    serial = compute([s], species, R_CUT, **PARAMS)
    calc = dc.AcsfCalculator(acsf_options(species, R_CUT, num_threads=num_threads, **PARAMS))
    np.testing.assert_array_equal(calc.compute(*batch(s)), serial)


def test_empty_batch():
    control = dc.ComputeControl()
    control.reset(9)
    calc = dc.AcsfCalculator(acsf_options([1, 6], 4.0, **PARAMS))
    rows = calc.compute(*batch(), control=control)
    assert rows.shape == (0, calc.feature_count) and rows.dtype == np.float64
    assert (control.total(), control.completed(), control.cancelled()) == (0, 0, False)


def test_radial_only_row_length_and_no_species():
    calc = dc.AcsfCalculator(acsf_options([11, 17], 5.0, g2=G2, g3=G3))
    assert calc.compute(*batch(rocksalt_nacl())).shape == (8, 2 * (1 + 3 + 2))
    empty = dc.AcsfCalculator(acsf_options([], 5.0, **PARAMS))
    assert empty.feature_count == 0
    with pytest.raises(ValueError, match="outside calculator species"):
        empty.compute(*batch(rocksalt_nacl()))


def test_input_arrays_are_converted():
    s = triclinic()
    numbers, positions, cells, pbc, offsets = batch(s)
    expected = compute([s], [1, 6, 8], R_CUT, **PARAMS)
    calc = dc.AcsfCalculator(acsf_options([1, 6, 8], R_CUT, **PARAMS))
    got = calc.compute(numbers.astype(float).tolist(), np.asfortranarray(positions), cells.tolist(),
                       pbc.astype(np.int64), offsets.astype(np.int32))
    np.testing.assert_array_equal(got, expected)


# ----------------------------------------------------------------------------- control and threads


def test_cancel_before_the_call_is_cleared_by_the_reset():
    control = dc.ComputeControl()
    control.cancel()
    rows = compute([triclinic(), diamond_si()], [1, 6, 8, 14], R_CUT, control=control, **PARAMS)
    assert rows.shape[0] == 14
    assert (control.cancelled(), control.completed(), control.total()) == (False, 2, 2)


def long_batch(n=60):
    return [random_alloy(n_cells=2, seed=i) for i in range(n)]


def alloy_calculator():
    return dc.AcsfCalculator(acsf_options([13, 26, 28, 29], 6.0, **PARAMS))


def test_cancel_inside_a_structure_counts_that_structure():
    structures = long_batch(8)
    calc = alloy_calculator()
    first_three = flag_readings(lambda c: calc.compute(*batch(*structures[:3]), control=c))
    first_four = flag_readings(lambda c: calc.compute(*batch(*structures[:4]), control=c))
    # Well inside the fourth structure: some of its atoms are done, some are not.
    at = (first_three + first_four) // 2
    assert first_three + 2 < at < first_four - 2
    control = cancelling_control(reading=at)
    with pytest.raises(dc.CancelledError, match="^descriptor computation cancelled$"):
        calc.compute(*batch(*structures), control=control)
    assert control.cancelled()
    assert control.total() == len(structures)
    # Every structure begun counts, the one cut short included; none after the cancel begins.
    assert control.completed() == 4


def test_cancel_between_structures_stops_the_batch():
    structures = long_batch(8)
    control = cancelling_control(completed=3)
    with pytest.raises(dc.CancelledError, match="^descriptor computation cancelled$"):
        alloy_calculator().compute(*batch(*structures), control=control)
    assert (control.completed(), control.total(), control.cancelled()) == (3, len(structures), True)


@pytest.mark.parametrize("fraction", [0.25, 0.75], ids=["during-the-search", "during-the-rows"])
def test_cancel_during_one_structure(fraction):
    s = random_alloy(n_cells=3)
    calc = alloy_calculator()
    readings = flag_readings(lambda c: calc.compute(*batch(s), control=c))
    control = cancelling_control(reading=int(readings * fraction))
    with pytest.raises(dc.CancelledError, match="^descriptor computation cancelled$"):
        calc.compute(*batch(s), control=control)
    assert (control.completed(), control.total(), control.cancelled()) == (0, 1, True)


@pytest.mark.parametrize("structures", [1, 8], ids=["one-structure", "batch"])
def test_cancel_undone_by_a_reset_still_ends_with_cancelled_error(structures):
    b = batch(*long_batch(structures))
    calc = alloy_calculator()
    readings = flag_readings(lambda c: calc.compute(*b, control=c))
    control = cancelling_control(reading=readings // 2, reset=True)
    with pytest.raises(dc.CancelledError, match="^descriptor computation cancelled$"):
        calc.compute(*b, control=control)
    assert not control.cancelled()


def test_concurrent_calls_on_one_calculator_match_serial_calls():
    species = [13, 26, 28, 29, 1, 6, 8]
    calc = dc.AcsfCalculator(acsf_options(species, R_CUT, **PARAMS))
    inputs = [batch(*long_batch(6)), batch(triclinic(), random_alloy(n_cells=2, seed=99))]
    serial = [calc.compute(*b) for b in inputs]
    results = [[None] * 3 for _ in inputs]
    errors = []

    def run(i):
        try:
            for rep in range(3):
                results[i][rep] = calc.compute(*inputs[i])
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(inputs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    for i in range(len(inputs)):
        for rep in range(3):
            np.testing.assert_array_equal(results[i][rep], serial[i])


def test_calculators_on_two_threads_do_not_share_scratch():
    a = dc.AcsfCalculator(acsf_options([14], 5.0, **PARAMS))
    b = dc.AcsfCalculator(acsf_options([11, 17], 3.5, g4=[(0.1, 1.0, 1.0)] * 3, g5=[(0.2, 3.0, -1.0)]))
    sa, sb = batch(supercell(diamond_si(), 2)), batch(rocksalt_nacl())
    ra, rb = a.compute(*sa), b.compute(*sb)
    out = {}
    ta = threading.Thread(target=lambda: out.setdefault("a", [a.compute(*sa) for _ in range(3)]))
    tb = threading.Thread(target=lambda: out.setdefault("b", [b.compute(*sb) for _ in range(20)]))
    ta.start(), tb.start(), ta.join(), tb.join()
    for r in out["a"]:
        np.testing.assert_array_equal(r, ra)
    for r in out["b"]:
        np.testing.assert_array_equal(r, rb)


def test_scratch_left_by_a_larger_call_does_not_leak_into_the_next():
    small = dc.AcsfCalculator(acsf_options([14], 3.0, g4=[(0.1, 1.0, 1.0)], g5=[(0.2, 2.0, -1.0)]))
    large = dc.AcsfCalculator(acsf_options([13, 26, 28, 29], 6.0, **PARAMS))
    b = batch(diamond_si())
    before = small.compute(*b)
    large.compute(*batch(random_alloy(n_cells=2)))
    np.testing.assert_array_equal(small.compute(*b), before)


def test_cancel_is_seen_inside_the_pair_sums():
    # One atom in a small cell with a long cutoff: about 2800 neighbours, 4 million pairs.
    s = Structure(np.array([29], np.int32), np.zeros((1, 3)), fcc_primitive().cell)
    radial = lambda c: dc.AcsfCalculator(acsf_options([29], 20.0, g2=[(0.1, 1.0)])).compute(*batch(s), control=c)
    angular = lambda c: dc.AcsfCalculator(
        acsf_options([29], 20.0, g2=[(0.1, 1.0)], g4=[(0.01, 2.0, 1.0)], g5=[(0.01, 1.0, -1.0)])).compute(
        *batch(s), control=c)
    without_pairs, with_pairs = flag_readings(radial), flag_readings(angular)
    assert with_pairs > without_pairs + 10
    control = cancelling_control(reading=(without_pairs + with_pairs) // 2)
    with pytest.raises(dc.CancelledError, match="^descriptor computation cancelled$"):
        angular(control)
    assert (control.completed(), control.total(), control.cancelled()) == (0, 1, True)
