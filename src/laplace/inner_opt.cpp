// Inner optimisation of the Laplace approximation. This is the only
// translation unit that includes the trust-region optimiser's headers: they
// define non-inline functions.
#include "laplace/inner_opt.h"

#include "laplace/ad_func_opt.h"
#include "laplace/cached_objective.h"
#include "laplace/parameter_blocks.h"
#include "laplace/profile_deriv.h"
#include "parallel/cppad_scope.h"
#include "parallel/thread_ownership.h"
#include "shards/shard_access.h"
#include "sparse/chol_update.h"
#include "sparse/ldl_solve.h"
#include "sparse/takahashi_supernodal.h"
#include "trace/trace_driver.h"

#include <CG-sparse.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

namespace {

typedef Eigen::SparseMatrix<double> SpMat;
typedef Trust_CG_Sparse<Eigen::VectorXd, CachedObjective, SpMat,
                        Eigen::SimplicialLLT<SpMat, Eigen::Lower, Eigen::AMDOrdering<int>>>
    TrustOptimizer;

void say(bool verbose, const std::string& line) {
  if (verbose) Rcpp::Rcout << line << std::endl;
}

std::string fixed6(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%f", v);
  return buf;
}

// The optimiser keeps references to its control values and start vector,
// so both must outlive it.
std::unique_ptr<TrustOptimizer> make_optimizer(CachedObjective& func,
                                               const Eigen::VectorXd& start,
                                               const TrustControl& c) {
  return std::unique_ptr<TrustOptimizer>(new TrustOptimizer(
      func, start, c.step_size, c.min_step_size, c.cg_tol, c.grad_tol, c.report_freq,
      c.report_level, c.header_freq, c.report_precision, c.maxit, c.contract_factor,
      c.expand_factor, c.contract_threshold, c.expand_threshold_rad,
      c.expand_threshold_ap, c.function_scale_factor, c.precond_refresh, c.precond_ID,
      c.trust_iter));
}

// Runs the optimiser and reads back its solution with value, gradient and
// Hessian there (the optimiser evaluates them through the functor).
void run_optimizer(TrustOptimizer& opt, bool verbose, bool announce,
                   Eigen::VectorXd& solution, InnerOptResult& r, SpMat& H) {
  say(verbose && announce, "inner_opt: opt.run() starting (first get_fdfh)...");
  opt.run();
  int iterations = 0;
  double radius = 0.0;
  double fval = 0.0;
  const MB_Status status =
      opt.get_current_state(solution, fval, r.inner_gradient, H, iterations, radius);
  r.fval = fval;
  r.iterations = iterations;
  r.status = static_cast<int>(status);
  r.trust_radius = radius;
  say(verbose, "inner_opt: opt.run() done iters=" + std::to_string(iterations) +
                   " fval=" + fixed6(fval));
}

// A start that already meets the optimiser's stopping rule (warm starts at
// the mode) is the solution: the optimiser would insist on a step.
bool solved_at_start(CachedObjective& objective, const Eigen::VectorXd& start,
                     const TrustControl& c, Eigen::VectorXd& solution, InnerOptResult& r,
                     SpMat& H) {
  objective.evaluate(start);
  const Eigen::VectorXd& g = objective.gradient();
  const double scale = std::fabs(c.function_scale_factor);
  if (!std::isfinite(objective.value()) || !g.allFinite() ||
      scale * g.norm() / std::sqrt(static_cast<double>(g.size())) > c.grad_tol)
    return false;
  solution = start;
  r.fval = objective.value();
  r.inner_gradient = g;
  H = objective.hessian();
  r.iterations = 0;
  r.status = static_cast<int>(SUCCESS);
  r.trust_radius = c.step_size;
  return true;
}

// The inverse factor, the square root of H^-1 and H^-1 on their own (wide)
// patterns, for callers that asked for them.
void wide_inverse_update(const CholPattern& chol, InnerOptResult& r) {
  linv_update(chol.L1_p, chol.L1_i, r.L_x, chol.Linv_p, chol.Linv_i, r.Linv_x);
  half_h_inv_update(chol.Linv_p, chol.Linv_i, r.Linv_x, r.D, chol.perm_inv,
                    chol.half_H_inv_p, chol.half_H_inv_i, r.half_H_inv_x);
  h_inv_update(chol.half_H_inv_p, chol.half_H_inv_i, r.half_H_inv_x, chol.H_inv_p,
               chol.H_inv_i, r.H_inv_x);
}

// Copies the inner Hessian H into the random-effect block (rows and columns
// n_beta .. n_beta + n_gamma - 1) of the outer Hessian, both compressed with
// sorted rows. False when an entry of the block has no counterpart in H.
bool fill_random_effect_block(SpMat& outer, const SpMat& H, int n_beta, int n_gamma) {
  if (!outer.isCompressed() || !H.isCompressed() || H.cols() != n_gamma ||
      outer.cols() < n_beta + n_gamma)
    return false;
  const int* h_rows = H.innerIndexPtr();
  for (int j = 0; j < n_gamma; ++j) {
    const int* h_begin = h_rows + H.outerIndexPtr()[j];
    const int* h_end = h_rows + H.outerIndexPtr()[j + 1];
    const int col = n_beta + j;
    for (int p = outer.outerIndexPtr()[col]; p < outer.outerIndexPtr()[col + 1]; ++p) {
      const int row = outer.innerIndexPtr()[p] - n_beta;
      if (row < 0 || row >= n_gamma) continue;
      const int* hit = std::lower_bound(h_begin, h_end, row);
      if (hit == h_end || *hit != row) return false;
      outer.valuePtr()[p] = H.valuePtr()[hit - h_rows];
    }
  }
  return true;
}

// The derivatives from the gradient, the trace and two Hessian-vector
// products: B' inv(H) t and B' inv(H) g (B the random-effect rows of the
// outer Hessian in the fixed-effect and hyper-parameter columns, t and g the
// random-effect parts of trace and gradient) are the fixed-parameter rows of
// the outer Hessian times inv(H) t and inv(H) g. Two sweep pairs per shard
// instead of one per fixed effect and hyper-parameter.
// The first product's sweeps also give the outer gradient, into
// r.outer_gradient, whose random-effect part is the second direction.
ProfileDeriv profile_by_products(AD_Func_Opt& outer, const Eigen::VectorXd& x_star,
                                 InnerOptResult& r, const CholPattern& chol,
                                 Eigen::Index nb, Eigen::Index ng, Eigen::Index nt) {
  const Eigen::Map<const Eigen::VectorXd> trace(r.trace3.data(),
                                                static_cast<Eigen::Index>(r.trace3.size()));
  // The fixed-parameter rows of the outer Hessian times inv(H) rhs.
  auto product = [&](const Eigen::VectorXd& rhs, Eigen::VectorXd* gradient) {
    Eigen::MatrixXd v = rhs;
    ldl_solve_columns(chol.L1_p, chol.L1_i, r.L_x, r.D, chol.perm, v);
    Eigen::VectorXd dir = Eigen::VectorXd::Zero(nb + ng + nt);
    dir.segment(nb, ng) = v.col(0);
    return phi_part(outer.hessian_times(x_star, dir, gradient), nb, nt);
  };
  const Eigen::VectorXd by_trace = product(trace.segment(nb, ng), &r.outer_gradient);
  const Eigen::VectorXd by_gradient = product(r.outer_gradient.segment(nb, ng), nullptr);
  return profile_deriv_products(by_trace, by_gradient, r.outer_gradient, r.trace3,
                                static_cast<size_t>(nb), static_cast<size_t>(nt));
}

// Raised through R's condition system with unwinding protection: a handler
// that exits (tryCatch) unwinds the C++ frames instead of jumping over them.
void raise_r_warning(const char* msg) {
  Rcpp::unwindProtect([msg]() -> SEXP {
    Rf_warning("%s", msg);
    return R_NilValue;
  });
}

}  // namespace

const char* trust_status_message(int status) {
  return MB_strerror(static_cast<MB_Status>(status));
}

InnerOptResult inner_opt(const std::vector<double>& parameters,
                         const std::vector<double>& gamma, ad_pack& pack,
                         const TrustControl& control, bool with_derivatives,
                         bool verbose, bool wide_output, bool outer_hessian,
                         const InnerConstraints& constraints) {
  require_owner_threads(pack);
  AD_Func_Opt::ThreadGroups groups = thread_groups_for_parallel_eval(pack);
  const int T = static_cast<int>(groups.size());

  const ParameterBlocks blocks = checked_parameter_blocks(pack, parameters.size(), gamma.size());
  const int n_beta = blocks.n_beta;
  const int n_gamma = blocks.n_gamma;
  const int n_theta = blocks.n_theta;
  const int n_params = blocks.n_params();
  // The optimiser divides its iteration count by this value.
  if (control.precond_refresh < 1)
    Rcpp::stop("control$precond.refresh must be a positive integer (got %d)",
               control.precond_refresh);
  const CholPattern& chol = pack.chol;
  if (chol.n != n_gamma)
    Rcpp::stop("chol_inner_list pattern is for %d random effects but the pack has %d", chol.n, n_gamma);

  say(verbose, "inner_opt: threads = " + std::to_string(T) + ", shards = " +
                   std::to_string(pack.fun.size()) + ", params = " + std::to_string(n_params) +
                   " (beta = " + std::to_string(n_beta) + ", gamma = " +
                   std::to_string(n_gamma) + ", theta = " + std::to_string(n_theta) + ")");

  Eigen::VectorXd gamma0(n_gamma);
  for (int k = 0; k < n_gamma; ++k) gamma0[k] = gamma[static_cast<size_t>(k)];
  std::vector<double> x0(static_cast<size_t>(n_params));
  blocks.fill_full(x0, parameters, gamma0);

  say(verbose, "inner_opt: constructing AD_Func_Opt (hess maps)...");
  AD_Func_Opt func(pack, x0, AD_Func_Opt::make_layout(pack, true), true, T, &groups,
                   verbose);
  SpMat H = pack.hess_inner.cast<double>();
  H.makeCompressed();
  say(verbose, "inner_opt: AD_Func_Opt done nnz=" + std::to_string(H.nonZeros()));

  InnerOptResult r;
  r.L_x.assign(chol.L1_i.size(), 0.0);
  r.D.assign(static_cast<size_t>(n_gamma), 0.0);

  Eigen::VectorXd solution(n_gamma);
  r.inner_gradient.resize(n_gamma);
  double log_det = NA_REAL;
  Eigen::VectorXd x_star(n_params);

  say(verbose, "inner_opt: entering CppadParallelScope...");
  {
    CppadParallelScope scope(&pack, static_cast<size_t>(T), verbose);
    CachedObjective objective(func);
    std::unique_ptr<TrustOptimizer> opt;
    ConditionedFactor conditioned;
    InnerFactor factor(chol, control.factor_kernel);
    if (constraints.active()) {
      ConstrainedSearch search = constrained_newton(objective, gamma0, constraints, chol, factor,
                                                    r.L_x, r.D, control.grad_tol, control.maxit);
      solution = search.solution;
      r.fval = objective.value();
      r.inner_gradient = null_space_part(constraints, objective.gradient());
      H = objective.hessian();
      r.iterations = search.iterations;
      r.status = static_cast<int>(search.converged  ? SUCCESS
                                   : search.singular ? ESING
                                   : search.stalled  ? ENOPROG
                                                     : EMAXITER);
      r.trust_radius = NA_REAL;
      log_det = search.log_det_h + search.factor.log_det_correction;
      conditioned = std::move(search.factor);
      say(verbose, "inner_opt: constrained Newton iterations=" +
                       std::to_string(search.iterations) + " fval=" + fixed6(r.fval));
    } else if (solved_at_start(objective, gamma0, control, solution, r, H)) {
      say(verbose, "inner_opt: the start meets the gradient tolerance; no step taken");
    } else {
      opt = make_optimizer(objective, gamma0, control);
      run_optimizer(*opt, verbose, true, solution, r, H);
    }

    if (!constraints.active() && std::isfinite(control.restart_gamma_clamp) &&
        r.inner_gradient.squaredNorm() > 10.0) {
      const double c = std::fabs(control.restart_gamma_clamp);
      if (verbose) Rcpp::Rcout << "restarting with gamma clamped to [-" << c << ", " << c
                               << "]" << std::endl;
      for (int k = 0; k < n_gamma; ++k) gamma0[k] = std::min(c, std::max(-c, gamma0[k]));
      std::unique_ptr<TrustOptimizer> restart = make_optimizer(objective, gamma0, control);
      run_optimizer(*restart, verbose, false, solution, r, H);
    }

    H.makeCompressed();
    if (!constraints.active()) {
      say(verbose, "inner_opt: chol_update starting...");
      log_det = factor.update(H, r.L_x, r.D);
      say(verbose, "inner_opt: chol_update done log_det=" + fixed6(log_det));
    }

    blocks.fill_full(x_star, parameters, solution);

    if (with_derivatives) {
      say(verbose, "inner_opt: trust region done; outer get_fdfh next (" + std::to_string(T) +
                       " threads)");
      {
        const bool from_selected_inverse = chol.hinv_q_p.size() == pack.fun.size() + 1;
        // Two sweep pairs per shard against about one per fixed parameter a
        // shard touches: the products pay from three fixed parameters on.
        const bool by_products = !constraints.active() && !outer_hessian && !wide_output &&
                                 from_selected_inverse &&
                                 n_beta + n_theta >= 3 && pack_has_hessian_vector(pack);
        AD_Func_Opt outer(pack, x0, false, T, &groups, verbose);
        double f_outer = 0.0;
        r.outer_gradient.resize(n_params);
        // With the products, the gradient comes with the first of them.
        if (!by_products) {
          // The random-effect block of the outer Hessian is the inner Hessian
          // at the mode, at hand; only the entries of the other parameters
          // are evaluated.
          outer.get_fdfh_fixed(x_star, f_outer, r.outer_gradient, r.outer_hessian);
          if (!fill_random_effect_block(r.outer_hessian, H, n_beta, n_gamma))
            outer.get_fdfh(x_star, f_outer, r.outer_gradient, r.outer_hessian);
        }
        say(verbose, "inner_opt: outer get_fdfh done");

        if (!from_selected_inverse && !has_wide_patterns(chol))
          Rcpp::stop("inner_opt: the Cholesky pattern has neither hinv_q_index nor the "
                     "inverse-factor patterns; rebuild the pack with ad_pack()");
        if (constraints.active() && !from_selected_inverse)
          Rcpp::stop("inner_opt: constraints need the selected inverse (hinv_q_index) of "
                     "the Cholesky pattern; rebuild the pack with ad_pack()");
        // The wide inverses are those of H, not of the constrained problem.
        if (wide_output && has_wide_patterns(chol) && !constraints.active())
          wide_inverse_update(chol, r);

        say(verbose, "inner_opt: trace_hinv_t next (" + std::to_string(T) + " threads)");
        std::vector<double> x_trace(x_star.data(), x_star.data() + n_params);
        // The trace from H^-1 starts from the zero-order sweep the last
        // evaluation at this point left in each shard.
        if (!from_selected_inverse) tessivorn_release_shard_eval_buffers(pack);
        if (from_selected_inverse) {
          // H^-1 on the factor's pattern is all the trace and the profile
          // derivative need.
          factor.selected_inverse(r.L_x, r.D, r.H_inv_selected_x, control.selected_inverse);
          if (constraints.active())
            restrict_selected_inverse(chol, conditioned, r.H_inv_selected_x);
          const std::vector<int> none;
          r.trace3 = tessivorn_trace::trace_hinv_t_parallel(
              pack, x_trace, none, none, std::vector<double>(), static_cast<size_t>(n_gamma),
              none, none, verbose, r.H_inv_selected_x.data(), r.H_inv_selected_x.size());
        } else {
          if (r.half_H_inv_x.empty()) wide_inverse_update(chol, r);
          r.trace3 = tessivorn_trace::trace_hinv_t_parallel(
              pack, x_trace, chol.half_H_inv_p, chol.half_H_inv_i, r.half_H_inv_x,
              static_cast<size_t>(n_gamma), chol.trace_columns_p, chol.trace_columns_i,
              verbose, nullptr, 0);
        }

        if (std::isfinite(log_det)) {
          ProfileDeriv pd =
              by_products
                  ? profile_by_products(outer, x_star, r, chol, n_beta, n_gamma, n_theta)
                  : profile_deriv_factor(r.outer_hessian, r.outer_gradient, chol.L1_p,
                                         chol.L1_i, r.L_x, r.D, chol.perm, r.trace3,
                                         static_cast<size_t>(n_beta),
                                         static_cast<size_t>(n_gamma),
                                         static_cast<size_t>(n_theta));
          if (constraints.active())
            restrict_profile_deriv(pd, conditioned, constraints, r.trace3, r.outer_gradient,
                                   n_beta);
          r.dU = std::move(pd.dU);
          r.d_det_upart = std::move(pd.d_det_upart);
          r.d_det_tpart = std::move(pd.d_det_tpart);
          r.d_det = std::move(pd.d_det);
          r.grad_theta = std::move(pd.grad_theta);
          r.grad_u = std::move(pd.grad_u);
          r.d_neg_log_lik = std::move(pd.d_neg_log_lik);
          r.d_log_lik = std::move(pd.d_log_lik);
          r.has_deriv = true;
        } else if (by_products) {
          outer.get_fdf(x_star, f_outer, r.outer_gradient);
        }
      }
    }
    say(verbose, "inner_opt: leaving CppadParallelScope (teardown next)...");
    opt.reset();
  }
  say(verbose, "inner_opt: parallel block ended");

  r.solution = solution;
  r.parameters = Eigen::Map<const Eigen::VectorXd>(parameters.data(),
                                                   static_cast<Eigen::Index>(parameters.size()));
  r.full_parameters = x_star;
  if (std::isfinite(log_det)) {
    r.has_half_log_det = true;
    r.half_log_det = 0.5 * log_det;
    // the constrained random effects span n_gamma - k dimensions
    r.log_lik = static_cast<double>(n_gamma - constraints.count()) * tessivorn_half_log_2pi -
                r.fval - r.half_log_det;
    r.neg_log_lik = -r.log_lik;
  } else {
    raise_r_warning("inner_opt: non-positive or non-finite D; half_log_det not computed");
  }
  r.inner_hessian = std::move(H);
  if (!with_derivatives) {
    r.outer_gradient.resize(0);
    r.outer_hessian.resize(0, 0);
  }
  say(verbose, "inner_opt: finished");
  return r;
}
