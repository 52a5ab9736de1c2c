"""LODE spherical expansion (kind 4 of compute_featomic_spherical) and its pieces."""

import math
import threading

import mpmath
import numpy as np
import pytest

import _descriptor_cpp as D
import _descriptor_cpp_testing as T
from conftest import batch, diamond_si, fcc_primitive, from_fractional, rocksalt_nacl, rotated, rotation_matrix
from conftest import cancelling_control, flag_readings, supercell, triclinic
from lode_helpers import QuadratureBasis, all_reciprocal_vectors, lode_reference, lode_reference_large, smeared_kernel

# Tolerances of this module.
E1_RTOL = 1e-15          # exponential integral against mpmath
KERNEL_RTOL = 1e-12      # Fourier kernel against the incomplete-Gamma closed form
QUADRATURE_TOL = 1e-9    # radial integrals and full rows against quadrature references (relative to the largest value)
INVARIANCE_TOL = 1e-10   # symmetry checks (relative to the largest value)
DERIVATIVE_RTOL = 1e-8   # central differences
REFERENCES_TOL = 1e-12   # the two NumPy references against each other

mpmath.mp.dps = 40

NO_VECTORS = "no LODE reciprocal vectors for the current cell and k_cutoff"
TOO_MANY = "too many LODE reciprocal vectors for the current cell and k_cutoff"


def lode(structures, species, **kwargs):
    if not isinstance(structures, (list, tuple)):
        structures = [structures]
    return D.compute_featomic_spherical(*batch(*structures), species=species, kind=4, **kwargs)


def scale_of(values):
    return max(np.abs(values).max(), 1e-300)


def assert_close_rows(got, expected, tol):
    assert got.shape == expected.shape
    err = np.abs(got - expected).max() / scale_of(expected)
    assert err < tol, err


def blocks(rows, n_species, max_radial, max_angular):
    """View rows as [atom, centre species, neighbour species, l^2 + l + m, n]."""
    r1, l1 = max_radial + 1, max_angular + 1
    return rows.reshape(len(rows), n_species, n_species, l1 * l1, r1)


def invariants(rows, n_species, max_radial, max_angular):
    """sum over m of c[w1][l m n] c[w2][l m n'], per atom: rotation invariant."""
    c = blocks(rows, n_species, max_radial, max_angular).sum(axis=1)  # only the centre's block is non-zero
    out = []
    for l in range(max_angular + 1):
        cl = c[:, :, l * l : (l + 1) * (l + 1), :]
        out.append(np.einsum("awmn,avmk->awvnk", cl, cl).reshape(len(rows), -1))
    return np.concatenate(out, axis=1)


# --- exponential integral E1 ----------------------------------------------------------


E1_POINTS = np.concatenate(
    [np.geomspace(1e-5, 1.0, 60), [0.5615, 0.999999, 1.0, 1.000001, 1.5, 2.0], np.geomspace(1.0, 80.0, 60)[1:]]
)


def test_e1_matches_mpmath_from_1e_5_to_80():
    got = T.exponential_integral_e1_array(E1_POINTS)
    ref = np.array([float(mpmath.e1(mpmath.mpf(float(x)))) for x in E1_POINTS])
    rel = np.abs(got - ref) / ref
    assert rel.max() < E1_RTOL, (E1_POINTS[rel.argmax()], rel.max())


@pytest.mark.parametrize(
    "x, expected",
    [
        pytest.param(1.0, 0.21938393439552027368, id="x=1"),
        pytest.param(10.0, 4.1569689296853242774e-06, id="x=10"),
        pytest.param(50.0, 3.783264029550459019e-24, id="x=50"),
        pytest.param(0.1, 1.8229239584193906661, id="x=0.1"),
    ],
)
def test_e1_closed_values(x, expected):
    assert T.exponential_integral_e1(x) == pytest.approx(expected, rel=E1_RTOL, abs=0.0)


def test_e1_is_positive_and_decreasing_across_the_branch_point():
    x = np.linspace(0.9, 1.1, 2001)
    v = T.exponential_integral_e1_array(x)
    assert np.all(v > 0)
    assert np.all(np.diff(v) < 0)


@pytest.mark.parametrize("x", [0.0, -1.0, -1e-300], ids=["zero", "negative", "tiny-negative"])
def test_e1_is_infinite_at_and_below_zero(x):
    assert T.exponential_integral_e1(x) == math.inf


def test_e1_derivative_is_minus_exp_over_x():
    # d/dx E1 = -exp(-x)/x, checked by a central difference on both branches.
    for x in (0.3, 0.8, 1.3, 4.0, 20.0):
        h = 1e-5 * x
        d = (T.exponential_integral_e1(x + h) - T.exponential_integral_e1(x - h)) / (2 * h)
        assert d == pytest.approx(-math.exp(-x) / x, rel=DERIVATIVE_RTOL)


# --- Fourier kernel --------------------------------------------------------------------


@pytest.mark.parametrize("exponent", range(1, 10), ids=lambda p: f"p={p}")
@pytest.mark.parametrize("density_width", [0.3, 0.6, 1.0], ids=lambda s: f"width={s}")
def test_kernel_matches_incomplete_gamma_form(exponent, density_width):
    # Covers x = k^2 s^2 / 2 from 1e-4 to 3, across the E1 branch point at x = 1.
    for k in (0.05, 0.5, 1.0, 1.5, 2.0, 2.45):
        ref = smeared_kernel(exponent, k, density_width)
        got = T.lode_kernel(exponent, k, density_width)
        assert got == pytest.approx(ref, rel=KERNEL_RTOL, abs=0.0), (k, got, ref)


def test_kernel_of_coulomb_is_the_smeared_charge_transform():
    # p = 1: 4 pi exp(-k^2 s^2 / 2) / k^2.
    for k in (0.3, 1.0, 2.5):
        assert T.lode_kernel(1, k, 0.4) == pytest.approx(4 * np.pi * np.exp(-k * k * 0.16 / 2) / k**2, rel=KERNEL_RTOL)


# --- reciprocal vectors ----------------------------------------------------------------


def test_cubic_cell_lists_b3_b2_b1_just_above_the_first_shell():
    edge = 4.0
    b = 2 * np.pi / edge
    k, norms, directions = T.lode_reciprocal_vectors(np.eye(3) * edge, 1.01 * b)
    np.testing.assert_allclose(k, [[0, 0, b], [0, b, 0], [b, 0, 0]], atol=1e-15)
    np.testing.assert_allclose(norms, [b, b, b], rtol=1e-15)
    np.testing.assert_allclose(directions, np.eye(3)[::-1], atol=1e-15)


def test_cubic_cell_just_below_the_first_shell_has_no_vectors():
    edge = 4.0
    k, norms, _ = T.lode_reciprocal_vectors(np.eye(3) * edge, 0.99 * 2 * np.pi / edge)
    assert len(k) == 0
    s = from_fractional([1], [[0, 0, 0]], np.eye(3) * edge)
    with pytest.raises(ValueError, match=NO_VECTORS):
        lode(s, [1], k_cutoff=0.99 * 2 * np.pi / edge)


@pytest.mark.parametrize("k_cutoff", [1.3, 2.5, 3.7])
def test_listing_is_one_of_each_pair_of_all_vectors_inside_the_cutoff(k_cutoff):
    cell = triclinic().cell
    k, norms, directions = T.lode_reciprocal_vectors(cell, k_cutoff)
    full = all_reciprocal_vectors(cell, k_cutoff)
    assert 2 * len(k) == len(full)
    both = np.concatenate([k, -k])
    key = lambda v: tuple(np.round(v, 9))  # noqa: E731
    assert sorted(map(key, both)) == sorted(map(key, full))
    assert np.all(norms < k_cutoff)
    np.testing.assert_allclose(norms, np.linalg.norm(k, axis=1), rtol=1e-15)
    np.testing.assert_allclose(directions * norms[:, None], k, rtol=1e-14, atol=1e-15)


@pytest.mark.parametrize(
    "cell, k_cutoff",
    [
        pytest.param(np.eye(3) * 20.0, 16.0, id="cubic-box-above-1e6"),
        pytest.param(np.eye(3) * 5.0, 1e300, id="huge-k_cutoff"),
        pytest.param(np.diag([1e7, 3.0, 3.0]), 2.5, id="one-long-edge"),
        pytest.param(np.eye(3) * 1e90, 2.5, id="astronomical-cell"),
    ],
)
def test_too_many_candidates_are_refused_before_any_work(cell, k_cutoff):
    with pytest.raises(ValueError, match=TOO_MANY):
        T.lode_reciprocal_vectors(cell, k_cutoff)
    s = from_fractional([1], [[0.1, 0.2, 0.3]], cell)
    with pytest.raises(ValueError, match=TOO_MANY):
        lode(s, [1], k_cutoff=k_cutoff, max_radial=0, max_angular=0)


def test_candidate_box_limit_is_at_one_million():
    # Cubic cell: h = j = i = ceil(edge k_cutoff / 2 pi); (2h + 1)^3 is 970299 at h = 49, 1030301 at h = 50.
    edge = 10.0
    k, _, _ = T.lode_reciprocal_vectors(np.eye(3) * edge, 48.9 * 2 * np.pi / edge)
    assert len(k) > 200000
    with pytest.raises(ValueError, match=TOO_MANY):
        T.lode_reciprocal_vectors(np.eye(3) * edge, 49.1 * 2 * np.pi / edge)


# --- radial integrals -------------------------------------------------------------------


@pytest.mark.parametrize(
    "max_radial, max_angular, radius",
    [
        pytest.param(0, 0, 6.0, id="single-function"),
        pytest.param(6, 4, 6.0, id="defaults"),
        pytest.param(4, 6, 3.0, id="small-radius"),
        pytest.param(5, 3, 12.0, id="large-radius"),
        pytest.param(3, 24, 12.0, id="high-degree-large-radius"),
    ],
)
def test_radial_integrals_match_quadrature_of_plane_wave_on_basis(max_radial, max_angular, radius):
    basis = QuadratureBasis(max_radial, radius)
    for k in (0.05, 0.7, 1.6, 2.5, 4.0):
        got = T.lode_radial_integrals(max_radial, max_angular, radius, k)
        ref = np.array([basis.plane_wave_integrals(k, l) for l in range(max_angular + 1)])
        assert got.shape == (max_angular + 1, max_radial + 1)
        assert np.abs(got - ref).max() < QUADRATURE_TOL * max(np.abs(ref).max(), 1e-3), (k, got - ref)


# --- the expansion against a plain reciprocal-space sum ----------------------------------


def nacl():
    return rocksalt_nacl()


def two_atoms():
    return from_fractional([1, 8], [[0.1, 0.2, 0.3], [0.55, 0.45, 0.8]], np.diag([3.0, 3.5, 4.0]))


REFERENCE_CASES = [
    pytest.param(triclinic, [1, 6, 8], 1, 0.3, id="triclinic-p1"),
    pytest.param(triclinic, [1, 6, 8], 2, 0.5, id="triclinic-p2"),
    pytest.param(triclinic, [1, 6, 8], 3, 0.8, id="triclinic-p3-wide"),
    pytest.param(triclinic, [1, 6, 8], 4, 0.8, id="triclinic-p4-wide"),
    pytest.param(triclinic, [1, 6, 8], 5, 0.8, id="triclinic-p5-wide"),
    pytest.param(triclinic, [1, 6, 8], 6, 0.6, id="triclinic-p6"),
    pytest.param(triclinic, [1, 6, 8], 7, 1.0, id="triclinic-p7-wide"),
    pytest.param(triclinic, [1, 6, 8], 8, 0.6, id="triclinic-p8"),
    pytest.param(triclinic, [1, 6, 8], 9, 1.0, id="triclinic-p9-wide"),
    pytest.param(triclinic, [1, 6, 8], 3, 0.3, id="triclinic-p3-narrow"),
    pytest.param(nacl, [11, 17], 1, 0.5, id="nacl-p1"),
    pytest.param(two_atoms, [8, 1], 6, 0.57, id="two-atoms-p6"),
    pytest.param(lambda: fcc_primitive(5.0), [29], 1, 0.4, id="one-atom-self-term"),
]


@pytest.mark.parametrize("make, species, exponent, density_width", REFERENCE_CASES)
def test_rows_match_plain_reciprocal_space_sum(make, species, exponent, density_width):
    s = make()
    params = dict(density_width=density_width, max_radial=3, max_angular=3, k_cutoff=2.5, exponent=exponent)
    got = lode(s, species, radial_radius=5.0, **params)
    ref = lode_reference(s, species, radial_radius=5.0, **params)
    assert_close_rows(got, ref, QUADRATURE_TOL)
    # The sums include the centre atom itself, so no row is zero.
    assert np.all(np.abs(got).max(axis=1) > 0)


@pytest.mark.parametrize("n_atoms", [1000, 3000, 9000], ids=lambda n: f"{n}-atoms")
def test_many_atoms_match_the_structure_factor_sum(n_atoms):
    # Large structures take shorter blocks of vectors, and the largest recompute
    # each centre's phases instead of keeping a table of them.
    rng = np.random.default_rng(n_atoms)
    edge = 4.0 * (n_atoms / 2.0) ** (1 / 3)
    s = from_fractional(rng.choice([1, 8], size=n_atoms), rng.random((n_atoms, 3)), np.eye(3) * edge)
    k_cutoff = 2 * np.pi / edge * 4.3  # about 170 vectors, off every shell
    params = dict(density_width=0.6, max_radial=1, max_angular=1, k_cutoff=k_cutoff, exponent=2)
    got = lode(s, [1, 8], radial_radius=5.0, **params)
    ref = lode_reference_large(s, [1, 8], radial_radius=5.0, **params)
    assert_close_rows(got, ref, QUADRATURE_TOL)


def test_structure_factor_sum_agrees_with_the_pair_sum():
    s = triclinic()
    params = dict(density_width=0.5, max_radial=2, max_angular=2, k_cutoff=2.5, exponent=1, radial_radius=5.0)
    assert_close_rows(lode_reference_large(s, [1, 6, 8], **params), lode_reference(s, [1, 6, 8], **params),
                      REFERENCES_TOL)


def test_wide_density_odd_exponents_keep_the_sign_of_the_l0_term():
    # The l = 0, n = 0 coefficient of a lone atom is a sum of positive terms.
    s = fcc_primitive(3.0)
    for exponent in (3, 5, 7, 9):
        row = lode(s, [29], density_width=1.2, max_radial=0, max_angular=0, exponent=exponent, k_cutoff=4.0)
        assert row[0, 0] > 0


@pytest.mark.parametrize("radial_radius", [0.0, -2.0, float("nan")], ids=["zero", "negative", "nan"])
def test_radial_radius_not_positive_selects_the_cutoff(radial_radius):
    s = two_atoms()
    a = lode(s, [1, 8], cutoff=4.5, radial_radius=radial_radius, max_radial=2, max_angular=2)
    b = lode(s, [1, 8], cutoff=4.5, radial_radius=4.5, max_radial=2, max_angular=2)
    c = lode(s, [1, 8], cutoff=4.5, radial_radius=5.5, max_radial=2, max_angular=2)
    np.testing.assert_array_equal(a, b)
    assert not np.allclose(a, c)


def test_infinite_radial_radius_is_refused():
    with pytest.raises(ValueError, match="invalid Featomic descriptor parameters"):
        lode(two_atoms(), [1, 8], radial_radius=float("inf"))


# --- layout ------------------------------------------------------------------------------


def test_layout_of_two_species_with_single_functions():
    s = two_atoms()  # H then O
    rows = lode(s, [1, 8], max_radial=0, max_angular=0)
    assert rows.shape == (2, 4)
    assert np.all(rows[0, 2:] == 0) and np.all(rows[0, :2] != 0)
    assert np.all(rows[1, :2] == 0) and np.all(rows[1, 2:] != 0)


def test_species_absent_from_the_structure_leave_their_blocks_zero():
    s = from_fractional([1, 1, 1], [[0, 0, 0], [0.3, 0.1, 0.6], [0.7, 0.5, 0.2]], np.eye(3) * 4.0)
    rows = blocks(lode(s, [1, 8], max_radial=2, max_angular=2), 2, 2, 2)
    assert np.all(rows[:, 1] == 0)  # oxygen centre block
    assert np.all(rows[:, 0, 1] == 0)  # oxygen neighbour block
    assert np.all(np.abs(rows[:, 0, 0]).max(axis=(1, 2)) > 0)


def test_empty_batch_gives_no_rows_and_counts_nothing():
    control = D.ComputeControl()
    out = D.compute_featomic_spherical(*batch(), species=[1, 8], kind=4, max_radial=1, max_angular=1, control=control)
    assert out.shape == (0, 2 * 2 * 2 * 4)
    assert control.total() == 0 and control.completed() == 0


def test_batch_rows_equal_the_rows_of_each_structure_alone():
    parts = [triclinic(), two_atoms(), triclinic(seed=5)]
    species = [1, 6, 8]
    control = D.ComputeControl()
    together = D.compute_featomic_spherical(*batch(*parts), species=species, kind=4, max_radial=3, max_angular=2,
                                            control=control)
    alone = np.concatenate([lode(p, species, max_radial=3, max_angular=2) for p in parts])
    np.testing.assert_array_equal(together, alone)
    assert control.total() == 3 and control.completed() == 3


# --- invariances ---------------------------------------------------------------------------

INV = dict(max_radial=3, max_angular=3, density_width=0.5, k_cutoff=2.7)


def test_translating_one_atom_by_a_lattice_vector_changes_nothing():
    s = triclinic()
    moved = s.copy()
    moved.positions[2] += 2 * s.cell[0] - s.cell[2]
    assert_close_rows(lode(moved, [1, 6, 8], **INV), lode(s, [1, 6, 8], **INV), INVARIANCE_TOL)


def test_translating_all_atoms_changes_nothing():
    s = triclinic()
    moved = s.copy()
    moved.positions += np.array([0.37, -1.21, 2.05])
    assert_close_rows(lode(moved, [1, 6, 8], **INV), lode(s, [1, 6, 8], **INV), INVARIANCE_TOL)


def test_permuting_atoms_permutes_rows():
    s = triclinic()
    perm = np.random.default_rng(1).permutation(len(s))
    shuffled = s.copy()
    shuffled.numbers = s.numbers[perm]
    shuffled.positions = s.positions[perm]
    assert_close_rows(lode(shuffled, [1, 6, 8], **INV), lode(s, [1, 6, 8], **INV)[perm], INVARIANCE_TOL)


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_rotation_leaves_the_invariants_unchanged(seed):
    s = triclinic()
    r = rotated(s, rotation_matrix(seed))
    a = invariants(lode(s, [1, 6, 8], **INV), 3, 3, 3)
    b = invariants(lode(r, [1, 6, 8], **INV), 3, 3, 3)
    assert_close_rows(b, a, INVARIANCE_TOL)
    # The coefficients themselves do change (l > 0 is not invariant).
    assert not np.allclose(lode(r, [1, 6, 8], **INV), lode(s, [1, 6, 8], **INV))


@pytest.mark.parametrize(
    "unimodular",
    [
        pytest.param([[1, 1, 0], [0, 1, 0], [0, 0, 1]], id="shear"),
        pytest.param([[0, 1, 0], [1, 0, 0], [0, 0, -1]], id="swap-and-flip"),
        pytest.param([[1, 0, 2], [-1, 1, 0], [0, 1, 1]], id="mixed"),
    ],
)
def test_other_cell_vectors_of_the_same_lattice_give_the_same_rows(unimodular):
    s = triclinic()
    u = np.array(unimodular, dtype=float)
    assert abs(abs(np.linalg.det(u)) - 1) < 1e-12
    other = s.copy()
    other.cell = u @ s.cell
    assert_close_rows(lode(other, [1, 6, 8], **INV), lode(s, [1, 6, 8], **INV), INVARIANCE_TOL)


@pytest.mark.parametrize(
    "make, species, k_cutoff",
    [
        # |k| of the conventional NaCl cell are (2 pi / 5.64) sqrt(n); 2.7 and 3.3 fall between shells.
        pytest.param(rocksalt_nacl, [11, 17], 2.7, id="nacl"),
        pytest.param(triclinic, [1, 6, 8], 2.6, id="triclinic"),
        pytest.param(diamond_si, [14], 3.3, id="diamond"),
    ],
)
def test_supercell_rows_equal_the_cell_rows(make, species, k_cutoff):
    s = make()
    cell_k = np.linalg.norm(all_reciprocal_vectors(s.cell, k_cutoff + 0.2), axis=1)
    assert np.min(np.abs(cell_k - k_cutoff)) > 1e-3  # k_cutoff is off a shell radius
    params = dict(max_radial=2, max_angular=3, density_width=0.5, k_cutoff=k_cutoff)
    rows = lode(s, species, **params)
    big = lode(supercell(s, 2), species, **params)
    assert_close_rows(big, np.tile(rows, (8, 1)), INVARIANCE_TOL)


def test_rows_converge_as_k_cutoff_grows():
    # The NaCl cell's structure factor lives on the shells 1.114 sqrt(n), n = 3, 4, 8, 11, 12, 16, 19, 20, ...;
    # each cut-off below lies between two of them and adds at least one shell.
    s = rocksalt_nacl()
    params = dict(max_radial=3, max_angular=2, density_width=0.5)
    cutoffs = (2.0, 2.5, 3.5, 4.2, 5.2, 7.0)
    rows = {kc: lode(s, [11, 17], k_cutoff=kc, **params) for kc in cutoffs}
    final = rows[cutoffs[-1]]
    gaps = [np.abs(rows[kc] - final).max() / scale_of(final) for kc in cutoffs[:-1]]
    assert all(a > b for a, b in zip(gaps, gaps[1:])), gaps
    assert gaps[-1] < 1e-3


# --- refusals, in their order -------------------------------------------------------------


def nan_atom():
    s = two_atoms()
    s.positions[1, 0] = np.nan
    return s


def inf_atom():
    s = two_atoms()
    s.positions[0, 2] = np.inf
    return s


def singular_cell():
    s = two_atoms()
    s.cell = np.array([[1.0, 0, 0], [2.0, 0, 0], [0, 0, 1.0]])
    return s


def with_cell(s, cell):
    s = s.copy()
    s.cell = np.asarray(cell, dtype=float)
    return s


MESSAGE_CASES = [
    pytest.param([two_atoms()], [1, 8], dict(exponent=10), "LODE exponent must be between 1 and 9", id="exponent-10"),
    pytest.param([two_atoms()], [1, 8], dict(exponent=0), "invalid Featomic descriptor parameters", id="exponent-0"),
    pytest.param([two_atoms()], [1], dict(exponent=10), "batch contains an atomic number outside calculator species",
                 id="species-before-exponent"),
    pytest.param([nan_atom()], [1, 8], dict(exponent=10), "LODE exponent must be between 1 and 9",
                 id="exponent-before-positions"),
    pytest.param([nan_atom()], [1, 8], {}, "positions must be finite", id="nan-position"),
    pytest.param([two_atoms(), inf_atom()], [1, 8], {}, "positions must be finite", id="inf-position-second-structure"),
    pytest.param([singular_cell()], [1, 8], {}, "cell matrix is singular", id="singular-cell"),
    pytest.param([with_cell(two_atoms(), np.eye(3) * 2.0)], [1, 8], dict(k_cutoff=3.0), NO_VECTORS, id="no-vectors"),
    pytest.param([two_atoms(), with_cell(two_atoms(), np.eye(3) * 2.0)], [1, 8], dict(k_cutoff=3.0), NO_VECTORS,
                 id="no-vectors-in-second-structure"),
    pytest.param([with_cell(two_atoms(), np.eye(3) * 2.0), with_cell(two_atoms(), np.eye(3) * 500.0)], [1, 8],
                 dict(k_cutoff=3.0), NO_VECTORS, id="first-structure-first"),
    pytest.param([two_atoms(), with_cell(two_atoms(), np.eye(3) * 500.0)], [1, 8], {}, TOO_MANY,
                 id="too-many-in-second-structure"),
    pytest.param([nan_atom(), singular_cell()], [1, 8], {}, "positions must be finite", id="positions-before-cells"),
]


@pytest.mark.parametrize("structures, species, kwargs, message", MESSAGE_CASES)
def test_refusals(structures, species, kwargs, message):
    control = D.ComputeControl()
    with pytest.raises(ValueError, match=message):
        D.compute_featomic_spherical(*batch(*structures), species=species, kind=4, control=control, **kwargs)
    assert control.completed() == 0


def test_exponent_above_nine_is_refused_only_by_lode():
    s = two_atoms()
    D.compute_featomic_spherical(*batch(s), species=[1, 8], kind=0, exponent=50, max_radial=1, max_angular=1)
    with pytest.raises(ValueError, match="LODE exponent must be between 1 and 9"):
        D.compute_featomic_spherical(*batch(s), species=[1, 8], kind=4, exponent=50, max_radial=1, max_angular=1)


# --- the memo of radial integrals ----------------------------------------------------------


@pytest.fixture
def small_memo():
    T.lode_memo_set_capacity(2 * 2 * 40)  # 40 entries of (max_radial 1, max_angular 1)
    yield 40
    T.lode_memo_set_capacity(T.lode_memo_default_capacity())


# The test extension carries its own copy of the computation (and of the
# per-thread memo), so the memo is watched through T.lode_expansion.


def tlode(structure, species, **kwargs):
    return T.lode_expansion(*batch(structure), species=species, **kwargs)


def test_test_extension_runs_the_same_computation():
    s = triclinic()
    np.testing.assert_array_equal(tlode(s, [1, 6, 8], max_radial=2, max_angular=3),
                                  lode(s, [1, 6, 8], max_radial=2, max_angular=3))


def test_memo_entries_are_shared_across_density_widths():
    s = triclinic()
    tlode(s, [1, 6, 8], max_radial=2, max_angular=3, density_width=0.3)
    size = T.lode_memo_size()
    k, norms, _ = T.lode_reciprocal_vectors(s.cell, 2.5)
    assert size >= len(np.unique(norms))
    tlode(s, [1, 6, 8], max_radial=2, max_angular=3, density_width=0.7)
    assert T.lode_memo_size() == size


def test_memo_starts_afresh_when_its_key_changes():
    s = two_atoms()
    tlode(s, [1, 8], max_radial=2, max_angular=3)
    tlode(s, [1, 8], max_radial=1, max_angular=3)
    _, norms, _ = T.lode_reciprocal_vectors(s.cell, 2.5)
    assert T.lode_memo_size() == len(np.unique(norms))


def test_memo_stays_bounded_over_a_changing_cell_and_results_do_not_depend_on_it(small_memo):
    params = dict(max_radial=1, max_angular=1, k_cutoff=3.0)
    frames = []
    for step in range(12):  # a variable-cell trajectory: every frame brings new |k|
        s = two_atoms()
        s.cell = s.cell * (1.0 + 0.01 * step)
        s.positions = s.positions * (1.0 + 0.01 * step)
        frames.append(s)
    bounded = []
    for s in frames:
        bounded.append(tlode(s, [1, 8], **params))
        assert 0 < T.lode_memo_size() <= small_memo
    T.lode_memo_set_capacity(T.lode_memo_default_capacity())
    unbounded = [tlode(s, [1, 8], **params) for s in frames]
    for a, b in zip(bounded, unbounded):
        np.testing.assert_array_equal(a, b)


# --- cancellation ----------------------------------------------------------------------------

CANCEL = dict(max_radial=6, max_angular=6, k_cutoff=4.0)


def run_lode(*structures):
    def run(control):
        D.compute_featomic_spherical(*batch(*structures), species=[14], kind=4, control=control, **CANCEL)
    return run


def test_cancellation_reaches_the_reciprocal_space_work():
    s = supercell(diamond_si(), 2)
    one = flag_readings(run_lode(s))  # the last reading is the check at the end of the run
    # A structure reads the flag as its cell is checked, as it starts, and inside its work.
    assert flag_readings(run_lode(s, s)) - one > 3
    for before_end in (1, 2):
        control = cancelling_control(reading=one - before_end)
        with pytest.raises(D.CancelledError, match="^descriptor computation cancelled$"):
            run_lode(s)(control)
        # Cut short inside its work, the structure is not counted.
        assert (control.completed(), control.total(), control.cancelled()) == (0, 1, True)


def test_cancel_seen_then_reset_still_raises():
    s = supercell(diamond_si(), 2)
    one = flag_readings(run_lode(s))
    control = cancelling_control(reading=one - 1, reset=True)
    # The work skipped after the cancel was seen is not undone by the reset.
    with pytest.raises(D.CancelledError, match="^descriptor computation cancelled$"):
        run_lode(s)(control)
    assert (control.completed(), control.total(), control.cancelled()) == (0, 1, False)


def test_cancel_in_second_structure_keeps_the_first_counted():
    s = supercell(diamond_si(), 2)
    one, two, three = (flag_readings(run_lode(*[s] * n)) for n in (1, 2, 3))
    per_structure = two - one
    assert three - two == per_structure
    # The cells are all checked first; then the work of each structure, then the end. The last reading
    # inside the work of the second structure comes before the third structure's work and the end.
    control = cancelling_control(reading=three - 1 - (per_structure - 1))
    with pytest.raises(D.CancelledError, match="^descriptor computation cancelled$"):
        run_lode(s, s, s)(control)
    assert (control.completed(), control.total(), control.cancelled()) == (1, 3, True)


@pytest.mark.parametrize("point", ["between-structures", "inside-a-structure", "inside-then-reset"])
def test_cancel_of_the_public_function_raises_cancelled_error(point):
    structures = [supercell(diamond_si(), 2)] * 4

    def run(control):
        D.compute_featomic_spherical(*batch(*structures), species=[14], kind=4, control=control, **CANCEL)

    if point == "between-structures":
        control = cancelling_control(completed=2)
    else:
        readings = flag_readings(run)
        control = cancelling_control(reading=readings // 2, reset=point == "inside-then-reset")
    with pytest.raises(D.CancelledError, match="^descriptor computation cancelled$"):
        run(control)
    assert control.total() == len(structures)
    if point == "between-structures":
        assert (control.completed(), control.cancelled()) == (2, True)
    else:
        assert control.completed() < len(structures)
        assert control.cancelled() is (point == "inside-a-structure")


def test_calls_from_two_threads_agree_with_one_thread():
    s = triclinic()
    expected = {mr: lode(s, [1, 6, 8], max_radial=mr, max_angular=2) for mr in (1, 3)}
    results = {}

    def run(mr):
        for _ in range(5):
            results.setdefault(mr, []).append(lode(s, [1, 6, 8], max_radial=mr, max_angular=2))

    threads = [threading.Thread(target=run, args=(mr,)) for mr in (1, 3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for mr, rows in results.items():
        for r in rows:
            np.testing.assert_array_equal(r, expected[mr])


@pytest.mark.parametrize("change, kwargs", [
    (None, dict(exponent=6, density_width=1e-150)),  # the kernel overflows
    ("far", {}),  # the phases of a coordinate near 1e308 are not numbers
], ids=["narrow-density-exponent-6", "coordinate-near-1e308"])
def test_rows_that_are_not_finite_are_refused(change, kwargs):
    s = two_atoms()
    if change == "far":
        s.positions[1, 0] = 1e308
    with pytest.raises(ValueError) as info:
        lode(s, [1, 8], max_radial=2, max_angular=2, **kwargs)
    assert str(info.value) == "Featomic features are not finite"
