// One shard of a pack as R numbers it, and the sizes and patterns a shard
// reports through its fixed out-parameter calls, gathered into structs.
#ifndef TESSIVORN_SHARDS_SHARD_ACCESS_H
#define TESSIVORN_SHARDS_SHARD_ACCESS_H

#include <tessivorn/pack.h>

#include <vector>

// Shard `shard` (0-based) of `pack`. R integers are widened with their sign,
// so a negative shard number is reported as out of range by shard_handle.
ad_shard* shard_at(ad_pack* pack, int shard);

// The counts of ad_shard::get_sizes; `code` is what the shard returned.
struct ShardSizes {
  int n_inner = 0, n_outer = 0, n_beta = 0, n_theta = 0;
  int nnz_grad_inner = 0, nnz_grad_outer = 0, nnz_hes_inner = 0, nnz_hes_outer = 0;
  int code = TESSIVORN_OK;
};
ShardSizes shard_sizes(ad_shard& shard);

// The six position arrays of ad_shard::get_sparse_pattern, sized from
// `sizes`; `code` is what the shard returned.
struct ShardPattern {
  std::vector<int> grad_inner, grad, row_hess_inner, col_hess_inner, row_hess, col_hess;
  int code = TESSIVORN_OK;
};
ShardPattern shard_pattern(ad_shard& shard, const ShardSizes& sizes);

// Value, outer gradient and the outer Hessian entries with a fixed-effect or
// hyper-parameter row or column (ad_shard::f_grad_hess's contract otherwise).
// The library's own shards skip the random-effect block; other shards
// compute every entry.
int shard_f_grad_hess_fixed(ad_shard& shard, const double* x, double* f, double* grad,
                            double* hess, int* hess_pos);

// Hessian-vector products with the library's own shards (EvalShard::
// hessian_vector); TESSIVORN_NOT_SUPPORTED from any other shard.
int shard_hessian_vector(ad_shard& shard, const double* x, const double* dir, double* f,
                         double* hv, double* grad = nullptr);
// Whether every shard of the pack computes Hessian-vector products.
bool pack_has_hessian_vector(const ad_pack& pack);

#endif
