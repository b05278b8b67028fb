// The three blocks of a pack's parameter vector (beta, gamma, theta) and the
// full vector made from the outer parameters (beta then theta) and gamma.
#ifndef TESSIVORN_LAPLACE_PARAMETER_BLOCKS_H
#define TESSIVORN_LAPLACE_PARAMETER_BLOCKS_H

#include <tessivorn/pack.h>

struct ParameterBlocks {
  int n_beta = 0, n_gamma = 0, n_theta = 0;
  int n_params() const { return n_beta + n_gamma + n_theta; }

  // Beta, gamma and theta in the pack's order into `full` (length n_params).
  template <class Full, class Parameters, class Gamma>
  void fill_full(Full& full, const Parameters& parameters, const Gamma& gamma) const {
    for (int k = 0; k < n_beta; ++k) full[k] = parameters[k];
    for (int k = 0; k < n_gamma; ++k) full[n_beta + k] = gamma[k];
    for (int k = 0; k < n_theta; ++k) full[n_beta + n_gamma + k] = parameters[n_beta + k];
  }
};

// The pack's block lengths, after checking that `n_parameters` outer
// parameters and `n_gamma` random effects fit them.
inline ParameterBlocks checked_parameter_blocks(const ad_pack& pack, size_t n_parameters,
                                                size_t n_gamma) {
  ParameterBlocks b;
  b.n_beta = pack.sizes.named("beta");
  b.n_gamma = pack.sizes.named("gamma");
  b.n_theta = pack.sizes.named("theta");
  if (n_parameters != static_cast<size_t>(b.n_beta + b.n_theta))
    Rcpp::stop("parameters has length %d but the pack has %d fixed effects and hyper-parameters (%d + %d)",
               static_cast<int>(n_parameters), b.n_beta + b.n_theta, b.n_beta, b.n_theta);
  if (n_gamma != static_cast<size_t>(b.n_gamma))
    Rcpp::stop("gamma has length %d but the pack has %d random effects", static_cast<int>(n_gamma),
               b.n_gamma);
  if (b.n_gamma == 0) Rcpp::stop("the pack has no random effects to optimise over");
  return b;
}

#endif
