// The option record of the moment tensor calculator and the record of a loaded
// potential file (MLIP-2 text, or MLIP-4 JSON through its own model).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quorvel {

// Plain record; nothing is checked here, the calculator checks at compute time.
struct MtpOptions {
    std::vector<int32_t> species;  // position in the list = species index, in every mode
    std::string potential_path;    // empty: the built-in descriptor
    double min_dist = 0.0;         // built-in radial basis only
    double max_dist = 5.0;         // built-in cutoff only
    int32_t radial_basis_size = 4;
    int32_t radial_funcs_count = 1;
    int32_t max_rank = 2;
    int32_t num_threads = 0;  // handed to the neighbour-list builder in every mode
};

// The loaded MLIP-4 model (mtp/mlip4_potential.hpp).
struct NativeMtp4Model;

// One loaded potential; filled once by load_official_mtp_model, then read only.
struct OfficialMtpModel {
    bool mlip4 = false;
    std::shared_ptr<NativeMtp4Model> native;  // MLIP-4 files only
    int32_t species_count = 0;
    double scaling = 1.0;
    std::string radial_basis_type;
    double min_dist = 0.0;
    double max_dist = 0.0;
    int32_t radial_basis_size = 0;
    int32_t radial_funcs_count = 0;
    int32_t alpha_moments_count = 0;
    std::vector<std::array<int32_t, 4>> alpha_index_basic;  // (mu, a, b, c)
    std::vector<std::array<int32_t, 4>> alpha_index_times;  // (i, j, mult, k)
    std::vector<int32_t> alpha_moment_mapping;
    // value k of radial function mu of species block (i, j) at
    // ((i * species_count + j) * radial_funcs_count + mu) * radial_basis_size + k
    std::vector<double> radial_coeffs;
};

// Fills `model` from the file at `path`. A file whose first non-blank byte is
// '{' or '[' is an MLIP-4 potential, any other an MLIP-2 text potential.
// Every failure is std::invalid_argument ("potential_path must not contain
// NUL", "invalid MLIP-2 MTP potential '<path>': <detail>", the messages of the
// MLIP-4 reader), except the std::out_of_range of an MLIP-4 basis that lacks a
// lower-rank leaf.
void load_official_mtp_model(OfficialMtpModel& model, const std::string& path);

// Reads an MLIP-2 text potential from `text` (the whole file); `path` only
// names the file in messages.
void read_mlip2_potential(OfficialMtpModel& model, const std::string& text, const std::string& path);

// The whole content of the file at `path`, read once; false when it cannot be
// opened or read (a directory, say). Any kind of file that can be read is
// read, a named pipe too.
bool read_potential_file(const std::string& path, std::string& text);

}  // namespace quorvel
