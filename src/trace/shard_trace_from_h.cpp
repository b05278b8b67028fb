// The tape-backed shard's trace from selected values of H^{-1}. For each
// colour c of the shard's random-effect Hessian pattern (trace_colouring.h)
// the bilinear form w_c' f'' d_c is differentiated by polarisation,
//   w' A d = 1/2 (q(w + s d) - q(w - s d)) / s,  q(v) = 1/2 v' A v,
// each q from one third-order Taylor sweep; s, the largest |w_c|, keeps both
// directions of one magnitude so the difference loses no digits. A colour
// that reads only diagonal entries with non-negative weights (independent
// effects: H^{-1} has a positive diagonal) needs a single sweep. The cost is
// at most two sweeps per colour, independent of how many random effects the
// shard touches. For a zero-mean Gaussian in the random effects the forms are
// differences of gradients (trace/quadratic_prior_forms.h); a structured
// precision needs no sweep at all (terms/random_structured_form.h).
#include <algorithm>
#include <cmath>
#include <optional>

#include "parallel/eval_guard.h"
#include "shards/predictor_form.h"
#include "trace/quadratic_prior_forms.h"
#include "trace/shard_trace_kernel.h"
#include "trace/trace_buffers.h"
#include "terms/random_structured_form.h"

namespace {

// Adds weight * d/dx_i q(dir) for every local variable i into acc.
void add_quadratic_sweep(AdTape& tape, const AdDblVec& dir, double weight, double* acc) {
  tape.trace_weight[2] = weight;
  tape.fun.Forward(1, dir, tessivorn_trace_stream());
  tape.fun.Forward(2, tape.trace_zero, tessivorn_trace_stream());
  const AdDblVec dw = tape.fun.Reverse(3, tape.trace_weight);
  const size_t n_domain = tape.fun.Domain();
  const bool mapped = tape.mapped();
  for (size_t i = 0; i < n_domain; ++i)
    acc[mapped ? tape.local_to_global[i] : i] += dw[3 * i];
}

bool non_negative_on_members(const TraceColouring& tc, size_t c, const AdDblVec& w) {
  for (size_t m = tc.member_start[c]; m < tc.member_start[c + 1]; ++m)
    if (!(w[tc.members[m]] >= 0.0)) return false;
  return true;
}

// The checks of a trace from H^{-1}: a status code, or -1 when there is a
// trace to compute (every index within h).
int check_hinv_inputs(const AdTape& tape, const double* x, const double* h, const int* index,
                      size_t n_h, size_t n_index, const double* acc) {
  if (x == nullptr || acc == nullptr) return TRACE_NULL_INPUT;
  if (n_index != tape.hes_inner.nnz()) return TRACE_HINV_INDEX_COUNT;
  if (n_index == 0) return TRACE_OK;
  if (h == nullptr || index == nullptr) return TRACE_NULL_INPUT;
  for (size_t k = 0; k < n_index; ++k)
    if (index[k] < 0 || static_cast<size_t>(index[k]) >= n_h)
      return TRACE_HINV_INDEX_OUT_OF_RANGE;
  return -1;
}

}  // namespace

namespace {

// Runs `trace` (a status code) after the checks of a trace from H^{-1}, with
// the tape's point gathered from x; a CppAD error raised meanwhile fails it.
template <class Trace>
int checked_trace(AdTape& tape, const double* x, const double* h, const int* index,
                  size_t n_h, size_t n_index, double* acc, Trace trace) {
  const int checked = check_hinv_inputs(tape, x, h, index, n_h, n_index, acc);
  if (checked >= 0) return checked;
  tape.gather_local(x);
  std::atomic<int>& cppad_flag = tessivorn_cppad_err_flag();
  const int flag_before = cppad_flag.load(std::memory_order_relaxed);
  const int code = trace();
  if (code != TRACE_OK) return code;
  if (cppad_flag.load(std::memory_order_relaxed) != flag_before) return TRACE_CPPAD_ERROR;
  return TRACE_OK;
}

}  // namespace

int shard_trace_from_predictor(AdTape& tape, PredictorForm& form, const double* x,
                               const double* h, const int* index, size_t n_h, size_t n_index,
                               double* acc) {
  return checked_trace(tape, x, h, index, n_h, n_index, acc, [&] {
    predictor_trace(tape, form, h, index, acc);
    return static_cast<int>(TRACE_OK);
  });
}

int shard_trace_structured(AdTape& tape, StructuredForm& form, const double* x,
                           const double* h, const int* index, size_t n_h, size_t n_index,
                           double* acc) {
  return checked_trace(tape, x, h, index, n_h, n_index, acc, [&] {
    return static_cast<int>(form.trace(tape, h, index, acc) ? TRACE_OK : TRACE_EMPTY_PARAMETERS);
  });
}

int shard_trace_hinv_from_h(AdTape& tape, TraceColouring& trace_colouring, const double* x,
                            const double* h, const int* index, size_t n_h, size_t n_index,
                            const ZeroOrder& zero_order,
                            const std::vector<char>* prior_random_effects, double* acc) {
  const int checked = check_hinv_inputs(tape, x, h, index, n_h, n_index, acc);
  if (checked >= 0) return checked;
  const size_t n_domain = tape.fun.Domain();
  if (n_domain == 0) return TRACE_EMPTY_PARAMETERS;

  TraceBufferRelease release{tape};
  if (tape.x_local.size() != n_domain) return TRACE_EMPTY_PARAMETERS;
  if (!trace_buffers_fit(tape, n_domain) || tape.fun.Range() != 1)
    return TRACE_BUFFERS_NOT_ASSIGNED;
  if (!trace_colouring.built) trace_colouring = build_trace_colouring(tape);
  const TraceColouring& tc = trace_colouring;
  if (tc.n_colours() == 0) return TRACE_OK;

  tape.gather_local(x);
  std::atomic<int>& cppad_flag = tessivorn_cppad_err_flag();
  const int flag_before = cppad_flag.load(std::memory_order_relaxed);
  // The Gaussian forms sweep at their own points, never at x itself.
  std::optional<QuadraticPriorForms> prior;
  if (prior_random_effects != nullptr)
    prior.emplace(tape, *prior_random_effects);
  else if (!zero_order.held_by(tape))
    tape.fun.Forward(0, tape.x_local, tessivorn_trace_stream());
  auto add_quadratic = [&](const AdDblVec& d, double weight) {
    if (prior)
      prior->add(d, weight, acc);
    else
      add_quadratic_sweep(tape, d, weight, acc);
  };

  AdDblVec w(n_domain);
  AdDblVec& dir = tape.trace_dir;
  for (size_t c = 0; c < tc.n_colours(); ++c) {
    for (size_t i = 0; i < n_domain; ++i) w[i] = 0.0;
    for (size_t t = tc.target_start[c]; t < tc.target_start[c + 1]; ++t)
      w[tc.target_row[t]] += tc.target_scale[t] * h[index[tc.target_entry[t]]];
    double scale = 0.0;
    bool finite = true;
    for (size_t t = tc.target_start[c]; t < tc.target_start[c + 1]; ++t) {
      const double v = w[tc.target_row[t]];
      finite = finite && std::isfinite(v);
      scale = std::max(scale, std::fabs(v));
    }
    // A NaN weight must reach the result, so it is swept with unit scale.
    if (!finite) scale = 1.0;
    if (scale == 0.0) continue;
    if (finite && tc.diagonal_only[c] && non_negative_on_members(tc, c, w)) {
      // One sweep instead of two: sum_r w_r f_rr = u' f'' u, u_r = sqrt(w_r)
      // (members of one colour share no Hessian entry).
      for (size_t i = 0; i < n_domain; ++i) dir[i] = 0.0;
      for (size_t m = tc.member_start[c]; m < tc.member_start[c + 1]; ++m)
        dir[tc.members[m]] = std::sqrt(w[tc.members[m]]);
      add_quadratic(dir, 1.0);
      continue;
    }
    for (int sign : {1, -1}) {
      for (size_t i = 0; i < n_domain; ++i) dir[i] = w[i];
      for (size_t m = tc.member_start[c]; m < tc.member_start[c + 1]; ++m)
        dir[tc.members[m]] += sign * scale;
      add_quadratic(dir, sign * 0.25 / scale);
    }
  }
  if (prior) prior->finish(acc);
  if (cppad_flag.load(std::memory_order_relaxed) != flag_before) return TRACE_CPPAD_ERROR;
  return TRACE_OK;
}
