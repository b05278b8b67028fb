// ad_shard: the abstract, independently evaluable piece of a model's log
// density. The virtual slot order, parameter lists and return codes are shared
// with other packages and must not change (guarded by the pack ABI number).
#ifndef TESSIVORN_SHARD_H
#define TESSIVORN_SHARD_H

#include "tape_record.h"

// Return codes of shard operations.
enum tessivorn_shard_code {
  TESSIVORN_OK = 0,
  TESSIVORN_NOT_SUPPORTED = 1,
  TESSIVORN_NO_DOMAIN = 2,
  TESSIVORN_BAD_DOMAIN_SIZE = 4,
  TESSIVORN_NO_RANGE = 5,
  TESSIVORN_NO_VALUE = 6,
  TESSIVORN_CPPAD_ERROR = 19
};

class ad_shard {
 public:
  AdTape tape;

  ad_shard() = default;
  explicit ad_shard(AdTape&& t) : tape(std::move(t)) {}
  virtual ~ad_shard() {}

  // Adds the shard's log density at the full parameter vector x to *f.
  virtual int f(const double* x, double* f) = 0;
  // Adds value and gradient (inner: random effects only) into *f and grad.
  virtual int f_grad(const double* x, bool inner, double* f, double* grad) = 0;
  // As f_grad; stores Hessian entry k of the selected pattern at hess[hess_pos[k]].
  virtual int f_grad_hess(const double* x, bool inner, double* f, double* grad,
                          double* hess, int* hess_pos) = 0;
  virtual int get_sizes(int* n_inner, int* n_outer, int* n_beta, int* n_theta,
                        int* nnz_grad_inner, int* nnz_grad_outer,
                        int* nnz_hes_inner, int* nnz_hes_outer) = 0;
  virtual int get_sparse_pattern(int* grad_inner, int* grad, int* row_hess_inner,
                                 int* col_hess_inner, int* row_hess,
                                 int* col_hess) = 0;
  // Pre-allocates the third-derivative trace buffers.
  virtual int assign_memory() = 0;
  // Frees memory that is rebuilt on demand; the shard stays usable.
  virtual void release_eval_buffers() {
    if (tape.fun.Domain() > 0 && tape.fun.size_order() > 0)
      tape.fun.capacity_order(0);
    tape.trace_weight.clear();
    tape.trace_zero.clear();
    tape.trace_dir.clear();
  }
  // Trace of H^{-1} against the shard's third derivatives.
  virtual int trace_hinv_t(const double* x, const int* Lp, const int* Li,
                           const double* Lx, size_t ncol, size_t Lp_len,
                           size_t Li_len, size_t Lx_len, const int* col_p,
                           const int* col_i, size_t col_p_len, size_t col_i_len,
                           double* acc) = 0;
  // Optional trace from given values of H^{-1}; not supported by default.
  virtual int trace_hinv_from_h(const double*, const double*, const int*, size_t,
                                size_t, double*) {
    return TESSIVORN_NOT_SUPPORTED;
  }
  virtual ad_shard* clone() const = 0;
};

typedef ad_shard* (*ad_shard_factory)(AdTape&&);

// The library's factory: a tape-backed shard owning the record.
ad_shard* tessivorn_make_ad_shard(AdTape&& t);

#endif
