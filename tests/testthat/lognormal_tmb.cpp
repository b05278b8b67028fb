// A log-normal GLMM with one random intercept per group, described on the
// response scale as glmmTMB's lognormal family describes it: mean exp(eta)
// and standard deviation sigma, so log y is normal with variance
// v = log(1 + sigma^2 / mu^2) and mean eta - v / 2. The peer of
// tessivorn's lognormal() in tests.
#include <TMB.hpp>

template<class Type>
Type objective_function<Type>::operator() () {
  DATA_VECTOR(y);
  DATA_MATRIX(X);
  DATA_IVECTOR(group);  // 0-based group of each observation
  PARAMETER_VECTOR(beta);
  PARAMETER(log_sigma);  // the response's standard deviation
  PARAMETER(log_sd);     // the random intercepts' standard deviation
  PARAMETER_VECTOR(b);
  Type nll = -sum(dnorm(b, Type(0), exp(log_sd), true));
  vector<Type> eta = X * beta;
  Type sigma = exp(log_sigma);
  for (int i = 0; i < y.size(); i++) {
    Type e = eta(i) + b(group(i));
    Type v = log(Type(1) + pow(sigma / exp(e), 2));
    nll -= dnorm(log(y(i)), e - v / Type(2), sqrt(v), true) - log(y(i));
  }
  return nll;
}
