// Read-only inspection of packs for R: shard count, the sizes a shard reports,
// the raw sizes of its tape, and its gradient and Hessian patterns.
#include <tessivorn/pack.h>

#include "r_boundary/routine_impls.h"

namespace {

// R integers are widened with their sign, so a negative shard number is
// reported as out of range by shard_handle.
ad_shard* shard_at(SEXP handle, int shard) {
  return shard_handle(ad_fun_from_handle(handle),
                      static_cast<size_t>(static_cast<std::int64_t>(shard)));
}

// The six position arrays of a shard, in global 0-based positions.
Rcpp::List sparsity_shard_from_handle(ad_shard* shard) {
  int n_inner = 0, n_outer = 0, n_beta = 0, n_theta = 0;
  int nnz_grad_inner = 0, nnz_grad = 0, nnz_hes_inner = 0, nnz_hes = 0;
  if (shard->get_sizes(&n_inner, &n_outer, &n_beta, &n_theta, &nnz_grad_inner, &nnz_grad,
                       &nnz_hes_inner, &nnz_hes) != 0)
    Rcpp::stop("shard get_sizes failed");
  // A negative count becomes a huge size_t and fails with std::length_error.
  std::vector<int> grad_inner(static_cast<size_t>(nnz_grad_inner));
  std::vector<int> grad(static_cast<size_t>(nnz_grad));
  std::vector<int> row_hess_inner(static_cast<size_t>(nnz_hes_inner));
  std::vector<int> col_hess_inner(static_cast<size_t>(nnz_hes_inner));
  std::vector<int> row_hess(static_cast<size_t>(nnz_hes));
  std::vector<int> col_hess(static_cast<size_t>(nnz_hes));
  if (shard->get_sparse_pattern(grad_inner.data(), grad.data(), row_hess_inner.data(),
                                col_hess_inner.data(), row_hess.data(),
                                col_hess.data()) != 0)
    Rcpp::stop("shard get_sparse_pattern failed");
  return Rcpp::List::create(
      Rcpp::Named("grad") = Rcpp::wrap(grad),
      Rcpp::Named("grad_inner") = Rcpp::wrap(grad_inner),
      Rcpp::Named("row_hess") = Rcpp::wrap(row_hess),
      Rcpp::Named("col_hess") = Rcpp::wrap(col_hess),
      Rcpp::Named("row_hess_inner") = Rcpp::wrap(row_hess_inner),
      Rcpp::Named("col_hess_inner") = Rcpp::wrap(col_hess_inner));
}

}  // namespace

int n_groups(SEXP handle) {
  return static_cast<int>(ad_fun_from_handle(handle)->fun.size());
}

SEXP get_sizes(SEXP handle, int shard) {
  ad_shard* s = shard_at(handle, shard);
  int n_inner = 0, n_outer = 0, n_beta = 0, n_theta = 0;
  int nnz_grad_inner = 0, nnz_grad_outer = 0, nnz_hes_inner = 0, nnz_hes_outer = 0;
  if (s->get_sizes(&n_inner, &n_outer, &n_beta, &n_theta, &nnz_grad_inner,
                   &nnz_grad_outer, &nnz_hes_inner, &nnz_hes_outer) != 0)
    Rcpp::stop("backend api->get_sizes failed for group %d", shard);
  return Rcpp::List::create(
      Rcpp::Named("n_inner") = n_inner, Rcpp::Named("n_outer") = n_outer,
      Rcpp::Named("n_beta") = n_beta, Rcpp::Named("n_theta") = n_theta,
      Rcpp::Named("nnz_grad_inner") = nnz_grad_inner,
      Rcpp::Named("nnz_grad_outer") = nnz_grad_outer,
      Rcpp::Named("nnz_hes_inner") = nnz_hes_inner,
      Rcpp::Named("nnz_hes_outer") = nnz_hes_outer);
}

SEXP get_tape_sizes(SEXP handle, int shard) {
  const AdTape& tape = shard_at(handle, shard)->tape;
  const size_t domain = tape.fun.Domain();
  return Rcpp::List::create(
      Rcpp::Named("domain") = static_cast<int>(domain),
      Rcpp::Named("n_global") =
          static_cast<int>(tape.n_params != 0 ? tape.n_params : domain),
      Rcpp::Named("size_op") = static_cast<int>(tape.fun.size_op()),
      Rcpp::Named("size_var") = static_cast<int>(tape.fun.size_var()),
      Rcpp::Named("nnz_grad") = static_cast<int>(tape.grad.nnz()),
      Rcpp::Named("nnz_grad_inner") = static_cast<int>(tape.grad_inner.nnz()),
      Rcpp::Named("nnz_hes") = static_cast<int>(tape.hes.nnz()),
      Rcpp::Named("nnz_hes_inner") = static_cast<int>(tape.hes_inner.nnz()));
}

SEXP get_sparse_pattern(SEXP handle, int shard) {
  return sparsity_shard_from_handle(shard_at(handle, shard));
}
