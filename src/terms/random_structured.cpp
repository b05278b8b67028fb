// Random effects with a precision sum_k c_k(theta) Q_k: reading the parts,
// the coefficients and log normalising constant of each structure, and the
// recorded density.
#include "terms/random_structured.h"

#include <tessivorn/atomics/quadform_atomic.h>
#include <cmath>
#include <cstring>
#include <utility>

#include "sparse/csc_validation.h"
#include "taping/recording_data.h"
#include "terms/linear_predictor.h"

namespace {

const double log_2pi = 1.8378770664093453;
const double log_4pi = 2.5310242469692907;

SEXP named_element(SEXP list, const char* name) {
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  if (TYPEOF(names) != STRSXP) return R_NilValue;
  for (R_xlen_t k = 0; k < Rf_xlength(names) && k < Rf_xlength(list); ++k) {
    SEXP s = STRING_ELT(names, k);
    if (s != NA_STRING && std::strcmp(CHAR(s), name) == 0) return VECTOR_ELT(list, k);
  }
  return R_NilValue;
}

CscMatrix read_part(SEXP part, size_t k, size_t n) {
  if (!Rf_isS4(part) || !Rf_inherits(part, "dsCMatrix"))
    Rcpp::stop("structured precision part %d must be a dsCMatrix", static_cast<int>(k + 1));
  Rcpp::S4 m(part);
  if (Rcpp::as<std::string>(m.slot("uplo")) != "U")
    Rcpp::stop("structured precision part %d must store its upper triangle",
               static_cast<int>(k + 1));
  const DgCView view(m);
  const std::string what = "structured precision part " + std::to_string(k + 1);
  check_csc_structure(what.c_str(), view, true);
  if (static_cast<size_t>(view.nrow()) != n || static_cast<size_t>(view.ncol()) != n)
    Rcpp::stop("structured precision part %d is %d x %d but there are %d random effects",
               static_cast<int>(k + 1), view.nrow(), view.ncol(), static_cast<int>(n));
  if (view.i.size() == 0)
    Rcpp::stop("structured precision part %d has no entries", static_cast<int>(k + 1));
  CscMatrix out;
  out.i.assign(view.i.begin(), view.i.end());
  out.p.assign(view.p.begin(), view.p.end());
  out.x.assign(view.x.begin(), view.x.end());
  out.nrow = view.nrow();
  out.ncol = view.ncol();
  return out;
}

bool is_count(double v) { return std::isfinite(v) && v >= 1 && v == std::floor(v); }

// info = (dimension, number of times, 1 for AR(1) times else 0, log det C,
// number of mesh nodes, kind of the log determinant, then its data): the
// function g(h) = log det(e^(2h) C + G1) - log det C of log kappa h is
//   kind 0: sum_i log(e^(2h) + lambda_i) with lambda_i the eigenvalues of
//           C^-1/2 G1 C^-1/2, one per node;
//   kind 1: a Chebyshev series (lo, hi, c_0, ..., c_m) on lo <= h <= hi.
const size_t spde_header = 6;

void check_spde_layout(const std::vector<double>& info, size_t n, size_t n_parts) {
  if (info.size() < spde_header + 1 || (info[0] != 1.0 && info[0] != 2.0) ||
      !is_count(info[1]) || (info[2] != 0.0 && info[2] != 1.0) || !std::isfinite(info[3]) ||
      !is_count(info[4]) || (info[5] != 0.0 && info[5] != 1.0))
    Rcpp::stop("structured precision \"spde\": info must be (dimension 1 or 2, number of times, AR(1) flag, log det C, number of nodes, kind, data)");
  const double n_nodes = info[4];
  if (n_nodes * info[1] != static_cast<double>(n))
    Rcpp::stop("structured precision \"spde\": %d nodes at %d times do not make %d random effects",
               static_cast<int>(n_nodes), static_cast<int>(info[1]), static_cast<int>(n));
  const size_t n_data = info.size() - spde_header;
  for (size_t k = spde_header; k < info.size(); ++k)
    if (!std::isfinite(info[k]))
      Rcpp::stop("structured precision \"spde\": info[%d] is not finite", static_cast<int>(k + 1));
  if (info[5] == 0.0) {
    if (static_cast<double>(n_data) != n_nodes)
      Rcpp::stop("structured precision \"spde\": %d eigenvalues for %d nodes",
                 static_cast<int>(n_data), static_cast<int>(n_nodes));
    for (size_t k = spde_header; k < info.size(); ++k)
      if (info[k] < 0.0)
        Rcpp::stop("structured precision \"spde\": eigenvalue %d is negative",
                   static_cast<int>(k - spde_header + 1));
  } else if (n_data < 3 || !(info[spde_header] < info[spde_header + 1])) {
    Rcpp::stop("structured precision \"spde\": a Chebyshev series needs (lo < hi, coefficients)");
  }
  const bool ar1 = info[2] == 1.0;
  if (ar1 && info[1] < 2.0)
    Rcpp::stop("structured precision \"spde\": an AR(1) in time needs at least 2 times");
  const size_t needed = ar1 ? 9 : 3;
  if (n_parts != needed)
    Rcpp::stop("structured precision \"spde\" needs %d parts, not %d",
               static_cast<int>(needed), static_cast<int>(n_parts));
}

// Checks info and the number of parts of each structure; sets n_hyper, n_sd.
void check_layout(StructuredPrecision& s, size_t n) {
  const std::vector<double>& info = s.info;
  const size_t n_parts = s.parts.size();
  if (s.type == "us" || s.type == "cs") {
    const char* type = s.type.c_str();
    // a compound-symmetric correlation needs two effects per level
    const double smallest = s.type == "cs" ? 2 : 1;
    if (info.size() != 1 || !is_count(info[0]) || info[0] < smallest || info[0] > 100)
      Rcpp::stop("structured precision \"%s\": info must be the number of effects per level (%d to 100)",
                 type, static_cast<int>(smallest));
    const size_t d = static_cast<size_t>(info[0]);
    if (n % d != 0)
      Rcpp::stop("structured precision \"%s\": %d random effects are not a multiple of %d",
                 type, static_cast<int>(n), static_cast<int>(d));
    if (n_parts != d * (d + 1) / 2)
      Rcpp::stop("structured precision \"%s\" with %d effects per level needs %d parts, not %d",
                 type, static_cast<int>(d), static_cast<int>(d * (d + 1) / 2),
                 static_cast<int>(n_parts));
    s.n_sd = d;
    s.n_hyper = d + (s.type == "cs" ? 1 : d * (d - 1) / 2);
  } else if (s.type == "ar1") {
    if (info.empty() || info.size() % 2 != 0)
      Rcpp::stop("structured precision \"ar1\": info must hold (gap, count) pairs");
    double transitions = 0;
    for (size_t k = 0; k < info.size(); ++k) {
      if (!is_count(info[k]) || info[k] > 1e9)
        Rcpp::stop("structured precision \"ar1\": gaps and counts must be whole numbers >= 1");
      if (k % 2 == 1) transitions += info[k];
    }
    if (transitions >= static_cast<double>(n))
      Rcpp::stop("structured precision \"ar1\": more transitions than random effects");
    if (n_parts != 1 + 3 * (info.size() / 2))
      Rcpp::stop("structured precision \"ar1\" with %d gaps needs %d parts, not %d",
                 static_cast<int>(info.size() / 2), static_cast<int>(1 + 3 * (info.size() / 2)),
                 static_cast<int>(n_parts));
    s.n_sd = 1;
    s.n_hyper = 2;
  } else if (s.type == "bym2") {
    // a third entry counts the linear constraints on the structured part
    // (its effects sum to zero in each connected component)
    if ((info.size() != 2 && info.size() != 3) || !is_count(info[0]) ||
        info[0] >= static_cast<double>(n) || !std::isfinite(info[1]) ||
        (info.size() == 3 && (!is_count(info[2]) || info[2] >= info[0])))
      Rcpp::stop("structured precision \"bym2\": info must be (number of regions, log det of the scaled structure[, number of constraints])");
    if (n_parts != 4)
      Rcpp::stop("structured precision \"bym2\" needs 4 parts, not %d", static_cast<int>(n_parts));
    s.n_sd = 1;
    s.n_hyper = 2;
  } else if (s.type == "spde") {
    check_spde_layout(info, n, n_parts);
    s.n_sd = 1;
    s.n_hyper = info[2] == 1.0 ? 3 : 2;
  } else {
    Rcpp::stop("unknown structured precision type \"%s\"", s.type.c_str());
  }
}

// c_k(theta) of every part and the log normalising constant.
struct Form {
  std::vector<AdDouble> coef;
  AdDouble log_norm = 0.0;
};

Form unstructured_form(const std::vector<AdDouble>& h, size_t d, double n_levels) {
  std::vector<AdDouble> L(d * d, AdDouble(0.0));
  size_t k = d;
  for (size_t i = 0; i < d; ++i) {
    L[i * d + i] = 1.0;
    for (size_t j = 0; j < i; ++j) L[i * d + j] = h[k++];
  }
  // M = L^-1, unit lower triangular
  std::vector<AdDouble> M(d * d, AdDouble(0.0));
  for (size_t j = 0; j < d; ++j) {
    M[j * d + j] = 1.0;
    for (size_t i = j + 1; i < d; ++i) {
      AdDouble s = 0.0;
      for (size_t m = j; m < i; ++m) s += L[i * d + m] * M[m * d + j];
      M[i * d + j] = -s;
    }
  }
  // Sigma^-1 = W' W with W = L^-1 D^1/2 S^-1
  AdDouble log_det = 0.0;
  std::vector<AdDouble> scale(d);
  for (size_t b = 0; b < d; ++b) {
    AdDouble D = 0.0;
    for (size_t m = 0; m <= b; ++m) D += L[b * d + m] * L[b * d + m];
    scale[b] = CppAD::sqrt(D) * CppAD::exp(-h[b]);
    log_det += 2.0 * h[b] - CppAD::log(D);
  }
  Form f;
  for (size_t j = 0; j < d; ++j) {
    for (size_t i = 0; i <= j; ++i) {
      AdDouble P = 0.0;
      for (size_t a = j; a < d; ++a) P += M[a * d + i] * M[a * d + j];
      P *= scale[i] * scale[j];
      f.coef.push_back(i == j ? P : 2.0 * P);
    }
  }
  f.log_norm = -0.5 * n_levels * (static_cast<double>(d) * log_2pi + log_det);
  return f;
}

// The inverse correlation has eigenvalue 1 / (1 - rho) on the contrasts and
// 1 / (1 + (d - 1) rho) on the mean of a level's effects; with rho as in
// glmmTMB's cs() both are closed-form in h and free of cancellation.
Form compound_symmetry_form(const std::vector<AdDouble>& h, size_t d, double n_levels) {
  const double dd = static_cast<double>(d);
  const AdDouble t = h[d];
  const AdDouble contrast = (dd - 1.0) / dd * (1.0 + CppAD::exp(t));
  const AdDouble mean_part = (1.0 + CppAD::exp(-t)) / dd;
  const AdDouble off = (mean_part - contrast) / dd;
  // log det of the correlation: (d - 1) log(1 - rho) + log(1 + (d - 1) rho)
  AdDouble log_det = -(dd - 1.0) * CppAD::log(contrast) - CppAD::log(mean_part);
  for (size_t b = 0; b < d; ++b) log_det += 2.0 * h[b];
  Form f;
  for (size_t j = 0; j < d; ++j) {
    for (size_t i = 0; i <= j; ++i) {
      const AdDouble inv_sd = CppAD::exp(-h[i] - h[j]);
      f.coef.push_back(i == j ? (contrast + off) * inv_sd : 2.0 * off * inv_sd);
    }
  }
  f.log_norm = -0.5 * n_levels * (dd * log_2pi + log_det);
  return f;
}

AdDouble integer_power(AdDouble base, size_t e) {
  AdDouble result = 1.0;
  while (e > 0) {
    if (e & 1) result *= base;
    e >>= 1;
    if (e) base *= base;
  }
  return result;
}

// sum_{j < n} r^j for n >= 1 by doubling: S(2m) = S(m) (1 + r^m) and
// S(2m + 1) = 1 + r S(2m), along the bits of n.
AdDouble geometric_sum(const AdDouble& r, size_t n) {
  int top = 0;
  while ((n >> (top + 1)) != 0) ++top;
  AdDouble sum = 1.0, power = r;  // S(m) and r^m for m = 1
  for (int bit = top - 1; bit >= 0; --bit) {
    sum *= 1.0 + power;
    power *= power;
    if ((n >> bit) & 1) {
      sum = 1.0 + r * sum;
      power *= r;
    }
  }
  return sum;
}

// Part 0: first node of each series; then per gap g (next, previous, cross)
// of the transitions x_next = rho^g x_prev + innovation.
Form ar1_form(const std::vector<AdDouble>& h, const std::vector<double>& info, double n) {
  const AdDouble inv_var = CppAD::exp(-2.0 * h[0]);
  const AdDouble one_plus = 1.0 + h[1] * h[1];
  const AdDouble rho = h[1] / CppAD::sqrt(one_plus);
  Form f;
  f.coef.push_back(inv_var);
  f.log_norm = -n * h[0] - 0.5 * n * log_2pi;
  const AdDouble rho2 = h[1] * h[1] / one_plus;
  for (size_t k = 0; k + 1 < info.size(); k += 2) {
    const size_t gap = static_cast<size_t>(info[k]);
    const AdDouble a = integer_power(rho, gap);
    // 1 - rho^(2 gap) = (1 - rho^2) sum_{j < gap} rho^(2 j) with 1 - rho^2 =
    // 1 / (1 + t^2): no cancellation as rho nears +-1, smooth at rho = 0
    const AdDouble one_minus = geometric_sum(rho2, gap) / one_plus;
    const AdDouble w = inv_var / one_minus;
    f.coef.push_back(w);
    f.coef.push_back(w * a * a);
    f.coef.push_back(-2.0 * w * a);
    f.log_norm -= 0.5 * info[k + 1] * CppAD::log(one_minus);
  }
  return f;
}

// Parts: b'b, b'V z, z'V'V z, z'R z with R the precision of z (log det info[1],
// the product of its nonzero eigenvalues when z is constrained to its range).
Form bym2_form(const std::vector<AdDouble>& h, const std::vector<double>& info, double n) {
  const double n_b = info[0];
  const AdDouble log_phi = -log1p_exp(-h[1]);
  const AdDouble log_rest = -log1p_exp(h[1]);  // log(1 - phi)
  Form f;
  f.coef.push_back(CppAD::exp(-2.0 * h[0] - log_rest));
  f.coef.push_back(-2.0 * CppAD::exp(-h[0] - log_rest + 0.5 * log_phi));
  f.coef.push_back(CppAD::exp(log_phi - log_rest));
  f.coef.push_back(AdDouble(1.0));
  // the constrained effects span n minus the number of constraints dimensions
  const double n_free = n - (info.size() == 3 ? info[2] : 0.0);
  f.log_norm = -0.5 * n_free * log_2pi + 0.5 * info[1] - n_b * h[0] - 0.5 * n_b * log_rest;
  return f;
}

// log det(kappa^2 C + G1) - log det C at log kappa h (see check_spde_layout).
AdDouble spde_log_det_k(const AdDouble& h, const std::vector<double>& info) {
  if (info[5] == 0.0) {
    const AdDouble kappa2 = CppAD::exp(2.0 * h);
    AdDouble sum = 0.0;
    for (size_t k = spde_header; k < info.size(); ++k) sum += CppAD::log(kappa2 + info[k]);
    return sum;
  }
  // Clenshaw's recurrence on x in [-1, 1]
  const double lo = info[spde_header], hi = info[spde_header + 1];
  const AdDouble x = (2.0 * h - (lo + hi)) / (hi - lo);
  AdDouble next = 0.0, after = 0.0;
  for (size_t k = info.size() - 1; k > spde_header + 2; --k) {
    const AdDouble current = info[k] + 2.0 * x * next - after;
    after = next;
    next = current;
  }
  return info[spde_header + 2] + x * next - after;
}

// Matern field with alpha = 2 in dimension d (nu = 2 - d / 2): the marginal
// variance is Gamma(nu) / (Gamma(2) (4 pi)^(d/2) kappa^(2 nu) tau^2), so
// log tau^2 follows from log sigma and log kappa. Parts: (C, G1, G2) of
// every time, or for AR(1) times (T0, T1, T2) (x) (C, G1, G2) with T0 = I,
// T1 the interior times, T2 the neighbouring pairs (entries 1/2), so that
// Q_ar1 = (T0 + rho^2 T1 - 2 rho T2) / (1 - rho^2) has unit marginal variance.
Form spde_form(const std::vector<AdDouble>& h, const std::vector<double>& info) {
  const double d = info[0];
  const double n_times = info[1];
  const double nu = 2.0 - d / 2.0;
  const double n_nodes = info[4];
  const double log_tau2_const = std::lgamma(nu) - 0.5 * d * log_4pi;
  const AdDouble log_tau2 = log_tau2_const - 2.0 * nu * h[1] - 2.0 * h[0];
  const AdDouble kappa2 = CppAD::exp(2.0 * h[1]);
  const AdDouble log_det_space = n_nodes * log_tau2 + info[3] + 2.0 * spde_log_det_k(h[1], info);
  const AdDouble tau2 = CppAD::exp(log_tau2);
  const AdDouble space[3] = {tau2 * kappa2 * kappa2, 2.0 * tau2 * kappa2, tau2};
  Form f;
  AdDouble log_det = n_times * log_det_space;
  if (info[2] == 1.0) {
    const AdDouble one_plus = 1.0 + h[2] * h[2];  // 1 / (1 - rho^2)
    const AdDouble rho = h[2] / CppAD::sqrt(one_plus);
    const AdDouble time[3] = {one_plus, one_plus * rho * rho, -2.0 * one_plus * rho};
    for (const AdDouble& t : time)
      for (const AdDouble& s : space) f.coef.push_back(t * s);
    log_det += n_nodes * (n_times - 1.0) * CppAD::log(one_plus);
  } else {
    for (const AdDouble& s : space) f.coef.push_back(s);
  }
  f.log_norm = 0.5 * log_det - 0.5 * n_nodes * n_times * log_2pi;
  return f;
}

}  // namespace

StructuredPrecision read_structured_precision(SEXP precision, size_t n) {
  if (TYPEOF(precision) != VECSXP)
    Rcpp::stop("structured precision must be list(type, parts, info)");
  SEXP type = named_element(precision, "type");
  SEXP parts = named_element(precision, "parts");
  SEXP info = named_element(precision, "info");
  if (TYPEOF(type) != STRSXP || Rf_xlength(type) != 1 || STRING_ELT(type, 0) == NA_STRING)
    Rcpp::stop("structured precision type must be a single string");
  if (TYPEOF(parts) != VECSXP || Rf_xlength(parts) < 1)
    Rcpp::stop("structured precision parts must be a non-empty list of matrices");
  if (TYPEOF(info) != REALSXP)
    Rcpp::stop("structured precision info must be a numeric vector");
  StructuredPrecision s;
  s.type = CHAR(STRING_ELT(type, 0));
  for (R_xlen_t k = 0; k < Rf_xlength(parts); ++k)
    s.parts.push_back(read_part(VECTOR_ELT(parts, k), static_cast<size_t>(k), n));
  s.info.assign(REAL(info), REAL(info) + Rf_xlength(info));
  check_layout(s, n);
  return s;
}

namespace {

// The coefficients and log normalising constant at hyper-parameters h
// (standard deviations on the log scale).
Form structured_form(const std::vector<AdDouble>& h, const StructuredPrecision& structure,
                     double n_effects) {
  if (structure.type == "us" || structure.type == "cs") {
    const size_t d = structure.n_sd;
    const double n_levels = n_effects / static_cast<double>(d);
    return structure.type == "us" ? unstructured_form(h, d, n_levels)
                                  : compound_symmetry_form(h, d, n_levels);
  }
  if (structure.type == "ar1") return ar1_form(h, structure.info, n_effects);
  if (structure.type == "bym2") return bym2_form(h, structure.info, n_effects);
  return spde_form(h, structure.info);
}

// The hyper-parameters from the values of the theta_map columns: standard
// deviations enter on the log scale.
std::vector<AdDouble> hyper_scale(const std::vector<AdDouble>& values, const density_data& data,
                                  const Config& config, const StructuredPrecision& structure) {
  const size_t theta_begin = data.n_beta + data.n_gamma;
  std::vector<AdDouble> h(values);
  for (size_t k = 0; k < structure.n_sd && k < h.size(); ++k)
    if (data.theta_global[k] >= theta_begin &&
        !config.theta_transformed(data.theta_global[k] - theta_begin))
      h[k] = CppAD::log(values[k]);
  return h;
}

void check_hyper_count(const density_data& data, const StructuredPrecision& structure) {
  if (data.theta_local.size() != structure.n_hyper || data.theta_global.size() < structure.n_hyper)
    Rcpp::stop("structured precision \"%s\" needs %d theta_map columns, not %d",
               structure.type.c_str(), static_cast<int>(structure.n_hyper),
               static_cast<int>(data.theta_local.size()));
}

}  // namespace

std::vector<AdDouble> structured_coefficients(const std::vector<AdDouble>& hyper,
                                              const density_data& data, const Config& config,
                                              const StructuredPrecision& structure) {
  check_hyper_count(data, structure);
  if (hyper.size() != structure.n_hyper)
    Rcpp::stop("structured precision \"%s\": %d hyper-parameter values for %d",
               structure.type.c_str(), static_cast<int>(hyper.size()),
               static_cast<int>(structure.n_hyper));
  const double n_effects = static_cast<double>(data.gamma_map.ncol());
  return structured_form(hyper_scale(hyper, data, config, structure), structure, n_effects).coef;
}

AdVec random_structured(const AdVec& x, const density_data& data, const Config& config,
                        const StructuredPrecision& structure) {
  const size_t n = static_cast<size_t>(data.gamma_map.ncol());
  const size_t n_local = std::min(data.n_domain, x.size());
  check_hyper_count(data, structure);
  std::vector<AdDouble> values(structure.n_hyper);
  for (size_t k = 0; k < structure.n_hyper; ++k) {
    const size_t pos = data.theta_local[k];
    if (pos >= n_local)
      Rcpp::stop("theta_map column %d refers to no hyper-parameter of this tape",
                 static_cast<int>(k) + 1);
    values[k] = x[pos];
  }
  AdVec args(n);
  for (size_t k = 0; k < n; ++k) {
    if (k >= data.gamma_local.size() || data.gamma_local[k] >= n_local)
      Rcpp::stop("gamma_map column %d has no structural nonzero", static_cast<int>(k) + 1);
    args[k] = x[data.gamma_local[k]];
  }
  const Form form = structured_form(hyper_scale(values, data, config, structure), structure,
                                    static_cast<double>(n));

  tessivorn::quadform::atomic_quadform& op = tessivorn::quadform::quadform_atomic_instance();
  AdDouble quadratic = 0.0;
  for (size_t k = 0; k < structure.parts.size(); ++k) {
    const CscMatrix& part = structure.parts[k];
    tessivorn::quadform::Payload payload;
    payload.p = part.p;
    payload.i = part.i;
    payload.x = part.x;
    payload.n = n;
    const std::shared_ptr<const tessivorn::quadform::Payload> registered =
        op.register_payload(std::move(payload));
    RecordingData::keep(registered);
    AdVec q(1);
    op(registered->call_id, args, q);
    quadratic += form.coef[k] * q[0];
  }
  AdVec result(1);
  result[0] = form.log_norm - 0.5 * quadratic;
  return result;
}
