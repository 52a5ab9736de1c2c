// Registration of the acsf family: AcsfCalculator and AcsfOptions.
#include <cstdint>

#include "acsf/acsf_calculator.hpp"
#include "module/calculator_class.hpp"
#include "module/frame.hpp"
#include "module/registry.hpp"

namespace quorvel::bind {

void register_acsf_calculator(py::module_& m) {
    py::class_<AcsfCalculator> cls(m, "AcsfCalculator");
    cls.def(py::init<const AcsfOptions&>());
    // This overload binds compute_atom_rows as `compute`, so each call returns a new array with
    // one row of feature_count() values per atom and runs the calculator without the interpreter
    // lock.
    bind_calculator_members(cls);
}

// Fields held as std::vector are converted by pybind11/stl.h, so reading one yields a new Python
// list. Appending to that list leaves the options unchanged; assign a whole list instead.
void register_acsf_options(py::module_& m) {
    py::class_<AcsfOptions>(m, "AcsfOptions")
        .def(py::init<>())
        .def_readwrite("species", &AcsfOptions::species)
        .def_readwrite("r_cut", &AcsfOptions::r_cut)
        .def_readwrite("g2_params", &AcsfOptions::g2_params)
        .def_readwrite("g3_params", &AcsfOptions::g3_params)
        .def_readwrite("g4_params", &AcsfOptions::g4_params)
        .def_readwrite("g5_params", &AcsfOptions::g5_params)
        .def_readwrite("n_g2", &AcsfOptions::n_g2)
        .def_readwrite("n_g3", &AcsfOptions::n_g3)
        .def_readwrite("n_g4", &AcsfOptions::n_g4)
        .def_readwrite("n_g5", &AcsfOptions::n_g5)
        .def_readwrite("num_threads", &AcsfOptions::num_threads);
}

}  // namespace quorvel::bind
