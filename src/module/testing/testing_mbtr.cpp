// Internals of the MBTR family, for the tests: the Gaussian grid with and
// without its window of non-zero bins.
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "mbtr/gaussian_grid.hpp"
#include "module/testing/testing.hpp"

namespace quorvel::testing {

using namespace quorvel::bind;

void register_testing_mbtr(py::module_& m) {
    // The values one contribution adds to an empty grid, from the window of
    // non-zero bins or (every_bin) from every bin.
    m.def(
        "mbtr_gaussian_bins",
        [](double mu, double weight, double grid_min, double grid_max, double grid_sigma, int32_t grid_n,
           bool normalize_gaussians, bool every_bin) {
            mbtr::MbtrOptions o;
            o.grid_min = grid_min;
            o.grid_max = grid_max;
            o.grid_sigma = grid_sigma;
            o.grid_n = grid_n;
            o.normalize_gaussians = normalize_gaussians;
            if (grid_n < 2) throw std::invalid_argument("grid_n must be at least 2");
            const mbtr::GaussianGrid grid(o);
            std::vector<double> values(static_cast<size_t>(grid_n), 0.0);
            if (every_bin) {
                grid.add_every_bin(values.data(), mu, weight);
            } else {
                grid.add(values.data(), mu, weight);
            }
            return to_array(values);
        },
        py::arg("mu"), py::arg("weight"), py::arg("grid_min"), py::arg("grid_max"), py::arg("grid_sigma"),
        py::arg("grid_n"), py::arg("normalize_gaussians") = true, py::arg("every_bin") = false);

}

}  // namespace quorvel::testing
