// Sparsity subsets and colouring caches of a recorded tape: computed once at
// build time so that evaluation only runs CppAD's sparse sweeps with cached
// colourings and scatters through the global index vectors.
#include "taping/tape_sparsity.h"
#include "taping/symmetric_colouring.h"

#include "parallel/eval_guard.h"

const AdSparseRC& empty_sparse_rc() {
  static const AdSparseRC empty;
  return empty;
}

void adpack_attach_tape_maps(AdTape& tape, const density_data& data) {
  adpack_attach_tape_maps(tape, data.n_params, data.local_to_global, data.n_beta,
                          data.n_gamma);
}

std::vector<int> adpack_attach_tape_maps(AdTape& tape, size_t n_params,
                                         const std::vector<size_t>& local_to_global,
                                         size_t n_beta, size_t n_gamma) {
  const size_t n_domain = local_to_global.size();
  tape.n_params = n_params;
  tape.local_to_global = local_to_global;
  tape.gamma_to_local.assign(n_gamma, n_domain);
  std::vector<int> inner;
  for (size_t i = 0; i < n_domain; ++i) {
    const size_t g = local_to_global[i];
    if (g < n_beta || g >= n_beta + n_gamma) continue;
    tape.gamma_to_local[g - n_beta] = i;
    inner.push_back(static_cast<int>(i));
  }
  return inner;
}

namespace {

// CppAD checks nothing in release builds, so a pattern that does not fit the
// tape must be rejected before it reaches a sweep.
void check_pattern_fits(const AdSparseRC& pattern, size_t n) {
  if (pattern.nr() != n || pattern.nc() != n)
    Rcpp::stop("tape sparsity: the Hessian pattern is %d x %d but the tape has %d variables",
               static_cast<int>(pattern.nr()), static_cast<int>(pattern.nc()),
               static_cast<int>(n));
  const AdSizeVec& row = pattern.row();
  const AdSizeVec& col = pattern.col();
  for (size_t k = 0; k < pattern.nnz(); ++k)
    if (row[k] >= n || col[k] >= n)
      Rcpp::stop("tape sparsity: entry %d of the Hessian pattern is outside the tape",
                 static_cast<int>(k));
}

}  // namespace

void adpack_sparsity(const AdDblVec& x, const std::vector<int>& inner, AdTape& tape,
                     bool verbose, const AdSparseRC& hes_pattern,
                     bool hessian_sparsity) {
  const size_t n = x.size();
  if (n != tape.fun.Domain())
    Rcpp::stop("tape sparsity: %d values given for a tape of %d variables",
               static_cast<int>(n), static_cast<int>(tape.fun.Domain()));
  AdSparseRC grad;
  adpack_discover_grad(tape, grad, n);

  AdSparseRC hes;
  if (hes_pattern.nnz() > 0) {
    if (verbose) Rcpp::Rcout << "using external Hessian sparsity pattern\n";
    check_pattern_fits(hes_pattern, n);
    hes = hes_pattern;
  } else if (hessian_sparsity) {
    if (verbose) Rcpp::Rcout << "discovering Hessian sparsity pattern\n";
    adpack_discover_hessian(tape, hes, n);
  } else {
    if (verbose) Rcpp::Rcout << "skipping Hessian sparsity (grad-only)\n";
    hes = empty_sparse_rc();
  }

  AdpackPatterns patterns = adpack_build_patterns(tape, n, inner, grad, hes, verbose);
  adpack_calibrate(x, tape, patterns);
}

void adpack_discover_grad(AdTape& tape, AdSparseRC& grad_out, size_t n) {
  const size_t m = tape.fun.Range();
  if (m == 1) {
    // A reverse sweep carries one bit per tape variable. The forward sweep
    // below carries, for every variable, the set of arguments it depends on:
    // along a running sum over a shard's observations those sets grow to all
    // of the shard's random effects, quadratic in their number.
    AdSparseRC range(1, 1, 1);
    range.set(0, 0, 0);
    tape.fun.rev_jac_sparsity(range, false, false, true, grad_out);
    return;
  }
  AdSparseRC identity(n, n, n);
  for (size_t i = 0; i < n; ++i) identity.set(i, i, i);
  tape.fun.for_jac_sparsity(identity, false, false, false, grad_out);
}

void adpack_discover_hessian(AdTape& tape, AdSparseRC& hes_out, size_t n) {
  // CppAD's forward Hessian sparsity passes no dependency through the result
  // of a conditional expression (it treats it as a constant), so a density
  // that uses one nonlinearly, such as log(1 + exp(eta)) computed in two
  // branches and raised to a power or multiplied by a parameter, would lose
  // Hessian entries, and the colouring built on the short pattern would mix
  // the lost values into others. The reverse Hessian sparsity follows both
  // branches.
  AdSparseRC identity(n, n, n);
  for (size_t i = 0; i < n; ++i) identity.set(i, i, i);
  AdSparseRC jac;
  tape.fun.for_jac_sparsity(identity, false, false, false, jac);
  CppAD::vectorBool select_range(tape.fun.Range());
  for (size_t i = 0; i < select_range.size(); ++i) select_range[i] = true;
  tape.fun.rev_hes_sparsity(select_range, false, false, hes_out);
  tape.fun.size_forward_set(0);  // frees the dependency sets kept for the reverse pass
}

AdpackPatterns adpack_build_patterns(AdTape& tape, size_t n,
                                     const std::vector<int>& inner,
                                     const AdSparseRC& grad,
                                     const AdSparseRC& hes_full, bool verbose) {
  tape.hes_weight.resize(1);
  tape.hes_weight[0] = 1.0;
  tape.x_local.resize(n);

  AdpackPatterns out;
  out.grad = grad;
  out.hes_full = hes_full;

  std::vector<unsigned char> is_inner(n, 0);
  for (int k : inner)
    if (k >= 0 && static_cast<size_t>(k) < n) is_inner[k] = 1;

  const AdSizeVec& gcol = grad.col();
  size_t n_grad_inner = 0;
  for (size_t k = 0; k < grad.nnz(); ++k) n_grad_inner += is_inner[gcol[k]];
  out.grad_inner.resize(1, n, n_grad_inner);
  for (size_t k = 0, e = 0; k < grad.nnz(); ++k)
    if (is_inner[gcol[k]]) out.grad_inner.set(e++, 0, gcol[k]);

  const AdSizeVec& hrow = hes_full.row();
  const AdSizeVec& hcol = hes_full.col();
  size_t n_upper = 0, n_inner_full = 0, n_inner_upper = 0;
  for (size_t k = 0; k < hes_full.nnz(); ++k) {
    bool upper = hcol[k] >= hrow[k];
    bool both_inner = is_inner[hrow[k]] && is_inner[hcol[k]];
    n_upper += upper;
    n_inner_full += both_inner;
    n_inner_upper += both_inner && upper;
  }
  out.hes_upper.resize(n, n, n_upper);
  out.hes_inner_full.resize(n, n, n_inner_full);
  out.hes_inner.resize(n, n, n_inner_upper);
  size_t iu = 0, iif = 0, iiu = 0;
  for (size_t k = 0; k < hes_full.nnz(); ++k) {
    size_t r = hrow[k], c = hcol[k];
    bool upper = c >= r;
    if (upper) out.hes_upper.set(iu++, r, c);
    if (is_inner[r] && is_inner[c]) {
      out.hes_inner_full.set(iif++, r, c);
      if (upper) out.hes_inner.set(iiu++, r, c);
    }
  }

  if (verbose)
    Rcpp::Rcout << "  sparsity: grad " << out.grad.nnz() << ", grad_inner "
                << out.grad_inner.nnz() << ", hes full " << out.hes_full.nnz()
                << ", hes upper " << out.hes_upper.nnz() << ", hes_inner "
                << out.hes_inner.nnz() << "\n";
  return out;
}

void adpack_calibrate(const AdDblVec& x, AdTape& tape, AdpackPatterns& patterns) {
  tape.fun.Forward(0, x, tessivorn_trace_stream());

  tape.grad_work.clear();
  tape.grad = AdSparseRCV(patterns.grad);
  tape.fun.sparse_jac_rev(x, tape.grad, patterns.grad, "cppad", tape.grad_work);
  tape.grad_inner_work.clear();
  tape.grad_inner = AdSparseRCV(patterns.grad_inner);
  tape.fun.sparse_jac_rev(x, tape.grad_inner, patterns.grad_inner, "cppad",
                          tape.grad_inner_work);

  tape.hes_work.clear();
  tape.hes_inner_work.clear();
  tape.hes = AdSparseRCV(patterns.hes_upper);
  tape.hes_inner = AdSparseRCV(patterns.hes_inner);
  if (patterns.hes_full.nnz() > 0) {
    // Symmetric colouring on the full pattern; only the upper triangle is
    // asked for. The colouring is complete, so the evaluations need no
    // Hessian here: its sweeps (a sixth of building an InstEval pack) would
    // give values that the first evaluation overwrites.
    size_t n = x.size();
    tessivorn_detail::fill_symmetric_colouring(patterns.hes_full, tape.hes, n,
                                               tape.hes_work);
    tessivorn_detail::fill_symmetric_colouring(patterns.hes_inner_full, tape.hes_inner, n,
                                               tape.hes_inner_work);
  }

  adpack_fill_global_patterns(tape);
  if (tape.fun.size_order() > 0) tape.fun.capacity_order(0);
}

namespace {

void map_to_global(const AdSizeVec& local, size_t nnz, const std::vector<size_t>& L,
                   std::vector<size_t>& out) {
  out.resize(nnz);
  for (size_t k = 0; k < nnz; ++k) {
    if (local[k] >= L.size())
      Rcpp::stop("tape sparsity: a pattern entry refers to a variable the tape does not have");
    out[k] = L[local[k]];
  }
}

}  // namespace

void adpack_fill_global_patterns(AdTape& tape) {
  const std::vector<size_t>& L = tape.local_to_global;
  map_to_global(tape.grad.col(), tape.grad.nnz(), L, tape.grad_cols);
  map_to_global(tape.grad_inner.col(), tape.grad_inner.nnz(), L, tape.grad_inner_cols);
  map_to_global(tape.hes.row(), tape.hes.nnz(), L, tape.hes_rows);
  map_to_global(tape.hes.col(), tape.hes.nnz(), L, tape.hes_cols);
  map_to_global(tape.hes_inner.row(), tape.hes_inner.nnz(), L, tape.hes_inner_rows);
  map_to_global(tape.hes_inner.col(), tape.hes_inner.nnz(), L, tape.hes_inner_cols);
}
