// Config: the per-build configuration read from the R list `config`, and the
// typed readers with defaults used for it and for the optimiser's control list.
#ifndef TESSIVORN_MODEL_CONFIG_H
#define TESSIVORN_MODEL_CONFIG_H

#include <tessivorn/views.h>
#include <string>
#include <vector>

struct Config {
  bool verbose = false;
  bool compact_tape = true;
  bool hessian_sparsity = true;
  std::string obs_hessian = "analytic";
  // Observation groups of single-predictor densities also record their
  // predictor form (inner Hessian and trace through the linear predictors).
  bool predictor_derivatives = true;
  // Structured-precision random-effect terms compute their inner Hessian
  // and trace from their parts instead of sweeps of their function.
  bool structured_derivatives = true;
  std::vector<unsigned char> transform_theta;
  int num_threads = 1;
  std::vector<double> beta;
  std::vector<double> gamma;
  std::vector<double> theta;
  std::vector<double> offset;
  CscPattern obs_groups;

  Config() = default;
  explicit Config(const Rcpp::List& config);

  // Whether hyper-parameter `pos` (0-based position in theta) is on the log scale.
  bool theta_transformed(size_t pos) const;
};

bool tessivorn_get_bool(const Rcpp::List& lst, const char* name, bool default_value);
std::string tessivorn_read_obs_hessian(const Rcpp::List& lst);
std::vector<unsigned char> tessivorn_read_transform_theta(const Rcpp::List& lst);
void tessivorn_assign_numeric_vec(std::vector<double>& out, const Rcpp::List& lst,
                                  const char* name);
int get_int_ctrl(const Rcpp::List& control, const char* name, int default_value);
double get_double_ctrl(const Rcpp::List& control, const char* name,
                       double default_value);

#endif
