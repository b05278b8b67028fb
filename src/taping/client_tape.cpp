// Finishing a record made by another package. The recording is copied here
// so that its memory comes from, and returns to, this library's CppAD
// allocator: on platforms without process-wide template statics every
// library has its own pools. Everything else is computed as for the
// library's own terms.
#include "taping/client_tape.h"

#include "taping/tape_sparsity.h"

#include <limits>

namespace {

// Copies the domain's local-to-global map and requires every entry to be below n_params and larger
// than the one before it, which also rules out repeats. With 5 parameters, {0, 2, 4} passes, {0,
// 2, 2} stops at position 2 and {0, 5} stops at position 1.
std::vector<size_t> checked_local_to_global(const tessivorn_tape_domain& d,
                                            size_t n_params) {
  // An empty domain is rejected before the pointers are looked at.
  if (d.n_domain == 0) Rcpp::stop("finish_tape: the domain is empty");
  if (!d.local_to_global || !d.x)
    Rcpp::stop("finish_tape: local_to_global and x must be given");
  std::vector<size_t> l2g(d.local_to_global, d.local_to_global + d.n_domain);
  for (size_t k = 0; k < l2g.size(); ++k) {
    if (l2g[k] >= n_params)
      Rcpp::stop("finish_tape: local_to_global[%d] = %d is outside the %d parameters",
                 static_cast<int>(k), static_cast<long long>(l2g[k]),
                 static_cast<long long>(n_params));
    if (k > 0 && l2g[k] <= l2g[k - 1])
      Rcpp::stop("finish_tape: local_to_global must be strictly increasing "
                 "(position %d)", static_cast<int>(k));
  }
  return l2g;
}

// With hes_nnz zero the result is an empty pattern and the row and column arrays may be null.
// Otherwise each entry k is stored at index k as given, after checking that both its row and its
// column are below n_domain.
AdSparseRC checked_hessian_pattern(const tessivorn_tape_domain& d) {
  if (d.hes_nnz == 0) return AdSparseRC();
  if (!d.hes_row || !d.hes_col)
    Rcpp::stop("finish_tape: hes_row and hes_col must be given with hes_nnz > 0");
  AdSparseRC pattern(d.n_domain, d.n_domain, d.hes_nnz);
  for (size_t k = 0; k < d.hes_nnz; ++k) {
    if (d.hes_row[k] >= d.n_domain || d.hes_col[k] >= d.n_domain)
      Rcpp::stop("finish_tape: Hessian pattern entry %d is outside the %d domain "
                 "positions", static_cast<int>(k), static_cast<long long>(d.n_domain));
    pattern.set(k, d.hes_row[k], d.hes_col[k]);
  }
  return pattern;
}

}  // namespace

// Every check runs before the tape is allocated. The recording is then copied into the new tape,
// its maps are attached, and its sparsity is computed at the domain's x.
std::unique_ptr<AdTape> finish_client_tape(const CppAD::ADFun<double, double>& recorded,
                                           const tessivorn_tape_domain& domain) {
  // Shards report their sizes as int.
  const size_t max_params = static_cast<size_t>(std::numeric_limits<int>::max());
  // Each count is bounded on its own first, so a huge single count is caught even where the
  // three-way sum would wrap around.
  if (domain.n_beta > max_params || domain.n_gamma > max_params ||
      domain.n_theta > max_params ||
      domain.n_beta + domain.n_gamma + domain.n_theta > max_params)
    Rcpp::stop("finish_tape: the model has more parameters than an int can count");
  const size_t n_params = domain.n_beta + domain.n_gamma + domain.n_theta;
  std::vector<size_t> l2g = checked_local_to_global(domain, n_params);
  if (recorded.Domain() != domain.n_domain)
    Rcpp::stop("finish_tape: the recording has %d domain variables but the domain "
               "lists %d", static_cast<long long>(recorded.Domain()),
               static_cast<long long>(domain.n_domain));
  if (recorded.Range() != 1)
    Rcpp::stop("finish_tape: the recording must have one range value (the log "
               "density), not %d", static_cast<long long>(recorded.Range()));
  AdSparseRC pattern = checked_hessian_pattern(domain);
  AdDblVec x(domain.n_domain);
  for (size_t k = 0; k < domain.n_domain; ++k) x[k] = domain.x[k];

  std::unique_ptr<AdTape> tape(new AdTape());
  tape->fun = recorded;
  // The positions returned here go to adpack_sparsity in the slot where the observation builder
  // passes its gamma local positions.
  std::vector<int> inner =
      adpack_attach_tape_maps(*tape, n_params, l2g, domain.n_beta, domain.n_gamma);
  // false keeps adpack_sparsity quiet. Any nonzero discover_hessian asks it to find the Hessian
  // pattern.
  adpack_sparsity(x, inner, *tape, false, pattern, domain.discover_hessian != 0);
  tape->n_beta = domain.n_beta;
  tape->n_theta = domain.n_theta;
  return tape;
}
