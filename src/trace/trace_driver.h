// Third-derivative trace of a whole pack: t_j = 1/2 tr(H^{-1} dH/dx_j) for
// every global parameter j, summed over shards, each shard evaluated on its
// owner thread.
#ifndef TESSIVORN_TRACE_TRACE_DRIVER_H
#define TESSIVORN_TRACE_TRACE_DRIVER_H

#include <tessivorn/pack.h>
#include <string>
#include <vector>

class ShardOrderedSums;

namespace tessivorn_trace {

// Parallel part; must run inside a CppAD parallel scope for the pack's
// thread count (the inner optimisation opens its own).
std::vector<double> trace_hinv_t_parallel(ad_pack& pack, const std::vector<double>& x,
                                          const std::vector<int>& Lp,
                                          const std::vector<int>& Li,
                                          const std::vector<double>& Lx, size_t ncol,
                                          const std::vector<int>& col_p,
                                          const std::vector<int>& col_i, bool verbose,
                                          const double* h, size_t h_len);

// The same inside its own CppAD parallel scope; empty for a pack without shards.
std::vector<double> trace_hinv_t_impl(ad_pack& pack, const std::vector<double>& x,
                                      const std::vector<int>& Lp,
                                      const std::vector<int>& Li,
                                      const std::vector<double>& Lx, size_t ncol,
                                      const std::vector<int>& col_p,
                                      const std::vector<int>& col_i, bool verbose,
                                      const double* h, size_t h_len);

// Everything one parallel trace region reads, plus where it keeps each
// shard's part.
struct TraceWork {
  ad_pack* pack = nullptr;
  const std::vector<std::vector<size_t>>* groups = nullptr;
  const double* x = nullptr;
  size_t n_params = 0;
  const int* Lp = nullptr;
  const int* Li = nullptr;
  const double* Lx = nullptr;
  size_t Lp_len = 0, Li_len = 0, Lx_len = 0, ncol = 0;
  const int* col_p = nullptr;
  const int* col_i = nullptr;
  size_t col_p_len = 0, col_i_len = 0;
  const double* h = nullptr;
  size_t h_len = 0;
  // One zeroed scratch accumulator per thread, allocated before the region
  // opens; each shard's part moves from it into `sums`.
  std::vector<std::vector<double>>* thread_acc = nullptr;
  ShardOrderedSums* sums = nullptr;
  // Written by the threads: the team size OpenMP really started, and the
  // first shard whose evaluation threw (-1: none).
  int team_size = 0;
  long long failed_shard = -1;
  std::string failure;
};

// Body of the parallel region: thread t traces the shards of group t.
void hinv_t_parallel_callback(TraceWork* work);

// Length of the global parameter vector: n_params of the first shard's tape,
// or the length of its x_local when that count was not recorded.
size_t pack_param_count(ad_pack& pack);
// Stops with the routine's length message unless x has n_params entries.
void check_param_length(size_t x_len, size_t n_params);
// Stops unless every shard reads and writes only global positions below
// n_params (packs of different models can be combined from R).
void check_shard_domains(ad_pack& pack, size_t n_params, const char* routine);

}  // namespace tessivorn_trace

#endif
