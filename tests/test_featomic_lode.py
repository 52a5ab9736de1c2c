"""LODE spherical expansion (kind 4 of compute_featomic_spherical) and its pieces."""

import math

import mpmath
import numpy as np
import pytest

import _descriptor_cpp_testing as T

# Tolerances of this module.
E1_RTOL = 1e-15

mpmath.mp.dps = 40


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
        assert d == pytest.approx(-math.exp(-x) / x, rel=1e-8)
