// Readers of the builders' `config` list and of the optimiser's control list.
// Missing keys take their defaults; present keys are converted by Rcpp, whose
// conversion errors reach R unchanged.
#include "model/config.h"
#include "sparse/csc_validation.h"

namespace {

bool has_key(const Rcpp::List& lst, const char* name) {
  return lst.containsElementNamed(name);
}

bool has_non_null(const Rcpp::List& lst, const char* name) {
  return has_key(lst, name) && !Rf_isNull(lst[name]);
}

}  // namespace

// Only the key's presence is tested here, so a present key is always converted by Rcpp.
bool tessivorn_get_bool(const Rcpp::List& lst, const char* name, bool default_value) {
  if (!has_key(lst, name)) return default_value;
  return Rcpp::as<bool>(lst[name]);
}

std::string tessivorn_read_obs_hessian(const Rcpp::List& lst) {
  // An absent or NULL entry gives "analytic"; any string other than the two accepted ones stops.
  if (!has_non_null(lst, "obs_hessian")) return "analytic";
  std::string value = Rcpp::as<std::string>(lst["obs_hessian"]);
  if (value != "analytic" && value != "discover")
    Rcpp::stop("config$obs_hessian must be \"analytic\" or \"discover\" (got \"%s\")",
               value);
  return value;
}

std::vector<unsigned char> tessivorn_read_transform_theta(const Rcpp::List& lst) {
  std::vector<unsigned char> flags;
  // An absent or NULL entry leaves flags empty, which theta_transformed reads as no
  // hyper-parameter transformed.
  if (!has_non_null(lst, "transform_theta")) return flags;
  Rcpp::LogicalVector v = Rcpp::as<Rcpp::LogicalVector>(lst["transform_theta"]);
  flags.reserve(v.size());
  // NA is stored as a nonzero integer and so counts as set.
  for (R_xlen_t k = 0; k < v.size(); ++k) flags.push_back(v[k] != 0 ? 1 : 0);
  return flags;
}

void tessivorn_assign_numeric_vec(std::vector<double>& out, const Rcpp::List& lst,
                                  const char* name) {
  if (!has_non_null(lst, name)) {
    out.clear();
    return;
  }
  Rcpp::NumericVector v = Rcpp::as<Rcpp::NumericVector>(lst[name]);
  // The values are copied, so the vector does not refer to R memory after the call.
  out.assign(v.begin(), v.end());
}

int get_int_ctrl(const Rcpp::List& control, const char* name, int default_value) {
  SEXP v = tessivorn_list_element(control, name);
  // A NULL from the lookup, for a missing or NULL entry, takes the default.
  return Rf_isNull(v) ? default_value : Rcpp::as<int>(v);
}

double get_double_ctrl(const Rcpp::List& control, const char* name,
                       double default_value) {
  SEXP v = tessivorn_list_element(control, name);
  return Rf_isNull(v) ? default_value : Rcpp::as<double>(v);
}

Config::Config(const Rcpp::List& config) {
  verbose = tessivorn_get_bool(config, "verbose", false);
  compact_tape = tessivorn_get_bool(config, "compact_tape", true);
  hessian_sparsity = tessivorn_get_bool(config, "hessian_sparsity", true);
  predictor_derivatives = tessivorn_get_bool(config, "predictor_derivatives", true);
  structured_derivatives = tessivorn_get_bool(config, "structured_derivatives", true);
  obs_hessian = tessivorn_read_obs_hessian(config);
  transform_theta = tessivorn_read_transform_theta(config);
  // The default of 1 stays unless the key is present.
  if (has_key(config, "num_threads")) num_threads = Rcpp::as<int>(config["num_threads"]);
  tessivorn_assign_numeric_vec(beta, config, "beta");
  tessivorn_assign_numeric_vec(gamma, config, "gamma");
  tessivorn_assign_numeric_vec(theta, config, "theta");
  // Without this key, obs_groups keeps its default pattern, which mark_obs_active treats as no
  // groups when it has no columns.
  if (has_key(config, "obs_groups")) {
    obs_groups = CscPattern(Rcpp::S4(Rcpp::RObject(config["obs_groups"])));
    // Group columns drive reads of observations and strata in every builder.
    check_csc_structure("config$obs_groups", obs_groups, true);
  }
  tessivorn_assign_numeric_vec(offset, config, "offset");
}

bool Config::theta_transformed(size_t pos) const {
  // A single flag is recycled over every position. With several flags, each position reads its
  // own, and positions past the end count as untransformed; for example, c(FALSE, TRUE) marks only
  // pos 1.
  if (transform_theta.empty()) return false;
  if (transform_theta.size() == 1) return transform_theta[0] != 0;
  return pos < transform_theta.size() && transform_theta[pos] == 1;
}
