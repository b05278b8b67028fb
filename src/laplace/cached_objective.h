// The inner objective as the trust-region optimiser sees it, with the value,
// gradient and Hessian of the last point kept.
//
// The optimiser asks for the gradient of an accepted point, then for its
// Hessian, and at the end for value, gradient and Hessian of the solution
// again; each would be a full pass over the shards. One pass computes all
// three at once (the Hessian sweeps yield the gradient), so a point's first
// request for a gradient evaluates the Hessian too and later requests at the
// same point are served from here. Only trial points, which need the value
// alone, are evaluated on their own.
#ifndef TESSIVORN_LAPLACE_CACHED_OBJECTIVE_H
#define TESSIVORN_LAPLACE_CACHED_OBJECTIVE_H

#include "laplace/ad_func_opt.h"

#include <Eigen/Sparse>

class CachedObjective {
 public:
  explicit CachedObjective(AD_Func_Opt& func) : func_(func) {}

  void get_f(const Eigen::VectorXd& x, double& f) {
    if (holds(x)) {
      f = f_;
      return;
    }
    func_.get_f(x, f);
  }
  void get_df(const Eigen::VectorXd& x, Eigen::VectorXd& g) {
    evaluate(x);
    g = g_;
  }
  template <class Derived>
  void get_fdf(const Eigen::VectorXd& x, double& f, Eigen::MatrixBase<Derived>& g) {
    evaluate(x);
    f = f_;
    g.derived() = g_;
  }
  template <class Derived>
  void get_hessian(const Eigen::VectorXd& x, Eigen::SparseMatrixBase<Derived>& H) {
    evaluate(x);
    H.derived() = H_;
  }
  Eigen::Index get_nnz() const { return func_.get_nnz(); }

  // Value, gradient and Hessian at x (evaluated unless x is the kept point).
  void evaluate(const Eigen::VectorXd& x) {
    if (holds(x)) return;
    valid_ = false;
    g_.resize(static_cast<Eigen::Index>(func_.nvars));
    func_.get_fdfh(x, f_, g_, H_);
    x_ = x;
    valid_ = true;
  }
  double value() const { return f_; }
  const Eigen::VectorXd& gradient() const { return g_; }
  const Eigen::SparseMatrix<double>& hessian() const { return H_; }

 private:
  // Exact comparison: the optimiser passes the very vector it evaluated.
  bool holds(const Eigen::VectorXd& x) const {
    return valid_ && x.size() == x_.size() && x == x_;
  }

  AD_Func_Opt& func_;
  bool valid_ = false;
  Eigen::VectorXd x_, g_;
  double f_ = 0.0;
  Eigen::SparseMatrix<double> H_;
};

#endif
