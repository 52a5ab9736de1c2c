"""Neighbour-graph throughput: pairs and atoms per second on growing supercells."""

import numpy as np

import _descriptor_cpp as dc
from crystals import best_time, diamond_si, fcc_cu, triclinic, unwrapped_frame

CASES = [("diamond Si", diamond_si), ("fcc Cu", fcc_cu), ("triclinic", triclinic), ("unwrapped MD", unwrapped_frame)]


def main():
    print(f"{'structure':<14}{'cutoff':>7}{'atoms':>8}{'pairs':>11}{'pairs/s':>12}{'atoms/s':>12}")
    for name, make in CASES:
        for cutoff in (3.0, 5.0, 8.0):
            for reps in (2, 4, 8):
                numbers, positions, cell = make(reps)
                if len(numbers) > 5000 and cutoff > 5.0:
                    continue
                call = lambda: dc.build_neighbor_graph(numbers, positions, cell, np.ones(3, np.int32), cutoff)
                result, seconds = call(), best_time(call, repeats=2, min_time=0.2)
                pairs = int(result[0][-1])
                assert np.all(result[4] <= cutoff * cutoff)
                print(f"{name:<14}{cutoff:>7.1f}{len(numbers):>8}{pairs:>11}"
                      f"{pairs / seconds:>12.3g}{len(numbers) / seconds:>12.3g}")


if __name__ == "__main__":
    main()
