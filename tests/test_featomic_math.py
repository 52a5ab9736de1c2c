"""Special functions and radial basis of the featomic family: 1F1, real spherical harmonics,
the GTO radial basis and the Gaussian-density radial integral."""

import math

import mpmath
import numpy as np
import pytest
import scipy.special as sp

import _descriptor_cpp_testing as T
from featomic_helpers import basis_functions, gauss_legendre, radial_integral_by_quadrature, scipy_real_ylm

# Tolerances of this module.
HYP_RTOL = 1e-12  # 1F1 on the domain its callers use
HYP_DPS = 40  # working digits of the mpmath references for high degrees
DBL_MIN = float(np.finfo(float).tiny)  # 1F1 errors below it are measured against it
YLM_ATOL = 1e-13
BASIS_RTOL = 1e-13
ORTHO_ATOL = 1e-10  # quadrature of the orthonormal basis
RADIAL_RTOL = 1e-9  # radial integral against quadrature (relative to the largest coefficient)

mpmath.mp.dps = 30


def mp_hyp1f1(a, b, z):
    return float(mpmath.hyp1f1(mpmath.mpf(a), mpmath.mpf(b), mpmath.mpf(float(z))))


# --- confluent hypergeometric function ---------------------------------------------------

CALLER_Z = np.concatenate([-np.geomspace(1e-6, 1e5, 34), np.linspace(0.0, 30.0, 13)])
CALLER_NL = [(n, l) for n in (0, 1, 2, 3, 5, 8, 12) for l in (0, 1, 2, 4, 8)]


@pytest.mark.parametrize("n, l", CALLER_NL, ids=[f"n{n}-l{l}" for n, l in CALLER_NL])
def test_hypergeometric_matches_mpmath_on_callers_domain(n, l):
    a, b = (n + l + 3) / 2, l + 1.5
    for z in CALLER_Z:
        ref = mp_hyp1f1(a, b, z)
        if abs(ref) < 1e-290:  # below the float64 range
            continue
        got, _ = T.hypergeometric_1f1(a, b, z)
        assert got == pytest.approx(ref, rel=HYP_RTOL, abs=0.0), (a, b, z)


def mp_hyp1f1_precise(a, b, z):
    with mpmath.workdps(HYP_DPS):
        return float(mpmath.hyp1f1(mpmath.mpf(a), mpmath.mpf(b), mpmath.mpf(float(z))))


def hyp_error(got, ref):
    """Relative error, and absolute error against DBL_MIN where the value underflows."""
    return abs(got - ref) / max(abs(ref), DBL_MIN)


HIGH_L = (0, 1, 2, 5, 8, 12, 20, 30, 36, 40, 60, 80, 120, 170, 200)
HIGH_N = (0, 1, 2, 5, 12, 20, 30)
HIGH_Z = np.concatenate([-np.geomspace(1e-3, 1e5, 33), [-1e7, -1e12], np.linspace(0.0, 30.0, 7)])


@pytest.mark.parametrize("l", HIGH_L, ids=[f"l{l}" for l in HIGH_L])
def test_hypergeometric_high_degrees_match_mpmath(l):
    # LODE asks for large l at every negative argument; the radial integral for z in [0, 30].
    b = l + 1.5
    bad = []
    for n in HIGH_N:
        a = (n + l + 3) / 2
        for z in HIGH_Z:
            ref = mp_hyp1f1_precise(a, b, z)
            got, _ = T.hypergeometric_1f1(a, b, z)
            if not hyp_error(got, ref) <= HYP_RTOL:
                bad.append((n, float(z), got, ref))
    assert bad == []


@pytest.mark.parametrize(
    "l, z",
    [(36, -35.0), (40, -35.0), (60, -35.0), (80, -50.0), (170, -112.0), (200, -1e4)],
    ids=["l36-z35", "l40-z35", "l60-z35", "l80-z50", "l170-z112", "l200-z1e4"],
)
def test_hypergeometric_high_degree_where_the_expansion_diverges(l, z):
    # |z| is small against (l + 3)/2 * l/2: the large-argument expansion does not converge there.
    for n in (0, 1, 3):
        a, b = (n + l + 3) / 2, l + 1.5
        ref = mp_hyp1f1_precise(a, b, z)
        assert ref > 0.0
        assert T.hypergeometric_1f1(a, b, z)[0] == pytest.approx(ref, rel=HYP_RTOL, abs=0.0), n


OSCILLATING_NL = [(29, 0), (30, 1), (30, 8), (21, 4), (16, 9), (30, 13)]


@pytest.mark.parametrize("n, l", OSCILLATING_NL, ids=[f"n{n}-l{l}" for n, l in OSCILLATING_NL])
def test_hypergeometric_oscillating_region(n, l):
    # n > l: 1F1 changes sign on z < 0, and the power series in -z cancels by many digits there
    # (for even n - l it is a polynomial).
    a, b = (n + l + 3) / 2, l + 1.5
    bad = []
    for z in -np.linspace(0.5, 150.0, 60):
        ref = mp_hyp1f1_precise(a, b, z)
        got, _ = T.hypergeometric_1f1(a, b, z)
        if not hyp_error(got, ref) <= HYP_RTOL:
            bad.append((float(z), got, ref))
    assert bad == []


@pytest.mark.parametrize(
    "a, b, z",
    [
        pytest.param(4.5, 1.5, -500.0, id="negative-g-x500"),
        pytest.param(4.5, 1.5, -700.0, id="negative-g-x700"),
        pytest.param(4.5, 1.5, -1000.0, id="negative-g-x1000"),
        pytest.param(5.0, 2.5, -650.0, id="half-integer-g-x650"),
        pytest.param(7.5, 1.5, -6.277, id="near-zero-crossing"),
        pytest.param(10.5, 9.5, -7.9, id="small-negative-z"),
        pytest.param(9.5, 5.5, -3.0, id="alternating-direct-series"),
        pytest.param(1.5, 4.5, -40.0, id="positive-g-asymptotic"),
        pytest.param(9.0, 2.5, -35.0, id="asymptotic-terms-grow-first"),
        pytest.param(9.3, 2.7, -20.0, id="cancelling-series-general-parameters"),
        pytest.param(5.2, 1.1, -40.0, id="cancelling-series-beyond-asymptotic-start"),
        pytest.param(40.25, 60.5, -700.0, id="large-b-general-parameters"),
    ],
)
def test_hypergeometric_where_plain_series_fail(a, b, z):
    got, _ = T.hypergeometric_1f1(a, b, z)
    assert got == pytest.approx(mp_hyp1f1(a, b, z), rel=HYP_RTOL, abs=0.0)


@pytest.mark.parametrize("a, b", [(1.5, 1.5), (3.0, 2.5), (7.5, 9.5)], ids=["a=b", "integer-a", "a<b"])
def test_hypergeometric_at_zero_is_one(a, b):
    assert T.hypergeometric_1f1(a, b, 0.0)[0] == 1.0


@pytest.mark.parametrize("z", [-20.0, -3.0, -0.5, 0.5, 3.0, 20.0])
def test_hypergeometric_with_equal_parameters_is_exp(z):
    assert T.hypergeometric_1f1(1.0, 1.0, z)[0] == pytest.approx(math.exp(z), rel=1e-14)


def test_hypergeometric_terminating_case():
    # b - a = -1: exp(z) * (1 - x / b) with x = -z.
    assert T.hypergeometric_1f1(2.5, 1.5, -10.0)[0] == pytest.approx(math.exp(-10.0) * (-17.0 / 3.0), rel=1e-14)


def test_hypergeometric_terminating_matches_laguerre():
    # 1F1(a; b; z) = e^z 1F1(-f; b; -z) with f = a - b, and 1F1(-f; b; x) = L_f^(b-1)(x) / C(f + b - 1, f).
    for f in range(1, 7):
        b = 2.5
        for x in (0.3, 4.0, 25.0, 300.0):
            lag = sp.eval_genlaguerre(f, b - 1, x) / sp.binom(f + b - 1, f)
            assert T.hypergeometric_1f1(b + f, b, -x)[0] == pytest.approx(math.exp(-x) * lag, rel=1e-11)


def test_hypergeometric_nan_is_an_overflow():
    with pytest.raises(ValueError, match="^Featomic radial integral overflow$"):
        T.hypergeometric_1f1(2.5, 1.5, float("nan"))


def test_hypergeometric_overflowing_positive_series_returns_infinity():
    assert T.hypergeometric_1f1(1.0, 1.0, 1000.0)[0] == math.inf


def test_hypergeometric_reports_terms():
    _, terms = T.hypergeometric_1f1(2.5, 1.5, 10.0)
    assert 10 < terms < 200


# --- real spherical harmonics --------------------------------------------------------------


def test_spherical_harmonics_match_scipy(rng):
    max_angular = 9
    for v in rng.normal(size=(25, 3)) * rng.uniform(0.1, 10, size=(25, 1)):
        got = T.real_spherical_harmonics(*v, max_angular)
        assert len(got) == (max_angular + 1) ** 2
        for l in range(max_angular + 1):
            for m in range(-l, l + 1):
                assert got[l * (l + 1) + m] == pytest.approx(scipy_real_ylm(l, m, v), abs=YLM_ATOL), (l, m, v)


@pytest.mark.parametrize("v", [(0, 0, 5), (0, 0, 0), (0, 0, 1e-7)], ids=["+z", "zero", "tiny"])
def test_spherical_harmonics_along_z(v):
    got = np.array(T.real_spherical_harmonics(*v, 6))
    expected = np.zeros(49)
    for l in range(7):
        expected[l * (l + 1)] = math.sqrt((2 * l + 1) / (4 * math.pi))
    np.testing.assert_allclose(got, expected, atol=YLM_ATOL)


def test_spherical_harmonics_along_minus_z_alternate():
    got = np.array(T.real_spherical_harmonics(0, 0, -2, 5))
    for l in range(6):
        assert got[l * (l + 1)] == pytest.approx((-1) ** l * math.sqrt((2 * l + 1) / (4 * math.pi)), abs=YLM_ATOL)


@pytest.mark.parametrize(
    "v, index",
    [pytest.param((1, 0, 0), 3, id="x gives Y_1^1"), pytest.param((0, 1, 0), 1, id="y gives Y_1^-1")],
)
def test_spherical_harmonics_first_degree(v, index):
    got = np.array(T.real_spherical_harmonics(*v, 1))
    expected = np.zeros(4)
    expected[0] = 1 / math.sqrt(4 * math.pi)
    expected[index] = math.sqrt(3 / (4 * math.pi))
    np.testing.assert_allclose(got, expected, atol=YLM_ATOL)


def test_spherical_harmonics_addition_theorem(rng):
    for v in rng.normal(size=(10, 3)):
        got = np.array(T.real_spherical_harmonics(*v, 12))
        for l in range(13):
            block = got[l * l : (l + 1) * (l + 1)]
            assert np.sum(block**2) == pytest.approx((2 * l + 1) / (4 * math.pi), rel=1e-13)


def test_spherical_harmonics_are_orthonormal_on_the_sphere():
    max_angular = 6
    ct, wt = gauss_legendre(16)
    n_phi = 32
    phis = 2 * math.pi * np.arange(n_phi) / n_phi
    gram = np.zeros(((max_angular + 1) ** 2,) * 2)
    for c, w in zip(ct, wt):
        s = math.sqrt(1 - c * c)
        for phi in phis:
            y = np.array(T.real_spherical_harmonics(s * math.cos(phi), s * math.sin(phi), c, max_angular))
            gram += np.outer(y, y) * w * (2 * math.pi / n_phi)
    np.testing.assert_allclose(gram, np.eye(len(gram)), atol=1e-12)


# --- GTO radial basis -----------------------------------------------------------------------


def test_single_function_basis():
    basis = T.gto_radial_basis(1, 0, 4.0)
    assert basis["widths"] == [4.0]
    assert basis["transform"][0][0] == pytest.approx(math.sqrt(2 / (sp.gamma(1.5) * 4.0**3)), rel=BASIS_RTOL)


@pytest.mark.parametrize("n_count, l, radius", [(7, 0, 6.0), (5, 3, 4.5), (9, 2, 3.0)])
def test_basis_tables(n_count, l, radius):
    basis = T.gto_radial_basis(n_count, l, radius)
    n = np.arange(n_count)
    sigma = np.maximum(1.0, np.sqrt(n)) * radius / n_count
    np.testing.assert_allclose(basis["widths"], sigma, rtol=BASIS_RTOL)
    np.testing.assert_allclose(basis["exponents"], 1 / (2 * sigma**2), rtol=BASIS_RTOL)
    np.testing.assert_allclose(basis["gamma_nl"], sp.gamma((n + l + 3) / 2), rtol=BASIS_RTOL)
    np.testing.assert_allclose(basis["scales"], sigma ** (n + 3) * np.sqrt(2) ** n, rtol=BASIS_RTOL)
    assert basis["gamma_l"] == pytest.approx(sp.gamma(l + 1.5), rel=BASIS_RTOL)
    assert basis["widths"][0] == basis["widths"][1]
    if n_count > 4:
        assert basis["widths"][4] == pytest.approx(2 * radius / n_count, rel=BASIS_RTOL)


@pytest.mark.parametrize("n_count, radius", [(1, 5.0), (4, 3.0), (7, 6.0), (10, 5.0)])
def test_basis_is_orthonormal_with_weight_r2(n_count, radius):
    basis = T.gto_radial_basis(n_count, 0, radius)
    x, w = gauss_legendre(400)
    r = 0.5 * (x + 1) * 6 * radius
    w = w * 3 * radius
    f = basis_functions(basis, r)
    gram = (f * w * r * r) @ f.T
    np.testing.assert_allclose(gram, np.eye(n_count), atol=ORTHO_ATOL)


@pytest.mark.parametrize(
    "n_count, l, radius",
    [
        pytest.param(201, 0, 6.0, id="max_radial-200"),
        pytest.param(4, 200, 6.0, id="max_angular-200"),
        pytest.param(6, 0, 1e300, id="huge-radius"),
        pytest.param(6, 0, 1e-300, id="tiny-radius"),
    ],
)
def test_basis_refuses_singular_parameters(n_count, l, radius):
    with pytest.raises(ValueError, match="^Featomic radial basis is numerically singular$"):
        T.gto_radial_basis(n_count, l, radius)


# --- Gaussian-density radial integral ---------------------------------------------------------


RADIAL_CASES = [
    (7, 0, 6.0, 0.3),
    (7, 1, 6.0, 0.3),
    (7, 4, 6.0, 0.3),
    (5, 2, 4.0, 0.5),
    (9, 6, 5.0, 0.25),
    (4, 3, 3.0, 1.0),
]


@pytest.mark.parametrize(
    "n_count, l, radius, sigma", RADIAL_CASES, ids=[f"n{c[0]}-l{c[1]}-r{c[2]}-s{c[3]}" for c in RADIAL_CASES]
)
def test_radial_integral_matches_quadrature(n_count, l, radius, sigma):
    distances = [0.0, 0.4, 1.1, 2.5, 3.7, radius * 0.9, radius]
    got = T.gto_radial_integral(n_count, l, radius, distances, sigma)
    for row, r in zip(got, distances):
        ref = radial_integral_by_quadrature(n_count, l, radius, r, sigma)
        scale = np.abs(ref).max() if np.abs(ref).max() > 0 else 1.0
        np.testing.assert_allclose(row, ref, rtol=0, atol=RADIAL_RTOL * scale, err_msg=f"r={r}")


def test_radial_integral_at_the_origin():
    n_count, radius, sigma = 6, 5.0, 0.4
    basis = T.gto_radial_basis(n_count, 0, radius)
    alpha = 1 / (2 * sigma**2)
    c = (math.pi / sigma**2) ** 0.75
    raw = [
        c * sp.gamma((n + 3) / 2) / sp.gamma(1.5) * (basis["exponents"][n] + alpha) ** (-(n + 3) / 2)
        for n in range(n_count)
    ]
    expected = np.array(raw) @ np.array(basis["transform"])
    got = T.gto_radial_integral(n_count, 0, radius, [0.0], sigma)[0]
    np.testing.assert_allclose(got, expected, rtol=0, atol=1e-13 * np.abs(expected).max())
    for l in (1, 2, 5):
        assert np.all(T.gto_radial_integral(n_count, l, radius, [0.0], sigma)[0] == 0.0)


def test_radial_integral_is_continuous_where_the_asymptotic_form_takes_over():
    # With sigma 0.3 and the l = 0 basis of 7 functions on radius 6, z = (alpha r)^2 / (b_n + alpha)
    # crosses 30 near r = 1.68 for n = 0; the two forms must agree there.
    n_count, radius, sigma = 7, 6.0, 0.3
    alpha = 1 / (2 * sigma**2)
    b0 = T.gto_radial_basis(n_count, 0, radius)["exponents"][0]
    r30 = math.sqrt(30 * (b0 + alpha)) / alpha
    eps = 1e-9
    below, above = T.gto_radial_integral(n_count, 0, radius, [r30 * (1 - eps), r30 * (1 + eps)], sigma)
    np.testing.assert_allclose(below, above, rtol=1e-7)


def test_radial_integral_on_another_degree_uses_gamma_ratio():
    same = T.gto_radial_integral(5, 2, 4.0, [1.3], 0.4)
    other = T.gto_radial_integral(5, 2, 4.0, [1.3], 0.4, basis_l=3)
    # Same radial integrals I_n, projected with the l = 3 transform.
    b2, b3 = T.gto_radial_basis(5, 2, 4.0), T.gto_radial_basis(5, 3, 4.0)
    raw = same[0] @ np.linalg.inv(np.array(b2["transform"]))
    np.testing.assert_allclose(other[0], raw @ np.array(b3["transform"]), rtol=1e-10)


@pytest.mark.parametrize(
    "n_count, max_angular, radius, sigma",
    [(7, 4, 6.0, 0.3), (9, 6, 5.0, 0.25), (5, 3, 4.0, 1.0), (13, 8, 6.0, 0.3), (1, 0, 3.0, 0.5)],
    ids=["defaults", "n9-l6", "wide", "n13-l8", "single"],
)
def test_radial_integrals_of_every_degree_at_once_match_the_plain_integral(n_count, max_angular, radius, sigma):
    distances = np.concatenate([[0.0, 1e-8], np.linspace(0.01, radius, 120)])
    together = T.gto_radial_integrals_all(n_count, max_angular, radius, list(distances), sigma)
    for l in range(max_angular + 1):
        plain = T.gto_radial_integral(n_count, l, radius, list(distances), sigma)
        scale = np.maximum(np.abs(plain).max(axis=1, keepdims=True), 1e-300)
        np.testing.assert_array_less(np.abs(together[:, l * n_count : (l + 1) * n_count] - plain) / scale, RADIAL_RTOL)


# --- tabulated radial integrals -----------------------------------------------------------------

TABLE_RTOL = 1e-10  # tabulated against the plain evaluation, relative to the row's largest coefficient
TABLE_EXACT_RTOL = 1e-11  # tabulated against the integral in high precision, likewise


def table_distances(radius):
    """0, distances just above it, a dense grid, the ends of the pieces (every power of two up to 256
    divides the radius) with their neighbours, and the radius itself."""
    ends = radius * np.arange(257) / 256
    return np.unique(
        np.concatenate(
            [[0.0, 1e-12, 1e-9, 1e-6, 1e-4], np.linspace(0.0, radius, 701), ends, ends * (1 - 1e-13),
             np.minimum(ends * (1 + 1e-13), radius)]
        )
    )


def assert_rows_within(got, ref, n_count, max_angular, rtol, where):
    for l in range(max_angular + 1):
        g = got[:, l * n_count : (l + 1) * n_count]
        r = ref[:, l * n_count : (l + 1) * n_count]
        scale = np.abs(r).max(axis=1)
        exact_zero = scale == 0.0  # l > 0 at r = 0
        assert np.all(g[exact_zero] == 0.0), f"l={l} {where}"
        error = np.abs(g - r).max(axis=1)[~exact_zero] / scale[~exact_zero]
        worst = int(np.argmax(error))
        assert error[worst] <= rtol, f"l={l} {where}: {error[worst]:.3g} at row {worst}"


TABLE_CASES = [
    pytest.param(9, 6, 5.0, 0.3, id="n9-l6-r5-s0.3"),
    pytest.param(9, 6, 6.0, 0.5, id="n9-l6-r6-s0.5"),
    pytest.param(9, 6, 6.0, 1.0, id="n9-l6-r6-s1.0"),
    pytest.param(13, 9, 5.0, 0.5, id="n13-l9-r5-s0.5"),
    pytest.param(13, 9, 6.0, 1.0, id="n13-l9-r6-s1.0"),
    pytest.param(7, 4, 6.0, 0.3, id="defaults"),
    pytest.param(1, 0, 3.0, 0.5, id="single"),
    pytest.param(5, 12, 4.0, 0.8, id="high-degree"),
]


@pytest.mark.parametrize("n_count, max_angular, radius, sigma", TABLE_CASES)
def test_tabulated_radial_integrals_match_the_plain_evaluation(n_count, max_angular, radius, sigma):
    distances = table_distances(radius)
    got, pieces = T.gto_radial_table(n_count, max_angular, radius, list(distances), sigma)
    assert all(p > 0 for p in pieces)
    plain = np.hstack([T.gto_radial_integral(n_count, l, radius, list(distances), sigma) for l in range(max_angular + 1)])
    assert_rows_within(got, plain, n_count, max_angular, TABLE_RTOL, f"n{n_count} r{radius} s{sigma}")
    # At the origin the table gives the values of the direct evaluation itself.
    at_origin = T.gto_radial_integrals_all(n_count, max_angular, radius, [0.0], sigma)
    np.testing.assert_array_equal(got[0], at_origin[0])


def mp_reduced_row(n_count, l, radius, r, sigma):
    """Radial coefficients of degree l at distance r in high precision (the plain formula with mpmath's
    1F1, projected with the float64 transform taken as exact)."""
    basis = T.gto_radial_basis(n_count, l, radius)
    with mpmath.workdps(HYP_DPS):
        s = mpmath.mpf(sigma)
        alpha = 1 / (2 * s * s)
        c = (mpmath.pi / (s * s)) ** mpmath.mpf(0.75)
        r = mpmath.mpf(float(r))
        b = l + mpmath.mpf(1.5)
        raw = []
        for n in range(n_count):
            beta = mpmath.mpf(basis["exponents"][n]) + alpha
            a = mpmath.mpf(n + l + 3) / 2
            z = (alpha * r) ** 2 / beta
            raw.append(c * (alpha * r) ** l * mpmath.exp(-alpha * r * r) * mpmath.gamma(a) / mpmath.gamma(b)
                       * beta ** (-a) * mpmath.hyp1f1(a, b, z))
        t = basis["transform"]
        return [float(mpmath.fsum(raw[k] * mpmath.mpf(t[k][j]) for k in range(n_count))) for j in range(n_count)]


@pytest.mark.parametrize(
    "n_count, max_angular, radius, sigma",
    [(13, 9, 6.0, 0.3), (13, 9, 5.0, 1.0), (9, 6, 5.0, 0.05)],
    ids=["n13-l9-r6-s0.3", "n13-l9-r5-s1.0", "narrow"],
)
def test_tabulated_radial_integrals_match_the_integral_in_high_precision(n_count, max_angular, radius, sigma):
    rng = np.random.default_rng(42)
    distances = np.concatenate([[1e-7], np.sort(rng.uniform(0, radius, 7)), [radius]])
    got, _ = T.gto_radial_table(n_count, max_angular, radius, list(distances), sigma)
    ref = np.array([sum((mp_reduced_row(n_count, l, radius, r, sigma) for l in range(max_angular + 1)), [])
                    for r in distances])
    assert_rows_within(got, ref, n_count, max_angular, TABLE_EXACT_RTOL, f"n{n_count} r{radius} s{sigma}")


def test_tabulated_degree_does_not_depend_on_the_other_degrees():
    distances = list(table_distances(6.0))
    alone, _ = T.gto_radial_table(9, 0, 6.0, distances, 0.7)
    together, _ = T.gto_radial_table(9, 6, 6.0, distances, 0.7)
    np.testing.assert_array_equal(alone, together[:, :9])


def test_degrees_that_cannot_be_tabulated_are_evaluated_directly():
    # With a density this narrow the integrals near r = 0 change within 0.01, finer than the pieces go.
    distances = list(np.linspace(0.0, 6.0, 61))
    got, pieces = T.gto_radial_table(9, 3, 6.0, distances, 0.01)
    assert pieces == [0, 0, 0, 0]
    np.testing.assert_array_equal(got, T.gto_radial_integrals_all(9, 3, 6.0, distances, 0.01))
