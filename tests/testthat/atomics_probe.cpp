// Tapes the installed atomic headers and returns values, Taylor
// coefficients, partials and sparsity patterns for test-atomics.R.
// [[Rcpp::depends(RcppEigen, RCppAD, tessivorn)]]
// [[Rcpp::plugins(cpp17)]]
#include <tessivorn/atomics/lgamma_atomic.h>
#include <tessivorn/atomics/log_erfc_atomic.h>
#include <tessivorn/atomics/quadform_atomic.h>

namespace {

typedef CppAD::AD<double> AD;
typedef CppAD::vector<AD> ADv;
typedef CppAD::vector<double> Dv;
typedef CppAD::sparse_rc<CppAD::vector<size_t> > Pattern;

AD apply_scalar(const std::string& which, const AD& x) {
  if (which == "lgamma") return tessivorn::detail::lgamma_ad(x);
  if (which == "log_erfc") return tessivorn::detail::log_erfc(x);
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

}  // namespace

// Taylor coefficients y(0..K) of f(x(t)) for x(t) = x0 + sum_k higher[k] t^k,
// by one forward sweep of order K (at_once) or K + 1 sweeps of one order
// each; then the partials of sum_k py[k] y(k) by one reverse sweep.
// [[Rcpp::export]]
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
// [[Rcpp::export]]
Rcpp::List scalar_sparsity(std::string which) {
  ADv ax(2), ay(1);
  ax[0] = 0.5;
  ax[1] = 1.0;
  CppAD::Independent(ax);
  ay[0] = apply_scalar(which, ax[0]) + ax[1];
  CppAD::ADFun<double> f(ax, ay);
  return sparsity_of(f);
}

// [[Rcpp::export]]
int quadform_register(Rcpp::IntegerVector p, Rcpp::IntegerVector i,
                      Rcpp::NumericVector x, int n) {
  tessivorn::quadform::Payload payload;
  payload.p.assign(p.begin(), p.end());
  payload.i.assign(i.begin(), i.end());
  payload.x.assign(x.begin(), x.end());
  payload.n = static_cast<size_t>(n);
  return static_cast<int>(
      tessivorn::quadform::quadform_atomic_instance().register_payload(std::move(payload)));
}

// [[Rcpp::export]]
int quadform_register_diagonal(Rcpp::NumericVector d) {
  return static_cast<int>(tessivorn::quadform::quadform_atomic_instance().register_diagonal(
      std::vector<double>(d.begin(), d.end())));
}

// Value at constant arguments (no tape).
// [[Rcpp::export]]
double quadform_value(int id, Rcpp::NumericVector x0) {
  ADv ax(static_cast<size_t>(x0.size())), ay(1);
  for (R_xlen_t k = 0; k < x0.size(); ++k) ax[k] = x0[k];
  tessivorn::quadform::quadform_atomic_instance()(id, ax, ay);
  return CppAD::Value(ay[0]);
}

// Tapes y = x'Qx over n = length(x0) arguments; Taylor coefficients of
// orders 0..2 (one sweep and one sweep per order), reverse partials of
// sum_k py[k] y(k) (laid out argument-major, 3 orders each), the Hessian at
// x0 and the sparsity patterns.
// [[Rcpp::export]]
Rcpp::List quadform_eval(int id, Rcpp::NumericVector x0, Rcpp::NumericVector x1,
                         Rcpp::NumericVector x2, Rcpp::NumericVector py) {
  const size_t n = x0.size();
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
// [[Rcpp::export]]
bool quadform_result_is_variable(int id, int n, Rcpp::IntegerVector variable) {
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
// [[Rcpp::export]]
Rcpp::List quadform_optimize(int id, Rcpp::NumericVector z) {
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
// [[Rcpp::export]]
Rcpp::LogicalVector quadform_callbacks(int id) {
  tessivorn::quadform::atomic_quadform& op = tessivorn::quadform::quadform_atomic_instance();
  const size_t n = op.payloads.at(id).n;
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
          op.forward(op.payloads.size(), select_y, 0, 0, tx1, ty),
      Rcpp::Named("reverse_order_3") = op.reverse(id, select_x, 3, tx4, ty, px, py4),
      Rcpp::Named("reverse_short_py") =
          op.reverse(id, select_x, 2, tx3, ty, px, Dv(2)),
      Rcpp::Named("for_type_wrong_n") = op.for_type(id, type_x, type_y));
}
