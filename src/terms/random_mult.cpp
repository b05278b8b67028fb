// Gaussian random effects with precision exp(-2 L) Q for a sparse symmetric Q
// of rank C and log pseudo-determinant h (intrinsic models are rank-deficient).
#include <tessivorn/atomics/quadform_atomic.h>
#include <algorithm>
#include <utility>
#include "terms/linear_predictor.h"
#include "taping/recording_data.h"
#include "terms/random_densities.h"

namespace {

// Element `name` of the precision list as a double, or `fallback` when absent.
double precision_entry(const Rcpp::RObject& precision, const char* name, double fallback) {
  // A precision that is not an R list, such as a bare matrix, supplies none of the named entries,
  // so the fallback is used.
  if (TYPEOF(precision) != VECSXP) return fallback;
  const Rcpp::List list(precision);
  if (!list.containsElementNamed(name)) return fallback;
  return Rcpp::as<double>(list[name]);
}

}  // namespace

AdVec random_mult(const AdVec& x, const density_data& data, const Config& config) {
  // Q must be square with one row and one column per gamma_map column, because the quadratic form
  // pairs entry k with effect k.
  const CscMatrix& q_matrix = data.mult_precision_csc();
  const int n_columns = data.gamma_map.ncol();
  if (n_columns < 0 || q_matrix.nrow != n_columns || q_matrix.ncol != n_columns)
    Rcpp::stop("random_mult Q is %d x %d but gamma_map has %d columns", q_matrix.nrow,
               q_matrix.ncol, n_columns);
  const size_t u = static_cast<size_t>(n_columns);
  if (q_matrix.x.empty()) Rcpp::stop("random_mult Q has no numeric values");

  // Without these entries Q is treated as full rank u with a log-determinant of 0. An intrinsic
  // model must supply its own rank and pseudo-determinant.
  const double rank = precision_entry(data.precision, "rank", static_cast<double>(u));
  const double log_det = precision_entry(data.precision, "log_det", 0.0);
  const bool known_sd = data.theta_local.empty();
  const AdDouble log_sd =
      known_sd ? AdDouble(0.0) : theta_log_sd(x, data, config, "random_mult");
  const AdDouble precision_scale = CppAD::exp(-2.0 * log_sd);
  if (config.verbose) {
    Rcpp::Rcout << "random_mult n_gamma " << u << " rank " << rank << " log_det "
                << log_det;
    if (known_sd) Rcpp::Rcout << " known-SD (no theta)\n";
    else Rcpp::Rcout << " theta index " << data.theta_local[0] << "\n";
  }

  // Every row and column of Q must be a random effect of this tape.
  const size_t n_local = std::min(data.n_domain, x.size());
  AdVec args(u);
  for (size_t k = 0; k < u; ++k) {
    if (k >= data.gamma_local.size() || data.gamma_local[k] >= n_local)
      Rcpp::stop("gamma_map column %d has no structural nonzero", static_cast<int>(k) + 1);
    // Column k of Q is paired with x at gamma_local[k], so the order of args follows the columns
    // of Q.
    args[k] = x[data.gamma_local[k]];
  }
  // Every stored row index of Q is checked against the same bounds, including indices below 0 or
  // beyond gamma_local.
  for (int r : q_matrix.i) {
    if (r < 0 || static_cast<size_t>(r) >= data.gamma_local.size() ||
        data.gamma_local[r] >= n_local)
      Rcpp::stop("gamma_map column %d has no structural nonzero", r + 1);
  }

  tessivorn::quadform::Payload payload;
  payload.p = q_matrix.p;
  payload.i = q_matrix.i;
  payload.x = q_matrix.x;
  // The payload takes its own copy of the CSC arrays. The dimension n is the column count, which
  // equals u after the check above.
  payload.n = static_cast<size_t>(q_matrix.ncol);
  tessivorn::quadform::atomic_quadform& op = tessivorn::quadform::quadform_atomic_instance();
  const std::shared_ptr<const tessivorn::quadform::Payload> registered =
      op.register_payload(std::move(payload));
  RecordingData::keep(registered);
  AdVec q(1);
  op(registered->call_id, args, q);

  const AdDouble q_part = (0.5 * precision_scale) * q[0];
  AdVec result(1);
  // The pseudo-determinant of exp(-2 L) Q is exp(-2 C L + h), so the normalising constant uses
  // rank C rather than u. For an intrinsic model with 4 effects and rank 3, the result is -0.5 s q
  // - 3 L + h/2 - 1.5 log 2pi.
  result[0] = (-q_part - rank * log_sd) + (0.5 * log_det - tessivorn_half_log_2pi * rank);
  return result;
}
