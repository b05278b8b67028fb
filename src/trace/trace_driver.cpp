// Parallel driver of the third-derivative trace and its R routine. Each
// shard's part is kept apart and the parts are summed in shard order after
// the region, so the trace does not depend on the thread count; a shard that
// fails fails the trace with its status text.
#include "trace/trace_driver.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "parallel/cppad_scope.h"
#include "parallel/thread_ownership.h"
#include "parallel/eval_guard.h"
#include "parallel/shard_ordered_sums.h"
#include "trace/routines.h"
#include "trace/shard_trace_kernel.h"
#include "trace/trace_inputs.h"

#ifdef _OPENMP
#include <omp.h>
#endif

namespace tessivorn_trace {

namespace {

// The H^{-1} values of shard u, when the pack carries a valid index range
// for it: [b0, b1) into hinv_q_index (empty for a shard without random-effect
// Hessian entries).
bool hinv_q_range(const ad_pack& pack, size_t u, int& b0, int& b1) {
  // hinv_q_p holds one start per shard plus a final end. With any other length there is no range,
  // and the shard goes straight to the factor-based kernel. For example, q_p = {0, 3, 3, 7} gives
  // shard 1 the empty range [3, 3) and shard 2 the range [3, 7).
  const std::vector<int>& q_p = pack.chol.hinv_q_p;
  if (q_p.size() != pack.fun.size() + 1) return false;
  b0 = q_p[u];
  b1 = q_p[u + 1];
  // This rejects a negative start, a reversed range and an end past hinv_q_index, so index + b0 up
  // to b1 stays inside the array.
  return b0 >= 0 && b0 <= b1 &&
         static_cast<size_t>(b1) <= pack.chol.hinv_q_index.size();
}

[[noreturn]] void shard_failed(const char* what, int code) {
  // The message reads "<what>: <status text> (code N)". The exception is caught in
  // hinv_t_parallel_callback, which records it as the failure of the shard in progress.
  throw std::runtime_error(std::string(what) + ": " + trace_hinv_t_strerror(code) +
                           " (code " + std::to_string(code) + ")");
}

// A failing shard fails the whole trace: a partial sum would be a wrong
// derivative that looks right.
void trace_one_shard(TraceWork& w, size_t u, double* acc) {
  ad_shard* shard = w.pack->fun[u];
  // Each trace call releases the trace buffers on return, so assign_memory must precede every
  // kernel call, including the fallback below.
  int code = shard->assign_memory();
  if (code != 0) shard_failed("assign_memory", code);
  int b0 = 0, b1 = 0;
  // The H^{-1} path is tried only when the caller supplied values of H^{-1} and the pack gives
  // this shard a valid index range.
  if (w.h != nullptr && hinv_q_range(*w.pack, u, b0, b1)) {
    const int* index = w.pack->chol.hinv_q_index.data() + b0;
    code = shard->trace_hinv_from_h(w.x, w.h, index, w.h_len,
                                    static_cast<size_t>(b1 - b0), acc);
    // On success the shard's part is already in acc, so the factor-based kernel must not run too,
    // or the part would be added twice.
    if (code == 0) return;
    if (code != TESSIVORN_NOT_SUPPORTED) shard_failed("trace from H^-1", code);
    // Code 1 from a shard that does not implement the trace from H^-1.
    code = shard->assign_memory();
    if (code != 0) shard_failed("assign_memory", code);
  }
  // This is the factor-based trace. It reads S through Lp, Li and Lx, and the columns each shard
  // needs through col_p and col_i.
  code = shard->trace_hinv_t(w.x, w.Lp, w.Li, w.Lx, w.ncol, w.Lp_len, w.Li_len, w.Lx_len,
                             w.col_p, w.col_i, w.col_p_len, w.col_i_len, acc);
  if (code != 0) shard_failed("trace", code);
}

// Without OpenMP these two helpers report thread 0 in a team of 1, so the callback runs all of
// group 0 on the calling thread.
int thread_number() {
#ifdef _OPENMP
  return omp_get_thread_num();
#else
  return 0;
#endif
}

int team_size() {
#ifdef _OPENMP
  return omp_get_num_threads();
#else
  return 1;
#endif
}

}  // namespace

size_t pack_param_count(ad_pack& pack) {
  // This reads shard 0, so the pack must have at least one shard; both callers return early for an
  // empty pack.
  const AdTape& tape = shard_handle(&pack, 0)->tape;
  return tape.n_params != 0 ? static_cast<size_t>(tape.n_params) : tape.x_local.size();
}

void check_param_length(size_t x_len, size_t n_params) {
  if (x_len != n_params)
    Rcpp::stop("x has length %d but the pack has %d parameters", static_cast<long long>(x_len),
               static_cast<long long>(n_params));
}

void check_shard_domains(ad_pack& pack, size_t n_params, const char* routine) {
  for (size_t s = 0; s < pack.fun.size(); ++s) {
    const AdTape& tape = shard_handle(&pack, s)->tape;
    const size_t n_domain = tape.fun.Domain();
    // An empty domain reads no parameter and is skipped; otherwise n_domain - 1 would wrap around.
    if (n_domain == 0) continue;
    size_t last = n_domain - 1;
    // A mapped tape reads the globals named in local_to_global, so the largest of them is checked.
    // An unmapped tape reads globals 0 to n_domain - 1. For example, an unmapped domain of 5
    // against 4 parameters gives last = 4 and stops.
    if (tape.mapped()) {
      last = 0;
      for (size_t k = 0; k < n_domain; ++k) last = std::max(last, tape.local_to_global[k]);
    }
    if (last >= n_params)
      Rcpp::stop("%s: shard %d reads parameter %d but the pack has %d parameters", routine,
                 static_cast<long long>(s), static_cast<long long>(last),
                 static_cast<long long>(n_params));
  }
}

void hinv_t_parallel_callback(TraceWork* work) {
  TraceWork& w = *work;
  const int t = thread_number();
  // Only thread 0 writes team_size; the caller compares it with the group count after the region.
  if (t == 0) w.team_size = team_size();
  // A thread numbered past the groups has no shards to trace.
  if (static_cast<size_t>(t) >= w.groups->size()) return;
  // The same accumulator serves every shard of this thread, in the group's order.
  double* acc = (*w.thread_acc)[t].data();
  // No exception may leave the region: the first one is recorded and raised
  // by the calling thread afterwards.
  size_t current = 0;
  try {
    for (size_t u : (*w.groups)[t]) {
      // current names the shard in progress, so a failure is reported against the right shard.
      current = u;
      const AdTape& tape = w.pack->fun[u]->tape;
      // A shard met on a thread other than its owner is recorded and skipped, and the skip is
      // raised after the region.
      if (!tessivorn_shard_thread_ok(tape)) {
        tessivorn_debug_record_mismatch(u, tape.owner_thread, static_cast<size_t>(t),
                                        "trace_hinv_t");
        continue;
      }
      trace_one_shard(w, u, acc);
      // The part is stored under the shard's own index, so the final sum follows shard order
      // whatever thread ran it.
      w.sums->take(u, acc);
    }
  } catch (const std::exception& e) {
#pragma omp critical(trace_hinv_failure)
    // Only the first failure is kept; a thread that throws stops its remaining shards.
    if (w.failed_shard < 0) {
      w.failed_shard = static_cast<long long>(current);
      w.failure = e.what();
    }
  } catch (...) {
#pragma omp critical(trace_hinv_failure)
    if (w.failed_shard < 0) {
      w.failed_shard = static_cast<long long>(current);
      w.failure = "unknown exception";
    }
  }
}

std::vector<double> trace_hinv_t_parallel(ad_pack& pack, const std::vector<double>& x,
                                          const std::vector<int>& Lp,
                                          const std::vector<int>& Li,
                                          const std::vector<double>& Lx, size_t ncol,
                                          const std::vector<int>& col_p,
                                          const std::vector<int>& col_i, bool verbose,
                                          const double* h, size_t h_len) {
  // Every check below runs before any thread starts, so a bad input stops on the R thread with a
  // plain message.
  const size_t n_params = pack_param_count(pack);
  check_param_length(x.size(), n_params);
  std::vector<double> result(n_params, 0.0);
  require_owner_threads(pack);
  check_shard_domains(pack, n_params, "trace_hinv_t");
  const std::vector<std::vector<size_t>> groups = thread_groups_for_parallel_eval(pack);
  const size_t n_threads = groups.size();
  if (verbose)
    Rcpp::Rcout << "trace_hinv_t: threads = " << n_threads
                << ", shards = " << pack.fun.size() << ", params = " << n_params << "\n";

  // There is one n_params-long accumulator per group, so no two threads write to the same buffer.
  std::vector<std::vector<double>> thread_acc(n_threads,
                                              std::vector<double>(n_params, 0.0));
  ShardOrderedSums sums;
  sums.prepare(pack, n_params, 1);
  sums.begin(1);
  TraceWork w;
  w.pack = &pack;
  w.groups = &groups;
  // nonnull_data gives empty vectors a valid address, since the kernel rejects null arrays.
  w.x = nonnull_data(x);
  w.n_params = n_params;
  w.Lp = nonnull_data(Lp);
  w.Li = nonnull_data(Li);
  w.Lx = nonnull_data(Lx);
  w.Lp_len = Lp.size();
  w.Li_len = Li.size();
  w.Lx_len = Lx.size();
  w.ncol = ncol;
  w.col_p = nonnull_data(col_p);
  w.col_i = nonnull_data(col_i);
  w.col_p_len = col_p.size();
  w.col_i_len = col_i.size();
  w.h = h;
  w.h_len = h_len;
  w.thread_acc = &thread_acc;
  w.sums = &sums;

#ifdef _OPENMP
#pragma omp parallel num_threads(static_cast<int>(n_threads))
  hinv_t_parallel_callback(&w);
#else
  hinv_t_parallel_callback(&w);
#endif

  // A shard failure is reported first; the owner-thread and team-size checks come after it.
  if (w.failed_shard >= 0)
    Rcpp::stop("trace_hinv_t: shard %d failed: %s", w.failed_shard, w.failure.c_str());
  // A shard met on a thread that does not own it was skipped: an error.
  tessivorn_debug_raise_if_any("trace_hinv_t");
  // Groups beyond the team would have been skipped without a trace.
  if (static_cast<size_t>(w.team_size) != n_threads)
    Rcpp::stop("trace_hinv_t: OpenMP started %d threads but %d are needed", w.team_size,
               static_cast<long long>(n_threads));
  // This adds each shard's stored part into result in shard order, at scale 1.
  sums.add_to(result.data(), 1.0);
  if (verbose) Rcpp::Rcout << "trace_hinv_t: finished\n";
  return result;
}

std::vector<double> trace_hinv_t_impl(ad_pack& pack, const std::vector<double>& x,
                                      const std::vector<int>& Lp,
                                      const std::vector<int>& Li,
                                      const std::vector<double>& Lx, size_t ncol,
                                      const std::vector<int>& col_p,
                                      const std::vector<int>& col_i, bool verbose,
                                      const double* h, size_t h_len) {
  // Returning here for an empty pack keeps pack_param_count from reading a shard 0 that does not
  // exist.
  if (pack.fun.empty()) return std::vector<double>();
  require_owner_threads(pack);
  const size_t n_threads = thread_groups_for_parallel_eval(pack).size();
  const bool debug = tessivorn_debug_enabled() && verbose;
  if (debug)
    Rcpp::Rcout << "trace_hinv_t: entering CppAD parallel session (" << n_threads
                << " threads)\n";
  std::vector<double> result;
  {
    // The scope holds CppAD's parallel mode only for this block. If the trace throws, its
    // destructor still closes the mode before the error reaches R.
    CppadParallelScope scope(&pack, n_threads, verbose);
    result = trace_hinv_t_parallel(pack, x, Lp, Li, Lx, ncol, col_p, col_i, verbose, h,
                                   h_len);
    if (debug) Rcpp::Rcout << "trace_hinv_t: shard eval done\n";
  }
  if (debug) Rcpp::Rcout << "trace_hinv_t: parallel block ended\n";
  tessivorn_debug_raise_if_any("trace_hinv_t after parallel block");
  return result;
}

}  // namespace tessivorn_trace

SEXP trace_hinv_t(SEXP handle, Rcpp::NumericVector x, Rcpp::S4 LinvPt,
                  Rcpp::S4 LinvPtColumns, bool verbose,
                  Rcpp::Nullable<Rcpp::NumericVector> h) {
  ad_pack* pack = resolve_ad_pack_eval(handle);
  // read_values is true: the trace needs the values of S, not just its pattern.
  const tessivorn_trace::TraceInputs in =
      tessivorn_trace::read_trace_inputs(LinvPt, LinvPtColumns, true);
  const std::vector<double> xv(x.begin(), x.end());
  std::vector<double> hv;
  const double* h_ptr = nullptr;
  // A null h leaves h_ptr null and the length 0, so trace_one_shard uses only the factor-based
  // kernel. Otherwise hv keeps the copy alive through the whole call.
  if (h.isNotNull()) {
    Rcpp::NumericVector hn(h.get());
    hv.assign(hn.begin(), hn.end());
    h_ptr = tessivorn_trace::nonnull_data(hv);
  }
  const std::vector<double> result = tessivorn_trace::trace_hinv_t_impl(
      *pack, xv, in.Lp, in.Li, in.Lx, in.ncol, in.col_p, in.col_i, verbose, h_ptr,
      hv.size());
  return Rcpp::wrap(result);
}
