// R routine inner_opt: reads the optimiser controls, runs the Laplace inner
// optimisation and returns the light or the full result list.
#include "laplace/inner_opt.h"

#include "model/config.h"
#include "laplace/routines.h"
#include "sparse/sparse_builders.h"
#include "sparse/chol_update.h"

#include <climits>
#include <string>
#include <vector>

namespace {

// Values of the choice controls, each list in the order of its enum.
const std::vector<std::string> kernel_choices = {"auto", "supernodal", "columns"};
const std::vector<std::string> method_choices = {"auto", "newton", "trust"};

// Position of a choice control's value among `choices`; 0 when absent.
int choice_ctrl(const Rcpp::List& ctrl, const char* name, const std::vector<std::string>& choices) {
  // A missing element gives 0, the first choice; any value that is not one non-NA string, or that
  // matches no choice, falls through to the error that lists the allowed strings. Example: method
  // = "trust" matches index 2, which the caller casts to InnerMethod::trust.
  SEXP v = tessivorn_list_element(ctrl, name);
  if (Rf_isNull(v)) return 0;
  if (TYPEOF(v) == STRSXP && Rf_xlength(v) == 1 && STRING_ELT(v, 0) != NA_STRING) {
    const std::string value = CHAR(STRING_ELT(v, 0));
    for (size_t k = 0; k < choices.size(); ++k)
      if (value == choices[k]) return static_cast<int>(k);
  }
  std::string allowed;
  for (size_t k = 0; k < choices.size(); ++k)
    allowed += (k ? ", \"" : "\"") + choices[k] + "\"";
  // Rcpp::stop throws, so control never reaches the end of the function without a return value.
  Rcpp::stop("control$%s must be one of %s", name, allowed);
}

// Each control is read under its R name with the member's default passed as the third argument;
// the three choice controls go through choice_ctrl, so an absent one takes the enum's first value.
TrustControl trust_control_from_list(const Rcpp::List& ctrl) {
  TrustControl c;
  c.step_size = get_double_ctrl(ctrl, "step.size", c.step_size);
  c.min_step_size = get_double_ctrl(ctrl, "min.step.size", c.min_step_size);
  c.cg_tol = get_double_ctrl(ctrl, "cg.tol", c.cg_tol);
  c.grad_tol = get_double_ctrl(ctrl, "grad.tol", c.grad_tol);
  c.report_freq = get_int_ctrl(ctrl, "report.freq", c.report_freq);
  c.report_level = get_int_ctrl(ctrl, "report.level", c.report_level);
  c.header_freq = get_int_ctrl(ctrl, "header.freq", c.header_freq);
  c.report_precision = get_int_ctrl(ctrl, "report.precision", c.report_precision);
  c.maxit = get_int_ctrl(ctrl, "maxit", c.maxit);
  c.contract_factor = get_double_ctrl(ctrl, "contract.factor", c.contract_factor);
  c.expand_factor = get_double_ctrl(ctrl, "expand.factor", c.expand_factor);
  c.contract_threshold = get_double_ctrl(ctrl, "contract.threshold", c.contract_threshold);
  c.expand_threshold_rad =
      get_double_ctrl(ctrl, "expand.threshold.rad", c.expand_threshold_rad);
  c.expand_threshold_ap = get_double_ctrl(ctrl, "expand.threshold.ap", c.expand_threshold_ap);
  c.function_scale_factor =
      get_double_ctrl(ctrl, "function.scale.factor", c.function_scale_factor);
  c.precond_refresh = get_int_ctrl(ctrl, "precond.refresh", c.precond_refresh);
  c.precond_ID = get_int_ctrl(ctrl, "precond.ID", c.precond_ID);
  c.trust_iter = get_int_ctrl(ctrl, "trust.iter", c.trust_iter);
  c.restart_gamma_clamp =
      get_double_ctrl(ctrl, "restart.gamma.clamp", c.restart_gamma_clamp);
  c.selected_inverse =
      static_cast<tessivorn::chol::SelectedInverseMethod>(
          choice_ctrl(ctrl, "selected.inverse", kernel_choices));
  c.factor_kernel = static_cast<FactorKernel>(choice_ctrl(ctrl, "factor", kernel_choices));
  c.method = static_cast<InnerMethod>(choice_ctrl(ctrl, "method", method_choices));
  return c;
}

// A generic vector grown element by element with its names.
class NamedList {
 public:
  // Names and values are kept in two parallel vectors, so the k-th name always belongs to the k-th
  // value in the built list.
  void add(const char* name, SEXP value) {
    values.push_back(value);
    names.push_back(name);
  }
  // The names attribute is set after the values are copied in, from the same order of add() calls.
  Rcpp::List build() const {
    Rcpp::List out(values.size());
    for (size_t k = 0; k < values.size(); ++k) out[k] = values[k];
    out.attr("names") = Rcpp::CharacterVector(names.begin(), names.end());
    return out;
  }

 private:
  // Rcpp::RObject keeps every element protected until the list is built.
  std::vector<Rcpp::RObject> values;
  std::vector<std::string> names;
};

// The same copy serves both vector kinds, so each result element is a fresh R double vector of the
// source length.
Rcpp::NumericVector as_numeric(const std::vector<double>& v) {
  return Rcpp::NumericVector(v.begin(), v.end());
}

Rcpp::NumericVector as_numeric(const Eigen::VectorXd& v) {
  return Rcpp::NumericVector(v.data(), v.data() + v.size());
}

// R matrices take int dimensions, hence the bound. Eigen's default storage and R's are both
// column-major, so a flat copy keeps every entry in place.
Rcpp::NumericMatrix as_matrix(const Eigen::MatrixXd& m) {
  if (m.rows() > INT_MAX || m.cols() > INT_MAX)
    Rcpp::stop("array dimensions cannot exceed INT_MAX");
  Rcpp::NumericMatrix out(static_cast<int>(m.rows()), static_cast<int>(m.cols()));
  std::copy(m.data(), m.data() + m.size(), out.begin());
  return out;
}

// The status code is turned into the optimiser's text here, so the R side sees the message, not
// the number.
Rcpp::List trust_summary(const InnerOptResult& r) {
  NamedList l;
  l.add("fval", Rcpp::wrap(r.fval));
  l.add("solution", as_numeric(r.solution));
  l.add("iterations", Rcpp::IntegerVector::create(r.iterations));
  l.add("status", Rcpp::CharacterVector::create(trust_status_message(r.status)));
  l.add("trust.radius", Rcpp::wrap(r.trust_radius));
  l.add("method", Rcpp::CharacterVector::create("Sparse"));
  return l.build();
}

// A data frame of equal-length columns, built directly: Rcpp's
// DataFrame::create calls as.data.frame() in R, which costs more than the
// derivatives of a small model.
Rcpp::List profile_table(const InnerOptResult& r) {
  Rcpp::List table = Rcpp::List::create(
      Rcpp::Named("d_det_upart") = as_numeric(r.d_det_upart),
      Rcpp::Named("d_det_tpart") = as_numeric(r.d_det_tpart),
      Rcpp::Named("grad_theta") = as_numeric(r.grad_theta),
      Rcpp::Named("grad_u") = as_numeric(r.grad_u),
      Rcpp::Named("d_det") = as_numeric(r.d_det),
      Rcpp::Named("d_neg_log_lik") = as_numeric(r.d_neg_log_lik),
      Rcpp::Named("d_log_lik") = as_numeric(r.d_log_lik));
  // Every column is checked against d_log_lik's length, because the data.frame class below is set
  // without R checking anything.
  const size_t rows = r.d_log_lik.size();
  for (R_xlen_t k = 0; k < table.size(); ++k)
    if (Rf_xlength(table[k]) != static_cast<R_xlen_t>(rows))
      Rcpp::stop("inner_opt: derivative columns of unequal length");
  if (rows > INT_MAX) Rcpp::stop("array dimensions cannot exceed INT_MAX");
  // c(NA, -n) is R's compact form of the automatic row names 1..n; an empty table gets integer(0).
  table.attr("row.names") = rows == 0 ? Rcpp::IntegerVector(0)
                                      : Rcpp::IntegerVector::create(NA_INTEGER,
                                                                    -static_cast<int>(rows));
  table.attr("class") = "data.frame";
  return table;
}

// The elements every result starts with.
void add_result_head(NamedList& out, const InnerOptResult& r, bool with_derivatives) {
  out.add("log_lik", Rcpp::wrap(r.log_lik));
  out.add("neg_log_lik", Rcpp::wrap(r.neg_log_lik));
  out.add("parameters", as_numeric(r.parameters));
  out.add("full_parameters", as_numeric(r.full_parameters));
  out.add("inner_opt", trust_summary(r));
  // has_deriv stays false when the log determinant was not finite, so the table is left out then
  // even if derivatives were asked for.
  if (with_derivatives && r.has_deriv) out.add("deriv", profile_table(r));
}

// NULL becomes an empty list, other non-lists go through as.list.
TrustControl trust_control_from(SEXP control) {
  const Rcpp::List ctrl = Rf_isNull(control) ? Rcpp::List() : Rcpp::List(control);
  return trust_control_from_list(ctrl);
}

// control$constraints, if any.
InnerConstraints constraints_from(SEXP control, size_t n_gamma) {
  // Only a real list can carry constraints; NULL or any other object means the unconstrained
  // problem.
  if (Rf_isNull(control) || TYPEOF(control) != VECSXP) return InnerConstraints();
  const Rcpp::List ctrl(control);
  if (!ctrl.containsElementNamed("constraints")) return InnerConstraints();
  // The random-effect count is passed so the constraints can be checked against the number of
  // columns they act on.
  return inner_constraints_from(ctrl["constraints"], static_cast<int>(n_gamma));
}

}  // namespace

SEXP inner_opt(Rcpp::NumericVector parameters, Rcpp::NumericVector gamma, Rcpp::S4 pack,
               SEXP control, bool with_derivatives, bool verbose, bool full_output) {
  // Controls are read before the pack is resolved, so a bad choice value stops the call before any
  // work is done.
  const TrustControl trust = trust_control_from(control);
  ad_pack* p = resolve_ad_pack_laplace(pack);
  const std::vector<double> par(parameters.begin(), parameters.end());
  const std::vector<double> gam(gamma.begin(), gamma.end());

  // full_output doubles as the request for the wide inverse patterns, and the outer Hessian is
  // always asked for, so this routine never takes the Hessian-vector-product path.
  const InnerOptResult r = inner_opt(par, gam, *p, trust, with_derivatives, verbose,
                                     full_output, true, constraints_from(control, gam.size()));

  NamedList out;
  add_result_head(out, r, with_derivatives);

  // The light result keeps the list shape of the full one: gradient holds inner and outer as NULL,
  // and hessian holds only half_log_det. Without derivatives, the full list is returned whatever
  // full_output says.
  if (with_derivatives && !full_output) {
    out.add("gradient", Rcpp::List::create(Rcpp::Named("inner") = R_NilValue,
                                           Rcpp::Named("outer") = R_NilValue));
    out.add("hessian", Rcpp::List::create(Rcpp::Named("half_log_det") = r.half_log_det));
    return out.build();
  }

  const CholPattern& chol = p->chol;
  // Linv_x is only filled by the wide inverse update, so the inverse factor goes into chol_inner
  // only when that update ran during a derivative call.
  const Rcpp::List chol_inner =
      chol_inner_numeric(*p, r.L_x, r.D, r.Linv_x, with_derivatives && !r.Linv_x.empty());
  const Rcpp::List hessian = Rcpp::List::create(
      Rcpp::Named("inner") = eigen_to_dgCMatrix(r.inner_hessian),
      Rcpp::Named("outer") = eigen_to_dgCMatrix(r.outer_hessian),
      Rcpp::Named("chol_inner") = chol_inner,
      Rcpp::Named("half_log_det") = r.half_log_det);
  // When the wide patterns were filled, their half inverse and upper-triangular H^-1 are returned.
  // Otherwise H^-1 comes only on the factor's selected pattern, and never both.
  if (with_derivatives && r.has_half_log_det) {
    if (!r.half_H_inv_x.empty()) {
      out.add("half_H_inv", csc_to_dgCMatrix(chol.half_H_inv_p, chol.half_H_inv_i,
                                             r.half_H_inv_x, chol.n));
      out.add("H_inv", csc_to_dsCMatrix_upper(chol.H_inv_p, chol.H_inv_i, r.H_inv_x, chol.n));
    } else if (!r.H_inv_selected_x.empty()) {
      out.add("H_inv", selected_inverse_upper(chol, r.H_inv_selected_x));
    }
    if (!r.trace3.empty()) out.add("trace3", as_numeric(r.trace3));
  }
  out.add("gradient", Rcpp::List::create(Rcpp::Named("inner") = as_numeric(r.inner_gradient),
                                         Rcpp::Named("outer") = as_numeric(r.outer_gradient)));
  out.add("hessian", hessian);
  // dU is only set when the profile derivatives were computed, which here needs a finite log
  // determinant.
  if (with_derivatives && r.has_deriv) out.add("dU", as_matrix(r.dU));
  return out.build();
}

// This is a gradient-only variant. With no wide output and no outer Hessian, inner_opt may use the
// two Hessian-vector products (three or more fixed effects and hyper-parameters, and every shard
// able to compute them), and then dU and the outer Hessian stay empty.
SEXP inner_opt_gradient(Rcpp::NumericVector parameters, Rcpp::NumericVector gamma,
                        Rcpp::S4 pack, SEXP control, bool verbose) {
  const TrustControl trust = trust_control_from(control);
  ad_pack* p = resolve_ad_pack_laplace(pack);
  const std::vector<double> par(parameters.begin(), parameters.end());
  const std::vector<double> gam(gamma.begin(), gamma.end());

  const InnerOptResult r = inner_opt(par, gam, *p, trust, true, verbose, false, false,
                                     constraints_from(control, gam.size()));

  NamedList out;
  add_result_head(out, r, true);
  out.add("gradient", Rcpp::List::create(Rcpp::Named("inner") = as_numeric(r.inner_gradient),
                                         Rcpp::Named("outer") = as_numeric(r.outer_gradient)));
  // Only the inner Hessian and the half log determinant are returned, because the outer Hessian
  // may not have been computed on this path.
  out.add("hessian", Rcpp::List::create(Rcpp::Named("inner") = eigen_to_dgCMatrix(r.inner_hessian),
                                        Rcpp::Named("half_log_det") = r.half_log_det));
  return out.build();
}
