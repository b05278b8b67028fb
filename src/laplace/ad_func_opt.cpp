// Parallel evaluation of the negative joint log density over the shards of a
// pack. Every thread evaluates the shards it owns on a private copy of the
// parameters and merges its partial sums under a named critical section; no
// exception leaves a parallel region, failures are recorded and raised after.
#include "laplace/ad_func_opt.h"

#include "parallel/eval_guard.h"
#include "parallel/interrupt.h"
#include "shards/shard_access.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#ifdef _OPENMP
#include <omp.h>
#else
inline int omp_get_thread_num() { return 0; }
inline int omp_get_num_threads() { return 1; }
#endif

namespace {

// Parameter count of a shard's model: recorded n_params, else the domain size.
std::uint64_t shard_param_count(const ad_shard& shard) {
  // A recorded count of zero is treated as "not recorded", and the tape's domain size is used
  // instead.
  if (shard.tape.n_params != 0) return shard.tape.n_params;
  return shard.tape.fun.Domain();
}

// std::endl flushes each line, so verbose progress is visible before a long parallel region
// starts.
void print_line(const std::string& line) { Rcpp::Rcout << line << std::endl; }

// Failures seen inside one parallel region; written under tessivorn_api_err.
struct RegionFailure {
  // Holds only the first message recorded; later failures in the same region are dropped.
  std::string text;
  // -1 means no Hessian evaluation failed. Otherwise this is the shard whose failure was recorded
  // first in time, which is not necessarily the lowest index.
  long shard = -1;
  int code = 0;
};

// Uses the same named critical section as the Hessian failure block in run_shards, so every field
// of one RegionFailure is written under one lock.
void record_text(RegionFailure& failure, const std::string& text) {
#pragma omp critical(tessivorn_api_err)
  {
    if (failure.text.empty()) failure.text = text;
  }
}

}  // namespace

// Checks that the pack's shards, sizes, Hessian template and map agree, and gathers what the
// constructor needs: the global parameter count, the variables of this search, their offset in the
// global vector, and one cell map per shard.
AD_Func_Opt::Layout AD_Func_Opt::make_layout(ad_pack& pack, bool inner) {
  if (pack.fun.empty()) Rcpp::stop("the pack has no shards");
  // Shard 0 sets the reference parameter count, so it cannot be missing. Later missing shards are
  // skipped here but rejected in build_hess_maps.
  if (pack.fun[0] == nullptr) Rcpp::stop("shard %d of the pack is missing (a cleared handle)", 0);
  const int n_beta = pack.sizes.named("beta");
  const int n_gamma = pack.sizes.named("gamma");
  const int n_theta = pack.sizes.named("theta");
  Layout layout;
  layout.Nparams = shard_param_count(*pack.fun[0]);
  // Every shard reads and writes the same global vector; a shard of another
  // model would index past it.
  for (size_t s = 1; s < pack.fun.size(); ++s) {
    // A cleared shard is passed over here; build_hess_maps stops on it with its index.
    if (pack.fun[s] == nullptr) continue;
    const std::uint64_t count = shard_param_count(*pack.fun[s]);
    if (count != layout.Nparams)
      Rcpp::stop("shard %d has %d parameters but shard 0 has %d", static_cast<int>(s),
                 static_cast<int>(count), static_cast<int>(layout.Nparams));
  }
  // The three blocks must tile the global vector exactly. For example, beta = 3, gamma = 10 and
  // theta = 2 require shards that read 15 parameters.
  if (n_beta < 0 || n_gamma < 0 || n_theta < 0 ||
      static_cast<std::uint64_t>(n_beta) + n_gamma + n_theta != layout.Nparams)
    Rcpp::stop("sizes (beta = %d, gamma = %d, theta = %d) must add up to the %d parameters the shards read",
               n_beta, n_gamma, n_theta, static_cast<int>(layout.Nparams));

  // The inner search uses the gamma-by-gamma template and the outer search uses the full one. An
  // empty template means no hessian_map() result has been attached.
  const Eigen::SparseMatrix<int>& tmpl = inner ? pack.hess_inner : pack.hess_outer;
  const char* label = inner ? "inner" : "outer";
  if (tmpl.nonZeros() == 0)
    Rcpp::stop("the pack has no %s Hessian template; attach the result of hessian_map() first",
               label);
  // The inner search moves only gamma; the outer search moves every parameter.
  layout.nvars = inner ? static_cast<std::uint64_t>(n_gamma) : layout.Nparams;
  if (static_cast<std::uint64_t>(tmpl.rows()) != layout.nvars ||
      tmpl.cols() != tmpl.rows())
    Rcpp::stop("the %s Hessian template is %d x %d but the %s search has %d variables", label,
               static_cast<int>(tmpl.rows()), static_cast<int>(tmpl.cols()), label,
               static_cast<int>(layout.nvars));
  // Inner variables sit after beta in the global vector. With n_beta = 3, search variable 0 is
  // global entry 3.
  layout.offset = inner ? static_cast<std::uint64_t>(n_beta) : 0;
  layout.n_shards = pack.fun.size();
  layout.hess_template = tmpl;
  // Compressed storage makes the template's value array line up one to one with hess_values;
  // value_gradient_hessian and ensure_template_pattern both rely on this.
  layout.hess_template.makeCompressed();
  layout.hess_maps = build_hess_maps(pack, inner, layout.n_shards);
  return layout;
}

// Builds, for each shard, a vector whose entry k is the cell of hess_values that receives the
// shard's local Hessian entry k. The map arrives from R in a CSC-like form: p holds n_shards + 1
// offsets, and the entries of shard s lie in [p[s], p[s+1]) of local and global.
std::vector<std::vector<int>> AD_Func_Opt::build_hess_maps(ad_pack& pack, bool inner,
                                                           size_t n_shards) {
  const hessian_map_view& map = inner ? pack.map_inner : pack.map_outer;
  if (static_cast<size_t>(map.p.size()) != n_shards + 1)
    Rcpp::stop("map_%s$p has %d offsets but the pack's %d shards need %d",
               inner ? "inner" : "outer", static_cast<int>(map.p.size()),
               static_cast<int>(n_shards), static_cast<int>(n_shards + 1));
  if (n_shards > pack.fun.size())
    Rcpp::stop("hessian map covers %d shards but the pack has %d",
               static_cast<int>(n_shards), static_cast<int>(pack.fun.size()));
  const R_xlen_t n_local = map.local.size();
  const R_xlen_t n_global = map.global.size();
  // Integer vectors are read through raw pointers after the range check below; other storage types
  // fall back to element access through the wrapper.
  const int* local_data = TYPEOF(map.local.sexp) == INTSXP ? INTEGER(map.local.sexp) : nullptr;
  const int* global_data =
      TYPEOF(map.global.sexp) == INTSXP ? INTEGER(map.global.sexp) : nullptr;
  std::vector<std::vector<int>> maps(n_shards);
  for (size_t s = 0; s < n_shards; ++s) {
    ad_shard* shard = pack.fun[s];
    if (shard == nullptr)
      Rcpp::stop("shard %d of the pack is missing (a cleared handle)", static_cast<int>(s));
    const ShardSizes sizes = shard_sizes(*shard);
    if (sizes.code != 0) Rcpp::stop("shard %d cannot report its sizes", static_cast<int>(s));
    // d is the number of Hessian entries the shard itself produces for this search, so each local
    // index must fall in [0, d).
    const int d = inner ? sizes.nnz_hes_inner : sizes.nnz_hes_outer;
    // -1 marks a local entry that no map row has filled yet. A negative d is clamped to an empty
    // map.
    maps[s].assign(static_cast<size_t>(std::max(d, 0)), -1);
    // Offsets and entries come from R: the range is checked against both
    // vectors once, then read directly.
    const R_xlen_t begin = map.p.at(static_cast<R_xlen_t>(s));
    const R_xlen_t end = map.p.at(static_cast<R_xlen_t>(s + 1));
    // One check on the offsets covers every indexed read in the loop below. Both vectors must be
    // long enough, since they are read in step.
    if (begin < 0 || begin > end || end > n_local || end > n_global)
      Rcpp::stop("hessian map entries [%d, %d) of shard %d out of range [0, %d)",
                 static_cast<long long>(begin), static_cast<long long>(end),
                 static_cast<int>(s), static_cast<long long>(std::min(n_local, n_global)));
    for (R_xlen_t j = begin; j < end; ++j) {
      const int local = local_data != nullptr ? local_data[j] : map.local[j];
      const int cell = global_data != nullptr ? global_data[j] : map.global[j];
      if (local < 0 || local >= d)
        Rcpp::stop("hessian map local index %d out of range [0, %d) for shard %d", local,
                   d, static_cast<int>(s));
      // If a local index appears twice, the later row wins. Two local entries may share a cell:
      // with local {0, 2, 1} and global {5, 7, 5}, the map becomes [5, 5, 7], and both entries
      // mapped to cell 5 are summed in run_shards.
      maps[s][static_cast<size_t>(local)] = cell;
    }
    // Every local entry must have a cell. An unfilled -1 would make run_shards write before
    // hess_values.
    for (size_t k = 0; k < maps[s].size(); ++k)
      if (maps[s][k] < 0)
        Rcpp::stop("hessian map missing entry for shard %d local index %d",
                   static_cast<int>(s), static_cast<int>(k));
  }
  return maps;
}

// Takes the pack by reference and keeps it, so the pack must outlive this object. thread_groups is
// also kept as a pointer and must stay valid for every evaluation.
AD_Func_Opt::AD_Func_Opt(ad_pack& pack_, const std::vector<double>& x_init,
                         Layout layout, bool inner_, int num_threads_,
                         const ThreadGroups* thread_groups_, bool verbose_)
    : pack(pack_),
      thread_groups(thread_groups_),
      inner(inner_),
      num_threads(std::max(1, num_threads_)),
      verbose(verbose_),
      Nparams(layout.Nparams),
      n_shards(layout.n_shards),
      nvars(layout.nvars),
      offset(layout.offset),
      n_beta(pack_.sizes.named("beta")),
      n_gamma(pack_.sizes.named("gamma")),
      n_theta(pack_.sizes.named("theta")),
      hess_template(std::move(layout.hess_template)),
      hess_maps(std::move(layout.hess_maps)) {
  // A layout not made by make_layout for this pack must still keep every
  // index inside the vectors sized here.
  if (offset + nvars > Nparams || n_shards > pack.fun.size() ||
      hess_maps.size() != n_shards)
    Rcpp::stop("the Hessian layout was made for another pack; make the pack's maps again with hessian_map()");
  // Compressed again because a Layout can be built outside make_layout.
  hess_template.makeCompressed();
  all_shards.resize(n_shards);
  // The identity list 0..n_shards-1, which thread 0 works through when no thread groups are given.
  for (size_t s = 0; s < n_shards; ++s) all_shards[s] = s;
  const size_t hess_size = static_cast<size_t>(hess_template.nonZeros());
  // One accumulator per nonzero of the template. run_shards zeroes it before every Hessian
  // evaluation.
  hess_values.assign(hess_size, 0.0);
  if (thread_groups != nullptr) {
    // run_shards starts exactly num_threads threads and thread t reads group t, so there must be
    // one group per thread.
    if (thread_groups->size() != static_cast<size_t>(num_threads))
      Rcpp::stop("thread affinity group count %d does not match num_threads %d",
                 static_cast<int>(thread_groups->size()), num_threads);
    for (size_t t = 0; t < thread_groups->size(); ++t)
      for (size_t s : (*thread_groups)[t])
        if (s >= n_shards)
          Rcpp::stop("thread group %d lists shard %d but the pack has %d shards",
                     static_cast<int>(t), static_cast<int>(s), static_cast<int>(n_shards));
  }
  size_t largest_map = 0;
  for (const std::vector<int>& cells : hess_maps)
    largest_map = std::max(largest_map, cells.size());
  entry_positions.resize(largest_map);
  // The identity sequence 0..largest-1, sized for the largest shard map so one array serves every
  // shard's f_grad_hess call.
  for (size_t k = 0; k < largest_map; ++k) entry_positions[k] = static_cast<int>(k);
  shard_values.assign(n_shards, 0.0);
  shard_hessians.resize(n_shards);
  for (size_t s = 0; s < n_shards; ++s) shard_hessians[s].assign(hess_maps[s].size(), 0.0);
  // Room for at most 2 blocks of Nparams, the most any order uses (gradient followed by the
  // Hessian-vector product).
  shard_sums.prepare(pack, Nparams, 2);
  x_full.assign(Nparams, 0.0);
  // A shorter x_init leaves the remaining parameters at 0. A longer one is cut to Nparams.
  std::copy(x_init.begin(), x_init.begin() + std::min<size_t>(Nparams, x_init.size()),
            x_full.begin());
  const char* label = inner ? "inner_opt" : "outer";
  // Every cell is checked once here, so the scatter loop in run_shards can index hess_values
  // without checks. Shard and entry numbers in the message are 1-based.
  for (size_t s = 0; s < hess_maps.size(); ++s)
    for (size_t k = 0; k < hess_maps[s].size(); ++k) {
      const int cell = hess_maps[s][k];
      if (cell < 0 || static_cast<size_t>(cell) >= hess_size)
        Rcpp::stop("%s: the Hessian map of shard %d sends entry %d to cell %d, outside the %d cells of the template; make the pack's maps again with hessian_map()",
                   label, static_cast<int>(s) + 1, static_cast<int>(k) + 1, cell,
                   static_cast<int>(hess_size));
    }
}

// Builds the layout from the pack before delegating, so every check in make_layout runs before any
// member is sized.
AD_Func_Opt::AD_Func_Opt(ad_pack& pack_, const std::vector<double>& x_init, bool inner_,
                         int num_threads_, const ThreadGroups* thread_groups_,
                         bool verbose_)
    : AD_Func_Opt(pack_, x_init, make_layout(pack_, inner_), inner_, num_threads_,
                  thread_groups_, verbose_) {}

void AD_Func_Opt::load_x(const Eigen::VectorXd& x) {
  // A vector of the wrong length leaves x_full as it was, and the next evaluation uses the
  // previous point.
  if (static_cast<std::uint64_t>(x.size()) != nvars) return;
  // Only the search variables change. With offset 3 and nvars 10, global entries 3..12 are
  // overwritten, and beta and theta keep their values from construction.
  for (std::uint64_t k = 0; k < nvars; ++k) x_full[offset + k] = x[k];
}

std::string AD_Func_Opt::eval_name(const char* what) const {
  return std::string(inner ? "inner_opt " : "outer ") + what;
}

namespace {

// A team smaller than the number of groups (an OpenMP thread limit) would
// leave the shards of the missing threads unevaluated and the sums wrong.
void require_full_team(const std::string& name, int team,
                       const AD_Func_Opt::ThreadGroups* groups) {
  // Called after the region, once the partial results are already summed, because throwing inside
  // the region is not allowed.
  if (groups != nullptr && static_cast<size_t>(team) < groups->size())
    throw std::runtime_error(name + ": OpenMP started " + std::to_string(team) +
                             " threads but " + std::to_string(groups->size()) +
                             " are needed");
}

// Runs one thread's part of a region; an exception must not leave the
// region, so it is recorded and raised by the calling thread afterwards.
template <class Body>
void run_guarded(RegionFailure& failure, Body body) {
  try {
    body();
  } catch (const std::exception& e) {
    record_text(failure, e.what());
  } catch (...) {
    record_text(failure, "unknown C++ exception in parallel evaluation");
  }
}

// The shards thread t evaluates: its group, or every shard on thread 0 when
// no groups were given (evaluating a shard on two threads would race).
const std::vector<size_t>* work_list(const AD_Func_Opt::ThreadGroups* groups,
                                     const std::vector<size_t>& all, int t,
                                     RegionFailure& failure) {
  // A static empty list gives threads with no work a valid range to loop over.
  static const std::vector<size_t> none;
  if (groups == nullptr) return t == 0 ? &all : &none;
  if (t < 0 || static_cast<size_t>(t) >= groups->size()) {
    record_text(failure, "OpenMP thread " + std::to_string(t) +
                             " out of range for thread affinity groups (" +
                             std::to_string(groups->size()) + ")");
    return &none;
  }
  return &(*groups)[static_cast<size_t>(t)];
}

bool owner_ok(ad_shard* shard, size_t s, int t, const std::string& name) {
  // A shard whose tape is bound to another thread is not evaluated. The mismatch is recorded for
  // tessivorn_debug_raise_if_any after the region.
  if (tessivorn_shard_thread_ok(shard->tape)) return true;
  tessivorn_debug_record_mismatch(s, shard->tape.owner_thread, static_cast<size_t>(t),
                                  name.c_str());
  return false;
}

}  // namespace

// Evaluates every shard for one derivative order and returns the negated sum of shard values. With
// gradients, grad_full receives the negated shard gradients summed in shard order, so results do
// not depend on the thread count. With Hessians, hess_values receives the negated entries, each
// added into its cell.
template <AD_Func_Opt::Order order>
double AD_Func_Opt::run_shards(const std::string& name, std::vector<double>& grad_full) {
  constexpr bool with_grad = order != Order::value;
  constexpr bool with_hess = order == Order::hessian || order == Order::fixed_hessian;
  const size_t hess_size = hess_values.size();
  // Cleared first because the scatter below subtracts into these cells.
  if (with_hess) std::fill(hess_values.begin(), hess_values.end(), 0.0);
  if (verbose) {
    std::string line = name + ": before OpenMP threads=" + std::to_string(num_threads);
    if (with_grad) line += " Nparams=" + std::to_string(Nparams);
    if (with_hess) line += " hess_size=" + std::to_string(hess_size);
    print_line(line + " shards=" + std::to_string(n_shards));
  }
  // Every evaluation starts on the R thread outside a parallel region: the
  // place where a user interrupt can unwind the optimiser cleanly.
  tessivorn_check_interrupt();
  tessivorn_cppad_err_clear();
  // The combined order stores the gradient and then the Hessian-vector product. With Nparams = 15,
  // grad_full has 30 entries.
  const size_t blocks = order == Order::gradient_hessian_vector ? 2 : 1;
  const size_t grad_size = blocks * Nparams;
  if (with_grad) {
    grad_full.assign(grad_size, 0.0);
    shard_sums.begin(blocks);
  }
  std::fill(shard_values.begin(), shard_values.end(), 0.0);
  RegionFailure failure;
  int team = 1;
#pragma omp parallel num_threads(num_threads)
  {
#pragma omp single
    // One thread records the team size. The implicit barrier at the end of the single block makes
    // it visible before any thread goes on.
    team = omp_get_num_threads();
    const int t = omp_get_thread_num();
    // The shards add into the thread's scratch; each shard's part is moved to
    // its own slot and the slots are summed in shard order after the region.
    std::vector<double> scratch;
    run_guarded(failure, [&] {
      if (with_grad) scratch.assign(grad_size, 0.0);
      // Each thread evaluates on its own copy of the parameters, so one shard cannot change the
      // point another shard sees.
      std::vector<double> xc(x_full);
      for (size_t s : *work_list(thread_groups, all_shards, t, failure)) {
        ad_shard* shard = pack.fun[s];
        if (!owner_ok(shard, s, t, name)) continue;
        double* value = &shard_values[s];
        int code = 0;
        if constexpr (order == Order::value) {
          code = shard->f(xc.data(), value);
          if (code != 0)
            record_text(failure, "shard f failed with code " + std::to_string(code));
        } else if constexpr (order == Order::hessian_vector ||
                             order == Order::gradient_hessian_vector) {
          constexpr bool both = order == Order::gradient_hessian_vector;
          // With both results, the gradient goes to scratch[0, N) and the product to scratch[N,
          // 2N). Without the gradient, the product alone goes to scratch[0, N).
          code = shard_hessian_vector(*shard, xc.data(), direction, value,
                                      scratch.data() + (both ? Nparams : 0),
                                      both ? scratch.data() : nullptr);
          if (code != 0)
            record_text(failure, "shard Hessian-vector product failed with code " +
                                     std::to_string(code));
        } else if constexpr (order == Order::gradient) {
          code = shard->f_grad(xc.data(), inner, value, scratch.data());
          if (code != 0)
            record_text(failure, "shard f_grad failed with code " + std::to_string(code));
        } else {
          // The shard stores its entries in order; they are added into their
          // cells after the region, at a cost proportional to its own pattern.
          std::vector<double>& entries = shard_hessians[s];
          std::fill(entries.begin(), entries.end(), 0.0);
          // The fixed order goes through shard_f_grad_hess_fixed, which is used only for the outer
          // search (get_fdfh_fixed enforces this).
          code = order == Order::hessian
                     ? shard->f_grad_hess(xc.data(), inner, value, scratch.data(),
                                          entries.data(), entry_positions.data())
                     : shard_f_grad_hess_fixed(*shard, xc.data(), value, scratch.data(),
                                               entries.data(), entry_positions.data());
          if (code != 0) {
#pragma omp critical(tessivorn_api_err)
            {
              // Only the first failure to reach this block is kept, with its shard and code.
              if (failure.shard < 0) {
                failure.shard = static_cast<long>(s);
                failure.code = code;
              }
            }
          }
        }
        // A failed shard contributes no gradient. Its error is raised after the region anyway.
        if (with_grad && code == 0) shard_sums.take(s, scratch.data());
      }
    });
  }
  // Fixed-order reductions: shard 0, 1, 2, ... whatever the thread count.
  double total = 0.0;
  // The shards return log densities, and the optimiser minimises their negation. Values 1.5 and
  // 2.0 give a total of -3.5.
  for (double value : shard_values) total -= value;
  if (with_grad) shard_sums.add_to(grad_full.data(), -1.0);
  if (with_hess)
    for (size_t s = 0; s < n_shards; ++s) {
      const std::vector<int>& cells = hess_maps[s];
      const std::vector<double>& entries = shard_hessians[s];
      // Local entries mapped to the same cell are summed here, each one negated.
      for (size_t k = 0; k < cells.size(); ++k) hess_values[cells[k]] -= entries[k];
    }
  tessivorn_debug_raise_if_any(name.c_str());
  require_full_team(name, team, thread_groups);
  // A Hessian failure takes precedence over any text message. The CppAD error message is read
  // under its mutex and appended when present.
  if (with_hess && failure.shard >= 0) {
    std::string msg;
    {
      std::lock_guard<std::mutex> lock(tessivorn_cppad_err_mu());
      msg = tessivorn_cppad_err_msg();
    }
    std::string text = name + ": f_grad_hess failed for shard " +
                       std::to_string(failure.shard) + " with code " +
                       std::to_string(failure.code);
    if (!msg.empty()) text += ": " + msg;
    throw std::runtime_error(text);
  }
  if (!failure.text.empty()) throw std::runtime_error(failure.text);
  if (verbose) {
    if (with_hess) {
      Rcpp::Rcout << name << " parallel_team=" << team << std::endl;
      print_line(name + ": after OpenMP api_err_shard=" + std::to_string(failure.shard));
    } else {
      print_line(name + ": after OpenMP");
    }
  }
  return total;
}

// Copies nvars entries starting at offset. A g shorter than nvars receives only its first entries.
void AD_Func_Opt::copy_gradient(const std::vector<double>& grad_full,
                                Eigen::VectorXd& g) const {
  const std::uint64_t n = std::min<std::uint64_t>(static_cast<std::uint64_t>(g.size()), nvars);
  for (std::uint64_t k = 0; k < n; ++k) g[k] = grad_full[offset + k];
}

void AD_Func_Opt::get_f(const Eigen::VectorXd& x, double& f) {
  load_x(x);
  // The value order never touches grad_full, so this vector stays empty.
  std::vector<double> unused;
  f = run_shards<Order::value>(eval_name("get_f"), unused);
}

void AD_Func_Opt::get_fdf(const Eigen::VectorXd& x, double& f, Eigen::VectorXd& g) {
  load_x(x);
  // f and g are cleared first, so an exception leaves them at zero instead of at a stale result.
  f = 0.0;
  g.setZero();
  std::vector<double> grad_full;
  const double total = run_shards<Order::gradient>(eval_name("get_fdf"), grad_full);
  copy_gradient(grad_full, g);
  f = total;
}

void AD_Func_Opt::get_df(const Eigen::VectorXd& x, Eigen::VectorXd& g) {
  double f = 0.0;
  get_fdf(x, f, g);
}

void AD_Func_Opt::get_fdfh(const Eigen::VectorXd& x, double& f, Eigen::VectorXd& g,
                           Eigen::SparseMatrix<double>& H) {
  value_gradient_hessian<Order::hessian>(x, f, g, H);
}

Eigen::VectorXd AD_Func_Opt::hessian_times(const Eigen::VectorXd& x,
                                           const Eigen::VectorXd& dir,
                                           Eigen::VectorXd* gradient) {
  // Only the outer search has a direction with one entry per global parameter.
  if (inner || static_cast<std::uint64_t>(dir.size()) != Nparams)
    Rcpp::stop("a Hessian-vector product needs the outer search and a direction with one entry per parameter (%d, got %d)",
               static_cast<int>(Nparams), static_cast<int>(dir.size()));
  load_x(x);
  // The shards read the direction through this member during the region, so dir must stay alive
  // until run_shards returns.
  direction = dir.data();
  std::vector<double> out;
  const Eigen::Index n = static_cast<Eigen::Index>(Nparams);
  if (gradient == nullptr) {
    run_shards<Order::hessian_vector>(eval_name("Hessian-vector product"), out);
    direction = nullptr;
    return Eigen::Map<const Eigen::VectorXd>(out.data(), n);
  }
  run_shards<Order::gradient_hessian_vector>(eval_name("gradient and Hessian-vector product"),
                                            out);
  direction = nullptr;
  *gradient = Eigen::Map<const Eigen::VectorXd>(out.data(), n);
  return Eigen::Map<const Eigen::VectorXd>(out.data() + n, n);
}

void AD_Func_Opt::get_fdfh_fixed(const Eigen::VectorXd& x, double& f, Eigen::VectorXd& g,
                                 Eigen::SparseMatrix<double>& H) {
  if (inner) Rcpp::stop("the fixed-effect Hessian needs the outer search");
  value_gradient_hessian<Order::fixed_hessian>(x, f, g, H);
}

template <AD_Func_Opt::Order order>
void AD_Func_Opt::value_gradient_hessian(const Eigen::VectorXd& x, double& f,
                                         Eigen::VectorXd& g, Eigen::SparseMatrix<double>& H) {
  load_x(x);
  f = 0.0;
  g.setZero();
  const std::string name = eval_name("get_fdfh");
  std::vector<double> grad_full;
  const double total = run_shards<order>(name, grad_full);
  copy_gradient(grad_full, g);
  if (verbose) print_line(name + ": scatter Hessian...");
  ensure_template_pattern(H);
  const size_t hess_size = hess_values.size();
  // The template is an integer matrix whose value at each nonzero is a cell index into
  // hess_values; the loop reads H's values through these indices in storage order.
  const int* cells = hess_template.valuePtr();
  double* values = H.valuePtr();
  const Eigen::Index nnz = H.nonZeros();
  for (Eigen::Index j = 0; j < nnz; ++j) {
    const int cell = cells[j];
    if (cell < 0 || static_cast<size_t>(cell) >= hess_size)
      Rcpp::stop("%s: entry %d of the Hessian template refers to cell %d, outside the %d cells the shards fill; make the pack's maps again with hessian_map()",
                 name.c_str(), static_cast<int>(j) + 1, cell, static_cast<int>(hess_size));
    values[j] = hess_values[static_cast<size_t>(cell)];
  }
  if (verbose) print_line(name + ": scatter done");
  f = total;
}

// Keeps H as it is when its compressed pattern already matches the template, which avoids a
// reallocation on every call. Otherwise H is rebuilt from the template.
void AD_Func_Opt::ensure_template_pattern(Eigen::SparseMatrix<double>& H) const {
  const Eigen::Index nnz = hess_template.nonZeros();
  bool same = H.rows() == hess_template.rows() && H.cols() == hess_template.cols() &&
              H.nonZeros() == nnz && H.isCompressed();
  // Values are written by storage position, so the positions must match too.
  if (same) {
    const size_t outer = static_cast<size_t>(hess_template.outerSize()) + 1;
    same = std::equal(H.outerIndexPtr(), H.outerIndexPtr() + outer,
                      hess_template.outerIndexPtr()) &&
           std::equal(H.innerIndexPtr(), H.innerIndexPtr() + nnz,
                      hess_template.innerIndexPtr());
  }
  if (same) return;
  // The cast copies the cell numbers as values. value_gradient_hessian overwrites every one of
  // them right after this call.
  H = hess_template.cast<double>();
  H.makeCompressed();
}
