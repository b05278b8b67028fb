// Gaussian random effects whose precision depends on several
// hyper-parameters: Q(theta) = sum_k c_k(theta) Q_k with fixed sparse parts
// Q_k, so that gamma' Q gamma is one quadform atomic call per part and the
// log normalising constant is closed-form in theta. The kind of structure
// fixes the number of hyper-parameters and the functions c_k:
//   "us"    unstructured covariance of d correlated effects per level of a
//           grouping factor: d log sds, then d (d - 1) / 2 correlation
//           parameters (row-wise below the diagonal of a unit lower
//           triangular L; correlation D^-1/2 L L' D^-1/2, D = diag(L L')).
//   "cs"    compound symmetry on the parts of "us": d log sds, then h with
//           one correlation rho = plogis(h) (1 + a) - a, a = 1 / (d - 1),
//           between every two effects of a level (glmmTMB's cs()).
//   "ar1"   stationary AR(1) series at integer times (gaps allowed): log sd,
//           then t with correlation rho = t / sqrt(1 + t^2) per unit step.
//   "bym2"  latent (b, z) with u = V z a scaled intrinsic CAR and
//           b | z ~ N(sd sqrt(phi) V z, sd^2 (1 - phi) I): log sd, logit phi.
//   "spde"  Matern field on the nodes of a finite-element mesh,
//           Q = tau^2 (kappa^4 C + 2 kappa^2 G1 + G1 C^-1 G1) with C
//           diagonal, at each of n_times times (independent, or a
//           stationary AR(1) in time: Q_ar1 (x) Q): log of the marginal
//           sd sigma, log kappa, then t with rho = t / sqrt(1 + t^2) when
//           the times are AR(1).
#ifndef TESSIVORN_TERMS_RANDOM_STRUCTURED_H
#define TESSIVORN_TERMS_RANDOM_STRUCTURED_H

#include <string>
#include <vector>
#include "terms/density_types.h"

struct StructuredPrecision {
  std::string type;
  std::vector<CscMatrix> parts;  // upper triangles, n x n
  std::vector<double> info;      // numbers of the structure (see the reader)
  size_t n_hyper = 0;            // theta_map columns the density reads
  size_t n_sd = 0;               // of which the first n_sd are standard deviations
};

// Reads and checks precision = list(type, parts, info) for n random effects;
// stops with an R error on anything malformed.
StructuredPrecision read_structured_precision(SEXP precision, size_t n);

// c_k(theta) of every part, in the order of the parts, from the values of
// the theta_map columns (in their order) as the tape holds them.
std::vector<AdDouble> structured_coefficients(const std::vector<AdDouble>& hyper,
                                              const density_data& data, const Config& config,
                                              const StructuredPrecision& structure);

AdVec random_structured(const AdVec& x, const density_data& data, const Config& config,
                        const StructuredPrecision& structure);

#endif
