// A Matern field on the nodes of a 2-D mesh (SPDE precision from the three
// finite-element matrices) at n_t times, independent (rhopar = 0) or AR(1)
// in time, with Gaussian or Poisson observations: the peer of tessivorn's
// spde() term in tests and benchmarks.
#include <TMB.hpp>

template<class Type>
Type objective_function<Type>::operator() () {
  using namespace density;
  DATA_INTEGER(family);  // 0 gaussian, 1 poisson
  DATA_VECTOR(y);
  DATA_MATRIX(X);
  DATA_SPARSE_MATRIX(A);  // rows: observations; columns: node + n_nodes * time
  DATA_STRUCT(spde, R_inla::spde_t);
  PARAMETER_VECTOR(beta);
  PARAMETER(log_sigma_e);
  PARAMETER(log_sigma);
  PARAMETER(log_kappa);
  PARAMETER(rhopar);
  PARAMETER_ARRAY(omega);  // n_nodes x n_t
  Type kappa = exp(log_kappa);
  // marginal variance 1 / (4 pi kappa^2 tau^2) in two dimensions
  Type tau = Type(1) / (sqrt(Type(4) * M_PI) * kappa * exp(log_sigma));
  Type rho = rhopar / sqrt(Type(1) + rhopar * rhopar);
  SparseMatrix<Type> Q = R_inla::Q_spde(spde, kappa);
  Type nll = SEPARABLE(AR1(rho), SCALE(GMRF(Q), Type(1) / tau))(omega);
  vector<Type> field(omega.size());
  for (int k = 0; k < omega.size(); k++) field(k) = omega(k);
  vector<Type> eta = X * beta + A * field;
  for (int i = 0; i < y.size(); i++)
    nll -= family == 0 ? dnorm(y(i), eta(i), exp(log_sigma_e), true) : dpois(y(i), exp(eta(i)), true);
  return nll;
}
