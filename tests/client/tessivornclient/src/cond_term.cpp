// A term built from nested conditional expressions, whose Hessian pattern
// CppAD discovers: with a = beta + u1, b = beta + u2 and the scale s =
// exp(theta),
//   m = max(a, b) (a conditional expression),
//   h = m > 0 ? log(1 + exp(-m)) + m : log(1 + exp(m))  (softplus of m,
//       branching on the result of the first conditional),
//   f = -s * h^2 - 0.5 * (a^2 + b^2) + (h > 1 ? a * b : 0) * s.
// Every pair of (beta, u1, u2, theta) is coupled on some branch.
#include <tessivorn/client.h>

#include <vector>

namespace {

void record_cond(const std::vector<double>& x0, CppAD::ADFun<double, double>& fun) {
  AdVec ax(4);
  for (size_t k = 0; k < 4; ++k) ax[k] = x0[k];
  CppAD::Independent(ax);
  const AdDouble a = ax[0] + ax[1], b = ax[0] + ax[2], s = CppAD::exp(ax[3]);
  const AdDouble zero = 0.0, one = 1.0;
  const AdDouble m = CppAD::CondExpGt(a, b, a, b);
  const AdDouble h = CppAD::CondExpGt(m, zero, CppAD::log(1.0 + CppAD::exp(-m)) + m,
                                      CppAD::log(1.0 + CppAD::exp(m)));
  const AdDouble cross = CppAD::CondExpGt(h, one, a * b, zero);
  AdVec ay(1);
  ay[0] = -s * h * h - 0.5 * (a * a + b * b) + cross * s;
  fun.Dependent(ax, ay);
}

}  // namespace

// One shard over the whole parameter vector (beta, u1, u2, theta), recorded
// at x, with its Hessian pattern discovered by CppAD.
extern "C" SEXP _tessivornclient_cond_term_pack(SEXP x_) {
  BEGIN_RCPP
  Rcpp::NumericVector x(x_);
  if (x.size() != 4) Rcpp::stop("cond_term_pack: x must have length 4");
  const size_t domain_globals[] = {0, 1, 2, 3};
  std::vector<double> x0(x.begin(), x.end());
  CppAD::ADFun<double, double> fun;
  record_cond(x0, fun);
  tessivorn_tape_domain domain = {};
  domain.n_beta = 1;
  domain.n_gamma = 2;
  domain.n_theta = 1;
  domain.local_to_global = domain_globals;
  domain.n_domain = 4;
  domain.x = x0.data();
  domain.discover_hessian = 1;
  std::vector<ad_shard*> shards{
      tessivorn::client::make_shard(tessivorn::client::finish_tape(fun, domain))};
  return tessivorn::client::pack_handle(shards);
  END_RCPP
}
