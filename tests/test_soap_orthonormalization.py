"""Inverse square root of radial overlap matrices (Jacobi eigen-decomposition)."""

import numpy as np
import pytest

import _descriptor_cpp_testing as t

ATOL = 1e-12
SINGULAR = "radial overlap matrix is singular, lower max_radial"


def gaussian_overlap(n, spread=1.0):
    """Overlap of normalised radial Gaussians r^1 exp(-b r^2) with geometric exponents: positive definite."""
    b = 0.5 * spread ** np.arange(n)
    s = (2.0 * np.sqrt(b[:, None] * b[None, :]) / (b[:, None] + b[None, :])) ** 2.5
    return s


def test_empty_matrix_gives_empty_result():
    w = t.orthonormalize_radial_basis(np.zeros((0, 0)))
    assert w.shape == (0, 0)


@pytest.mark.parametrize(
    "s, expected",
    [
        pytest.param([[4.0]], [[0.5]], id="order-1"),
        pytest.param(np.eye(3), np.eye(3), id="identity"),
        pytest.param(np.diag([4.0, 0.25, 9.0, 1e-10]), np.diag([0.5, 2.0, 1.0 / 3.0, 1e5]), id="diagonal"),
    ],
)
def test_closed_form_values(s, expected):
    w = t.orthonormalize_radial_basis(np.asarray(s, dtype=float))
    np.testing.assert_allclose(w, expected, rtol=1e-14, atol=0)


@pytest.mark.parametrize(
    "s",
    [
        pytest.param([[1e-17]], id="tiny-1x1"),
        pytest.param([[1.0, 1.0], [1.0, 1.0]], id="rank-1-2x2"),
        pytest.param([[2.0 ** -52]], id="exactly-eps"),
        pytest.param(np.diag([1.0, 0.0, 2.0]), id="zero-eigenvalue"),
        pytest.param([[-1.0, 0.0], [0.0, 1.0]], id="negative-eigenvalue"),
    ],
)
def test_singular_matrices_refused(s):
    with pytest.raises(ValueError, match=SINGULAR):
        t.orthonormalize_radial_basis(np.asarray(s, dtype=float))


def test_just_above_eps_accepted():
    w = t.orthonormalize_radial_basis(np.array([[2.0 ** -51]]))
    np.testing.assert_allclose(w, [[2.0 ** 25.5]], rtol=1e-14)


@pytest.mark.parametrize("n", [2, 3, 5, 8, 12])
@pytest.mark.parametrize("spread", [1.3, 2.0], ids=["close", "wide"])
def test_unit_diagonal_overlap_against_eigh(n, spread):
    s = gaussian_overlap(n, spread)
    assert np.allclose(np.diag(s), 1.0)
    lam, v = np.linalg.eigh(s)
    reference = (v / np.sqrt(lam)) @ v.T
    w = t.orthonormalize_radial_basis(s)
    scale = 1.0 / np.sqrt(lam.min())
    np.testing.assert_allclose(w, reference, atol=1e-10 * scale ** 3)
    np.testing.assert_allclose(w, w.T, atol=ATOL * scale)
    np.testing.assert_allclose(w @ s @ w, np.eye(n), atol=1e-9 * scale ** 2)


def test_random_spd_matrix(rng):
    a = rng.normal(size=(7, 7))
    s = a @ a.T + 7 * np.eye(7)
    w = t.orthonormalize_radial_basis(s)
    np.testing.assert_allclose(w @ s @ w, np.eye(7), atol=ATOL)
    np.testing.assert_allclose(w, w.T, atol=ATOL)


def test_argument_not_modified():
    s = gaussian_overlap(4, 1.5)
    copy = s.copy()
    t.orthonormalize_radial_basis(s)
    np.testing.assert_array_equal(s, copy)
