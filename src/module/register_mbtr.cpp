// Registration of compute_mbtr.
#include <cstdint>
#include <vector>

#include "mbtr/mbtr.hpp"
#include "module/frame.hpp"
#include "module/registry.hpp"

namespace quorvel::bind {

namespace {

// Exposes the many-body tensor computation to Python as compute_mbtr. The wrapper copies its
// arguments into MbtrOptions, lets the mbtr functions derive the output shape from them, and runs
// the computation into the new array without the interpreter lock.
py::array_t<double> many_body_tensor(const Int32Array& numbers, const Float64Array& positions,
                                     const Float64Array& cells, const Int32Array& pbc, const Int64Array& offsets,
                                     const std::vector<int32_t>& species, int32_t geometry, int32_t weighting,
                                     int32_t normalization, double grid_min, double grid_max, double grid_sigma,
                                     int32_t grid_n, bool normalize_gaussians, double scale, double threshold,
                                     double r_cut, double sharpness, bool local, ControlPtr control) {
    BatchCall call(numbers, positions, cells, pbc, offsets, std::move(control));
    mbtr::MbtrOptions options;
    options.species = species;
    options.geometry = geometry;
    options.weighting = weighting;
    options.normalization = normalization;
    options.grid_min = grid_min;
    options.grid_max = grid_max;
    options.grid_sigma = grid_sigma;
    options.grid_n = grid_n;
    options.normalize_gaussians = normalize_gaussians;
    options.scale = scale;
    options.threshold = threshold;
    options.r_cut = r_cut;
    options.sharpness = sharpness;
    options.local = local;
    // Rows depend on the batch as well as the options, while the width depends on the options
    // alone. Both are computed here, so a field assigned after this line could leave the array
    // with a shape that compute_mbtr does not expect.
    auto out = new_output(mbtr::mbtr_rows(call.batch(), options), mbtr::mbtr_width(options));
    double* dst = out.mutable_data();
    without_gil([&] { mbtr::compute_mbtr(call.batch(), call.control(), options, dst); });
    return out;
}

}  // namespace

void register_mbtr(py::module_& m) {
    // pybind11 pairs these names with the C++ parameters by position. Swapping two neighbours of
    // the same type, such as r_cut and sharpness, would still compile but exchange their values,
    // so change this list and the signature together.
    m.def("compute_mbtr", &many_body_tensor, py::arg("numbers"), py::arg("positions"), py::arg("cells"),
          py::arg("pbc"), py::arg("offsets"), py::arg("species"), py::arg("geometry") = 1, py::arg("weighting") = 1,
          py::arg("normalization") = 0, py::arg("grid_min") = 0.0, py::arg("grid_max") = 6.0,
          py::arg("grid_sigma") = 0.1, py::arg("grid_n") = 50, py::arg("normalize_gaussians") = true,
          py::arg("scale") = 0.5, py::arg("threshold") = 0.001, py::arg("r_cut") = 6.0, py::arg("sharpness") = 2.0,
          py::arg("local") = false, py::arg("control") = py::none());
}

}  // namespace quorvel::bind
