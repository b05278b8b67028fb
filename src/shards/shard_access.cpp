/*
 * Turns R's shard numbers and the shards' out-parameter calls into structs, and sends fixed-block
 * Hessian and Hessian-vector calls to EvalShard's own methods when a shard's dynamic type is
 * EvalShard. Call shard_sizes before shard_pattern, whose array lengths come from those counts.
 */
#include "shards/shard_access.h"

#include "shards/eval_shard.h"

#include <cstdint>

ad_shard* shard_at(ad_pack* pack, int shard) {
  return shard_handle(pack, static_cast<size_t>(static_cast<std::int64_t>(shard)));
}

ShardSizes shard_sizes(ad_shard& shard) {
  ShardSizes s;
  s.code = shard.get_sizes(&s.n_inner, &s.n_outer, &s.n_beta, &s.n_theta, &s.nnz_grad_inner,
                           &s.nnz_grad_outer, &s.nnz_hes_inner, &s.nnz_hes_outer);
  return s;
}

// The sizes must come from shard_sizes on this same shard; their `code` is not checked here, so
// callers check it first.
ShardPattern shard_pattern(ad_shard& shard, const ShardSizes& sizes) {
  ShardPattern p;
  // A negative count becomes a huge size_t and fails with std::length_error.
  p.grad_inner.resize(static_cast<size_t>(sizes.nnz_grad_inner));
  p.grad.resize(static_cast<size_t>(sizes.nnz_grad_outer));
  p.row_hess_inner.resize(static_cast<size_t>(sizes.nnz_hes_inner));
  p.col_hess_inner.resize(static_cast<size_t>(sizes.nnz_hes_inner));
  p.row_hess.resize(static_cast<size_t>(sizes.nnz_hes_outer));
  p.col_hess.resize(static_cast<size_t>(sizes.nnz_hes_outer));
  p.code = shard.get_sparse_pattern(p.grad_inner.data(), p.grad.data(),
                                    p.row_hess_inner.data(), p.col_hess_inner.data(),
                                    p.row_hess.data(), p.col_hess.data());
  return p;
}

int shard_f_grad_hess_fixed(ad_shard& shard, const double* x, double* f, double* grad,
                            double* hess, int* hess_pos) {
  // Only an EvalShard can skip the random-effect block; any other shard falls back to the full
  // f_grad_hess contract.
  if (EvalShard* own = dynamic_cast<EvalShard*>(&shard))
    return own->f_grad_hess_fixed(x, f, grad, hess, hess_pos);
  return shard.f_grad_hess(x, false, f, grad, hess, hess_pos);
}

int shard_hessian_vector(ad_shard& shard, const double* x, const double* dir, double* f,
                         double* hv, double* grad) {
  if (EvalShard* own = dynamic_cast<EvalShard*>(&shard))
    return own->hessian_vector(x, dir, f, hv, grad);
  return TESSIVORN_NOT_SUPPORTED;
}

bool pack_has_hessian_vector(const ad_pack& pack) {
  // Returns false at the first shard that is not an EvalShard. An empty pack gives true.
  for (const ad_shard* shard : pack.fun) {
    if (dynamic_cast<const EvalShard*>(shard) == nullptr) return false;
    const AdTape& tape = shard->tape;
    // Products need a scalar tape whose Hessian weight is a single exact 1.0.
    if (tape.fun.Range() != 1 || tape.hes_weight.size() != 1 || tape.hes_weight[0] != 1.0)
      return false;
  }
  return true;
}
