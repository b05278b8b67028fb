// The tape-backed shard: value, sparse gradient and sparse Hessian of one
// calibrated tape, using the colouring caches computed at build time.
#include "shards/eval_shard.h"
#include "taping/symmetric_colouring.h"
#include "taping/tape_blocks.h"
#include "trace/shard_trace_kernel.h"

#include "parallel/eval_guard.h"

ad_shard* tessivorn_make_ad_shard(AdTape&& t) {
  EvalShard* shard = new EvalShard(std::move(t));
  shard->factory = &tessivorn_make_ad_shard;
  return shard;
}

ad_shard* tessivorn_make_gaussian_prior_shard(AdTape&& t) {
  EvalShard* shard = new EvalShard(std::move(t));
  shard->factory = &tessivorn_make_gaussian_prior_shard;
  shard->gaussian_prior = true;
  return shard;
}

namespace {

bool cppad_failed() {
  return tessivorn_cppad_err_flag().load(std::memory_order_relaxed) != 0;
}

// Adds the gradient subset into the global gradient, through the global
// column list when it matches the subset, else through the local columns.
void scatter_grad(const AdSparseRCV& g, const std::vector<size_t>& cols, double* grad) {
  const AdDblVec& val = g.val();
  if (cols.size() == g.nnz()) {
    for (size_t k = 0; k < g.nnz(); ++k) grad[cols[k]] += val[k];
  } else {
    const AdSizeVec& col = g.col();
    for (size_t k = 0; k < g.nnz(); ++k) grad[col[k]] += val[k];
  }
}

void write_ints(const std::vector<size_t>& src, int* dst) {
  for (size_t k = 0; k < src.size(); ++k) dst[k] = static_cast<int>(src[k]);
}

void write_ints(const AdSizeVec& src, size_t n, int* dst) {
  for (size_t k = 0; k < n; ++k) dst[k] = static_cast<int>(src[k]);
}

}  // namespace

// The zero-order sweep at tape.x_local, skipped when the tape's order-zero
// coefficients are already those of that point (the higher-order sweeps of
// an evaluation leave them as they are); returns the first range value.
static double zero_order_sweep(AdTape& tape, ZeroOrder& cache) {
  if (cache.held_by(tape)) return cache.value;
  const AdDblVec y = tape.fun.Forward(0, tape.x_local, tessivorn_trace_stream());
  cache.x = tape.x_local;
  cache.value = y[0];
  return y[0];
}

int EvalShard::f(const double* x, double* f) {
  if (tape.x_local.size() != tape.fun.Domain()) return TESSIVORN_BAD_DOMAIN_SIZE;
  if (tape.fun.Range() == 0) return TESSIVORN_NO_RANGE;
  tape.gather_local(x);
  const double value = uses_predictor() ? predictor_value(tape, *predictor)
                                        : zero_order_sweep(tape, zero_order);
  if (cppad_failed()) return TESSIVORN_CPPAD_ERROR;
  *f += value;
  return TESSIVORN_OK;
}

// The gradient subset g read from reverse-sweep partials: the order-zero
// partial of argument j sits at dw[j * stride] (stride = the sweep's order).
static void read_gradient(AdSparseRCV& g, const AdDblVec& dw, size_t stride) {
  const AdSizeVec& col = g.col();
  for (size_t e = 0; e < g.nnz(); ++e) g.set(e, dw[col[e] * stride]);
}

// Value and gradient of the selected subset, without scattering the gradient.
// Sweeping a tape whose argument does not fit its domain would read out of
// range, so that is refused up front.
static int value_and_grad(AdTape& tape, bool inner, ZeroOrder& cache, double* f) {
  if (tape.x_local.size() != tape.fun.Domain()) return TESSIVORN_BAD_DOMAIN_SIZE;
  if (tape.fun.Range() == 0) return TESSIVORN_NO_RANGE;
  AdSparseRCV& g = inner ? tape.grad_inner : tape.grad;
  CppAD::sparse_jac_work& work = inner ? tape.grad_inner_work : tape.grad_work;
  *f += zero_order_sweep(tape, cache);
  if (g.nnz() > 0 && g.nr() == tape.fun.Range() && g.nc() == tape.fun.Domain()) {
    if (tape.fun.Range() == 1) {
      // One reverse sweep on the order-zero coefficients just computed;
      // sparse_jac_rev would repeat the zero-order sweep first.
      AdDblVec unit(1);
      unit[0] = 1.0;
      read_gradient(g, tape.fun.Reverse(1, unit), 1);
      return TESSIVORN_OK;
    }
    const AdSparseRC& pattern = work.color.size() == 0 ? g.pat() : tape.empty_pattern;
    tape.fun.sparse_jac_rev(tape.x_local, g, pattern, "cppad", work);
  }
  return TESSIVORN_OK;
}

// The gradient subset g read from a gradient over the tape's domain.
static void read_local_gradient(AdSparseRCV& g, const std::vector<double>& grad_local) {
  const AdSizeVec& col = g.col();
  for (size_t e = 0; e < g.nnz(); ++e) g.set(e, grad_local[col[e]]);
}

void EvalShard::predictor_value_gradient(bool inner, double* f) {
  *f += predictor_gradient(tape, *predictor, grad_local);
  read_local_gradient(inner ? tape.grad_inner : tape.grad, grad_local);
}

int EvalShard::f_grad(const double* x, bool inner, double* f, double* grad) {
  tape.gather_local(x);
  if (uses_predictor()) {
    predictor_value_gradient(inner, f);
  } else {
    const int code = value_and_grad(tape, inner, zero_order, f);
    if (code != TESSIVORN_OK) return code;
  }
  if (cppad_failed()) return TESSIVORN_CPPAD_ERROR;
  scatter_grad(inner ? tape.grad_inner : tape.grad,
               inner ? tape.grad_inner_cols : tape.grad_cols, grad);
  return TESSIVORN_OK;
}

// Value, gradient and Hessian entries from one zero-order sweep and one
// first-order forward / second-order reverse pair per colour. The second
// order reverse sweep also returns the gradient of the weighted range (its
// order-zero partials), so the gradient costs no sweep of its own; the first
// colour's sweep supplies it. CppAD's sparse_hes would repeat the zero-order
// sweep, and the separate gradient would add a reverse sweep and another
// zero-order sweep.
// The Hessian entries are those of subset `s` with colouring `work`; the
// gradient is the inner or the outer one.
static int value_grad_hess(AdTape& tape, bool inner, AdSparseRCV& s,
                           CppAD::sparse_hes_work& work, ZeroOrder& cache, double* f) {
  if (tape.x_local.size() != tape.fun.Domain()) return TESSIVORN_BAD_DOMAIN_SIZE;
  if (tape.fun.Range() == 0) return TESSIVORN_NO_RANGE;
  AdSparseRCV& g = inner ? tape.grad_inner : tape.grad;
  const size_t n = tape.fun.Domain();
  const bool want_hess = s.nnz() > 0 && s.nr() == n && s.nc() == n &&
                         tape.hes_weight.size() == tape.fun.Range();
  // The gradient is read from the Hessian sweeps only when it is the
  // gradient of the one range value (unit weight).
  const bool fused = want_hess && tape.fun.Range() == 1 && tape.hes_weight[0] == 1.0;
  if (want_hess && work.color.size() == 0)
    tessivorn_detail::fill_symmetric_colouring(tessivorn_detail::symmetric_closure(s), s, n, work);
  if (!fused) {
    int code = value_and_grad(tape, inner, cache, f);
    if (code != TESSIVORN_OK || !want_hess) return code;
    tape.fun.sparse_hes(tape.x_local, tape.hes_weight, s, tape.empty_pattern,
                        "cppad.symmetric", work);
    return TESSIVORN_OK;
  }
  *f += zero_order_sweep(tape, cache);
  const size_t K = s.nnz();
  const bool want_grad = g.nnz() > 0 && g.nr() == tape.fun.Range() && g.nc() == n;
  AdDblVec dx(n), ddw(2 * n);
  bool grad_done = false;
  size_t k = 0;
  while (k < K) {
    const size_t colour = work.color[work.col[work.order[k]]];
    for (size_t j = 0; j < n; ++j) dx[j] = work.color[j] == colour ? 1.0 : 0.0;
    tape.fun.Forward(1, dx);
    ddw = tape.fun.Reverse(2, tape.hes_weight);
    for (; k < K && work.color[work.col[work.order[k]]] == colour; ++k)
      s.set(work.order[k], ddw[work.row[work.order[k]] * 2 + 1]);
    if (want_grad && !grad_done) {
      read_gradient(g, ddw, 2);
      grad_done = true;
    }
  }
  if (want_grad && !grad_done) read_gradient(g, tape.fun.Reverse(1, tape.hes_weight), 1);
  return TESSIVORN_OK;
}

const std::vector<char>& EvalShard::random_effect_mask() {
  if (is_gamma.size() != tape.fun.Domain()) is_gamma = random_effect_locals(tape);
  return is_gamma;
}

bool EvalShard::inner_hessian_held() {
  const AdDblVec& point = inner_hessian_point;
  if (point.size() == 0 || point.size() != tape.x_local.size()) return false;
  const std::vector<char>& is_gamma = random_effect_mask();
  for (size_t i = 0; i < point.size(); ++i)
    if (!is_gamma[i] && !(point[i] == tape.x_local[i])) return false;
  return true;
}

int EvalShard::f_grad_hess(const double* x, bool inner, double* f, double* grad,
                           double* hess, int* hess_pos) {
  tape.gather_local(x);
  AdSparseRCV& s = inner ? tape.hes_inner : tape.hes;
  const bool reuse = inner && gaussian_prior && inner_hessian_held();
  const bool by_predictor = inner && !reuse && uses_predictor();
  inner_hessian_point.clear();
  if (by_predictor) {
    *f += predictor_inner_hessian(tape, *predictor, grad_local, s);
    read_local_gradient(tape.grad_inner, grad_local);
  } else {
    double unused = 0.0;
    const bool closed_form = inner && structured != nullptr;
    const int code =
        reuse || closed_form
            ? value_and_grad(tape, true, zero_order, f)
            : value_grad_hess(tape, inner, s, inner ? tape.hes_inner_work : tape.hes_work,
                              zero_order, uses_predictor() ? &unused : f);
    if (code != TESSIVORN_OK) return code;
    if (closed_form && !reuse && !structured->inner_hessian(tape))
      return TESSIVORN_BAD_DOMAIN_SIZE;
    if (!reuse && uses_predictor()) predictor_value_gradient(inner, f);
  }
  if (cppad_failed()) return TESSIVORN_CPPAD_ERROR;
  if (inner && gaussian_prior) inner_hessian_point = tape.x_local;
  scatter_grad(inner ? tape.grad_inner : tape.grad,
               inner ? tape.grad_inner_cols : tape.grad_cols, grad);
  const AdDblVec& val = s.val();
  for (size_t k = 0; k < s.nnz(); ++k) hess[hess_pos[k]] = val[k];
  return TESSIVORN_OK;
}

// The outer entries with a fixed-effect or hyper-parameter row or column,
// coloured against the whole outer pattern (a random-effect column of the
// same colour in a row they are read from would add into them). Each fixed
// parameter a shard touches then costs about one sweep: a pair of a random
// effect and a parameter is read in the random effect's short row.
void EvalShard::build_fixed_entries() {
  const std::vector<char> is_gamma = random_effect_locals(tape);
  const size_t n = tape.fun.Domain();
  const AdSparseRCV& hes = tape.hes;
  std::vector<size_t>& outer_entry = fixed_entries.outer_entry;
  outer_entry.clear();
  for (size_t k = 0; k < hes.nnz(); ++k) {
    const size_t r = hes.row()[k], c = hes.col()[k];
    if (r >= n || c >= n || !is_gamma[r] || !is_gamma[c]) outer_entry.push_back(k);
  }
  AdSparseRC pattern(n, n, outer_entry.size());
  for (size_t e = 0; e < outer_entry.size(); ++e)
    pattern.set(e, hes.row()[outer_entry[e]], hes.col()[outer_entry[e]]);
  fixed_entries.subset = AdSparseRCV(pattern);
  fixed_entries.work.clear();
  if (!outer_entry.empty())
    tessivorn_detail::fill_symmetric_colouring(tessivorn_detail::symmetric_closure(hes),
                                               fixed_entries.subset, n, fixed_entries.work);
  fixed_entries.built = true;
}

int EvalShard::f_grad_hess_fixed(const double* x, double* f, double* grad, double* hess,
                                 int* hess_pos) {
  if (!fixed_entries.built) build_fixed_entries();
  tape.gather_local(x);
  AdSparseRCV& s = fixed_entries.subset;
  double unused = 0.0;
  int code = value_grad_hess(tape, false, s, fixed_entries.work, zero_order,
                             uses_predictor() ? &unused : f);
  if (code != TESSIVORN_OK) return code;
  if (uses_predictor()) predictor_value_gradient(false, f);
  if (cppad_failed()) return TESSIVORN_CPPAD_ERROR;
  scatter_grad(tape.grad, tape.grad_cols, grad);
  const AdDblVec& val = s.val();
  const std::vector<size_t>& outer_entry = fixed_entries.outer_entry;
  for (size_t e = 0; e < s.nnz(); ++e) hess[hess_pos[outer_entry[e]]] = val[e];
  return TESSIVORN_OK;
}

int EvalShard::hessian_vector(const double* x, const double* dir, double* f, double* hv,
                              double* grad) {
  if (tape.x_local.size() != tape.fun.Domain()) return TESSIVORN_BAD_DOMAIN_SIZE;
  if (tape.fun.Range() != 1 || tape.hes_weight.size() != 1 || tape.hes_weight[0] != 1.0)
    return TESSIVORN_NOT_SUPPORTED;
  tape.gather_local(x);
  const size_t n = tape.fun.Domain();
  const bool mapped = tape.mapped();
  if (uses_predictor()) {
    dir_local.resize(n);
    for (size_t l = 0; l < n; ++l) dir_local[l] = dir[mapped ? tape.local_to_global[l] : l];
    *f += predictor_hessian_vector(tape, *predictor, dir_local, grad_local, hv_local);
    if (cppad_failed()) return TESSIVORN_CPPAD_ERROR;
    for (size_t l = 0; l < n; ++l) hv[mapped ? tape.local_to_global[l] : l] += hv_local[l];
    if (grad != nullptr)
      for (size_t l = 0; l < n; ++l) grad[mapped ? tape.local_to_global[l] : l] += grad_local[l];
    return TESSIVORN_OK;
  }
  *f += zero_order_sweep(tape, zero_order);
  AdDblVec d(n);
  for (size_t l = 0; l < n; ++l) d[l] = dir[mapped ? tape.local_to_global[l] : l];
  tape.fun.Forward(1, d);
  const AdDblVec ddw = tape.fun.Reverse(2, tape.hes_weight);
  if (cppad_failed()) return TESSIVORN_CPPAD_ERROR;
  for (size_t l = 0; l < n; ++l) hv[mapped ? tape.local_to_global[l] : l] += ddw[2 * l + 1];
  if (grad != nullptr)
    for (size_t l = 0; l < n; ++l) grad[mapped ? tape.local_to_global[l] : l] += ddw[2 * l];
  return TESSIVORN_OK;
}

int EvalShard::get_sizes(int* n_inner, int* n_outer, int* n_beta, int* n_theta,
                         int* nnz_grad_inner, int* nnz_grad_outer, int* nnz_hes_inner,
                         int* nnz_hes_outer) {
  const int n = static_cast<int>(tape.param_count());
  *n_inner = n;
  *n_outer = n;
  *n_beta = static_cast<int>(tape.n_beta);
  *n_theta = static_cast<int>(tape.n_theta);
  *nnz_grad_inner = static_cast<int>(tape.grad_inner.nnz());
  *nnz_grad_outer = static_cast<int>(tape.grad.nnz());
  *nnz_hes_inner = static_cast<int>(tape.hes_inner.nnz());
  *nnz_hes_outer = static_cast<int>(tape.hes.nnz());
  return TESSIVORN_OK;
}

int EvalShard::get_sparse_pattern(int* grad_inner, int* grad, int* row_hess_inner,
                                  int* col_hess_inner, int* row_hess, int* col_hess) {
  const AdTape& t = tape;
  if (t.grad_inner_cols.size() == t.grad_inner.nnz())
    write_ints(t.grad_inner_cols, grad_inner);
  else
    write_ints(t.grad_inner.col(), t.grad_inner.nnz(), grad_inner);
  if (t.grad_cols.size() == t.grad.nnz())
    write_ints(t.grad_cols, grad);
  else
    write_ints(t.grad.col(), t.grad.nnz(), grad);
  const size_t ni = t.hes_inner.nnz();
  if (t.hes_inner_rows.size() == ni && t.hes_inner_cols.size() == ni) {
    write_ints(t.hes_inner_rows, row_hess_inner);
    write_ints(t.hes_inner_cols, col_hess_inner);
  } else {
    write_ints(t.hes_inner.row(), ni, row_hess_inner);
    write_ints(t.hes_inner.col(), ni, col_hess_inner);
  }
  const size_t no = t.hes.nnz();
  if (t.hes_rows.size() == no && t.hes_cols.size() == no) {
    write_ints(t.hes_rows, row_hess);
    write_ints(t.hes_cols, col_hess);
  } else {
    write_ints(t.hes.row(), no, row_hess);
    write_ints(t.hes.col(), no, col_hess);
  }
  return TESSIVORN_OK;
}

int EvalShard::assign_memory() {
  const size_t n = tape.fun.Domain();
  if (n == 0) return TESSIVORN_NO_DOMAIN;
  tape.trace_weight.clear();
  tape.trace_zero.clear();
  tape.trace_dir.clear();
  tape.trace_dir.resize(n);
  tape.trace_zero.resize(n);
  for (size_t k = 0; k < n; ++k) tape.trace_zero[k] = 0.0;
  tape.trace_weight.resize(3);
  tape.trace_weight[0] = 0.0;
  tape.trace_weight[1] = 0.0;
  tape.trace_weight[2] = 1.0;
  // The trace through the linear predictors sweeps the predictor form, not
  // this tape: its Taylor buffers stay at the orders the evaluations use.
  if (uses_predictor()) return TESSIVORN_OK;
  size_t r = tape.fun.size_direction();
  tape.fun.capacity_order(3, r == 0 ? 1 : r);
  return TESSIVORN_OK;
}

bool EvalShard::uses_predictor() {
  return predictor != nullptr && !gaussian_prior && predictor_fits(tape, *predictor);
}

const char* EvalShard::derivative_path() {
  if (uses_predictor()) return "linear predictor";
  if (structured != nullptr) return "structured precision";
  return gaussian_prior ? "Gaussian prior" : "colouring";
}

size_t EvalShard::predictor_variables() {
  return uses_predictor() ? predictor->n_slots() : 0;
}

void EvalShard::release_eval_buffers() {
  if (predictor != nullptr) predictor_release(*predictor);
  zero_order = ZeroOrder();
  ad_shard::release_eval_buffers();
}

ad_shard* EvalShard::clone() const {
  EvalShard* copy = new EvalShard(clone_group_pack(tape));
  copy->factory = factory;
  copy->gaussian_prior = gaussian_prior;
  copy->trace_colouring = trace_colouring;
  if (predictor != nullptr) copy->predictor = predictor->clone();
  if (structured != nullptr) copy->structured = structured->clone();
  return copy;
}

int EvalShard::trace_hinv_t(const double* x, const int* Lp, const int* Li,
                            const double* Lx, size_t ncol, size_t Lp_len,
                            size_t Li_len, size_t Lx_len, const int* col_p,
                            const int* col_i, size_t col_p_len, size_t col_i_len,
                            double* acc) {
  zero_order = ZeroOrder();  // the kernel sweeps at its own point
  return shard_trace_hinv_t(tape, x, Lp, Li, Lx, ncol, Lp_len, Li_len, Lx_len, col_p, col_i,
                            col_p_len, col_i_len, acc);
}

int EvalShard::trace_hinv_from_h(const double* x, const double* h, const int* index,
                                 size_t n_h, size_t n_index, double* acc) {
  if (uses_predictor())
    return shard_trace_from_predictor(tape, *predictor, x, h, index, n_h, n_index, acc);
  if (structured != nullptr)
    return shard_trace_structured(tape, *structured, x, h, index, n_h, n_index, acc);
  const int code =
      shard_trace_hinv_from_h(tape, trace_colouring, x, h, index, n_h, n_index, zero_order,
                              gaussian_prior ? &random_effect_mask() : nullptr, acc);
  // A sweep at another point leaves coefficients whose value is not kept.
  if (gaussian_prior || !zero_order.held_by(tape)) zero_order = ZeroOrder();
  return code;
}
