// Sparsity subsets, colouring caches and global index vectors of a recorded
// tape. Called by every builder, for every tape, in this order:
// adpack_attach_tape_maps, then adpack_sparsity (which runs the rest).
#ifndef TESSIVORN_TAPING_TAPE_SPARSITY_H
#define TESSIVORN_TAPING_TAPE_SPARSITY_H

#include <tessivorn/tape_record.h>
#include "model/density_data.h"

// The six patterns of one tape with n domain variables; lives for one
// adpack_sparsity call.
struct AdpackPatterns {
  AdSparseRC grad;            // 1 x n: variables the value depends on
  AdSparseRC grad_inner;      // entries of grad in inner columns
  AdSparseRC hes_full;        // n x n, both triangles
  AdSparseRC hes_inner_full;  // entries of hes_full with inner row and column
  AdSparseRC hes_upper;       // entries of hes_full with row <= col
  AdSparseRC hes_inner;       // upper and inner
};

// Process-wide empty pattern standing for "no Hessian pattern supplied".
const AdSparseRC& empty_sparse_rc();

void adpack_attach_tape_maps(AdTape& tape, const density_data& data);
// The same from the model's sizes and the domain's global indices; returns
// the domain positions of the random effects (the inner variables).
std::vector<int> adpack_attach_tape_maps(AdTape& tape, size_t n_params,
                                         const std::vector<size_t>& local_to_global,
                                         size_t n_beta, size_t n_gamma);
void adpack_sparsity(const AdDblVec& x, const std::vector<int>& inner, AdTape& tape,
                     bool verbose, const AdSparseRC& hes_pattern,
                     bool hessian_sparsity);
void adpack_discover_grad(AdTape& tape, AdSparseRC& grad_out, size_t n);
// The Hessian pattern of a tape (both triangles), conditional expressions
// included.
void adpack_discover_hessian(AdTape& tape, AdSparseRC& hes_out, size_t n);
AdpackPatterns adpack_build_patterns(AdTape& tape, size_t n,
                                     const std::vector<int>& inner,
                                     const AdSparseRC& grad,
                                     const AdSparseRC& hes_full, bool verbose);
void adpack_calibrate(const AdDblVec& x, AdTape& tape, AdpackPatterns& patterns);
void adpack_fill_global_patterns(AdTape& tape);

#endif
