// CppAD's allocator and its taping statics are per thread. They are switched
// to multi-threaded mode only around parallel evaluations, and every pool up
// to the largest team ever used is released on the way out, so no memory a
// worker thread took survives in a pool nobody frees.
#include "parallel/cppad_scope.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "parallel/thread_ownership.h"
#include "parallel/eval_guard.h"

#ifdef _OPENMP
#include <omp.h>
#endif

namespace {

bool omp_in_parallel_region() {
#ifdef _OPENMP
  return omp_in_parallel() != 0;
#else
  return false;
#endif
}

int omp_thread_number() {
#ifdef _OPENMP
  return omp_get_thread_num();
#else
  return 0;
#endif
}

void omp_fix_team_size(size_t n) {
#ifdef _OPENMP
  omp_set_dynamic(0);
  omp_set_num_threads(static_cast<int>(n));
#else
  (void)n;
#endif
}

void require_main_thread(const char* what) {
  if (omp_in_parallel_region())
    Rcpp::stop("%s: must not run inside an OpenMP parallel region", what);
  if (omp_thread_number() != 0) Rcpp::stop("%s: must run on OpenMP thread 0", what);
}

// CppAD keeps a fixed table of per-thread pools; a thread number beyond it
// would index past the table.
void require_cppad_thread_limit(size_t n) {
  if (n > CPPAD_MAX_NUM_THREADS)
    Rcpp::stop("cppad_parallel_setup: %d threads requested but CppAD supports at most %d",
               static_cast<long long>(n), CPPAD_MAX_NUM_THREADS);
}

bool hold_memory_enabled() {
  const char* env = std::getenv("TESSIVORN_HOLD_MEMORY");
  return env == nullptr || std::strcmp(env, "0") != 0;
}

void cppad_single_thread_mode() {
  CppAD::thread_alloc::parallel_setup(1, nullptr, nullptr);
}

// The allocator's settings (glibc's mmap and trim thresholds) are the
// process's, not the library's: they are left alone. Raising them once kept
// the shards' Taylor buffers mapped between evaluations, but glibc cannot
// read them back, so they could not be restored, and setting them switches
// off glibc's own adjustment of both for the whole session
// (bench/malloc_thresholds.R: no gain for a whole fit).

void say(bool verbose, const char* line) {
  if (verbose) Rcpp::Rcout << line << std::endl;
}

}  // namespace

std::uint64_t& cppad_threads_active() {
  static std::uint64_t active = 1;
  return active;
}

bool cppad_in_parallel_callback() { return omp_in_parallel_region(); }

size_t cppad_thread_num_callback() { return static_cast<size_t>(omp_thread_number()); }

void cppad_parallel_setup(size_t num_threads) {
  require_main_thread("cppad_parallel_setup");
  install_throwing_cppad_handler();
  require_cppad_thread_limit(num_threads);
  const size_t n = num_threads < 2 ? 1 : clamp_team_threads(num_threads);
  require_cppad_thread_limit(n);
  if (n != cppad_threads_active()) cppad_parallel_teardown();
  cppad_threads_active() = n;
  std::uint64_t& high_water = team_threads_high_water();
  if (high_water < n) high_water = n;
  omp_fix_team_size(n);
  if (n == 1) {
    cppad_single_thread_mode();
    CppAD::thread_alloc::hold_memory(false);
  } else {
    CppAD::thread_alloc::parallel_setup(n, cppad_in_parallel_callback,
                                        cppad_thread_num_callback);
    CppAD::thread_alloc::hold_memory(hold_memory_enabled());
  }
  CppAD::parallel_ad<double>();
}

void cppad_parallel_teardown() {
  require_main_thread("cppad_parallel_teardown");
  // Pools exist only below CppAD's thread limit, whatever was requested.
  const size_t h = std::min<size_t>(team_threads_high_water(), CPPAD_MAX_NUM_THREADS);
  if (h > 1) {
    omp_fix_team_size(h);
#ifdef _OPENMP
#pragma omp parallel num_threads(static_cast<int>(h))
    CppAD::thread_alloc::free_available(static_cast<size_t>(omp_get_thread_num()));
#endif
    for (size_t t = 0; t < h; ++t) CppAD::thread_alloc::free_available(t);
    (void)CppAD::thread_alloc::free_all();
  }
  omp_fix_team_size(1);
  CppAD::thread_alloc::hold_memory(false);
  cppad_single_thread_mode();
  CppAD::parallel_ad<double>();
  cppad_threads_active() = 1;
}

OmpDefaultsGuard::OmpDefaultsGuard() {
#ifdef _OPENMP
  max_threads = omp_get_max_threads();
  dynamic = omp_get_dynamic();
#else
  max_threads = 1;
  dynamic = 0;
#endif
}

OmpDefaultsGuard::~OmpDefaultsGuard() noexcept {
#ifdef _OPENMP
  omp_set_dynamic(dynamic);
  omp_set_num_threads(max_threads);
#endif
}

CppadParallelScope::CppadParallelScope(ad_pack* pack, size_t num_threads, bool verbose)
    : verbose(verbose), pack(pack) {
  say(verbose, "CppadParallelScope: drain shard eval buffers (entry)...");
  if (pack != nullptr) tessivorn_release_shard_eval_buffers(*pack);
  if (verbose)
    Rcpp::Rcout << "CppadParallelScope: setup num_threads=" << num_threads << std::endl;
  cppad_parallel_setup(num_threads);
  say(verbose, "CppadParallelScope: setup done");
}

CppadParallelScope::~CppadParallelScope() noexcept {
  // Runs on thread 0 outside parallel regions, so teardown's preconditions
  // hold; a failure here must still not escape a destructor.
  try {
    if (pack != nullptr) {
      say(verbose, "CppadParallelScope: drain shard eval buffers (exit)...");
      tessivorn_release_shard_eval_buffers(*pack);
    }
  } catch (...) {
  }
  try {
    say(verbose, "CppadParallelScope: teardown (free_available + free_all)...");
    cppad_parallel_teardown();
    say(verbose, "CppadParallelScope: teardown done");
  } catch (...) {
  }
}
