// AdTape: one recorded CppAD function with its sparsity subsets, colouring
// caches, evaluation buffers, index maps and shard bookkeeping.
#ifndef TESSIVORN_TAPE_RECORD_H
#define TESSIVORN_TAPE_RECORD_H

#include "common.h"

#include <memory>
#include <vector>

struct AdTape {
  CppAD::ADFun<double, double> fun;
  CppAD::sparse_jac_work grad_work;
  CppAD::sparse_hes_work hes_work;
  CppAD::sparse_jac_work grad_inner_work;
  CppAD::sparse_hes_work hes_inner_work;
  AdSparseRCV grad;
  AdSparseRCV grad_inner;
  AdSparseRCV hes;
  AdSparseRCV hes_inner;
  AdDblVec hes_weight;
  AdDblVec trace_weight;
  AdDblVec trace_zero;
  AdDblVec trace_dir;
  AdSparseRC empty_pattern;
  AdDblVec x_local;
  std::uint64_t shard_index = 0;
  std::uint64_t owner_thread = 0;
  bool owner_thread_assigned = false;
  std::uint64_t n_beta = 0;
  std::uint64_t n_theta = 0;
  std::uint64_t n_params = 0;
  std::vector<size_t> local_to_global;
  std::vector<size_t> gamma_to_local;
  std::vector<size_t> grad_cols;
  std::vector<size_t> grad_inner_cols;
  std::vector<size_t> hes_rows;
  std::vector<size_t> hes_cols;
  std::vector<size_t> hes_inner_rows;
  std::vector<size_t> hes_inner_cols;
  // Data read by the atomic calls of `fun` (quadratic-form matrices): owned
  // by the tape and shared with its clones, freed with the last of them.
  std::vector<std::shared_ptr<const void>> atomic_data;

  AdTape() = default;
  AdTape(AdTape&& other) noexcept;
  AdTape(const AdTape&) = delete;
  AdTape& operator=(const AdTape&) = delete;
  AdTape& operator=(AdTape&&) = delete;
  ~AdTape() = default;

  // Parameter count of the model: n_params, or the column count of grad when
  // the count was not recorded.
  size_t param_count() const { return n_params != 0 ? n_params : grad.nc(); }
  // Mapped: the domain is a strict subset of the parameter vector.
  bool mapped() const {
    size_t n_domain = fun.Domain();
    return n_domain < param_count() && local_to_global.size() == n_domain;
  }
  // Copies the entries of the global parameter vector x that the tape reads
  // into x_local, through local_to_global when that covers x_local.
  void gather_local(const double* x) {
    const size_t n = x_local.size();
    if (local_to_global.size() == n) {
      for (size_t k = 0; k < n; ++k) x_local[k] = x[local_to_global[k]];
    } else {
      for (size_t k = 0; k < n; ++k) x_local[k] = x[k];
    }
  }
};

// Deep copy of a calibrated record: recording, colourings, subsets, buffers,
// bookkeeping and index maps. The copy evaluates without recolouring.
AdTape clone_group_pack(const AdTape& src);

#endif
