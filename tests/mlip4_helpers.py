"""MLIP-4 JSON potential files written for the tests, and plain references of
their radial bases and moments."""

import json

import numpy as np
from scipy.special import eval_chebyt


def potential_text(basis_functions, radial=None, species_order=(0,), params=None, is_orth=False, hypers=None,
                   wrap=False, pot_key="PairDescriptorPot", extra_pot=None):
    radial = radial if radial is not None else ["RadialBasisChebyshev", {"basis_size": 3, "mindist": 1.0,
                                                                         "maxdist": 5.0}]
    pot = {"species_order": list(species_order), "radial_basis": radial,
           "params": list(params) if params is not None else [0.5] * 200}
    if hypers is not None:
        pot["hypers"] = hypers
    if extra_pot:
        pot.update(extra_pot)
    top = {pot_key: pot, "mtp_basis": {"is_orth": is_orth, "basis_functions": [list(b) for b in basis_functions]}}
    if wrap:
        top = ["MTP4", top]
    return json.dumps(top, indent=1)


def write(tmp_path, text, name="pot.json"):
    path = tmp_path / name
    path.write_bytes(text.encode() if isinstance(text, str) else text)
    return str(path)


def chebyshev_basis(r, basis_size, mindist, maxdist):
    if r * r >= maxdist * maxdist:
        return np.zeros(basis_size)
    xi = (2 * r - (maxdist + mindist)) / (maxdist - mindist)
    return np.array([eval_chebyt(k, xi) * (r - maxdist) ** 2 for k in range(basis_size)])


def neighbours(positions, cell, centre, cutoff):
    """Vectors from atom `centre` to every other atom image within `cutoff`
    (plain search over enough images), with the neighbour index."""
    heights = np.abs(np.linalg.det(cell)) / np.linalg.norm(np.cross(np.roll(cell, -1, 0), np.roll(cell, -2, 0)),
                                                         axis=1)
    reach = np.ceil(cutoff / heights).astype(int) + 1
    out = []
    for n0 in range(-reach[0], reach[0] + 1):
        for n1 in range(-reach[1], reach[1] + 1):
            for n2 in range(-reach[2], reach[2] + 1):
                shift = np.array([n0, n1, n2]) @ cell
                for j, p in enumerate(positions):
                    v = p + shift - positions[centre]
                    r = np.linalg.norm(v)
                    if 0 < r <= cutoff:
                        out.append((j, v))
    return out
