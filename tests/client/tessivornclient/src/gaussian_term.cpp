// A Gaussian observation term written by hand: y[i] ~ N(beta + u[g], sd^2)
// with sd = exp(theta[scale]). Group g becomes one shard over the domain
// (beta, u[g], theta[scale]), finished and packed by tessivorn.
#include <tessivorn/client.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

// Tapes one group's log-likelihood in (beta, u, log_sd), recorded at x0: -n log sd - n/2 log(2 pi)
// - rss / (2 sd^2), with exp(-2 log_sd) giving 1/sd^2. A group with no observations tapes the
// constant 0.
void record_group(const std::vector<double>& y, const std::vector<double>& x0,
                  CppAD::ADFun<double, double>& fun) {
  AdVec ax(3);
  for (size_t k = 0; k < 3; ++k) ax[k] = x0[k];
  CppAD::Independent(ax);
  const AdDouble beta = ax[0], u = ax[1], log_sd = ax[2];
  AdDouble rss = 0.0;
  for (double yi : y) {
    const AdDouble r = yi - beta - u;
    rss += r * r;
  }
  const double n = static_cast<double>(y.size());
  AdVec ay(1);
  ay[0] = -n * log_sd - 0.5 * n * std::log(2.0 * M_PI) -
          0.5 * CppAD::exp(-2.0 * log_sd) * rss;
  fun.Dependent(ax, ay);
}

// Every pair of the three domain variables: the Hessian is dense.
const size_t dense_rows[] = {0, 0, 0, 1, 1, 1, 2, 2, 2};
// Both triangles are listed, so all nine entries of the 3 by 3 pattern are given.
const size_t dense_cols[] = {0, 1, 2, 0, 1, 2, 0, 1, 2};

}  // namespace

extern "C" SEXP _tessivornclient_gaussian_term_pack(SEXP y_, SEXP group_, SEXP n_groups_,
                                                    SEXP n_theta_, SEXP scale_, SEXP x_,
                                                    SEXP hessian_) {
  BEGIN_RCPP
  Rcpp::NumericVector y(y_), x(x_);
  Rcpp::IntegerVector group(group_);
  const int n_groups = Rcpp::as<int>(n_groups_);
  const int n_theta = Rcpp::as<int>(n_theta_);
  const int scale = Rcpp::as<int>(scale_);
  const std::string hessian = Rcpp::as<std::string>(hessian_);
  // x is laid out as beta, then n_groups random effects, then n_theta scales. scale counts from 1.
  if (n_groups < 1 || scale < 1 || scale > n_theta || group.size() != y.size() ||
      x.size() != 1 + n_groups + n_theta)
    Rcpp::stop("gaussian_term_pack: inconsistent sizes");

  std::vector<std::vector<double>> y_by_group(n_groups);
  for (R_xlen_t i = 0; i < y.size(); ++i) {
    // Groups arrive 1-based from R.
    if (group[i] < 1 || group[i] > n_groups) Rcpp::stop("group out of range");
    y_by_group[group[i] - 1].push_back(y[i]);
  }

  std::vector<ad_shard*> shards;
  try {
    for (int g = 0; g < n_groups; ++g) {
      // theta[scale] sits at global index n_groups + scale; with 3 groups and scale 2 that is 5 =
      // 1 + 3 + (2 - 1).
      const size_t domain_globals[] = {0, static_cast<size_t>(1 + g),
                                       static_cast<size_t>(n_groups + scale)};
      std::vector<double> x0(3);
      for (size_t k = 0; k < 3; ++k) x0[k] = x[domain_globals[k]];
      CppAD::ADFun<double, double> fun;
      record_group(y_by_group[g], x0, fun);

      tessivorn_tape_domain domain = {};
      domain.n_beta = 1;
      domain.n_gamma = static_cast<size_t>(n_groups);
      domain.n_theta = static_cast<size_t>(n_theta);
      domain.local_to_global = domain_globals;
      domain.n_domain = 3;
      domain.x = x0.data();
      // "discover" lets CppAD find the pattern, "pattern" supplies the dense one, and any other
      // value sets neither.
      domain.discover_hessian = hessian == "discover";
      if (hessian == "pattern") {
        domain.hes_row = dense_rows;
        domain.hes_col = dense_cols;
        domain.hes_nnz = 9;
      }
      shards.push_back(tessivorn::client::make_shard(tessivorn::client::finish_tape(fun, domain)));
    }
  } catch (...) {
    for (ad_shard* s : shards) delete s;
    throw;
  }
  return tessivorn::client::pack_handle(shards);
  END_RCPP
}

extern "C" SEXP _tessivornclient_client_abi() {
  BEGIN_RCPP
  return Rcpp::wrap(Rcpp::IntegerVector::create(
      Rcpp::Named("loaded") = tessivorn::client::abi_version(),
      Rcpp::Named("compiled") = TESSIVORN_PACK_ABI_VERSION));
  END_RCPP
}

extern "C" SEXP _tessivornclient_registry_install() {
  BEGIN_RCPP
  tessivorn::client::install_registry_hooks();
  return R_NilValue;
  END_RCPP
}

extern "C" SEXP _tessivornclient_registry_reset() {
  BEGIN_RCPP
  return Rcpp::wrap(tessivorn::client::reset_owner_threads());
  END_RCPP
}
