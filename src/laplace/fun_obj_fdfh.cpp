// R routine fun_obj_fdfh: one parallel evaluation of the negative joint log
// density with gradient and sparse Hessian, over the random effects or over
// all parameters, with an optional report of the thread environment.
#include "laplace/ad_func_opt.h"
#include "laplace/parameter_blocks.h"
#include "laplace/routines.h"
#include "parallel/cppad_scope.h"
#include "parallel/thread_ownership.h"
#include "sparse/sparse_builders.h"

#include <cstdlib>
#include <string>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace {

// Treats an unset variable and one set to the empty string alike, so both print as "(unset)".
std::string env_or_unset(const char* name) {
  const char* v = std::getenv(name);
  return (v == nullptr || v[0] == '\0') ? std::string("(unset)") : std::string(v);
}

// Writes the prefix, then NAME=value pairs separated by single spaces on one line; `first` keeps a
// space from appearing before the first pair.
void print_env(const char* prefix, std::initializer_list<const char*> names) {
  Rcpp::Rcout << prefix;
  bool first = true;
  for (const char* name : names) {
    Rcpp::Rcout << (first ? "" : " ") << name << "=" << env_or_unset(name);
    first = false;
  }
  Rcpp::Rcout << "\n";
}

// Thread set-up and runtime environment: what to look at when a parallel
// evaluation runs with fewer threads than expected.
void print_diagnostics(const ad_pack& pack, bool inner, size_t threads, uint64_t nvars,
                       const AD_Func_Opt::ThreadGroups& groups) {
  // One line per aspect of the thread set-up: the group sizes show how the shards are spread over
  // the threads, and the environment variables show what the OpenMP and BLAS runtimes were asked
  // for.
  Rcpp::Rcout << "fun_obj_fdfh: " << (inner ? "inner" : "outer") << ", threads = " << threads
              << ", shards = " << pack.fun.size() << ", nvars = " << nvars << "\n";
  Rcpp::Rcout << "  ad_pack configured_num_threads = " << pack.configured_num_threads << "\n";
  Rcpp::Rcout << "  thread_groups:";
  for (size_t t = 0; t < groups.size(); ++t)
    Rcpp::Rcout << " [" << t << "]=" << groups[t].size();
  Rcpp::Rcout << "\n";
  print_env("  env ", {"OMP_NUM_THREADS", "OMP_THREAD_LIMIT", "OMP_DYNAMIC",
                       "OMP_MAX_ACTIVE_LEVELS", "OMP_NESTED", "OMP_PROC_BIND", "OMP_PLACES",
                       "OMP_WAIT_POLICY"});
  print_env("  env ", {"MKL_NUM_THREADS", "OPENBLAS_NUM_THREADS", "VECLIB_MAXIMUM_THREADS"});
#ifdef _OPENMP
  // Printed before the CppadParallelScope below is opened, so in_parallel, thread_num and
  // num_threads describe the calling thread outside any parallel region; max_threads and num_procs
  // show what a region could get.
  Rcpp::Rcout << "  omp (serial, pre-CppadParallelScope):"
              << " in_parallel=" << (omp_in_parallel() ? 1 : 0)
              << " thread_num=" << omp_get_thread_num()
              << " num_threads=" << omp_get_num_threads()
              << " max_threads=" << omp_get_max_threads()
              << " num_procs=" << omp_get_num_procs()
              << " dynamic=" << (omp_get_dynamic() ? 1 : 0)
              << " max_active_levels=" << omp_get_max_active_levels() << "\n";
#endif
  // Flushed so that the report reaches the console before the evaluation starts, even if the
  // evaluation then fails.
  Rcpp::Rcout.flush();
}

}  // namespace

SEXP fun_obj_fdfh(Rcpp::NumericVector parameters, Rcpp::NumericVector gamma, Rcpp::S4 pack,
                  bool inner, bool verbose) {
  ad_pack* p = resolve_ad_pack_laplace(pack);
  require_owner_threads(*p);
  AD_Func_Opt::ThreadGroups groups = thread_groups_for_parallel_eval(*p);

  // Whatever the mode, the point is assembled as the full parameter vector from `parameters` and
  // `gamma`, because AD_Func_Opt takes every parameter as its starting point.
  const ParameterBlocks blocks =
      checked_parameter_blocks(*p, parameters.size(), gamma.size());
  const int n_gamma = blocks.n_gamma;
  const int n_params = blocks.n_params();
  std::vector<double> x(static_cast<size_t>(n_params));
  blocks.fill_full(x, parameters, gamma);
  // The inner mode differentiates with respect to the random effects only; for example, with
  // n_gamma = 5, g has length 5 and H is 5 x 5 whatever n_params is.
  const uint64_t nvars = inner ? static_cast<uint64_t>(n_gamma) : static_cast<uint64_t>(n_params);

  if (verbose) print_diagnostics(*p, inner, groups.size(), nvars, groups);

  // One thread per thread group, with the groups passed by pointer, so `groups` must outlive
  // `func`.
  AD_Func_Opt func(*p, x, inner, static_cast<int>(groups.size()), &groups, verbose);
  double f = 0.0;
  Eigen::VectorXd g(static_cast<Eigen::Index>(nvars));
  Eigen::SparseMatrix<double> H;
  {
    // The evaluation must run while `scope` exists; the braces end the scope before the result is
    // converted and returned.
    CppadParallelScope scope(p, groups.size(), verbose);
    // The inner mode passes gamma alone, whose length equals nvars, so get_fdfh loads it into the
    // random-effect part of the stored point; the outer mode passes the whole vector.
    Eigen::VectorXd at = inner ? Eigen::Map<const Eigen::VectorXd>(gamma.begin(), n_gamma)
                               : Eigen::Map<const Eigen::VectorXd>(x.data(), n_params);
    func.get_fdfh(at, f, g, H);
    // Compressed column storage is the layout the conversion to a dgCMatrix reads.
    H.makeCompressed();
  }
  if (verbose) Rcpp::Rcout << "fun_obj_fdfh: done" << std::endl;
  return Rcpp::List::create(Rcpp::Named("f") = f,
                            Rcpp::Named("grad") = Rcpp::NumericVector(g.data(), g.data() + g.size()),
                            Rcpp::Named("hessian") = eigen_to_dgCMatrix(H));
}
