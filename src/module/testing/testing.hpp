// The test-only extension: internals that the public module does not expose.
// It uses _descriptor_cpp's own ComputeControl and CancelledError.
#pragma once

#include "module/frame.hpp"

namespace quorvel::testing {

namespace py = pybind11;

void register_testing_core(py::module_& m);
void register_testing_soap(py::module_& m);
void register_testing_soap_turbo(py::module_& m);
void register_testing_acsf(py::module_& m);
void register_testing_matrix(py::module_& m);
void register_testing_featomic(py::module_& m);
void register_testing_lode(py::module_& m);
void register_testing_mlip4(py::module_& m);
void register_testing_mbtr(py::module_& m);
void register_testing_pyxtal(py::module_& m);
void register_testing_nep(py::module_& m);
void register_testing_mtp(py::module_& m);
void register_testing_math(py::module_& m);
void register_testing_talvo_mlff(py::module_& m);

}  // namespace quorvel::testing
