// Read-only inspection of packs for R: shard count, the sizes a shard reports,
// the raw sizes of its tape, and its gradient and Hessian patterns.
#include "shards/shard_access.h"

#include "shards/eval_shard.h"
#include "shards/routines.h"

namespace {

// The six position arrays of a shard, in global 0-based positions.
Rcpp::List sparsity_shard_from_handle(ad_shard* shard) {
  // The sizes are read first because shard_pattern takes them as input. A nonzero code from either
  // call raises an R error before any array is read.
  const ShardSizes sizes = shard_sizes(*shard);
  if (sizes.code != 0) Rcpp::stop("the shard cannot report its sizes");
  const ShardPattern pattern = shard_pattern(*shard, sizes);
  if (pattern.code != 0) Rcpp::stop("the shard cannot report its Hessian pattern");
  // Each of the six pattern vectors is wrapped as it stands, with no shift of its positions, under
  // the element name that R reads.
  return Rcpp::List::create(
      Rcpp::Named("grad") = Rcpp::wrap(pattern.grad),
      Rcpp::Named("grad_inner") = Rcpp::wrap(pattern.grad_inner),
      Rcpp::Named("row_hess") = Rcpp::wrap(pattern.row_hess),
      Rcpp::Named("col_hess") = Rcpp::wrap(pattern.col_hess),
      Rcpp::Named("row_hess_inner") = Rcpp::wrap(pattern.row_hess_inner),
      Rcpp::Named("col_hess_inner") = Rcpp::wrap(pattern.col_hess_inner));
}

}  // namespace

// Counts the entries of the pack's fun container behind the handle, narrowed to int.
int n_groups(SEXP handle) {
  return static_cast<int>(ad_fun_from_handle(handle)->fun.size());
}

SEXP get_sizes(SEXP handle, int shard) {
  // A nonzero code stops with an R error that names the shard index as the caller passed it.
  const ShardSizes s = shard_sizes(*shard_at(ad_fun_from_handle(handle), shard));
  if (s.code != 0) Rcpp::stop("shard %d cannot report its sizes", shard);
  return Rcpp::List::create(
      Rcpp::Named("n_inner") = s.n_inner, Rcpp::Named("n_outer") = s.n_outer,
      Rcpp::Named("n_beta") = s.n_beta, Rcpp::Named("n_theta") = s.n_theta,
      Rcpp::Named("nnz_grad_inner") = s.nnz_grad_inner,
      Rcpp::Named("nnz_grad_outer") = s.nnz_grad_outer,
      Rcpp::Named("nnz_hes_inner") = s.nnz_hes_inner,
      Rcpp::Named("nnz_hes_outer") = s.nnz_hes_outer);
}

SEXP get_tape_sizes(SEXP handle, int shard) {
  ad_shard* base = shard_at(ad_fun_from_handle(handle), shard);
  const AdTape& tape = base->tape;
  const size_t domain = tape.fun.Domain();
  // The cast gives nullptr for any shard that is not an EvalShard. Such a shard then reports 0
  // predictors here and "client" as its derivative path.
  EvalShard* own = dynamic_cast<EvalShard*>(base);
  // n_global falls back to the tape's domain when n_params is 0. For example, n_params 0 with
  // domain 12 gives 12, and n_params 30 gives 30.
  return Rcpp::List::create(
      Rcpp::Named("domain") = static_cast<int>(domain),
      Rcpp::Named("n_global") =
          static_cast<int>(tape.n_params != 0 ? tape.n_params : domain),
      Rcpp::Named("size_op") = static_cast<int>(tape.fun.size_op()),
      Rcpp::Named("size_var") = static_cast<int>(tape.fun.size_var()),
      Rcpp::Named("nnz_grad") = static_cast<int>(tape.grad.nnz()),
      Rcpp::Named("nnz_grad_inner") = static_cast<int>(tape.grad_inner.nnz()),
      Rcpp::Named("nnz_hes") = static_cast<int>(tape.hes.nnz()),
      Rcpp::Named("nnz_hes_inner") = static_cast<int>(tape.hes_inner.nnz()),
      Rcpp::Named("predictors") =
          static_cast<int>(own != nullptr ? own->predictor_variables() : 0));
}

std::string shard_derivative_path(SEXP handle, int shard) {
  ad_shard* base = shard_at(ad_fun_from_handle(handle), shard);
  // another package's shard computes them its own way
  EvalShard* own = dynamic_cast<EvalShard*>(base);
  return own != nullptr ? own->derivative_path() : "client";
}

// Returns the same six-array list for the shard at that index; a shard that cannot report its
// sizes or its pattern stops with an R error.
SEXP get_sparse_pattern(SEXP handle, int shard) {
  return sparsity_shard_from_handle(shard_at(ad_fun_from_handle(handle), shard));
}
