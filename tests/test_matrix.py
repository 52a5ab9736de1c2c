"""Coulomb, sine and Ewald sum matrices: compute_coulomb_matrix and compute_matrix."""

import threading

import mpmath
import numpy as np
import pytest

import _descriptor_cpp as dc
import _descriptor_cpp_testing as dct
from conftest import (Structure, batch, cancelling_control, diamond_si, fcc_cu, fcc_primitive, flag_readings,
                      from_fractional, random_alloy, rocksalt_nacl, rotated, rotation_matrix, supercell, triclinic)
from matrix_helpers import (cesium_chloride, coulomb_reference, dimer, eigen_order_ok, ewald_reference,
                            madelung_energy, separated_norms, sine_reference, sine_reference_reduced, skewed)

# Tolerances of this module.
EXACT = 1e-15  # closed forms that a double meets to the last bits
FORMULA = 1e-14  # relative, closed forms through a few roundings
TIGHT = 1e-12  # relative, for results that only reorder rounding
MOVED = 1e-10  # relative to max|M|, rotations, translations and atom moves
REF = 1e-10  # relative, against the plain numpy references
ROUNDING = 5e-15  # relative, element by element, against references near rounding
EIG = 1e-9  # relative to the largest |eigenvalue|
SELF_ENERGY = 1e-7  # relative, simple-cubic Madelung value at accuracy 1e-8
MADELUNG = 1e-7  # relative, Madelung constants at accuracy 1e-8
ALPHA = 1e-7  # relative to max|M|, screening independence at accuracy 1e-8
SKEW = 1e-11  # relative to max|M|, change of cell vectors

NACL_MADELUNG = 1.7475646
CSCL_MADELUNG = 1.7626748

STRUCTURES = {"triclinic": triclinic, "random_alloy": random_alloy, "rocksalt_nacl": rocksalt_nacl,
              "diamond_si": diamond_si, "fcc_primitive": fcc_primitive, "cesium_chloride": cesium_chloride}
PERMUTATIONS = ["none", "sorted_l2", "eigenspectrum"]
KINDS = {"sine": 0, "ewald": 1, "coulomb": 2}


def matrix_of(structure, kind, permutation="none", **kw):
    n = len(structure)
    row = dc.compute_matrix(*batch(structure), n, permutation, kind=KINDS[kind], **kw)
    return row.reshape(n, n) if permutation != "eigenspectrum" else row[0]


def coulomb_of(structure, permutation="none", **kw):
    n = len(structure)
    row = dc.compute_coulomb_matrix(*batch(structure), n, permutation, **kw)
    return row.reshape(n, n) if permutation != "eigenspectrum" else row[0]


def close(a, b, rel, scale=None):
    scale = np.max(np.abs(b)) if scale is None else scale
    np.testing.assert_allclose(a, b, rtol=0, atol=rel * max(scale, 1e-300))


def permuted(structure, order):
    return Structure(structure.numbers[order].copy(), structure.positions[order].copy(), structure.cell.copy())


def ewald_alpha(structure, **kw):
    return dct.ewald_plan(*batch(structure), **kw)["alpha"]


# --------------------------------------------------------------------------- shapes and padding


@pytest.mark.parametrize("function", ["coulomb", "matrix"])
@pytest.mark.parametrize("permutation,width", [("none", 25), ("sorted_l2", 25), ("eigenspectrum", 5)])
def test_row_width_and_zero_padding(function, permutation, width):
    structures = [fcc_cu(), dimer((6, 8), 1.2), fcc_primitive()]
    args = (*batch(*structures), 5, permutation)
    out = dc.compute_coulomb_matrix(*args) if function == "coulomb" else dc.compute_matrix(*args, kind=2)
    assert out.shape == (3, width) and out.dtype == np.float64 and out.flags.c_contiguous
    for s, row in zip(structures, out):
        n = len(s)
        if permutation == "eigenspectrum":
            assert np.all(row[n:] == 0.0) and np.all(row[:n] != 0.0)
        else:
            block = row.reshape(5, 5)
            assert np.all(block[n:, :] == 0.0) and np.all(block[:, n:] == 0.0)
            assert np.all(block[:n, :n] != 0.0)


@pytest.mark.parametrize("permutation", PERMUTATIONS)
def test_structure_of_exactly_n_atoms_max_fills_the_row(permutation):
    s = diamond_si()
    row = dc.compute_coulomb_matrix(*batch(s), 8, permutation)[0]
    assert np.all(row != 0.0)


@pytest.mark.parametrize("kind", sorted(KINDS))
def test_batch_rows_equal_separate_calls(kind):
    structures = [rocksalt_nacl(), triclinic(), fcc_primitive(), diamond_si()]
    together = dc.compute_matrix(*batch(*structures), 8, "none", kind=KINDS[kind])
    for s, row in zip(structures, together):
        alone = dc.compute_matrix(*batch(s), 8, "none", kind=KINDS[kind])[0]
        np.testing.assert_array_equal(row, alone)


@pytest.mark.parametrize("permutation,width", [("none", 9), ("bogus", 9), ("eigenspectrum", 3)])
def test_empty_batch_gives_no_rows(permutation, width):
    empty = batch()
    assert dc.compute_matrix(*empty, 3, permutation).shape == (0, width)
    if permutation != "bogus":
        assert dc.compute_coulomb_matrix(*empty, 3, permutation).shape == (0, width)


# --------------------------------------------------------------------------- Coulomb matrix


def test_hydrogen_dimer_closed_form():
    h2 = dimer((1, 1), 2.0)
    expected = np.array([[0.5, 0.5], [0.5, 0.5]])
    for permutation in ("none", "sorted_l2"):
        np.testing.assert_array_equal(coulomb_of(h2, permutation), expected)
        np.testing.assert_array_equal(matrix_of(h2, "coulomb", permutation), expected)
    np.testing.assert_allclose(coulomb_of(h2, "eigenspectrum"), [1.0, 0.0], atol=EXACT)


@pytest.mark.parametrize("exponent", [2.4, 1.0, 3.7])
@pytest.mark.parametrize("name", ["triclinic", "random_alloy", "rocksalt_nacl"])
def test_coulomb_matches_plain_formula(name, exponent):
    s = STRUCTURES[name]()
    expected = coulomb_reference(s, exponent)
    close(coulomb_of(s, exponent=exponent), expected, REF)
    close(matrix_of(s, "coulomb", exponent=exponent), expected, REF)
    m = coulomb_of(s, exponent=exponent)
    np.testing.assert_array_equal(m, m.T)


def test_coulomb_uses_positions_as_given_without_images():
    # Moving an atom by a lattice vector changes the Coulomb matrix.
    s = triclinic()
    moved = s.copy()
    moved.positions[2] += s.cell[1]
    assert not np.allclose(coulomb_of(s), coulomb_of(moved))
    close(coulomb_of(moved), coulomb_reference(moved), REF)


@pytest.mark.parametrize("exponent,diagonal", [(0.0, lambda z: 0.5 + 0 * z), (-1.0, lambda z: 0.5 / z)])
def test_coulomb_function_accepts_exponents_compute_matrix_refuses(exponent, diagonal):
    s = triclinic()
    m = coulomb_of(s, exponent=exponent)
    np.testing.assert_allclose(np.diag(m), diagonal(s.numbers.astype(float)), rtol=EXACT)
    with pytest.raises(ValueError, match="^invalid matrix descriptor parameters$"):
        dc.compute_matrix(*batch(s), 6, "none", exponent, 2)


def test_coincident_atoms_infinite_coulomb_zero_sine():
    s = Structure(np.array([6, 8], np.int32), np.array([[1.0, 1.0, 1.0], [1.0, 1.0, 1.0]]), np.eye(3) * 5)
    assert np.isinf(coulomb_of(s)[0, 1])
    assert matrix_of(s, "sine")[0, 1] == 0.0
    with pytest.raises(RuntimeError, match="^symmetric eigensolver failed to converge$"):
        coulomb_of(s, "eigenspectrum")


# --------------------------------------------------------------------------- sine matrix


@pytest.mark.parametrize("name", ["triclinic", "rocksalt_nacl", "random_alloy", "diamond_si"])
def test_sine_matches_plain_formula(name):
    s = STRUCTURES[name]()
    expected = sine_reference(s)
    close(matrix_of(s, "sine"), expected, REF)
    close(dct.sine_matrix(*batch(s)), expected, REF)


def test_sine_half_cell_separation_is_z_squared_over_edge():
    edge = 7.3
    s = from_fractional([6, 8], [(0.1, 0.2, 0.3), (0.6, 0.2, 0.3)], np.eye(3) * edge)
    m = matrix_of(s, "sine")
    np.testing.assert_allclose(m[0, 1], 6 * 8 / edge, rtol=FORMULA)
    np.testing.assert_allclose(m[1, 0], 6 * 8 / edge, rtol=FORMULA)


@pytest.mark.parametrize("atom,shift", [(0, (1, 0, 0)), (3, (0, -2, 1)), (5, (3, 1, -4))])
def test_sine_unchanged_when_atom_moves_by_lattice_vector(atom, shift):
    s = triclinic()
    moved = s.copy()
    moved.positions[atom] += np.array(shift, dtype=float) @ s.cell
    close(matrix_of(moved, "sine"), matrix_of(s, "sine"), MOVED)


def test_sine_atoms_one_lattice_vector_apart_give_zero():
    s = Structure(np.array([14, 14], np.int32), np.array([[0.3, 0.2, 0.1], [0.3, 0.2, 0.1]]) + [[0, 0, 0], [0, 4.0, 0]],
                  np.array([[5.0, 0, 0], [0, 4.0, 0], [0, 0, 6.0]]))
    assert matrix_of(s, "sine")[0, 1] == 0.0


@pytest.mark.parametrize("structure", [triclinic, rocksalt_nacl, random_alloy, diamond_si, cesium_chloride,
                                       lambda: random_alloy(n_cells=3), lambda: supercell(triclinic(), (2, 2, 2))],
                         ids=["triclinic", "rocksalt_nacl", "random_alloy", "diamond_si", "cesium_chloride",
                              "alloy_108", "triclinic_222"])
def test_sine_elements_near_rounding(structure):
    s = structure()
    expected = sine_reference_reduced(s)
    got = dct.sine_matrix(*batch(s))
    np.testing.assert_array_equal(got == 0, expected == 0)
    nonzero = expected != 0
    assert np.max(np.abs(got[nonzero] - expected[nonzero]) / np.abs(expected[nonzero])) <= ROUNDING
    np.testing.assert_array_equal(got, got.T)


def test_sine_sorted_rows_follow_the_stable_norm_order():
    # Two copies of a cell: equivalent atoms have row norms equal up to rounding, and the
    # rows are taken in decreasing order of the norms as computed, ties in atom order.
    s = supercell(random_alloy(), (2, 1, 1))
    m = matrix_of(s, "sine")
    norms = np.sqrt(np.cumsum(m * m, axis=1)[:, -1])  # summed in column order
    order = np.argsort(-norms, kind="stable")
    np.testing.assert_array_equal(matrix_of(s, "sine", "sorted_l2"), m[np.ix_(order, order)])


# --------------------------------------------------------------------------- sin(pi x)


def sin_pi_ulps(x, got):
    """Errors of sin(pi x) in units of the last place of the exact value."""
    out = []
    for xi, g in zip(x, got):
        exact = mpmath.sinpi(mpmath.mpf(float(xi)))
        if exact == 0:
            out.append(0.0 if g == 0 else np.inf)
        else:
            out.append(float(abs(mpmath.mpf(float(g)) - exact)) / np.spacing(abs(float(exact))))
    return np.array(out)


def sin_pi_arguments():
    rng = np.random.default_rng(42)
    near = [k / 16 + rng.uniform(-2e-3, 2e-3, 300) for k in range(-8, 9)]  # the branch points among them
    return np.concatenate([np.linspace(-4, 4, 6401), rng.uniform(-0.5, 0.5, 3000), *near,
                           rng.uniform(-1e-7, 1e-7, 200), rng.uniform(-1e6, 1e6, 300),
                           np.ldexp(rng.uniform(0.5, 1.0, 100), rng.integers(-1074, -900, 100))])


def test_sin_pi_within_one_ulp_of_mpmath():
    with mpmath.workdps(40):
        x = sin_pi_arguments()
        got = dct.sin_pi(x)
        ulps = sin_pi_ulps(x, got)
    normal = np.abs(got) >= np.finfo(float).tiny
    assert np.max(ulps[normal]) < 1.0
    assert np.max(ulps[~normal]) <= 1.0  # subnormal results: to one unit of the last place


@pytest.mark.parametrize("x,expected", [
    (0.0, 0.0), (-0.0, -0.0), (0.5, 1.0), (-0.5, -1.0), (1.5, -1.0), (-2.5, -1.0), (1.0, 0.0), (-1.0, -0.0),
    (3.0, 0.0), (-7.0, -0.0), (2.0 ** 51 + 0.5, 1.0), (2.0 ** 51 + 1.5, -1.0), (2.0 ** 52 - 0.5, -1.0),
    (2.0 ** 52, 0.0), (2.0 ** 52 + 1, 0.0), (-(2.0 ** 60), -0.0), (1e300, 0.0), (-1e308, -0.0),
    (5e-324, 5e-324 * np.pi), (-5e-324, -5e-324 * np.pi),
], ids=lambda v: repr(v))
def test_sin_pi_edge_values(x, expected):
    for got in (dct.sin_pi(np.array([x]))[0], dct.sin_pi(np.array([x]), each=False)[0]):
        assert got == expected and np.signbit(got) == np.signbit(expected)


@pytest.mark.parametrize("x", [np.inf, -np.inf, np.nan, -np.nan])
def test_sin_pi_of_non_finite_is_nan(x):
    assert np.isnan(dct.sin_pi(np.array([1.0, x, 0.25]))).tolist() == [False, True, False]
    assert np.isnan(dct.sin_pi(np.array([x]), each=False)[0])


def test_sin_pi_odd_periodic_and_the_same_bits_everywhere():
    x = sin_pi_arguments()
    got = dct.sin_pi(x)
    np.testing.assert_array_equal(dct.sin_pi(-x), -got)
    exact = (x + 2.0) - 2.0 == x
    np.testing.assert_array_equal(dct.sin_pi(x[exact] + 2.0), got[exact])
    np.testing.assert_array_equal(dct.sin_pi(x, each=False), got)
    for count in range(1, 12):  # every tail length of the vector loop
        np.testing.assert_array_equal(dct.sin_pi(x[:count]), got[:count])
        np.testing.assert_array_equal(dct.sin_pi(x[3:3 + count]), got[3:3 + count])


@pytest.mark.skipif(not dct.avx2_supported(), reason="the processor has no AVX2")
def test_sin_pi_and_sine_matrix_builds_agree_bit_for_bit():
    x = sin_pi_arguments()
    s = random_alloy(n_cells=3)
    previous = dct.set_vector_isa("plain")
    try:
        plain = dct.sin_pi(x), dct.sine_matrix(*batch(s))
        dct.set_vector_isa("avx2")
        wide = dct.sin_pi(x), dct.sine_matrix(*batch(s))
    finally:
        dct.set_vector_isa(previous)
    np.testing.assert_array_equal(plain[0], wide[0])
    np.testing.assert_array_equal(plain[1], wide[1])


# --------------------------------------------------------------------------- permutations and eigenspectrum


def random_symmetric(n, seed):
    a = np.random.default_rng(seed).normal(size=(n, n))
    return a + a.T


EIGEN_CASES = {
    "random_6": random_symmetric(6, 1),
    "random_40": random_symmetric(40, 2),
    "random_120": random_symmetric(120, 3),
    "diagonal": np.diag([3.0, -7.0, 0.5, 2.0]),
    "zero": np.zeros((5, 5)),
    "one_by_one": np.array([[-2.5]]),
    "repeated": np.ones((6, 6)),  # eigenvalues 6, 0 x 5
    "tridiagonal": np.diag(np.full(9, 2.0)) + np.diag(np.full(8, -1.0), 1) + np.diag(np.full(8, -1.0), -1),
    "graded": np.diag(10.0 ** np.arange(-6, 7)) + 1e-3 * random_symmetric(13, 4),
    "coulomb_alloy": coulomb_reference(random_alloy()),
}


@pytest.mark.parametrize("name", sorted(EIGEN_CASES))
def test_eigensolver_matches_numpy(name):
    a = EIGEN_CASES[name]
    got = np.sort(dct.symmetric_eigenvalues(a))
    expected = np.linalg.eigvalsh(a)
    scale = max(np.max(np.abs(expected)), 1.0)
    np.testing.assert_allclose(got, expected, rtol=0, atol=EIG * scale)


EIGEN_TIGHT = 1e-14  # relative to the largest |eigenvalue|, against numpy.linalg.eigvalsh


def tight_eigen_cases():
    cases = {f"random_{n}_{seed}": random_symmetric(n, seed) for n in (5, 17, 64, 108, 256) for seed in (1, 2)}
    cases["coulomb_si_216"] = coulomb_reference(supercell(diamond_si(), 3))
    cases["coulomb_nacl_216"] = coulomb_reference(supercell(rocksalt_nacl(), 3))
    cases["coulomb_cu_256"] = coulomb_reference(supercell(fcc_cu(), 4))
    cases["coulomb_alloy_256"] = coulomb_reference(random_alloy(n_cells=4))
    cases["coulomb_triclinic_162"] = coulomb_reference(supercell(triclinic(), 3))
    return cases


TIGHT_EIGEN_CASES = tight_eigen_cases()


@pytest.mark.parametrize("name", list(TIGHT_EIGEN_CASES))
def test_eigensolver_within_rounding_of_numpy(name):
    a = TIGHT_EIGEN_CASES[name]
    expected = np.linalg.eigvalsh(a)
    got = np.sort(dct.symmetric_eigenvalues(a))
    np.testing.assert_allclose(got, expected, rtol=0, atol=EIGEN_TIGHT * np.max(np.abs(expected)))


def with_spectrum(values, seed):
    """A dense symmetric matrix with the given eigenvalues (a random orthogonal similarity)."""
    q, _ = np.linalg.qr(np.random.default_rng(seed).normal(size=(len(values), len(values))))
    return (q * np.asarray(values, float)) @ q.T


def wilkinson_plus(n):
    """The tridiagonal matrix diag(|i - (n-1)/2|) with unit couplings: pairs of nearly equal eigenvalues."""
    return np.diag(np.abs(np.arange(n) - (n - 1) / 2.0)) + np.diag(np.ones(n - 1), 1) + np.diag(np.ones(n - 1), -1)


def zero_block(n, filled, seed, interleave):
    a = np.zeros((n, n))
    a[:filled, :filled] = random_symmetric(filled, seed)
    if interleave:
        order = np.random.default_rng(seed).permutation(n)
        a = a[np.ix_(order, order)]
    return a


def one_coupling(n, i, k):
    a = np.zeros((n, n))
    a[i, k] = a[k, i] = 1.5
    return a


def graded_tridiagonal(n, decades, reverse):
    """Diagonal falling by 10^decades per row, couplings half the geometric mean of their neighbours."""
    diagonal = 10.0 ** (-decades * np.arange(n))
    coupling = 0.5 * np.sqrt(diagonal[:-1] * diagonal[1:])
    a = np.diag(diagonal) + np.diag(coupling, 1) + np.diag(coupling, -1)
    return a[::-1, ::-1].copy() if reverse else a


def stress_eigen_cases():
    return {
        "repeated_dense": with_spectrum([3.0] * 5 + [-1.0] * 4 + [0.5] * 3 + [7.0], 1),
        "clustered_within_1e-12": with_spectrum(1.0 + 1e-12 * np.arange(8), 2),
        "plus_minus_pairs": with_spectrum([2.0, -2.0, 2.0, -2.0, 5.0, -5.0], 3),
        "wilkinson_21": wilkinson_plus(21),
        "diagonal_unsorted": np.diag([4.0, -1e-3, 9.0, 0.0, -7.5, 1e3, 2.0]),
        "zero_block_leading": zero_block(20, 12, 4, False),
        "zero_block_interleaved": zero_block(30, 10, 5, True),
        "zero_but_one_coupling": one_coupling(6, 2, 3),
        "rank_one": np.outer(np.arange(1.0, 10.0), np.arange(1.0, 10.0)),
        "scale_1e300": 1e300 * random_symmetric(40, 6),
        "scale_1e150": 1e150 * random_symmetric(40, 7),
        "scale_1e-150": 1e-150 * random_symmetric(40, 8),
        "scale_1e-300": 1e-300 * random_symmetric(40, 9),
        "graded_1e-5_per_row": graded_tridiagonal(16, 5, False),
        "graded_1e-10_per_row_rising": graded_tridiagonal(16, 10, True),
        "graded_1e-20_per_row": graded_tridiagonal(16, 20, False),
        "graded_1e-20_per_row_rising": graded_tridiagonal(16, 20, True),
        "coulomb_cu_256_times_1e-200": 1e-200 * coulomb_reference(supercell(fcc_cu(), 4)),
    }


STRESS_EIGEN_CASES = stress_eigen_cases()


@pytest.mark.parametrize("name", list(STRESS_EIGEN_CASES))
def test_eigensolver_stress_within_rounding_of_numpy(name):
    a = STRESS_EIGEN_CASES[name]
    expected = np.linalg.eigvalsh(a)
    got = np.sort(dct.symmetric_eigenvalues(a))
    np.testing.assert_allclose(got, expected, rtol=0, atol=EIGEN_TIGHT * np.max(np.abs(expected)))


def test_eigensolver_separate_blocks_keep_their_own_accuracy():
    # A block 1e-120 times smaller than the other, not coupled to it: its
    # eigenvalues come out to rounding of its own size, not of the large block's.
    large, small = random_symmetric(9, 10), 1e-120 * random_symmetric(7, 11)
    a = np.zeros((16, 16))
    a[:9, :9] = large
    a[9:, 9:] = small
    got = np.sort(dct.symmetric_eigenvalues(a))
    tiny = got[np.abs(got) < 1e-100]
    expected = np.linalg.eigvalsh(small)
    np.testing.assert_allclose(tiny, expected, rtol=0, atol=EIGEN_TIGHT * np.max(np.abs(expected)))


@pytest.mark.parametrize("power", [-900, -300, 300, 900])
def test_eigensolver_commutes_with_power_of_two_scaling(power):
    # Scaling by 2^power is exact at every step, so the spectrum scales to the bit.
    a = coulomb_reference(random_alloy())
    np.testing.assert_array_equal(dct.symmetric_eigenvalues(a * 2.0 ** power),
                                  dct.symmetric_eigenvalues(a) * 2.0 ** power)


@pytest.mark.parametrize("a,b,c", [(2.0, 0.5, -1.0), (1.0, 1e-9, 1.0), (3.0, -4.0, 3.0), (0.0, 1e-200, 0.0),
                                   (5.0, 0.0, -5.0)],
                         ids=["general", "equal_diagonal_tiny_coupling", "negative_coupling", "tiny_coupling_only",
                              "already_diagonal"])
def test_eigensolver_two_by_two_closed_form(a, b, c):
    mean, radius = 0.5 * (a + c), np.hypot(0.5 * (a - c), b)
    got = np.sort(dct.symmetric_eigenvalues(np.array([[a, b], [b, c]])))
    np.testing.assert_allclose(got, [mean - radius, mean + radius], rtol=FORMULA, atol=0)


def test_eigensolver_one_by_one_is_the_element():
    assert dct.symmetric_eigenvalues(np.array([[-3.25e-7]])).tolist() == [-3.25e-7]


def nan_at(n, i, k, value=np.nan):
    a = random_symmetric(n, 12)
    a[i, k] = a[k, i] = value
    return a


@pytest.mark.parametrize("a", [nan_at(6, 3, 1), nan_at(6, 0, 0), nan_at(6, 5, 5), nan_at(6, 4, 2, np.inf),
                               np.diag([1.0, 2.0, np.nan]), np.full((4, 4), np.nan)],
                         ids=["nan_coupling", "nan_first_diagonal", "nan_last_diagonal", "infinite_coupling",
                              "nan_in_diagonal_matrix", "all_nan"])
def test_eigensolver_refuses_non_finite_matrices(a):
    with pytest.raises(RuntimeError, match="^symmetric eigensolver failed to converge$"):
        dct.symmetric_eigenvalues(a)


@pytest.mark.skipif(not dct.avx2_supported(), reason="the processor has no AVX2")
@pytest.mark.parametrize("name", ["random_5_1", "random_17_2", "random_64_1", "random_108_2", "random_256_1",
                                  "coulomb_cu_256", "coulomb_triclinic_162"])
def test_eigensolver_plain_and_avx2_builds_agree_to_the_bit(name):
    a = TIGHT_EIGEN_CASES[name]
    automatic = dct.symmetric_eigenvalues(a)
    previous = dct.set_vector_isa("plain")
    try:
        plain = dct.symmetric_eigenvalues(a)
        dct.set_vector_isa("avx2")
        wide = dct.symmetric_eigenvalues(a)
    finally:
        dct.set_vector_isa(previous)
    np.testing.assert_array_equal(wide, plain)
    np.testing.assert_array_equal(automatic, plain)


def test_eigensolver_reads_only_the_lower_triangle():
    a = random_symmetric(7, 9)
    upper_garbage = np.tril(a) + np.triu(np.full((7, 7), 1e6), k=1)
    np.testing.assert_array_equal(dct.symmetric_eigenvalues(upper_garbage), dct.symmetric_eigenvalues(a))


@pytest.mark.parametrize("matrix,expected", [
    ([[2.0, 1.0], [1.0, 2.0]], [3.0, 1.0]),
    ([[-1.0, 4.0], [4.0, -1.0]], [-5.0, 3.0]),
    ([[-2.5]], [-2.5]),
], ids=["3_then_1", "minus5_then_3", "one_by_one"])
def test_eigenspectrum_ordered_by_magnitude(matrix, expected):
    row = dct.apply_matrix_permutation(np.array(matrix), len(expected) + 2, "eigenspectrum")
    np.testing.assert_allclose(row, expected + [0.0, 0.0], atol=FORMULA)


@pytest.mark.parametrize("kind", sorted(KINDS))
@pytest.mark.parametrize("name", ["triclinic", "rocksalt_nacl", "random_alloy"])
def test_eigenspectrum_against_numpy(kind, name):
    s = STRUCTURES[name]()
    full = matrix_of(s, kind)
    row = matrix_of(s, kind, "eigenspectrum")
    expected = np.linalg.eigvalsh(0.5 * (full + full.T))
    scale = np.max(np.abs(expected))
    eigen_order_ok(row, expected, EIG * scale)
    # Trace and Frobenius norm of the matrix are those of its spectrum.
    np.testing.assert_allclose(row.sum(), np.trace(full), rtol=0, atol=EIG * scale * len(s))
    np.testing.assert_allclose(np.sum(row ** 2), np.sum(full ** 2), rtol=EIG)


def test_eigenspectrum_ties_are_allowed_either_way():
    # +-1 pairs: a matrix [[0, 1], [1, 0]] has eigenvalues 1 and -1.
    row = dct.apply_matrix_permutation(np.array([[0.0, 1.0], [1.0, 0.0]]), 2, "eigenspectrum")
    assert sorted(row) == pytest.approx([-1.0, 1.0], abs=EXACT)


def test_sorted_l2_orders_rows_by_descending_norm():
    m = np.array([[1.0, 0.0, 0.0], [0.0, 5.0, 0.0], [0.0, 0.0, 3.0]])
    row = dct.apply_matrix_permutation(m, 4, "sorted_l2").reshape(4, 4)
    np.testing.assert_array_equal(np.diag(row), [5.0, 3.0, 1.0, 0.0])
    assert np.all(row[3] == 0) and np.all(row[:, 3] == 0)


def test_sorted_l2_keeps_index_order_for_equal_norms():
    m = np.array([[2.0, 1.0, 0.0], [1.0, 2.0, 0.0], [0.0, 0.0, 9.0]])
    row = dct.apply_matrix_permutation(m, 3, "sorted_l2").reshape(3, 3)
    order = [2, 0, 1]
    np.testing.assert_array_equal(row, m[np.ix_(order, order)])
    # A crystal of one species: every row has the same norm and nothing moves.
    s = fcc_cu()
    np.testing.assert_array_equal(coulomb_of(s, "sorted_l2"), coulomb_of(s, "none"))


@pytest.mark.parametrize("n_atoms_max,permutation,width", [(3, "none", 9), (3, "sorted_l2", 9),
                                                           (3, "eigenspectrum", 3)])
def test_empty_matrix_writes_zero_row(n_atoms_max, permutation, width):
    row = dct.apply_matrix_permutation(np.zeros((0, 0)), n_atoms_max, permutation)
    np.testing.assert_array_equal(row, np.zeros(width))


def test_row_writer_size_check_precedes_permutation_check():
    with pytest.raises(ValueError, match="^structure exceeds n_atoms_max$"):
        dct.apply_matrix_permutation(np.eye(3), 2, "Bogus")
    with pytest.raises(ValueError, match="^permutation must be 'none', 'sorted_l2', or 'eigenspectrum'$"):
        dct.apply_matrix_permutation(np.zeros((0, 0)), 2, "Bogus")
    for text in ("None", "sorted_l2 ", "eigen", ""):
        with pytest.raises(ValueError, match="^permutation must be"):
            dct.apply_matrix_permutation(np.eye(2), 2, text)


@pytest.mark.parametrize("kind", sorted(KINDS))
@pytest.mark.parametrize("permutation", ["sorted_l2", "eigenspectrum"])
def test_permutation_of_atoms_leaves_sorted_rows_unchanged(kind, permutation):
    s = separated_norms()
    order = np.array([3, 0, 5, 1, 4, 2])
    a = matrix_of(s, kind, permutation)
    b = matrix_of(permuted(s, order), kind, permutation)
    close(b, a, MOVED)


def test_sorted_l2_norms_of_reference_are_well_separated():
    # The fixture of the invariance test above does what it claims.
    for m in (coulomb_reference(separated_norms()), sine_reference(separated_norms())):
        norms = np.sort(np.linalg.norm(m, axis=1))
        assert np.min(np.diff(norms) / norms[1:]) > 1e-3


@pytest.mark.parametrize("kind", sorted(KINDS))
def test_none_follows_atom_order(kind):
    s = separated_norms()
    order = np.array([3, 0, 5, 1, 4, 2])
    a = matrix_of(s, kind)
    b = matrix_of(permuted(s, order), kind)
    close(b, a[np.ix_(order, order)], MOVED)


# --------------------------------------------------------------------------- invariances


@pytest.mark.parametrize("kind", sorted(KINDS))
@pytest.mark.parametrize("name", ["triclinic", "rocksalt_nacl"])
def test_rotation_invariance(kind, name):
    s = STRUCTURES[name]()
    r = rotated(s, rotation_matrix(4))
    close(matrix_of(r, kind), matrix_of(s, kind), MOVED)


@pytest.mark.parametrize("kind", ["sine", "ewald"])
def test_translation_invariance_of_periodic_matrices(kind):
    s = triclinic()
    moved = s.copy()
    moved.positions = moved.positions + np.array([0.37, -1.9, 2.6])
    close(matrix_of(moved, kind), matrix_of(s, kind), MOVED)


@pytest.mark.parametrize("atom,shift", [(1, (1, 0, 0)), (4, (-1, 2, -1))])
def test_ewald_unchanged_when_atom_moves_by_lattice_vector(atom, shift):
    s = triclinic()
    moved = s.copy()
    moved.positions[atom] += np.array(shift, dtype=float) @ s.cell
    close(matrix_of(moved, "ewald"), matrix_of(s, "ewald"), MOVED)


# --------------------------------------------------------------------------- Ewald sum matrix


@pytest.mark.parametrize("name,a", [("rocksalt_nacl", None), ("triclinic", 0.9), ("fcc_primitive", 1.3),
                                    ("random_alloy", None)])
def test_ewald_matches_plain_sums(name, a):
    s = STRUCTURES[name]()
    kw = {} if a is None else {"a": a}
    plan = dct.ewald_plan(*batch(s), accuracy=1e-8, **kw)
    got = dct.ewald_sum_matrix(*batch(s), accuracy=1e-8, **kw)
    expected = ewald_reference(s, plan["alpha"], plan["r_cut"], plan["g_cut"])
    close(got, expected, REF)
    close(matrix_of(s, "ewald", accuracy=1e-8, **kw), expected, REF)


def test_ewald_given_cutoffs_truncate_both_sums():
    # Small cut-offs leave many terms out; the same terms must be left out.
    s = triclinic()
    kw = dict(a=0.6, r_cut=3.1, g_cut=1.2)
    got = dct.ewald_sum_matrix(*batch(s), **kw)
    close(got, ewald_reference(s, 0.6, 3.1, 1.2), REF)
    close(got, got.T, TIGHT)
    close(matrix_of(s, "ewald", **kw), got, 0.0)


def test_ewald_single_atom_is_madelung_self_energy():
    s = Structure(np.array([3], np.int32), np.array([[0.4, 1.1, 2.0]]), np.eye(3) * 4.0)
    plan = dct.ewald_plan(*batch(s), accuracy=1e-8)
    got = matrix_of(s, "ewald", accuracy=1e-8)[0, 0]
    close(got, ewald_reference(s, plan["alpha"], plan["r_cut"], plan["g_cut"])[0, 0], REF)
    # Point charge in a neutralising background, simple cubic: -2.837297479 / (2 L) per unit charge.
    np.testing.assert_allclose(got / 9.0, -2.837297479480619 / (2 * 4.0), rtol=SELF_ENERGY)


def test_madelung_rocksalt():
    s = rocksalt_nacl(5.64)
    m = matrix_of(s, "ewald", accuracy=1e-8)
    charges = np.where(s.numbers == 11, 1.0, -1.0)
    constant = -madelung_energy(m, s.numbers, charges) * (5.64 / 2) / 4
    np.testing.assert_allclose(constant, NACL_MADELUNG, rtol=MADELUNG)


def test_madelung_cesium_chloride():
    a = 4.12
    s = cesium_chloride(a)
    m = matrix_of(s, "ewald", accuracy=1e-8)
    constant = -madelung_energy(m, s.numbers, [1.0, -1.0]) * a * np.sqrt(3) / 2
    np.testing.assert_allclose(constant, CSCL_MADELUNG, rtol=MADELUNG)


def test_madelung_from_supercell_and_rotated_cell():
    base = rocksalt_nacl(5.64)
    for s, pairs in ((supercell(base, (2, 1, 1)), 8), (rotated(base, rotation_matrix(2)), 4)):
        m = matrix_of(s, "ewald", accuracy=1e-8)
        charges = np.where(s.numbers == 11, 1.0, -1.0)
        constant = -madelung_energy(m, s.numbers, charges) * (5.64 / 2) / pairs
        np.testing.assert_allclose(constant, NACL_MADELUNG, rtol=MADELUNG)


@pytest.mark.parametrize("name", ["rocksalt_nacl", "triclinic", "cesium_chloride"])
def test_ewald_independent_of_screening(name):
    s = STRUCTURES[name]()
    alpha0 = ewald_alpha(s, accuracy=1e-8)
    reference = matrix_of(s, "ewald", accuracy=1e-8)
    for a in (alpha0 / 2, 2 * alpha0):
        close(matrix_of(s, "ewald", accuracy=1e-8, a=a), reference, ALPHA)
    # w moves the derived screening and both derived cut-offs with it.
    for w in (0.2, 5.0):
        close(matrix_of(s, "ewald", accuracy=1e-8, w=w), reference, ALPHA)


@pytest.mark.parametrize("name", ["rocksalt_nacl", "triclinic", "fcc_primitive"])
def test_ewald_independent_of_choice_of_cell_vectors(name):
    s = STRUCTURES[name]()
    reference = matrix_of(s, "ewald")
    close(matrix_of(skewed(s), "ewald"), reference, SKEW)
    # The reciprocal range grows with the lengths of the skewed cell vectors.
    assert max(dct.ewald_plan(*batch(skewed(s)))["n_k"]) > max(dct.ewald_plan(*batch(s))["n_k"])


def test_ewald_derived_screening_and_cutoffs():
    s = rocksalt_nacl()
    volume = abs(np.linalg.det(s.cell))
    plan = dct.ewald_plan(*batch(s), accuracy=1e-6, w=1.0)
    alpha = np.sqrt(np.pi) * (8 * 1.0 / volume ** 2) ** (1 / 6)
    t = np.sqrt(-np.log(1e-6))
    np.testing.assert_allclose([plan["alpha"], plan["g_cut"], plan["r_cut"]], [alpha, 2 * alpha * t, t / alpha],
                               rtol=FORMULA)
    doubled = dct.ewald_plan(*batch(s), accuracy=1e-6, w=2.0)
    np.testing.assert_allclose(doubled["alpha"], plan["alpha"] * 2 ** (1 / 6), rtol=FORMULA)
    for a in (0.0, -1.0, float("nan")):
        assert dct.ewald_plan(*batch(s), accuracy=1e-6, a=a)["alpha"] == plan["alpha"]
    given = dct.ewald_plan(*batch(s), accuracy=0.5, r_cut=6.0, g_cut=2.5, a=0.7)
    assert (given["alpha"], given["r_cut"], given["g_cut"]) == (0.7, 6.0, 2.5)


def test_ewald_atoms_outside_cell_give_same_matrix():
    s = rocksalt_nacl()
    outside = s.copy()
    outside.positions = outside.positions + np.array([[2, -1, 3]]) @ s.cell
    close(matrix_of(outside, "ewald"), matrix_of(s, "ewald"), MOVED)


@pytest.mark.parametrize("kind", [3, -1, 7, 2 ** 31 - 1])
def test_kind_outside_table_computes_ewald(kind):
    s = triclinic()
    expected = dc.compute_matrix(*batch(s), 6, "none", kind=1)
    np.testing.assert_array_equal(dc.compute_matrix(*batch(s), 6, "none", kind=kind), expected)


def test_kind_outside_table_does_not_check_accuracy_with_given_cutoffs():
    s = triclinic()
    kw = dict(r_cut=7.0, g_cut=3.0)
    expected = dc.compute_matrix(*batch(s), 6, "none", kind=1, accuracy=0.5, **kw)
    got = dc.compute_matrix(*batch(s), 6, "none", kind=4, accuracy=7.0, **kw)
    np.testing.assert_array_equal(got, expected)


def test_ewald_structure_without_atoms():
    structures = [triclinic(), Structure(np.zeros(0, np.int32), np.zeros((0, 3)), np.eye(3) * 3.0)]
    for kw in ({"a": 0.8}, {"r_cut": 5.0, "g_cut": 2.0}, {"w": float("nan"), "a": 0.8}):
        out = dc.compute_matrix(*batch(*structures), 6, "eigenspectrum", kind=1, **kw)
        assert np.all(out[1] == 0.0) and np.any(out[0] != 0.0)
    with pytest.raises(ValueError, match="^r_cut and g_cut must be provided together$"):
        dc.compute_matrix(*batch(*structures), 6, "none", kind=1)


# --------------------------------------------------------------------------- messages, in the order of the checks


def bad_pbc(structure):
    numbers, positions, cells, pbc, offsets = batch(structure)
    pbc[0, 1] = 0
    return numbers, positions, cells, pbc, offsets


def empty_structure_batch():
    return batch(triclinic(), Structure(np.zeros(0, np.int32), np.zeros((0, 3)), np.eye(3)))


INF, NAN = float("inf"), float("nan")
S = triclinic()

COULOMB_MESSAGES = [
    ("shapes_first", lambda: (np.zeros((2, 2), np.int32), S.positions, S.cell[None], np.ones((1, 3), np.int32),
                              np.array([0, 6])), dict(n_atoms_max=0, permutation="none"),
     ValueError, "invalid StructureBatch array shapes"),
    ("n_atoms_max_zero_before_batch", lambda: bad_pbc(S), dict(n_atoms_max=0, permutation="none"),
     ValueError, "n_atoms_max must be a positive value"),
    ("n_atoms_max_negative", lambda: batch(S), dict(n_atoms_max=-100000, permutation="none"),
     ValueError, "n_atoms_max must be a positive value"),
    ("n_atoms_max_square_overflows", lambda: batch(S), dict(n_atoms_max=3037000500, permutation="eigenspectrum"),
     ValueError, "n_atoms_max must be a positive value"),
    ("batch_before_parameters", lambda: bad_pbc(S), dict(n_atoms_max=6, permutation="bogus", exponent=NAN),
     ValueError, "only fully periodic structures are supported"),
    ("exponent_inf", lambda: batch(S), dict(n_atoms_max=6, permutation="none", exponent=INF),
     ValueError, "invalid Coulomb matrix parameters"),
    ("exponent_nan", lambda: batch(S), dict(n_atoms_max=6, permutation="none", exponent=NAN),
     ValueError, "invalid Coulomb matrix parameters"),
    ("unknown_permutation", lambda: batch(S), dict(n_atoms_max=6, permutation="Eigenspectrum"),
     ValueError, "invalid Coulomb matrix parameters"),
    ("unknown_permutation_no_structures", lambda: batch(), dict(n_atoms_max=6, permutation="bogus"),
     ValueError, "invalid Coulomb matrix parameters"),
    ("empty_structure", empty_structure_batch, dict(n_atoms_max=6, permutation="none"),
     ValueError, "matrix descriptors do not accept empty structures"),
    ("structure_too_large", lambda: batch(S), dict(n_atoms_max=5, permutation="none"),
     ValueError, "structure exceeds n_atoms_max"),
]


@pytest.mark.parametrize("arrays,kwargs,error,message", [c[1:] for c in COULOMB_MESSAGES],
                         ids=[c[0] for c in COULOMB_MESSAGES])
def test_coulomb_messages(arrays, kwargs, error, message):
    with pytest.raises(error, match="^" + message.replace("(", r"\(").replace(")", r"\)") + "$"):
        dc.compute_coulomb_matrix(*arrays(), **kwargs)


PERMUTATION_MESSAGE = "permutation must be 'none', 'sorted_l2', or 'eigenspectrum'"

MATRIX_MESSAGES = [
    ("shapes_first", lambda: (S.numbers, S.positions[:, :2], S.cell[None], np.ones((1, 3), np.int32),
                              np.array([0, 6])), dict(n_atoms_max=0, permutation="none"),
     ValueError, "invalid StructureBatch array shapes"),
    ("n_atoms_max_square_overflows", lambda: bad_pbc(S), dict(n_atoms_max=3037000500, permutation="none"),
     ValueError, "invalid matrix descriptor parameters"),
    ("negative_eigenspectrum_width_refused_by_numpy", lambda: bad_pbc(S),
     dict(n_atoms_max=-3, permutation="eigenspectrum"), ValueError, "negative dimensions are not allowed"),
    ("batch_before_n_atoms_max", lambda: bad_pbc(S), dict(n_atoms_max=0, permutation="none"),
     ValueError, "only fully periodic structures are supported"),
    ("negative_n_atoms_max_after_batch", lambda: bad_pbc(S), dict(n_atoms_max=-100000, permutation="none"),
     ValueError, "only fully periodic structures are supported"),
    ("n_atoms_max_zero", lambda: batch(S), dict(n_atoms_max=0, permutation="none"),
     ValueError, "invalid matrix descriptor parameters"),
    ("n_atoms_max_negative", lambda: batch(S), dict(n_atoms_max=-100000, permutation="none"),
     ValueError, "invalid matrix descriptor parameters"),
    ("exponent_zero", lambda: batch(S), dict(n_atoms_max=6, permutation="none", exponent=0.0),
     ValueError, "invalid matrix descriptor parameters"),
    ("exponent_negative", lambda: batch(S), dict(n_atoms_max=6, permutation="none", exponent=-1.0),
     ValueError, "invalid matrix descriptor parameters"),
    ("exponent_inf", lambda: batch(S), dict(n_atoms_max=6, permutation="none", exponent=INF),
     ValueError, "invalid matrix descriptor parameters"),
    ("exponent_nan", lambda: batch(S), dict(n_atoms_max=6, permutation="none", exponent=NAN),
     ValueError, "invalid matrix descriptor parameters"),
    ("exponent_before_accuracy", lambda: batch(S), dict(n_atoms_max=6, permutation="none", exponent=0.0, kind=1,
                                                        accuracy=2.0),
     ValueError, "invalid matrix descriptor parameters"),
    ("accuracy_zero", lambda: batch(S), dict(n_atoms_max=6, permutation="none", kind=1, accuracy=0.0),
     ValueError, "accuracy must be between zero and one"),
    ("accuracy_one", lambda: batch(S), dict(n_atoms_max=6, permutation="none", kind=1, accuracy=1.0),
     ValueError, "accuracy must be between zero and one"),
    ("accuracy_negative", lambda: batch(S), dict(n_atoms_max=6, permutation="none", kind=1, accuracy=-0.1),
     ValueError, "accuracy must be between zero and one"),
    ("accuracy_nan", lambda: batch(S), dict(n_atoms_max=6, permutation="none", kind=1, accuracy=NAN),
     ValueError, "accuracy must be between zero and one"),
    ("accuracy_inf", lambda: batch(S), dict(n_atoms_max=6, permutation="none", kind=1, accuracy=INF),
     ValueError, "accuracy must be between zero and one"),
    ("unknown_permutation_at_first_structure", lambda: batch(S), dict(n_atoms_max=6, permutation="Sorted_l2"),
     ValueError, PERMUTATION_MESSAGE),
    ("size_before_permutation", lambda: batch(S), dict(n_atoms_max=5, permutation="bogus", kind=2),
     ValueError, "structure exceeds n_atoms_max"),
    ("structure_too_large_ewald", lambda: batch(S), dict(n_atoms_max=5, permutation="none", kind=1),
     ValueError, "structure exceeds n_atoms_max"),
    ("ewald_before_size", lambda: batch(S), dict(n_atoms_max=5, permutation="none", kind=1, r_cut=4.0),
     ValueError, "r_cut and g_cut must be provided together"),
    ("only_r_cut", lambda: batch(S), dict(n_atoms_max=6, permutation="none", kind=1, r_cut=4.0),
     ValueError, "r_cut and g_cut must be provided together"),
    ("only_g_cut", lambda: batch(S), dict(n_atoms_max=6, permutation="none", kind=1, g_cut=2.0, r_cut=-1.0),
     ValueError, "r_cut and g_cut must be provided together"),
    ("w_zero_derived_cutoffs", lambda: batch(S), dict(n_atoms_max=6, permutation="none", kind=1, w=0.0),
     ValueError, "r_cut and g_cut must be provided together"),
    ("empty_structure_default_ewald", empty_structure_batch, dict(n_atoms_max=6, permutation="none", kind=1),
     ValueError, "r_cut and g_cut must be provided together"),
    ("w_inf_derived_cutoffs", lambda: batch(S), dict(n_atoms_max=6, permutation="none", kind=1, w=INF),
     ValueError, "r_cut and g_cut must be provided together"),
    ("accuracy_one_outside_table_kind", lambda: batch(S), dict(n_atoms_max=6, permutation="none", kind=5,
                                                               accuracy=1.0),
     ValueError, "r_cut and g_cut must be provided together"),
]

# Settings the sums cannot honour: refused instead of returning infinite rows or running for ever.
RUNAWAY = [
    ("w_nan", dict(w=NAN)),
    ("w_inf_given_cutoffs", dict(w=INF, r_cut=5.0, g_cut=2.0)),
    ("w_negative", dict(w=-1.0)),
    ("w_zero_given_cutoffs", dict(w=0.0, r_cut=5.0, g_cut=2.0)),
    ("tiny_a_given_cutoffs", dict(a=1e-200, r_cut=5.0, g_cut=2.0)),
    ("huge_a", dict(a=1e200)),
    ("r_cut_inf", dict(r_cut=INF, g_cut=2.0)),
    ("g_cut_inf", dict(r_cut=5.0, g_cut=INF)),
    ("r_cut_nan", dict(r_cut=NAN, g_cut=2.0)),
    ("r_cut_runaway", dict(r_cut=1e5, g_cut=2.0)),
    ("g_cut_runaway", dict(r_cut=5.0, g_cut=1e4)),
]
for name, kw in RUNAWAY:
    MATRIX_MESSAGES.append(("runaway_" + name, lambda: batch(S), dict(n_atoms_max=6, permutation="none", kind=1, **kw),
                            ValueError, "invalid matrix descriptor parameters"))
for accuracy in (0.0, -0.5, 2.0, INF, NAN):
    MATRIX_MESSAGES.append((f"outside_table_kind_accuracy_{accuracy}", lambda: batch(S),
                            dict(n_atoms_max=6, permutation="none", kind=9, accuracy=accuracy),
                            ValueError, "invalid matrix descriptor parameters"))


@pytest.mark.parametrize("arrays,kwargs,error,message", [c[1:] for c in MATRIX_MESSAGES],
                         ids=[c[0] for c in MATRIX_MESSAGES])
def test_matrix_messages(arrays, kwargs, error, message):
    with pytest.raises(error, match="^" + message.replace("(", r"\(").replace(")", r"\)") + "$"):
        dc.compute_matrix(*arrays(), **kwargs)


def faulty_batch(fault):
    numbers, positions, cells, pbc, offsets = batch(triclinic(), rocksalt_nacl())
    if fault == "singular_cell":
        cells[1] = [[1, 0, 0], [2, 0, 0], [0, 0, 1]]
    elif fault == "nan_cell":
        cells[0, 2, 2] = np.nan
    elif fault == "zero_number":
        numbers[7] = 0
    elif fault == "inf_position":
        positions[3, 1] = np.inf
    elif fault == "zero_number_and_nan_position":  # one atom: its number is looked at first
        numbers[7] = 0
        positions[7, 0] = np.nan
    elif fault == "offsets_not_monotonic":
        offsets[1] = 15
    elif fault == "offsets_do_not_cover":
        offsets[2] = 13
    return numbers, positions, cells, pbc, offsets


BATCH_FAULTS = {
    "singular_cell": "cell matrix is singular",
    "nan_cell": "cell matrix is singular",
    "zero_number": "atomic numbers must be positive",
    "zero_number_and_nan_position": "atomic numbers must be positive",
    "inf_position": "positions must be finite",
    "offsets_not_monotonic": "offsets must be monotonic",
    "offsets_do_not_cover": "offsets do not describe the flattened arrays",
}


@pytest.mark.parametrize("function", ["coulomb", "matrix_sine", "matrix_ewald"])
@pytest.mark.parametrize("fault", sorted(BATCH_FAULTS))
def test_batch_faults_are_refused(function, fault):
    arrays = faulty_batch(fault)
    with pytest.raises(ValueError, match="^" + BATCH_FAULTS[fault] + "$"):
        if function == "coulomb":
            dc.compute_coulomb_matrix(*arrays, 8, "none")
        else:
            dc.compute_matrix(*arrays, 8, "none", kind=0 if function == "matrix_sine" else 1)


@pytest.mark.parametrize("kind,n_atoms_max,permutation,message", [
    (1, 5, "none", "r_cut and g_cut must be provided together"),
    (1, 6, "bogus", "r_cut and g_cut must be provided together"),
    (5, 5, "none", "structure exceeds n_atoms_max"),
    (5, 6, "bogus", PERMUTATION_MESSAGE),
], ids=["ewald_size", "ewald_permutation", "outside_table_size", "outside_table_permutation"])
def test_ewald_kind_checks_every_structure_before_writing_rows(kind, n_atoms_max, permutation, message):
    # Kind 1 builds every matrix before it writes any row, so the empty second
    # structure is refused first; other kinds go structure by structure.
    with pytest.raises(ValueError, match="^" + message.replace("(", r"\(").replace(")", r"\)") + "$"):
        dc.compute_matrix(*empty_structure_batch(), n_atoms_max, permutation, kind=kind)


def test_compute_matrix_empty_structure_gives_zero_row_for_sine_and_coulomb():
    for kind in (0, 2):
        out = dc.compute_matrix(*empty_structure_batch(), 6, "none", kind=kind)
        assert np.all(out[1] == 0.0) and np.any(out[0] != 0.0)


def test_accuracy_subnormal_passes():
    s = fcc_primitive()
    out = dc.compute_matrix(*batch(s), 1, "none", kind=1, accuracy=5e-324)
    assert np.isfinite(out).all()


def test_huge_output_refused_before_allocation():
    with pytest.raises(ValueError, match="array is too big"):
        dc.compute_matrix(*batch(S), 3037000499, "none")
    with pytest.raises(ValueError, match="array is too big"):
        dc.compute_coulomb_matrix(*batch(), 3037000499, "none")


# --------------------------------------------------------------------------- control


@pytest.mark.parametrize("kind", sorted(KINDS))
def test_progress_counts_every_structure(kind):
    control = dc.ComputeControl()
    structures = [triclinic(), rocksalt_nacl(), fcc_cu()]
    dc.compute_matrix(*batch(*structures), 8, "sorted_l2", kind=KINDS[kind], control=control)
    assert (control.completed(), control.total(), control.cancelled()) == (3, 3, False)
    control = dc.ComputeControl()
    dc.compute_coulomb_matrix(*batch(*structures), 8, "sorted_l2", control=control)
    assert (control.completed(), control.total(), control.cancelled()) == (3, 3, False)


def test_cancel_before_call_raises_in_compute_matrix_only():
    structures = [triclinic(), rocksalt_nacl()]
    control = dc.ComputeControl()
    control.reset(7)
    control.cancel()
    for kind in (0, 1, 2):
        with pytest.raises(dc.CancelledError, match="^descriptor computation cancelled$"):
            dc.compute_matrix(*batch(*structures), 8, "none", kind=kind, control=control)
        assert (control.cancelled(), control.completed(), control.total()) == (True, 0, 7)
    out = dc.compute_coulomb_matrix(*batch(*structures), 8, "none", control=control)
    assert out.shape == (2, 64)
    assert (control.cancelled(), control.completed(), control.total()) == (False, 2, 2)


def test_errors_leave_control_as_far_as_it_got():
    control = dc.ComputeControl()
    structures = [triclinic(), rocksalt_nacl(), Structure(np.ones(9, np.int32), np.random.default_rng(1).random((9, 3)),
                                                          np.eye(3) * 3)]
    with pytest.raises(ValueError, match="^structure exceeds n_atoms_max$"):
        dc.compute_matrix(*batch(*structures), 8, "none", kind=0, control=control)
    assert (control.completed(), control.total()) == (2, 3)
    control = dc.ComputeControl()
    with pytest.raises(ValueError, match="^structure exceeds n_atoms_max$"):
        dc.compute_matrix(*batch(*structures), 8, "none", kind=1, control=control)
    assert (control.completed(), control.total()) == (2, 3)


def repeated_batch(structure, count):
    """The batch arrays of `count` copies of one structure."""
    n = len(structure)
    return (np.tile(structure.numbers, count).astype(np.int32), np.tile(structure.positions, (count, 1)),
            np.tile(structure.cell, (count, 1, 1)), np.ones((count, 3), np.int32),
            np.arange(count + 1, dtype=np.int64) * n)


def many_small_structures(count):
    return repeated_batch(rocksalt_nacl(), count)


EWALD_BATCH = 20


def ewald_rows(arrays, control):
    return dc.compute_matrix(*arrays, 8, "eigenspectrum", kind=1, accuracy=1e-8, control=control)


# The Ewald sum reads the flag once before its reset and then once per
# structure in its first pass: this reading falls in the middle of that pass.
FIRST_PASS_READING = 2 + EWALD_BATCH // 2


def test_cancel_during_first_ewald_pass_leaves_progress_at_zero():
    arrays = many_small_structures(EWALD_BATCH)
    control = cancelling_control(reading=FIRST_PASS_READING)
    with pytest.raises(dc.CancelledError, match="^descriptor computation cancelled$"):
        ewald_rows(arrays, control)
    assert (control.completed(), control.total(), control.cancelled()) == (0, EWALD_BATCH, True)


def test_cancel_then_reset_during_first_ewald_pass_still_cancels():
    # Whatever another thread does to the flag afterwards, a structure skipped
    # in the first pass ends the call with CancelledError.
    arrays = many_small_structures(EWALD_BATCH)
    control = cancelling_control(reading=FIRST_PASS_READING, reset=True)
    with pytest.raises(dc.CancelledError, match="^descriptor computation cancelled$"):
        ewald_rows(arrays, control)
    assert (control.completed(), control.total(), control.cancelled()) == (0, EWALD_BATCH, False)


MATRIX_FUNCTIONS = {
    "coulomb-matrix": lambda b, c: dc.compute_coulomb_matrix(*b, 32, "eigenspectrum", control=c),
    **{f"kind-{name}": (lambda kind: lambda b, c: dc.compute_matrix(*b, 32, "eigenspectrum", kind=kind, control=c))(kind)
       for name, kind in KINDS.items()},
}


@pytest.mark.parametrize("function", sorted(MATRIX_FUNCTIONS))
def test_cancel_after_some_structures_stops_the_call(function):
    count = 8
    arrays = repeated_batch(random_alloy(), count)  # 32 atoms each
    control = cancelling_control(completed=3)
    with pytest.raises(dc.CancelledError, match="^descriptor computation cancelled$"):
        MATRIX_FUNCTIONS[function](arrays, control)
    assert (control.completed(), control.total(), control.cancelled()) == (3, count, True)


@pytest.mark.parametrize("function", sorted(MATRIX_FUNCTIONS))
def test_cancel_midway_through_the_batch_stops_the_call(function):
    count = 8
    arrays = repeated_batch(random_alloy(), count)
    run = MATRIX_FUNCTIONS[function]
    readings = flag_readings(lambda c: run(arrays, c))
    control = cancelling_control(reading=readings // 2)
    with pytest.raises(dc.CancelledError, match="^descriptor computation cancelled$"):
        run(arrays, control)
    assert control.cancelled() and control.total() == count
    assert control.completed() < count


def test_calls_from_several_threads_agree():
    # Module functions keep no state between or across calls.
    arrays = batch(triclinic(), rocksalt_nacl(), random_alloy(), cesium_chloride())
    expected = {kind: dc.compute_matrix(*arrays, 32, "eigenspectrum", kind=kind) for kind in (0, 1, 2)}
    results = []

    def work(kind):
        for _ in range(5):
            results.append((kind, dc.compute_matrix(*arrays, 32, "eigenspectrum", kind=kind)))

    threads = [threading.Thread(target=work, args=(kind,)) for kind in (0, 1, 2, 1, 0, 2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(results) == 30
    for kind, out in results:
        np.testing.assert_array_equal(out, expected[kind])


# --------------------------------------------------------------------------- registration


def test_argument_names_and_defaults():
    s = triclinic()
    numbers, positions, cells, pbc, offsets = batch(s)
    by_keyword = dc.compute_matrix(numbers=numbers, positions=positions, cells=cells, pbc=pbc, offsets=offsets,
                                   n_atoms_max=6, permutation="none", exponent=2.4, kind=0, accuracy=1e-05, w=1.0,
                                   r_cut=0.0, g_cut=0.0, a=0.0, control=None)
    np.testing.assert_array_equal(by_keyword, dc.compute_matrix(numbers, positions, cells, pbc, offsets, 6, "none"))
    by_position = dc.compute_matrix(numbers, positions, cells, pbc, offsets, 6, "none", 2.4, 1, 1e-05, 1.0, 0.0, 0.0,
                                    0.0, None)
    np.testing.assert_array_equal(by_position, dc.compute_matrix(*batch(s), 6, "none", kind=1))
    c = dc.compute_coulomb_matrix(numbers=numbers, positions=positions, cells=cells, pbc=pbc, offsets=offsets,
                                  n_atoms_max=6, permutation="none", exponent=2.4, control=None)
    np.testing.assert_array_equal(c, dc.compute_coulomb_matrix(numbers, positions, cells, pbc, offsets, 6, "none"))
    with pytest.raises(TypeError):
        dc.compute_matrix(*batch(s), 6)  # permutation is required
    with pytest.raises(TypeError):
        dc.compute_coulomb_matrix(*batch(s), 6, "none", kind=1)
    with pytest.raises(TypeError):
        dc.compute_matrix(*batch(s), 6.0, "none")  # n_atoms_max is an int


def test_array_like_arguments_are_converted():
    s = triclinic()
    numbers, positions, cells, pbc, offsets = batch(s)
    expected = dc.compute_matrix(numbers, positions, cells, pbc, offsets, 6, "none")
    got = dc.compute_matrix(numbers.astype(float).tolist(), positions.tolist(), cells.tolist(),
                            pbc.tolist(), offsets.astype(np.int32), 6, "none")
    np.testing.assert_array_equal(got, expected)


def six_atoms_in_a_small_cell():
    rng = np.random.default_rng(7)
    return from_fractional([11, 17, 11, 17, 8, 1], rng.uniform(0, 1, (6, 3)), np.eye(3) * 5.0)


def screened_ewald(control, a, kind=1):
    # A small screening parameter makes both sums long.
    return dc.compute_matrix(*batch(six_atoms_in_a_small_cell()), 6, "eigenspectrum", kind=kind, accuracy=1e-5, a=a,
                             control=control)


@pytest.mark.parametrize("kind", [1, 7], ids=["two-passes", "structure-by-structure"])
def test_cancel_is_seen_inside_the_ewald_sums(kind):
    run = lambda c, a: screened_ewald(c, a, kind)
    short, long = flag_readings(lambda c: run(c, 0.2)), flag_readings(lambda c: run(c, 0.02))
    # The sums read the flag as they go: a thousand times the translations, many more readings.
    assert long > short + 5
    control = cancelling_control(reading=(short + long) // 2)
    with pytest.raises(dc.CancelledError, match="^descriptor computation cancelled$"):
        run(control, 0.02)
    completed = 0 if kind == 1 else 1  # the two-pass form counts no structure before every sum is done
    assert (control.completed(), control.total(), control.cancelled()) == (completed, 1, True)
