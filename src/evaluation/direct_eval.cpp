// Serial evaluation of a pack for R: joint log density, gradient and the
// symmetric sparse Hessian over all shards or a chosen subset, shard after
// shard on the calling thread. Meant for checking and debugging.
#include "shards/shard_access.h"

#include "evaluation/routines.h"
#include "parallel/eval_guard.h"
#include "sparse/sparse_builders.h"

#include <algorithm>
#include <climits>

namespace {

// Refuses packs set up for several threads. A pack that passes is evaluated
// here, outside any parallel region, so a CppAD error recorded by an earlier
// call is cleared rather than reported against these shards.
void check_serial(const ad_pack& pack) {
  if (pack.configured_num_threads > 1)
    Rcpp::stop("joint_log_dens/grad/hessian are serial debug APIs; this handle has "
               "num_threads=%d from ad_pack(). Use clone_ad_pack_ptr() before ad_pack(), "
               "or call dens on that plain ptr (or ad_pack with num_threads=1).",
               static_cast<int>(pack.configured_num_threads));
  tessivorn_cppad_err_clear();
}

std::vector<size_t> selected_shards(const ad_pack& pack,
                                    const Rcpp::Nullable<Rcpp::IntegerVector>& shards) {
  if (shards.isNull()) return resolve_shard_indices(pack.fun.size(), Rcpp::IntegerVector(0));
  return resolve_shard_indices(pack.fun.size(), Rcpp::IntegerVector(shards.get()));
}

// A shard reads x (and writes gradients) at positions below its parameter
// count; a shorter x is refused instead of read past its end.
ad_shard* checked_shard(ad_pack& pack, size_t s, R_xlen_t x_len) {
  ad_shard* shard = shard_handle(&pack, s);
  const size_t needed = std::max<size_t>(shard->tape.param_count(), shard->tape.x_local.size());
  if (static_cast<size_t>(x_len) < needed)
    Rcpp::stop("x has length %d but shard %d needs %d parameters", static_cast<int>(x_len),
               static_cast<int>(s), static_cast<int>(needed));
  return shard;
}

// x is the whole parameter vector of the pack (that of its first shard; the
// packs combined agree on it): a longer one is as wrong as a shorter one.
void check_x_length(ad_pack& pack, R_xlen_t x_len) {
  const AdTape& first = shard_handle(&pack, 0)->tape;
  const size_t n_params = first.n_params != 0 ? first.n_params : first.fun.Domain();
  if (static_cast<size_t>(x_len) != n_params)
    Rcpp::stop("x has length %d but the pack has %d parameters", static_cast<int>(x_len),
               static_cast<int>(n_params));
}

}  // namespace

double joint_log_dens(SEXP handle, Rcpp::NumericVector x,
                      Rcpp::Nullable<Rcpp::IntegerVector> shards, bool negate) {
  ad_pack* pack = resolve_ad_pack_eval(handle);
  check_serial(*pack);
  check_x_length(*pack, x.size());
  double total = 0.0;
  for (size_t s : selected_shards(*pack, shards)) {
    ad_shard* shard = checked_shard(*pack, s, x.size());
    double v = 0.0;
    const int code = shard->f(x.begin(), &v);
    if (code != 0)
      Rcpp::stop("shard %d failed to evaluate its log density (code %d)", static_cast<int>(s), code);
    total += v;
  }
  return negate ? -total : total;
}

SEXP grad(SEXP handle, Rcpp::NumericVector x, Rcpp::Nullable<Rcpp::IntegerVector> shards,
          bool inner, bool negate) {
  ad_pack* pack = resolve_ad_pack_eval(handle);
  check_serial(*pack);
  check_x_length(*pack, x.size());
  const std::vector<size_t> list = selected_shards(*pack, shards);
  Rcpp::NumericVector result(x.size());
  double f = 0.0;
  for (size_t s : list) {
    ad_shard* shard = checked_shard(*pack, s, x.size());
    if (shard->f_grad(x.begin(), inner, &f, result.begin()) != 0)
      Rcpp::stop("shard %d failed to evaluate its gradient", static_cast<int>(s));
  }
  if (negate)
    for (double& v : result) v = -v;
  return result;
}

SEXP hessian(SEXP handle, Rcpp::NumericVector x, Rcpp::Nullable<Rcpp::IntegerVector> shards,
             bool inner, bool verbose, bool negate) {
  ad_pack* pack = resolve_ad_pack_eval(handle);
  check_serial(*pack);
  check_x_length(*pack, x.size());
  const R_xlen_t n = x.size();
  const std::vector<size_t> list = selected_shards(*pack, shards);
  if (verbose) Rcpp::Rcout << "Starting Hessian computation..." << std::endl;
  const double sign = negate ? -1.0 : 1.0;
  std::vector<int> rows, cols;
  std::vector<double> values;
  std::vector<double> grad_buffer(static_cast<size_t>(n));
  for (size_t s : list) {
    ad_shard* shard = checked_shard(*pack, s, n);
    const ShardSizes sizes = shard_sizes(*shard);
    if (sizes.code != 0)
      Rcpp::stop("shard %d cannot report its sizes", static_cast<int>(s));
    const int m = inner ? sizes.nnz_hes_inner : sizes.nnz_hes_outer;
    if (m == 0) continue;
    const ShardPattern pattern = shard_pattern(*shard, sizes);
    if (pattern.code != 0)
      Rcpp::stop("shard %d cannot report its Hessian pattern", static_cast<int>(s));
    const std::vector<int>& row = inner ? pattern.row_hess_inner : pattern.row_hess;
    const std::vector<int>& col = inner ? pattern.col_hess_inner : pattern.col_hess;

    // The identity map makes value k belong to pattern entry k.
    std::vector<double> hess(static_cast<size_t>(m), 0.0);
    std::vector<int> identity(static_cast<size_t>(m));
    for (int k = 0; k < m; ++k) identity[k] = k;
    std::fill(grad_buffer.begin(), grad_buffer.end(), 0.0);
    double f = 0.0;
    if (shard->f_grad_hess(x.begin(), inner, &f, grad_buffer.data(), hess.data(),
                           identity.data()) != 0)
      Rcpp::stop("shard %d failed to evaluate its gradient and Hessian", static_cast<int>(s));
    // Each pattern entry is one cell of one triangle: it is stored in the
    // upper one, where the cells of all shards are summed.
    for (int k = 0; k < m; ++k) {
      rows.push_back(std::min(row[k], col[k]));
      cols.push_back(std::max(row[k], col[k]));
      values.push_back(sign * hess[k]);
    }
  }
  if (verbose) Rcpp::Rcout << "Hessian computation completed successfully" << std::endl;
  if (n > INT_MAX) Rcpp::stop("x is too long for a sparse matrix");
  const CscArrays upper = triplets_to_csc(rows, cols, values, static_cast<int>(n));
  return csc_to_dsCMatrix_upper(upper.p, upper.i, upper.x, static_cast<int>(n));
}
