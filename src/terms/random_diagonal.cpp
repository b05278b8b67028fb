// Independent Gaussian random effects: effect k has mean 0 and variance
// exp(2 L) / d_k with the relative precisions d from the "precision" slot.
#include <tessivorn/atomics/quadform_atomic.h>
#include <algorithm>
#include <cmath>
#include "terms/linear_predictor.h"
#include "taping/recording_data.h"
#include "terms/random_densities.h"

// Returns a one-element vector holding the log density of the effects addressed by gamma_map, with
// relative precisions d read from data.precision.
AdVec random_diagonal(const AdVec& x, const density_data& data, const Config& config) {
  if (data.precision.isNULL()) Rcpp::stop("precision is required for random_diagonal");
  const NumVecView d(data.precision);

  // Global positions in x of the random effects, one per gamma_map column; their count n is
  // compared with the length of d.
  const std::vector<size_t> g = data.all_gamma_global_indices();
  const size_t n = g.size();
  const size_t n_d = static_cast<size_t>(d.size());
  if (n != n_d)
    Rcpp::warning("precision length (%d) differs from gamma_map columns (%d)",
                  static_cast<int>(n_d), static_cast<int>(n));

  // With no theta_map column, the log sd L is fixed at 0, so the precision scale is exactly 1.
  const bool known_sd = data.theta_local.empty();
  const AdDouble log_sd =
      known_sd ? AdDouble(0.0) : theta_log_sd(x, data, config, "random_diagonal");
  // Scale exp(-2 L) = 1 / sd^2; for example, L = log 2 gives 0.25.
  const AdDouble precision_scale = CppAD::exp(-2.0 * log_sd);
  if (config.verbose) {
    if (known_sd)
      Rcpp::Rcout << "random_diagonal known-SD (no theta) precision "
                  << taped_value(precision_scale) << "\n";
    else
      Rcpp::Rcout << "theta index " << data.theta_local[0] << " logVariance "
                  << taped_value(log_sd) << " precision " << taped_value(precision_scale)
                  << "\n";
  }

  // On a length mismatch only the first min(n, n_d) effects enter the quadratic form and the
  // log-determinant sum.
  const size_t m = std::min(n, n_d);
  std::vector<double> dk(m);
  AdVec args(m);
  double sum_log_d = 0.0;
  for (size_t k = 0; k < m; ++k) {
    if (g[k] >= x.size())
      Rcpp::stop("random_diagonal: random effect %d is outside the tape",
                 static_cast<int>(k) + 1);
    dk[k] = d[k];
    args[k] = x[g[k]];
    // The log-determinant of diag(d) is the sum of log d_k, so every d_k must be positive for it
    // to be finite.
    sum_log_d += std::log(dk[k]);
  }
  tessivorn::quadform::atomic_quadform& op = tessivorn::quadform::quadform_atomic_instance();
  const std::shared_ptr<const tessivorn::quadform::Payload> payload = op.register_diagonal(dk);
  RecordingData::keep(payload);
  AdVec q(1);
  // q[0] records gamma' diag(d) gamma as a single atomic call on the tape.
  op(payload->call_id, args, q);

  const AdDouble q_part = (0.5 * precision_scale) * q[0];
  const double n_gamma = static_cast<double>(n);
  const AdDouble q_det = log_sd * n_gamma + tessivorn_half_log_2pi * n_gamma;
  if (config.verbose)
    Rcpp::Rcout << "random_diagonal n_gamma " << n << " qDet " << taped_value(q_det)
                << " qpart " << taped_value(q_part) << "\n";
  AdVec result(1);
  // -0.5 s q - n L - n/2 log 2pi + 0.5 sum log d; with n = 1, d = 1, L = 0 and gamma = 0 this is
  // -0.9189.
  result[0] = (-q_part - q_det) + 0.5 * sum_log_d;
  return result;
}
