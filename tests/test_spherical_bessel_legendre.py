"""Shared mathematics of the core: spherical Bessel functions j_l and their zeros, Legendre
polynomials and the Gauss-Legendre rule."""

import math

import mpmath
import numpy as np
import pytest
import scipy.special as sp
from scipy.optimize import brentq

import _descriptor_cpp_testing as T

# Tolerances of this module.
BESSEL_RTOL = 2e-14  # of max(|j_l|, amplitude 1/x where j_l oscillates)
ZERO_RTOL = 4e-15  # zeros against a root finder on scipy's j_l
LEGENDRE_ATOL = 4e-15  # on [-1, 1], where |P_l| <= 1
NODE_ATOL = 2e-16
WEIGHT_RTOL_NUMPY = 1e-10  # numpy's own end weights are good to about 1e-11
WEIGHT_RTOL_EXACT = 1e-12  # against 40-digit values (the end nodes' weights are the least accurate)
MOMENT_ATOL = 1e-14

mpmath.mp.dps = 40


def mp_jl(l, x):
    x = mpmath.mpf(float(x))
    if x == 0:
        return 1.0 if l == 0 else 0.0
    return float(mpmath.sqrt(mpmath.pi / (2 * x)) * mpmath.besselj(l + mpmath.mpf(1) / 2, x))


# --- spherical Bessel functions ---------------------------------------------------------

DEGREES = (0, 1, 2, 3, 4, 5, 8, 9, 12, 15, 20, 30, 50)


@pytest.mark.parametrize("l", DEGREES, ids=[f"l{l}" for l in DEGREES])
def test_bessel_matches_mpmath_for_every_regime(l):
    # Tiny arguments (series), the region below the degree (downward recurrence), around the
    # turning point and the oscillating region (upward recurrence).
    x = np.unique(np.concatenate([np.geomspace(1e-8, 1.0, 12), np.linspace(0.05, 3.0 * l + 40.0, 160),
                                  np.linspace(max(l - 4.0, 0.1), l + 4.0, 41), [math.sqrt(2 * l + 3)]]))
    got = T.spherical_bessel_j(l, x)
    for xi, g in zip(x, got):
        ref = mp_jl(l, xi)
        scale = abs(ref) + (1.0 / xi if xi >= l else 0.0)
        assert abs(g - ref) <= BESSEL_RTOL * scale, (l, xi, g, ref)


def test_bessel_high_degrees_at_moderate_arguments():
    # Where the upward recurrence loses everything: j_20(1) ~ 1e-25, j_12(5) ~ 1e-5.
    for l, x in [(9, 0.5), (12, 5.0), (20, 1.0), (20, 9.9), (20, 19.9), (40, 3.0), (100, 50.0)]:
        got = T.spherical_bessel_j(l, np.array([x]))[0]
        assert got == pytest.approx(mp_jl(l, x), rel=BESSEL_RTOL), (l, x)


def test_bessel_special_arguments():
    assert T.spherical_bessel_j(0, np.array([0.0]))[0] == 1.0
    assert list(T.spherical_bessel_j(3, np.array([0.0, -0.0]))) == [0.0, 0.0]
    x = np.array([0.3, 2.0, 7.5, 31.0])
    for l in (0, 1, 2, 7, 12):
        np.testing.assert_array_equal(T.spherical_bessel_j(l, -x), (-1) ** l * T.spherical_bessel_j(l, x))
    assert np.isnan(T.spherical_bessel_j(2, np.array([np.nan, np.inf, -np.inf]))).all()
    assert np.isnan(T.spherical_bessel_j(-1, np.array([1.0])))[0]
    # Far below the float64 range the value underflows to zero.
    assert T.spherical_bessel_j(200, np.array([1e-3]))[0] == 0.0


def test_bessel_against_scipy_in_its_accurate_range():
    rng = np.random.default_rng(42)
    x = rng.uniform(0.0, 60.0, 300)
    for l in range(0, 9):
        ref = sp.spherical_jn(l, x)
        np.testing.assert_allclose(T.spherical_bessel_j(l, x), ref, rtol=0, atol=1e-14)


# --- zeros -------------------------------------------------------------------------------


def reference_zeros(l, count):
    """The first `count` positive zeros of scipy's j_l, bracketed on a fine grid and refined
    with Brent's method."""
    x = np.linspace(1e-3, (count + l + 8) * math.pi, 40 * (count + l + 8))
    v = sp.spherical_jn(l, x)
    brackets = np.nonzero(np.sign(v[:-1]) * np.sign(v[1:]) < 0)[0][:count]
    return np.array([brentq(lambda t: sp.spherical_jn(l, t), x[i], x[i + 1], xtol=1e-15, rtol=8.9e-16)
                     for i in brackets])


ZERO_DEGREES = (0, 1, 2, 4, 8, 9, 10, 14, 20)


@pytest.mark.parametrize("l", ZERO_DEGREES, ids=[f"l{l}" for l in ZERO_DEGREES])
def test_zeros_match_root_finder_on_scipy(l):
    zeros = T.spherical_bessel_j_zeros(l, 100)
    ref = reference_zeros(l, 100)
    assert len(zeros) == 100 and len(ref) == 100
    np.testing.assert_allclose(zeros, ref, rtol=ZERO_RTOL, atol=0)
    # The first zero of j_l lies above l (no spurious zeros at small arguments).
    assert zeros[0] > l and np.all(np.diff(zeros) > math.pi - 1e-12)


def test_zeros_known_values_and_interlacing():
    expected = {
        0: [3.1415926536, 6.2831853072, 9.4247779608],
        1: [4.4934094579, 7.7252518369, 10.9041216594],
        2: [5.7634591969, 9.0950113305, 12.3229409706],
        3: [6.9879320005, 10.4171185474],
        4: [8.1825614526, 11.7049071546],
    }
    for l, values in expected.items():
        np.testing.assert_allclose(T.spherical_bessel_j_zeros(l, len(values)), values, rtol=0, atol=1e-10)
    np.testing.assert_allclose(T.spherical_bessel_j_zeros(0, 50), math.pi * np.arange(1, 51), rtol=1e-15)
    # Zeros of j_l and j_(l+1) interlace.
    for l in range(0, 20):
        a = T.spherical_bessel_j_zeros(l, 30)
        b = T.spherical_bessel_j_zeros(l + 1, 30)
        assert np.all(a < b) and np.all(b[:-1] < a[1:])


def test_zeros_count_edge_cases():
    assert len(T.spherical_bessel_j_zeros(3, 0)) == 0
    assert len(T.spherical_bessel_j_zeros(70, 2)) == 2  # the sample at 1e-4 underflows at this degree
    assert T.spherical_bessel_j_zeros(70, 2)[0] == pytest.approx(reference_zeros(70, 1)[0], rel=ZERO_RTOL)


# --- Legendre polynomials and Gauss-Legendre ----------------------------------------------


def test_legendre_polynomials_match_mpmath():
    c = np.concatenate([np.linspace(-1.0, 1.0, 41), [-0.999999, 1e-12, 0.5 + 1e-15]])
    many, single = T.legendre_polynomials(c, 20)
    np.testing.assert_array_equal(many, single)
    for l in range(21):
        ref = [float(mpmath.legendre(l, mpmath.mpf(float(v)))) for v in c]
        np.testing.assert_allclose(many[l], ref, rtol=0, atol=LEGENDRE_ATOL)
    np.testing.assert_array_equal(many[:, 0], (-1.0) ** np.arange(21))
    np.testing.assert_array_equal(many[:, 40], 1.0)
    one, _ = T.legendre_polynomials(np.array([0.3]), 0)
    assert one.shape == (1, 1) and one[0, 0] == 1.0


@pytest.mark.parametrize("n", [1, 2, 3, 7, 20, 64, 101, 240], ids=lambda n: f"n{n}")
def test_gauss_legendre_matches_numpy_and_integrates_polynomials(n):
    nodes, weights = T.gauss_legendre_rule(n)
    ref_nodes, ref_weights = np.polynomial.legendre.leggauss(n)
    np.testing.assert_allclose(nodes, ref_nodes, rtol=0, atol=NODE_ATOL)
    np.testing.assert_allclose(weights, ref_weights, rtol=WEIGHT_RTOL_NUMPY, atol=0)
    assert np.all(np.diff(nodes) > 0)
    np.testing.assert_array_equal(nodes, -nodes[::-1])
    # Exact for every polynomial of degree below 2n.
    for k in range(0, 2 * n, max(1, (2 * n) // 12)):
        exact = 2.0 / (k + 1) if k % 2 == 0 else 0.0
        assert abs(np.dot(weights, nodes ** k) - exact) <= MOMENT_ATOL, k


def test_gauss_legendre_end_weights_against_exact_rule():
    n = 240
    nodes, weights = T.gauss_legendre_rule(n)
    for i in (0, 1, 7, 60, 119):
        z = mpmath.findroot(lambda t: mpmath.legendre(n, t), mpmath.mpf(nodes[i]))
        d = mpmath.diff(lambda t: mpmath.legendre(n, t), z)
        exact = 2 / ((1 - z * z) * d * d)
        assert abs(nodes[i] - float(z)) <= NODE_ATOL
        assert weights[i] == pytest.approx(float(exact), rel=WEIGHT_RTOL_EXACT)
