// Per-shard wall-clock time of the trace kernel, so that R code can inspect
// or balance the work per shard. Runs serially on the R thread with CppAD in
// single-thread mode; the values of S are replaced by 1 (only the pattern
// matters for the cost).
#include <algorithm>
#include <chrono>

#include "parallel/interrupt.h"
#include "trace/routines.h"
#include "trace/shard_trace_kernel.h"
#include "trace/trace_driver.h"
#include "trace/trace_inputs.h"

namespace {

double steady_clock_ns() {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count());
}

// One timed kernel call on a fresh accumulator; the trace buffers are
// assigned outside the timed interval (the kernel releases them on return).
double shard_trace3_times(ad_shard& shard, const std::vector<double>& x,
                          const std::vector<int>& Lp, const std::vector<int>& Li,
                          const std::vector<double>& Lx, size_t ncol,
                          const std::vector<int>& col_p, const std::vector<int>& col_i) {
  using tessivorn_trace::nonnull_data;
  // Never empty: the kernel reads a null accumulator as a caller error.
  std::vector<double> acc(std::max<size_t>(x.size(), 1), 0.0);
  shard.assign_memory();
  const double t0 = steady_clock_ns();
  const int status = shard.trace_hinv_t(
      nonnull_data(x), nonnull_data(Lp), nonnull_data(Li), nonnull_data(Lx), ncol,
      Lp.size(), Li.size(), Lx.size(), nonnull_data(col_p), nonnull_data(col_i),
      col_p.size(), col_i.size(), acc.data());
  const double t1 = steady_clock_ns();
  if (status != 0)
    Rcpp::stop("profile_shard_trace3_times: trace_hinv_t failed for shard %d: %s (%d)",
               static_cast<long long>(shard.tape.shard_index),
               trace_hinv_t_strerror(status), status);
  return (t1 - t0) / 1e9;
}

}  // namespace

SEXP profile_shard_trace3_times(SEXP handle, Rcpp::NumericVector x, Rcpp::S4 LinvPt,
                                Rcpp::S4 LinvPtColumns, int n_rep, int n_warmup) {
  if (n_rep < 1) Rcpp::stop("n_rep must be a positive integer");
  if (n_warmup < 0) Rcpp::stop("n_warmup must be non-negative");
  // ad_fun_from_handle reads the address of whatever it is given.
  if (TYPEOF(handle) != EXTPTRSXP) Rcpp::stop("expected ad_pack_ptr");
  ad_pack* pack = ad_fun_from_handle(handle);
  const size_t n_shards = pack->fun.size();
  if (n_shards == 0) return Rcpp::NumericVector(0);

  const tessivorn_trace::TraceInputs in =
      tessivorn_trace::read_trace_inputs(LinvPt, LinvPtColumns, false);
  const std::vector<double> xv(x.begin(), x.end());
  const size_t n_params = tessivorn_trace::pack_param_count(*pack);
  tessivorn_trace::check_param_length(xv.size(), n_params);
  tessivorn_trace::check_shard_domains(*pack, n_params, "profile_shard_trace3_times");

  // Repetition counts up to INT_MAX make this loop run for hours: it must
  // stay interruptible (checked between kernel calls, outside the timing).
  InterruptPoll poll(16);
  Rcpp::NumericVector times(static_cast<R_xlen_t>(n_shards));
  for (size_t s = 0; s < n_shards; ++s) {
    ad_shard& shard = *shard_handle(pack, s);
    for (int r = 0; r < n_warmup; ++r) {
      poll.tick();
      shard_trace3_times(shard, xv, in.Lp, in.Li, in.Lx, in.ncol, in.col_p, in.col_i);
    }
    double total = 0.0;
    for (int r = 0; r < n_rep; ++r) {
      poll.tick();
      total += shard_trace3_times(shard, xv, in.Lp, in.Li, in.Lx, in.ncol, in.col_p,
                                  in.col_i);
    }
    times[static_cast<R_xlen_t>(s)] = total / n_rep;
  }
  return times;
}
