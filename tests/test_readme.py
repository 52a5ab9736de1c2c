"""The README's examples run as written, one after the other in one namespace, and give what their
comments say."""

import os
import re
import sys

import numpy as np
import pytest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")


def readme_blocks():
    with open(os.path.join(ROOT, "README.md")) as f:
        text = f.read()
    return re.findall(r"```python\n(.*?)```", text, re.S)


@pytest.fixture(scope="module")
def readme(tmp_path_factory):
    """The namespace after running every Python block of the README in order, in a fresh directory
    (the NEP example writes its model file there)."""
    here = os.getcwd()
    os.chdir(tmp_path_factory.mktemp("readme"))
    sys.path.insert(0, os.path.join(ROOT, "examples"))
    namespace = {"__name__": "readme"}
    try:
        for block in readme_blocks():
            exec(compile(block, "README.md", "exec"), namespace)
    finally:
        sys.path.remove(os.path.join(ROOT, "examples"))
        os.chdir(here)
    return namespace


def test_every_public_name_of_the_module_appears_in_the_readme():
    import _descriptor_cpp as dc

    with open(os.path.join(ROOT, "README.md")) as f:
        text = f.read()
    missing = [name for name in dir(dc) if not name.startswith("_") and f"`{name}`" not in text
               and f"dc.{name}" not in text]
    assert missing == []


def test_shapes_and_values_the_comments_give(readme):
    r = readme
    np.testing.assert_array_equal(r["composition"], [[8.0, 0.0]])
    assert r["per_atom"].shape == (8, 2)
    assert r["nearest"].shape == (8, 6)
    np.testing.assert_allclose(r["nearest"][0], [5.43 * np.sqrt(3) / 4] * 4 + [3.0, 3.0], rtol=1e-12)
    assert r["pairs"].shape == (32, 9)
    np.testing.assert_array_equal(r["pair_offsets"], [0, 32])
    assert r["ps"].shape == (8, 245)
    assert r["coefficients"].shape == (40, 80) and r["pair_rows"].shape == (40, 9)
    np.testing.assert_array_equal(r["offsets_by_pair"], [0, 40])
    assert r["k2"].shape == (1, 50) and r["ead"].shape == (8, 16)
    assert r["soap"].shape[0] == 8 and r["turbo"].shape[0] == 8 and r["talvo"].feature_count == 142
    assert r["rows"].shape[0] == 8
    # The progress example finished the call: the control counts the one structure.
    assert (r["control"].completed(), r["control"].total()) == (1, 1)
    assert r["acsf"].closed()


def test_progress_of_nep_and_mtp_as_the_readme_says(readme):
    dc = readme["dc"]
    b = (readme["numbers"], readme["positions"], readme["cells"], readme["pbc"], readme["offsets"])
    control = dc.ComputeControl()
    control.reset(5)
    readme["nep"].compute(*b, control=control)
    assert (control.completed(), control.total()) == (0, 5)
    o = dc.MtpOptions()
    o.species, o.max_rank = [14], 2
    mtp = dc.MtpCalculator(o)
    fresh = dc.ComputeControl()
    mtp.compute(*b, control=fresh)
    mtp.compute(*b, control=fresh)
    assert (fresh.completed(), fresh.total()) == (2, 0)


def test_forced_casting_as_the_readme_says(readme):
    dc = readme["dc"]
    positions, cells, pbc = readme["positions"], readme["cells"], readme["pbc"]
    expected = dc.compute_featomic_atomic_composition(np.full(8, 14, np.int32), positions, cells, pbc,
                                                      np.array([0, 8]), species=[14])
    for numbers, offsets in [(np.full(8, 14.9), [0, 8]), (np.full(8, 2**32 + 14, np.int64), [0, 8]),
                             (np.full(8, 14, np.int32), np.array([0, 8.7]))]:
        got = dc.compute_featomic_atomic_composition(numbers, positions, cells, pbc, offsets, species=[14])
        np.testing.assert_array_equal(got, expected)


def test_unknown_mbtr_codes_as_the_readme_says(readme):
    dc = readme["dc"]
    b = (readme["numbers"], readme["positions"], readme["cells"], readme["pbc"], readme["offsets"])
    kw = dict(species=[14], r_cut=4.0, geometry=1)
    assert not np.any(dc.compute_mbtr(*b, species=[14], geometry=5))
    np.testing.assert_array_equal(dc.compute_mbtr(*b, **kw, weighting=7), dc.compute_mbtr(*b, **kw, weighting=0))
    np.testing.assert_array_equal(dc.compute_mbtr(*b, **kw, normalization=9),
                                  dc.compute_mbtr(*b, **kw, normalization=0))


def test_size_of_the_lode_k0_term_the_readme_gives():
    """The k = 0 term that featomic's LODE adds for exponents above 3, N_w G(0) (4 pi / V) Y_00 R_0n(0),
    against the largest l = 0 coefficient of each (centre, neighbour species) block, on rocksalt NaCl."""
    import math

    import _descriptor_cpp as dc
    import _descriptor_cpp_testing as dct
    from conftest import batch, rocksalt_nacl

    s = rocksalt_nacl()
    species, width, max_radial, max_angular, radius = [11, 17], 0.3, 6, 4, 6.0
    r1, l1 = max_radial + 1, max_angular + 1
    r0 = np.array(dct.lode_radial_integrals(max_radial, max_angular, radius, 0.0))[0]
    volume = abs(np.linalg.det(s.cell))
    h0 = {4: 2.0, 6: 2.0 / 3.0, 9: 1.0 / 3.0}  # h_p(0) of the smeared kernels
    ratios = {}
    for p, h in h0.items():
        rows = dc.compute_featomic_spherical(*batch(s), species=species, kind=4, k_cutoff=2.5, exponent=p)
        g0 = (2 * width * width) ** ((3 - p) / 2) * math.pi ** 1.5 / math.gamma(p / 2) * h
        worst = 0.0
        for i, z in enumerate(s.numbers):
            for w, zw in enumerate(species):
                term = np.sum(s.numbers == zw) * g0 * 4 * math.pi / volume / math.sqrt(4 * math.pi) * r0
                col = species.index(z) * len(species) * l1 * l1 * r1 + w * l1 * l1 * r1
                worst = max(worst, np.abs(term).max() / np.abs(rows[i, col:col + r1]).max())
        ratios[p] = round(worst, 1)
    assert ratios == {4: 7.7, 6: 4.8, 9: 4.3}
