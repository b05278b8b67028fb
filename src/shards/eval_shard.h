// EvalShard: the tape-backed shard. Evaluates a calibrated AdTape with the
// colouring caches prepared at build time and scatters into global arrays.
#ifndef TESSIVORN_SHARDS_EVAL_SHARD_H
#define TESSIVORN_SHARDS_EVAL_SHARD_H

#include <tessivorn/shard.h>

#include "shards/predictor_form.h"
#include "terms/random_structured_form.h"
#include "taping/zero_order.h"

#include <memory>
#include "trace/trace_colouring.h"

// The shard of a random-effect density's tape (see EvalShard::gaussian_prior).
ad_shard* tessivorn_make_gaussian_prior_shard(AdTape&& t);

class EvalShard : public ad_shard {
 public:
  ad_shard_factory factory = nullptr;
  // The tape is a zero-mean Gaussian log density in its random effects (the
  // random-effect densities): its trace needs gradients only.
  bool gaussian_prior = false;
  // An observation group's form in its linear predictors: its inner Hessian
  // and trace come from there instead of the coloured sweeps (null: none).
  std::unique_ptr<PredictorForm> predictor;
  // A structured-precision term's closed form: its inner Hessian and trace
  // come from there instead of the Gaussian prior's sweeps (null: none).
  std::unique_ptr<StructuredForm> structured;

  explicit EvalShard(AdTape&& t) : ad_shard(std::move(t)) {}

  int f(const double* x, double* f) override;
  int f_grad(const double* x, bool inner, double* f, double* grad) override;
  int f_grad_hess(const double* x, bool inner, double* f, double* grad,
                  double* hess, int* hess_pos) override;
  int get_sizes(int* n_inner, int* n_outer, int* n_beta, int* n_theta,
                int* nnz_grad_inner, int* nnz_grad_outer, int* nnz_hes_inner,
                int* nnz_hes_outer) override;
  int get_sparse_pattern(int* grad_inner, int* grad, int* row_hess_inner,
                         int* col_hess_inner, int* row_hess, int* col_hess) override;
  int assign_memory() override;
  void release_eval_buffers() override;
  // The trace kernels are in trace/shard_trace_kernel.h.
  int trace_hinv_t(const double* x, const int* Lp, const int* Li, const double* Lx,
                   size_t ncol, size_t Lp_len, size_t Li_len, size_t Lx_len,
                   const int* col_p, const int* col_i, size_t col_p_len,
                   size_t col_i_len, double* acc) override;
  // The same trace from H^{-1} on the shard's inner Hessian pattern:
  // index[k] is the position in h of the value for inner Hessian entry k.
  int trace_hinv_from_h(const double* x, const double* h, const int* index, size_t n_h,
                        size_t n_index, double* acc) override;
  ad_shard* clone() const override;
  // How the inner Hessian and the trace are computed: "linear predictor",
  // "structured precision" (closed form in the parts), "Gaussian prior"
  // (gradients only) or "colouring" (coloured sweeps).
  const char* derivative_path();
  // The linear-predictor variables of the shard's form when the
  // derivatives go through it (0 otherwise).
  size_t predictor_variables();
  // As f_grad_hess over all parameters, but only the Hessian entries with a
  // fixed-effect or hyper-parameter row or column are computed and stored;
  // the random-effect entries (the inner Hessian) are left as they are.
  int f_grad_hess_fixed(const double* x, double* f, double* grad, double* hess,
                        int* hess_pos);
  // Adds the value into *f and the Hessian of the log density times the
  // full-length direction dir into hv (both indexed by global parameter):
  // one first-order forward and one second-order reverse sweep, which also
  // yields the gradient, added into grad unless it is null.
  int hessian_vector(const double* x, const double* dir, double* f, double* hv,
                     double* grad = nullptr);

 private:
  // The outer entries f_grad_hess_fixed computes, their colouring, and the
  // position of each in the outer subset; built on first use.
  struct FixedEntries {
    bool built = false;
    AdSparseRCV subset;
    CppAD::sparse_hes_work work;
    std::vector<size_t> outer_entry;
  };
  FixedEntries fixed_entries;
  void build_fixed_entries();
  // The point of the tape's order-zero coefficients and the value there,
  // while the tape holds them: evaluations and traces at the same point
  // (the outer derivatives at the inner optimum) start from them.
  ZeroOrder zero_order;

  // Whether the evaluations and the trace go through `predictor`.
  bool uses_predictor();
  // Scratch of the evaluations through `predictor`, over the tape's domain.
  std::vector<double> grad_local, hv_local, dir_local;
  // Adds the value into *f and sets the inner or outer gradient subset, from
  // `predictor` (every path then gives the same value and gradient, also
  // those whose Hessian entries come from the coloured sweeps).
  void predictor_value_gradient(bool inner, double* f);

  // Built on the first trace from H^{-1}; depends only on the tape's pattern.
  TraceColouring trace_colouring;

  // Which of the tape's variables are random effects; built on first use.
  std::vector<char> is_gamma;
  const std::vector<char>& random_effect_mask();

  // A Gaussian prior's random-effect Hessian depends on the other parameters
  // only, so the inner iterations at one value of them reuse it: the point
  // whose values tape.hes_inner holds (empty: none).
  AdDblVec inner_hessian_point;
  bool inner_hessian_held();
};

#endif
