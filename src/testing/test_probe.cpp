// Internal entry for the tests, not part of the API: tapes the atomic
// headers of inst/include (the ones extension packages compile) and reports
// values, Taylor coefficients, partials and sparsity patterns, the payloads
// of the quadratic-form atomic alive, and the owner-thread check of shards
// inside a parallel region. Compiled with the package so that the tests need
// no compiler of their own.
#include <tessivorn/atomics/lgamma_atomic.h>
#include <tessivorn/atomics/log_erfc_atomic.h>
#include <tessivorn/atomics/log_pnorm_atomic.h>
#include <tessivorn/atomics/quadform_atomic.h>
#include <tessivorn/atomics/tweedie_log_w_atomic.h>

#include "parallel/eval_guard.h"
#include "testing/selected_inverse_probe.h"

#include <limits>
#include <memory>

#ifdef _OPENMP
#include <omp.h>
#endif

// Probes of src/sparse (test_sparse_probe.cpp), named "sparse_...".
SEXP sparse_probe(const std::string& what, const Rcpp::List& a);

namespace {

typedef CppAD::AD<double> AD;
typedef CppAD::vector<AD> ADv;
typedef CppAD::vector<double> Dv;
typedef CppAD::sparse_rc<CppAD::vector<size_t> > Pattern;

// The line a = a0 + slope * z of the "tweedie_log_w_line" probe.
constexpr double tweedie_line_a0 = 1.5;
constexpr double tweedie_line_slope = 0.25;

AD apply_scalar(const std::string& which, const AD& x) {
  if (which == "lgamma") return tessivorn::detail::lgamma_ad(x);
  if (which == "log_erfc") return tessivorn::detail::log_erfc(x);
  if (which == "log_pnorm") return tessivorn::detail::log_pnorm(x);
  // The two-argument series along a line, so both arguments and their
  // mixed derivatives move with x.
  if (which == "tweedie_log_w_line")
    return tessivorn::detail::tweedie_log_w(x, tweedie_line_a0 + tweedie_line_slope * x);
  Rcpp::stop("unknown atomic %s", which);
}

Rcpp::NumericVector to_r(const Dv& v) { return Rcpp::NumericVector(v.begin(), v.end()); }

Rcpp::IntegerMatrix pattern_to_r(const Pattern& pattern) {
  Rcpp::IntegerMatrix out(pattern.nnz(), 2);
  CppAD::vector<size_t> order = pattern.row_major();
  for (size_t k = 0; k < pattern.nnz(); ++k) {
    out(k, 0) = static_cast<int>(pattern.row()[order[k]]);
    out(k, 1) = static_cast<int>(pattern.col()[order[k]]);
  }
  return out;
}

Pattern identity_pattern(size_t n) {
  Pattern eye(n, n, n);
  for (size_t k = 0; k < n; ++k) eye.set(k, k, k);
  return eye;
}

// Jacobian pattern (forward), Hessian pattern by forward and by reverse mode.
Rcpp::List sparsity_of(CppAD::ADFun<double>& f) {
  const size_t n = f.Domain();
  Pattern jac, hes_for, hes_rev;
  f.for_jac_sparsity(identity_pattern(n), false, false, false, jac);
  CppAD::vector<bool> select_x(n), select_y(1);
  for (size_t k = 0; k < n; ++k) select_x[k] = true;
  select_y[0] = true;
  f.for_hes_sparsity(select_x, select_y, false, hes_for);
  f.rev_hes_sparsity(select_y, false, false, hes_rev);
  return Rcpp::List::create(Rcpp::Named("jac") = pattern_to_r(jac),
                            Rcpp::Named("hes_for") = pattern_to_r(hes_for),
                            Rcpp::Named("hes_rev") = pattern_to_r(hes_rev));
}


typedef std::shared_ptr<const tessivorn::quadform::Payload> PayloadPtr;

void payload_finalizer(SEXP handle) {
  delete static_cast<PayloadPtr*>(R_ExternalPtrAddr(handle));
  R_ClearExternalPtr(handle);
}

// R holds a registered payload through this handle, as a tape would.
SEXP payload_handle(PayloadPtr payload) {
  Rcpp::Shield<SEXP> tag(Rf_install("quadform_payload"));
  Rcpp::Shield<SEXP> handle(R_MakeExternalPtr(new PayloadPtr(std::move(payload)), tag,
                                              R_NilValue));
  R_RegisterCFinalizerEx(handle, payload_finalizer, TRUE);
  return handle;
}

const tessivorn::quadform::Payload& payload_of(SEXP handle) {
  if (TYPEOF(handle) != EXTPTRSXP || R_ExternalPtrTag(handle) != Rf_install("quadform_payload") ||
      R_ExternalPtrAddr(handle) == nullptr)
    Rcpp::stop("expected a quadform payload handle");
  return **static_cast<PayloadPtr*>(R_ExternalPtrAddr(handle));
}


// Taylor coefficients y(0..K) of f(x(t)) for x(t) = x0 + sum_k higher[k] t^k,
// by one forward sweep of order K (at_once) or K + 1 sweeps of one order
// each; then the partials of sum_k py[k] y(k) by one reverse sweep.
Rcpp::List scalar_taylor(std::string which, double x0, Rcpp::NumericVector higher,
                         Rcpp::NumericVector py, bool at_once) {
  ADv ax(1), ay(1);
  ax[0] = x0;
  CppAD::Independent(ax);
  ay[0] = apply_scalar(which, ax[0]);
  CppAD::ADFun<double> f(ax, ay);
  const size_t K = higher.size();
  Dv y(K + 1);
  if (at_once) {
    Dv xq(K + 1);
    xq[0] = x0;
    for (size_t k = 0; k < K; ++k) xq[k + 1] = higher[k];
    y = f.Forward(K, xq);
  } else {
    Dv xk(1);
    xk[0] = x0;
    y[0] = f.Forward(0, xk)[0];
    for (size_t k = 1; k <= K; ++k) {
      xk[0] = higher[k - 1];
      y[k] = f.Forward(k, xk)[0];
    }
  }
  Dv w(static_cast<size_t>(py.size()));
  for (size_t k = 0; k < w.size(); ++k) w[k] = py[k];
  Dv px = w.size() > 0 ? f.Reverse(w.size(), w) : Dv(0);
  return Rcpp::List::create(Rcpp::Named("y") = to_r(y), Rcpp::Named("px") = to_r(px));
}

// Patterns of f(z0, z1) = atomic(z0) + z1.
Rcpp::List scalar_sparsity(std::string which) {
  ADv ax(2), ay(1);
  ax[0] = 0.5;
  ax[1] = 1.0;
  CppAD::Independent(ax);
  ay[0] = apply_scalar(which, ax[0]) + ax[1];
  CppAD::ADFun<double> f(ax, ay);
  return sparsity_of(f);
}

SEXP quadform_register(Rcpp::IntegerVector p, Rcpp::IntegerVector i,
                       Rcpp::NumericVector x, int n) {
  if (n < 0) Rcpp::stop("n must not be negative");
  tessivorn::quadform::Payload payload;
  payload.p.assign(p.begin(), p.end());
  payload.i.assign(i.begin(), i.end());
  payload.x.assign(x.begin(), x.end());
  payload.n = static_cast<size_t>(n);
  return payload_handle(
      tessivorn::quadform::quadform_atomic_instance().register_payload(std::move(payload)));
}

SEXP quadform_register_diagonal(Rcpp::NumericVector d) {
  return payload_handle(tessivorn::quadform::quadform_atomic_instance().register_diagonal(
      std::vector<double>(d.begin(), d.end())));
}

// Value at constant arguments (no tape).
// The atomic reports arguments of the wrong length to CppAD, whose handler
// here only records the error: they are refused before the call.
void check_arguments(const tessivorn::quadform::Payload& q, size_t n) {
  if (n != q.n) Rcpp::stop("the payload takes %d arguments, not %d", static_cast<int>(q.n),
                           static_cast<int>(n));
}

double quadform_value(SEXP handle, Rcpp::NumericVector x0) {
  const size_t id = payload_of(handle).call_id;
  check_arguments(payload_of(handle), x0.size());
  ADv ax(static_cast<size_t>(x0.size())), ay(1);
  for (R_xlen_t k = 0; k < x0.size(); ++k) ax[k] = x0[k];
  tessivorn::quadform::quadform_atomic_instance()(id, ax, ay);
  return CppAD::Value(ay[0]);
}

// Tapes y = x'Qx over n = length(x0) arguments; Taylor coefficients of
// orders 0..2 (one sweep and one sweep per order), reverse partials of
// sum_k py[k] y(k) (laid out argument-major, 3 orders each), the Hessian at
// x0 and the sparsity patterns.
Rcpp::List quadform_eval(SEXP handle, Rcpp::NumericVector x0, Rcpp::NumericVector x1,
                         Rcpp::NumericVector x2, Rcpp::NumericVector py) {
  const size_t id = payload_of(handle).call_id;
  const size_t n = x0.size();
  check_arguments(payload_of(handle), n);
  if (static_cast<size_t>(x1.size()) != n || static_cast<size_t>(x2.size()) != n ||
      py.size() != 3)
    Rcpp::stop("x0, x1 and x2 must have one length and py length 3");
  ADv ax(n), ay(1);
  for (size_t k = 0; k < n; ++k) ax[k] = x0[k];
  CppAD::Independent(ax);
  tessivorn::quadform::quadform_atomic_instance()(id, ax, ay);
  CppAD::ADFun<double> f(ax, ay);

  Dv xq(3 * n), d0(n), d1(n), d2(n);
  for (size_t k = 0; k < n; ++k) {
    xq[3 * k] = d0[k] = x0[k];
    xq[3 * k + 1] = d1[k] = x1[k];
    xq[3 * k + 2] = d2[k] = x2[k];
  }
  Dv y_once = f.Forward(2, xq);
  Dv y_steps(3);
  y_steps[0] = f.Forward(0, d0)[0];
  y_steps[1] = f.Forward(1, d1)[0];
  y_steps[2] = f.Forward(2, d2)[0];
  Dv w(3);
  for (size_t k = 0; k < 3; ++k) w[k] = py[k];
  Dv px = f.Reverse(3, w);
  Dv hessian = f.Hessian(d0, 0);
  Rcpp::List sparsity = sparsity_of(f);
  return Rcpp::List::create(
      Rcpp::Named("y_once") = to_r(y_once), Rcpp::Named("y_steps") = to_r(y_steps),
      Rcpp::Named("px") = to_r(px), Rcpp::Named("hessian") = to_r(hessian),
      Rcpp::Named("jac") = sparsity["jac"], Rcpp::Named("hes_for") = sparsity["hes_for"],
      Rcpp::Named("hes_rev") = sparsity["hes_rev"]);
}

// Whether y = x'Qx is a variable when only the arguments in `variable`
// (0-based) depend on the independent variable z.
bool quadform_result_is_variable(SEXP handle, int n, Rcpp::IntegerVector variable) {
  const size_t id = payload_of(handle).call_id;
  if (n < 0) Rcpp::stop("n must not be negative");
  check_arguments(payload_of(handle), static_cast<size_t>(n));
  for (int k : variable)
    if (k < 0 || k >= n) Rcpp::stop("variable %d outside 0..%d", k, n - 1);
  ADv az(1), ax(n), ay(1);
  az[0] = 2.0;
  CppAD::Independent(az);
  for (int k = 0; k < n; ++k) ax[k] = 1.0 + k;
  for (int k : variable) ax[k] = az[0];
  tessivorn::quadform::quadform_atomic_instance()(id, ax, ay);
  CppAD::ADFun<double> f(az, ay);
  return !f.Parameter(0);
}

// Variable counts before and after optimisation of y = quadform(exp(z)),
// and the gradients at z before and after.
Rcpp::List quadform_optimize(SEXP handle, Rcpp::NumericVector z) {
  const size_t id = payload_of(handle).call_id;
  check_arguments(payload_of(handle), z.size());
  const size_t n = z.size();
  ADv az(n), ax(n), ay(1);
  for (size_t k = 0; k < n; ++k) az[k] = z[k];
  CppAD::Independent(az);
  for (size_t k = 0; k < n; ++k) ax[k] = CppAD::exp(az[k]);
  tessivorn::quadform::quadform_atomic_instance()(id, ax, ay);
  CppAD::ADFun<double> f(az, ay);
  Dv zd(n);
  for (size_t k = 0; k < n; ++k) zd[k] = z[k];
  const size_t before = f.size_var();
  Dv grad_before = f.Jacobian(zd);
  f.optimize();
  Dv grad_after = f.Jacobian(zd);
  return Rcpp::List::create(Rcpp::Named("before") = static_cast<int>(before),
                            Rcpp::Named("after") = static_cast<int>(f.size_var()),
                            Rcpp::Named("grad_before") = to_r(grad_before),
                            Rcpp::Named("grad_after") = to_r(grad_after));
}

// Results of callbacks called directly with unsupported orders, unknown call
// ids or argument vectors of the wrong size.
Rcpp::LogicalVector quadform_callbacks(SEXP handle) {
  tessivorn::quadform::atomic_quadform& op = tessivorn::quadform::quadform_atomic_instance();
  const tessivorn::quadform::Payload& q = payload_of(handle);
  const size_t id = q.call_id;
  const size_t n = q.n;
  const size_t unknown_id = std::numeric_limits<size_t>::max();
  CppAD::vector<bool> select_y(1), select_x(n);
  select_y[0] = true;
  Dv tx4(4 * n, 1.0), tx3(3 * n, 1.0), tx1(n, 1.0), ty(4), px, py4(4, 1.0);
  CppAD::vector<CppAD::ad_type_enum> type_x(n + 1), type_y(1);
  return Rcpp::LogicalVector::create(
      Rcpp::Named("forward_order_2") = op.forward(id, select_y, 0, 2, tx3, ty),
      Rcpp::Named("forward_order_3") = op.forward(id, select_y, 0, 3, tx4, ty),
      Rcpp::Named("forward_short_x") =
          op.forward(id, select_y, 0, 2, Dv(3 * n - 1), ty),
      Rcpp::Named("forward_unknown_id") =
          op.forward(unknown_id, select_y, 0, 0, tx1, ty),
      Rcpp::Named("reverse_order_3") = op.reverse(id, select_x, 3, tx4, ty, px, py4),
      Rcpp::Named("reverse_short_py") =
          op.reverse(id, select_x, 2, tx3, ty, px, Dv(2)),
      Rcpp::Named("for_type_wrong_n") = op.for_type(id, type_x, type_y));
}

int quadform_call_id(SEXP handle) { return static_cast<int>(payload_of(handle).call_id); }

int quadform_live_payloads() {
  return static_cast<int>(tessivorn::quadform::quadform_atomic_instance().live_payloads());
}

// tessivorn_shard_thread_ok for a tape owned by each thread of a team of
// `threads`, asked by every thread of the team (row: asking thread, column:
// owner), then once outside the region.
Rcpp::List shard_thread_ok(int threads) {
  if (threads < 1 || threads > 8) Rcpp::stop("threads must be in 1..8");
  std::vector<AdTape> tapes(static_cast<size_t>(threads));
  for (int t = 0; t < threads; ++t) tapes[t].owner_thread = static_cast<std::uint64_t>(t);
  Rcpp::LogicalMatrix ok(threads, threads);
  std::vector<int> answers(static_cast<size_t>(threads * threads), NA_LOGICAL);
  int team = 1;
#ifdef _OPENMP
#pragma omp parallel num_threads(threads)
  {
#pragma omp single
    team = omp_get_num_threads();
    const int t = omp_get_thread_num();
    for (int owner = 0; owner < threads; ++owner)
      answers[t * threads + owner] = tessivorn_shard_thread_ok(tapes[owner]) ? 1 : 0;
  }
#else
  for (int owner = 0; owner < threads; ++owner)
    answers[owner] = tessivorn_shard_thread_ok(tapes[owner]) ? 1 : 0;
#endif
  for (int t = 0; t < threads; ++t)
    for (int owner = 0; owner < threads; ++owner) ok(t, owner) = answers[t * threads + owner];
  Rcpp::LogicalVector outside(threads);
  for (int owner = 0; owner < threads; ++owner)
    outside[owner] = tessivorn_shard_thread_ok(tapes[owner]);
  return Rcpp::List::create(Rcpp::Named("team") = team, Rcpp::Named("inside") = ok,
                            Rcpp::Named("outside") = outside);
}

template <class T>
T arg(const Rcpp::List& args, int k) {
  if (k >= args.size()) Rcpp::stop("test probe: missing argument %d", k + 1);
  return Rcpp::as<T>(args[k]);
}

// The session's OpenMP defaults as any OpenMP code sees them: list(max_threads,
// dynamic); args list(max_threads) sets the default team size first.
SEXP omp_defaults(const Rcpp::List& a) {
#ifdef _OPENMP
  if (a.size() > 0) omp_set_num_threads(arg<int>(a, 0));
  return Rcpp::List::create(Rcpp::Named("max_threads") = omp_get_max_threads(),
                            Rcpp::Named("dynamic") = omp_get_dynamic() != 0);
#else
  (void)a;
  return Rcpp::List::create(Rcpp::Named("max_threads") = 1, Rcpp::Named("dynamic") = false);
#endif
}

SEXP test_probe(const std::string& what, const Rcpp::List& a) {
  if (what.compare(0, 7, "sparse_") == 0) return sparse_probe(what, a);
  if (what == "scalar_taylor")
    return scalar_taylor(arg<std::string>(a, 0), arg<double>(a, 1),
                         arg<Rcpp::NumericVector>(a, 2), arg<Rcpp::NumericVector>(a, 3),
                         arg<bool>(a, 4));
  if (what == "scalar_sparsity") return scalar_sparsity(arg<std::string>(a, 0));
  if (what == "quadform_register")
    return quadform_register(arg<Rcpp::IntegerVector>(a, 0), arg<Rcpp::IntegerVector>(a, 1),
                             arg<Rcpp::NumericVector>(a, 2), arg<int>(a, 3));
  if (what == "quadform_register_diagonal")
    return quadform_register_diagonal(arg<Rcpp::NumericVector>(a, 0));
  if (what == "quadform_value")
    return Rcpp::wrap(quadform_value(arg<SEXP>(a, 0), arg<Rcpp::NumericVector>(a, 1)));
  if (what == "quadform_eval")
    return quadform_eval(arg<SEXP>(a, 0), arg<Rcpp::NumericVector>(a, 1),
                         arg<Rcpp::NumericVector>(a, 2), arg<Rcpp::NumericVector>(a, 3),
                         arg<Rcpp::NumericVector>(a, 4));
  if (what == "quadform_result_is_variable")
    return Rcpp::wrap(quadform_result_is_variable(arg<SEXP>(a, 0), arg<int>(a, 1),
                                                  arg<Rcpp::IntegerVector>(a, 2)));
  if (what == "quadform_optimize")
    return quadform_optimize(arg<SEXP>(a, 0), arg<Rcpp::NumericVector>(a, 1));
  if (what == "quadform_callbacks") return quadform_callbacks(arg<SEXP>(a, 0));
  if (what == "quadform_call_id") return Rcpp::wrap(quadform_call_id(arg<SEXP>(a, 0)));
  if (what == "quadform_live_payloads") return Rcpp::wrap(quadform_live_payloads());
  if (what == "shard_thread_ok") return shard_thread_ok(arg<int>(a, 0));
  if (what == "omp_defaults") return omp_defaults(a);
  if (what == "selected_inverse")
    return selected_inverse_probe(arg<Rcpp::S4>(a, 0), arg<Rcpp::IntegerVector>(a, 1),
                                  arg<Rcpp::S4>(a, 2), arg<int>(a, 3),
                                  arg<Rcpp::IntegerVector>(a, 4));
  if (what == "selected_inverse_on_layout") {
    selected_inverse_layout_probe(arg<Rcpp::S4>(a, 0), arg<Rcpp::S4>(a, 1));
    return R_NilValue;
  }
  Rcpp::stop("unknown test probe %s", what.c_str());
}

}  // namespace

extern "C" SEXP _tessivorn_test_probe(SEXP whatSEXP, SEXP argsSEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  result = test_probe(Rcpp::as<std::string>(whatSEXP), Rcpp::List(argsSEXP));
  return result;
  END_RCPP
}
