// AD_Func_Opt: the negative joint log density of a pack with its gradient and
// sparse Hessian, evaluated in parallel OpenMP threads (each thread evaluates
// the shards it owns). Serves the trust-region optimiser over the random
// effects (inner) and the evaluation over all parameters (outer).
#ifndef TESSIVORN_LAPLACE_AD_FUNC_OPT_H
#define TESSIVORN_LAPLACE_AD_FUNC_OPT_H

#include <tessivorn/pack.h>

#include "parallel/shard_ordered_sums.h"
#include "parallel/thread_ownership.h"
#include <cstdint>
#include <vector>

class AD_Func_Opt {
 public:
  typedef std::vector<std::vector<size_t>> ThreadGroups;

  struct Layout {
    std::uint64_t Nparams = 0;
    std::uint64_t n_shards = 0;
    std::uint64_t nvars = 0;
    std::uint64_t offset = 0;
    // nvars x nvars; each stored entry holds its cell id.
    Eigen::SparseMatrix<int> hess_template;
    // Per shard, the cell id of each of the shard's Hessian entries.
    std::vector<std::vector<int>> hess_maps;
  };

  static Layout make_layout(ad_pack& pack, bool inner);
  static std::vector<std::vector<int>> build_hess_maps(ad_pack& pack, bool inner,
                                                       size_t n_shards);

  AD_Func_Opt(ad_pack& pack, const std::vector<double>& x_init, Layout layout,
              bool inner, int num_threads, const ThreadGroups* thread_groups,
              bool verbose);
  AD_Func_Opt(ad_pack& pack, const std::vector<double>& x_init, bool inner,
              int num_threads, const ThreadGroups* thread_groups, bool verbose);

  // x of length nvars is loaded into x_full; any other length evaluates at
  // the stored point.
  void get_f(const Eigen::VectorXd& x, double& f);
  void get_fdf(const Eigen::VectorXd& x, double& f, Eigen::VectorXd& g);
  void get_fdfh(const Eigen::VectorXd& x, double& f, Eigen::VectorXd& g,
                Eigen::SparseMatrix<double>& H);
  // The Hessian of the negative log density over all parameters times dir
  // (length Nparams), at x (outer layout; every shard must support it).
  // With `gradient`, the same sweeps also give the gradient.
  Eigen::VectorXd hessian_times(const Eigen::VectorXd& x, const Eigen::VectorXd& dir,
                                Eigen::VectorXd* gradient = nullptr);
  // get_fdfh over all parameters (an outer layout) where the caller has the
  // random-effect block of H already: shards may leave those entries at zero.
  void get_fdfh_fixed(const Eigen::VectorXd& x, double& f, Eigen::VectorXd& g,
                      Eigen::SparseMatrix<double>& H);

  // Adapters for the trust-region optimiser, which asks for the gradient and
  // the Hessian separately and for the Hessian's entry count up front.
  void get_df(const Eigen::VectorXd& x, Eigen::VectorXd& g);
  template <class Derived>
  void get_fdf(const Eigen::VectorXd& x, double& f, Eigen::MatrixBase<Derived>& g) {
    Eigen::VectorXd tmp(g.size());
    get_fdf(x, f, tmp);
    g.derived() = tmp;
  }
  template <class Derived>
  void get_hessian(const Eigen::VectorXd& x, Eigen::SparseMatrixBase<Derived>& H) {
    double f = 0.0;
    Eigen::VectorXd g(static_cast<Eigen::Index>(nvars));
    get_fdfh(x, f, g, H.derived());
  }
  Eigen::Index get_nnz() const { return hess_template.nonZeros(); }

  ad_pack& pack;
  const ThreadGroups* thread_groups;
  bool inner;
  int num_threads;
  bool verbose;
  std::uint64_t Nparams, n_shards, nvars, offset;
  int n_beta, n_gamma, n_theta;
  Eigen::SparseMatrix<int> hess_template;
  std::vector<std::vector<int>> hess_maps;
  std::vector<size_t> all_shards;
  std::vector<double> hess_values;
  // 0, 1, 2, ...: each shard stores Hessian entry k at position k of its own
  // buffer (as long as the largest shard map).
  std::vector<int> entry_positions;
  std::vector<double> x_full;

 private:
  // Each shard's value, Hessian entries and gradient (or gradient and
  // Hessian-vector product) from the last pass, summed in shard order.
  std::vector<double> shard_values;
  std::vector<std::vector<double>> shard_hessians;
  ShardOrderedSums shard_sums;

  // What one pass over the shards computes, beyond the value.
  // fixed_hessian: the Hessian entries with a fixed-effect or hyper-parameter
  // row or column only; hessian_vector: the Hessian times `direction`,
  // accumulated where the gradient goes; gradient_hessian_vector: the
  // gradient, followed by that product (grad_full of length 2 Nparams).
  enum class Order { value, gradient, hessian, fixed_hessian, hessian_vector,
                     gradient_hessian_vector };
  const double* direction = nullptr;
  // Evaluates every shard on its owner thread and returns the negated sum of
  // the values; with a gradient, fills grad_full (length Nparams), with a
  // Hessian also hess_values. Failures are raised after the parallel region.
  template <Order order>
  double run_shards(const std::string& name, std::vector<double>& grad_full);
  // The nvars entries of grad_full that x addresses, into g.
  void copy_gradient(const std::vector<double>& grad_full, Eigen::VectorXd& g) const;
  template <Order order>
  void value_gradient_hessian(const Eigen::VectorXd& x, double& f, Eigen::VectorXd& g,
                              Eigen::SparseMatrix<double>& H);
  void load_x(const Eigen::VectorXd& x);
  // "inner_opt get_f", "outer get_fdfh", ...: prefix of progress lines and errors.
  std::string eval_name(const char* what) const;
  // Places H on the template's pattern unless it already has it.
  void ensure_template_pattern(Eigen::SparseMatrix<double>& H) const;
};

#endif
