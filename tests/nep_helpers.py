"""NEP model files written from the format, and a plain reference of the descriptor rows.

A model is described by `NepModelSpec`; `text()` lays it out as a model file (header lines, then
the parameter block: network weights, output bias, radial and angular coefficients, q_scaler).
`reference_rows` evaluates the descriptor by brute force over lattice images: the degree blocks as
(2l+1)/(4 pi) sum_jk g_j g_k P_l(cos theta_jk), the three-body coupled and four-body terms as
Wigner-3j contractions of orthonormal spherical harmonic sums, the five-body term as
(7/15) (sum_m |A_1m|^2)^2.
"""

import math
from dataclasses import dataclass, field, replace

import numpy as np
from scipy.special import eval_legendre, sph_harm_y

from conftest import brute_force_pairs

ELEMENTS = ("H He Li Be B C N O F Ne Na Mg Al Si P S Cl Ar K Ca Sc Ti V Cr Mn Fe Co Ni Cu Zn Ga Ge As Se Br Kr "
            "Rb Sr Y Zr Nb Mo Tc Ru Rh Pd Ag Cd In Sn Sb Te I Xe Cs Ba La Ce Pr Nd Pm Sm Eu Gd Tb Dy Ho Er Tm Yb "
            "Lu Hf Ta W Re Os Ir Pt Au Hg Tl Pb Bi Po At Rn Fr Ra Ac Th Pa U Np Pu").split()

FLAG_NAMES = ("four_body", "five_body", "coupled_112", "coupled_123", "coupled_233", "coupled_134")
# Degrees (l1, l2, l3) of the cubic invariants behind each three-fold flag term.
TRIPLE_DEGREES = {"four_body": (2, 2, 2), "coupled_112": (1, 1, 2), "coupled_123": (1, 2, 3),
                  "coupled_233": (2, 3, 3), "coupled_134": (1, 3, 4)}
FIVE_BODY_FACTOR = 7.0 / 15.0


def atomic_number(symbol):
    return ELEMENTS.index(symbol) + 1


@dataclass
class NepModelSpec:
    elements: tuple = ("Si",)
    version: int = 4
    name: str = ""                    # model name token; "nep<version>" when empty
    radial_cutoffs: tuple = (5.0,)    # one value (all types) or one per type
    angular_cutoffs: tuple = (4.0,)
    n_max: tuple = (2, 2)             # radial, angular
    basis_size: tuple = (3, 3)
    l_max: int = 4
    flags: tuple = (0, 0)             # two to six term flags, in file order
    ann: tuple = (3, 0)               # hidden layer sizes N1, N2
    zbl: bool = False
    seed: int = 1
    radial: np.ndarray = None         # (nr + 1, kr + 1, N, N)
    angular: np.ndarray = None        # (na + 1, ka + 1, N, N)
    q_scaler: np.ndarray = None       # (F,)
    trailing: list = field(default_factory=list)  # tokens after the block

    def __post_init__(self):
        rng = np.random.default_rng(self.seed)
        n = len(self.elements)
        nr, na = self.n_max
        kr, ka = self.basis_size
        if self.radial is None:
            self.radial = rng.uniform(-1.0, 1.0, (nr + 1, kr + 1, n, n))
        if self.angular is None:
            self.angular = rng.uniform(-1.0, 1.0, (na + 1, ka + 1, n, n))
        if self.q_scaler is None:
            self.q_scaler = rng.uniform(0.5, 2.0, self.feature_count)
        self.radial = np.asarray(self.radial, dtype=float)
        self.angular = np.asarray(self.angular, dtype=float)
        self.q_scaler = np.asarray(self.q_scaler, dtype=float)

    # --- sizes -------------------------------------------------------------------------------
    @property
    def num_types(self):
        return len(self.elements)

    @property
    def set_flags(self):
        return [name for name, value in zip(FLAG_NAMES, self.flags) if value != 0]

    @property
    def angular_term_count(self):
        return self.l_max + len(self.set_flags)

    @property
    def feature_count(self):
        return self.n_max[0] + 1 + self.angular_term_count * (self.n_max[1] + 1)

    @property
    def network_count(self):
        n1, n2 = self.ann
        f, n = self.feature_count, self.num_types
        if n2 > 0:
            return (n1 * (f + 1) + n2 * (n1 + 2)) * n
        return {3: n1 * (f + 2), 4: n1 * (f + 2) * n, 5: (n1 * (f + 2) + 1) * n}[self.version]

    def cutoff_of(self, values, t):
        return values[0] if len(values) == 1 else values[t]

    def pair_cutoffs(self, values):
        n = self.num_types
        return np.array([[(self.cutoff_of(values, i) + self.cutoff_of(values, j)) * 0.5 for j in range(n)]
                         for i in range(n)])

    # --- the file ----------------------------------------------------------------------------
    def header_lines(self):
        lines = [" ".join([self.name or f"nep{self.version}", str(self.num_types), *self.elements])]
        if self.zbl:
            lines.append("zbl 0.7 1.4")
        if len(self.radial_cutoffs) == 1:
            lines.append(f"cutoff {self.radial_cutoffs[0]!r} {self.angular_cutoffs[0]!r} 100 80")
        else:
            values = " ".join(f"{r!r} {a!r}" for r, a in zip(self.radial_cutoffs, self.angular_cutoffs))
            lines.append(f"cutoff {values} 100 80")
        lines.append(f"n_max {self.n_max[0]} {self.n_max[1]}")
        lines.append(f"basis_size {self.basis_size[0]} {self.basis_size[1]}")
        lines.append(" ".join(["l_max", str(self.l_max), *map(str, self.flags)]))
        lines.append(f"ANN {self.ann[0]} {self.ann[1]}")
        return lines

    def block(self):
        rng = np.random.default_rng(self.seed + 1000)
        return np.concatenate([rng.uniform(-1, 1, self.network_count), [0.25], self.radial.ravel(),
                               self.angular.ravel(), self.q_scaler])

    def text(self):
        return "\n".join(self.header_lines() + [repr(float(v)) for v in self.block()] + list(self.trailing)) + "\n"

    def write(self, directory, name="model.txt"):
        path = directory / name
        path.write_text(self.text())
        return str(path)

    def with_types_permuted(self, order):
        """The same model with type t of the new file being type order[t] of this one."""
        order = list(order)
        pick = lambda values: values if len(values) == 1 else tuple(values[o] for o in order)
        grid = np.ix_(order, order)
        return replace(self, elements=tuple(self.elements[o] for o in order),
                       radial_cutoffs=pick(self.radial_cutoffs), angular_cutoffs=pick(self.angular_cutoffs),
                       radial=self.radial[:, :, grid[0], grid[1]], angular=self.angular[:, :, grid[0], grid[1]])


def options(path, num_threads=0):
    import _descriptor_cpp as dc

    o = dc.NepOptions()
    o.model_path = str(path)
    o.num_threads = num_threads
    return o


# --- reference -------------------------------------------------------------------------------

def chebyshev_basis(r, rc, size):
    """f_k = (T_k(x) + 1) / 2 * fc with x = 2 (r/rc - 1)^2 - 1, T_k(x) = cos(k arccos x)."""
    fc = 0.5 * math.cos(math.pi * r / rc) + 0.5
    x = 2.0 * (r / rc - 1.0) ** 2 - 1.0
    theta = math.acos(max(-1.0, min(1.0, x)))
    return np.array([(math.cos(k * theta) + 1.0) * 0.5 * fc for k in range(size + 1)])


def wigner_3j(j1, j2, j3, m1, m2, m3):
    """Racah's formula."""
    if m1 + m2 + m3 != 0 or not abs(j1 - j2) <= j3 <= j1 + j2 or abs(m1) > j1 or abs(m2) > j2 or abs(m3) > j3:
        return 0.0
    f = math.factorial
    triangle = f(j1 + j2 - j3) * f(j1 - j2 + j3) * f(-j1 + j2 + j3) / f(j1 + j2 + j3 + 1)
    pre = math.sqrt(triangle * f(j1 + m1) * f(j1 - m1) * f(j2 + m2) * f(j2 - m2) * f(j3 + m3) * f(j3 - m3))
    total = 0.0
    for k in range(j1 + j2 + j3 + 1):
        den = [k, j1 + j2 - j3 - k, j1 - m1 - k, j2 + m2 - k, j3 - j2 + m1 + k, j3 - j1 - m2 + k]
        if min(den) < 0:
            continue
        total += (-1) ** k / math.prod(f(d) for d in den)
    return (-1) ** (j1 - j2 - m3) * pre * total


def triple_contraction(harmonic_sums, l1, l2, l3):
    total = 0.0
    for m1 in range(-l1, l1 + 1):
        for m2 in range(-l2, l2 + 1):
            m3 = -m1 - m2
            if abs(m3) <= l3:
                total += (wigner_3j(l1, l2, l3, m1, m2, m3) * harmonic_sums[l1, m1] * harmonic_sums[l2, m2]
                          * harmonic_sums[l3, m3])
    return total.real


def one_neighbour_triple(l1, l2, l3, g):
    """A cubic invariant for a single neighbour: only m = 0 survives along the bond."""
    return (wigner_3j(l1, l2, l3, 0, 0, 0) * g ** 3
            * math.sqrt((2 * l1 + 1) * (2 * l2 + 1) * (2 * l3 + 1) / (4 * math.pi) ** 3))


def angular_features(spec, neighbours):
    """Angular block values (angular_term_count, na + 1) from (unit vector, g_n vector) pairs."""
    na = spec.n_max[1]
    values = np.zeros((spec.angular_term_count, na + 1))
    if spec.l_max == 0 or not neighbours:
        return values
    units = np.array([u for u, _ in neighbours])
    gs = np.array([g for _, g in neighbours])              # (neighbours, na + 1)
    cosines = np.clip(units @ units.T, -1.0, 1.0)
    theta = np.arccos(np.clip(units[:, 2], -1.0, 1.0))
    phi = np.arctan2(units[:, 1], units[:, 0])
    for n in range(na + 1):
        g = gs[:, n]
        for l in range(1, spec.l_max + 1):
            values[l - 1, n] = (2 * l + 1) / (4 * math.pi) * g @ eval_legendre(l, cosines) @ g
        sums = {(l, m): np.sum(g * sph_harm_y(l, m, theta, phi))
                for l in range(1, min(spec.l_max, 4) + 1) for m in range(-l, l + 1)}
        block = spec.l_max
        for name in spec.set_flags:
            if name == "five_body":
                value = FIVE_BODY_FACTOR * sum(abs(sums[1, m]) ** 2 for m in (-1, 0, 1)) ** 2
            elif max(TRIPLE_DEGREES[name]) <= spec.l_max:
                value = triple_contraction(sums, *TRIPLE_DEGREES[name])
            else:
                value = 0.0  # reads sums of a degree that is not formed
            values[block, n] = value
            block += 1
    return values


def reference_rows(spec, structure):
    """Descriptor rows of every atom by a plain search over lattice images."""
    types = {}
    for t, symbol in enumerate(spec.elements):
        types.setdefault(atomic_number(symbol), t)
    atom_type = [types[int(z)] for z in structure.numbers]
    rc_radial = spec.pair_cutoffs(spec.radial_cutoffs)
    rc_angular = spec.pair_cutoffs(spec.angular_cutoffs)
    cutoff = max(rc_radial.max(), rc_angular.max())
    pairs = brute_force_pairs(structure, cutoff)
    nr, na = spec.n_max
    kr, ka = spec.basis_size
    rows = np.zeros((len(structure), spec.feature_count))
    by_centre = {}
    for (i, j, _), d in pairs.items():
        by_centre.setdefault(i, []).append((j, d))
    for i in range(len(structure)):
        q = np.zeros(nr + 1)
        neighbours = []
        for j, d in by_centre.get(i, []):
            r = float(np.linalg.norm(d))
            if r == 0.0:
                continue
            ti, tj = atom_type[i], atom_type[j]
            if r < rc_radial[ti, tj]:
                q += spec.radial[:, :, ti, tj] @ chebyshev_basis(r, rc_radial[ti, tj], kr)
            if r < rc_angular[ti, tj]:
                neighbours.append((d / r, spec.angular[:, :, ti, tj] @ chebyshev_basis(r, rc_angular[ti, tj], ka)))
        rows[i, :nr + 1] = q
        rows[i, nr + 1:] = angular_features(spec, neighbours).ravel()
    return rows * spec.q_scaler


def degree_columns(spec, l):
    start = spec.n_max[0] + 1 + (l - 1) * (spec.n_max[1] + 1)
    return slice(start, start + spec.n_max[1] + 1)


def flag_columns(spec, name):
    block = spec.l_max + spec.set_flags.index(name)
    start = spec.n_max[0] + 1 + block * (spec.n_max[1] + 1)
    return slice(start, start + spec.n_max[1] + 1)


# --- the smallest valid file of each version and form, written out by hand --------------------
# One type, n_max 0 0, basis_size 0 0, l_max 0 with two clear flags: one feature (F = 1). The block
# holds the network weights (v3: N1 (F + 2) = 3; v4: N1 (F + 2) N = 3; v5: (N1 (F + 2) + 1) N = 4;
# two layers: (N1 (F + 1) + N2 (N1 + 2)) N = 2 + 3 = 5), the bias, one radial and one angular
# coefficient and one q_scaler value.
SMALLEST_FILES = {
    "v3": ("nep3 1 C\ncutoff 4.5 3.5 10 10\nn_max 0 0\nbasis_size 0 0\nl_max 0 0 0\nANN 1 0\n"
           "0.1 0.2 0.3\n-0.5\n1.5\n2.5\n0.75\n", 3),
    "v4": ("nep4 1 C\ncutoff 4.5 3.5 10 10\nn_max 0 0\nbasis_size 0 0\nl_max 0 0 0\nANN 1 0\n"
           "0.1 0.2 0.3\n-0.5\n1.5\n2.5\n0.75\n", 4),
    "v5": ("nep5 1 C\ncutoff 4.5 3.5 10 10\nn_max 0 0\nbasis_size 0 0\nl_max 0 0 0\nANN 1 0\n"
           "0.1 0.2 0.3 0.4\n-0.5\n1.5\n2.5\n0.75\n", 5),
    "v4 two layers": ("nep4 1 C\ncutoff 4.5 3.5 10 10\nn_max 0 0\nbasis_size 0 0\nl_max 0 0 0\nANN 1 1\n"
                      "0.1 0.2 0.3 0.4 0.45\n-0.5\n1.5\n2.5\n0.75\n", 4),
    "v4 zbl": ("nep4_zbl 1 C\nzbl 0.7 1.4\ncutoff 4.5 3.5 10 10\nn_max 0 0\nbasis_size 0 0\nl_max 0 0 0\n"
               "ANN 1 0\n0.1 0.2 0.3\n-0.5\n1.5\n2.5\n0.75\n", 4),
}
