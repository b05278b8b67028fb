// Shards are owned by one OpenMP thread each so that a tape is only ever
// evaluated on the thread whose CppAD memory pool it uses. Owners are set
// here, on the R thread, before any parallel evaluation.
#include "parallel/thread_ownership.h"
#include "parallel/cppad_scope.h"
#include "parallel/routines.h"
#include "shards/shard_access.h"

#include <cppad/configure.hpp>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#ifdef _OPENMP
#include <omp.h>
#endif

std::uint64_t& team_threads_high_water() {
  static std::uint64_t high_water = 1;
  return high_water;
}

size_t clamp_team_threads(size_t n) {
  // CppAD keeps one memory pool per thread number up to a fixed limit. A
  // larger team could never evaluate, and latching it would make every later
  // multi-threaded evaluation of the session fail.
  if (n > CPPAD_MAX_NUM_THREADS)
    Rcpp::stop("%d threads were asked for but at most %d are supported (CppAD's per-thread memory)",
               static_cast<long long>(n), CPPAD_MAX_NUM_THREADS);
  std::uint64_t& high_water = team_threads_high_water();
  if (high_water < n) high_water = n;
  const char* env = std::getenv("TESSIVORN_CLAMP_TEAM_THREADS");
  if (env != nullptr && std::strcmp(env, "0") == 0) return n;
  return std::max<size_t>(n, static_cast<size_t>(high_water));
}

size_t tessivorn_latch_parallel_threads(size_t n) {
  if (n < 2) return 1;
  return clamp_team_threads(n);
}

std::vector<std::vector<size_t>> thread_groups_from_backend(ad_pack& pack) {
  const size_t n = pack.fun.size();
  std::uint64_t max_owner = 0;
  for (size_t i = 0; i < n; ++i) {
    const std::uint64_t owner = shard_handle(&pack, i)->tape.owner_thread;
    // Owners set here are below an int thread count; a larger value can only
    // come from a foreign shard and would overflow the group count.
    if (owner >= static_cast<std::uint64_t>(std::numeric_limits<int>::max()))
      Rcpp::stop("shard %d is owned by thread %d, outside any OpenMP team",
                 static_cast<int>(i), owner);
    max_owner = std::max(max_owner, owner);
  }
  std::vector<std::vector<size_t>> groups(static_cast<size_t>(max_owner) + 1);
  for (size_t i = 0; i < n; ++i)
    groups[pack.fun[i]->tape.owner_thread].push_back(i);
  return groups;
}

void require_owner_threads(const ad_pack& pack) {
  for (size_t s = 0; s < pack.fun.size(); ++s) {
    if (pack.fun[s] == nullptr)
      Rcpp::stop("shard %d of the pack is missing (a cleared handle)", static_cast<int>(s));
    if (!pack.fun[s]->tape.owner_thread_assigned)
      Rcpp::stop(
          "OpenMP thread assignment missing; call ad_pack(..., num_threads=) before "
          "inner_opt or trace_hinv_t");
  }
}

std::vector<std::vector<size_t>> thread_groups_for_parallel_eval(ad_pack& pack) {
  std::vector<std::vector<size_t>> groups = thread_groups_from_backend(pack);
  const size_t team = tessivorn_latch_parallel_threads(std::max<size_t>(groups.size(), 1));
  if (groups.size() < team) groups.resize(team);
  return groups;
}

void assign_owner_threads(SEXP handle, int num_threads,
                          Rcpp::Nullable<Rcpp::IntegerVector> owners) {
  if (num_threads < 1) Rcpp::stop("num_threads must be a positive integer");
  // Refused here, with the count the caller gave, rather than later by the
  // latch with the number of thread groups the owners happen to form.
  if (num_threads > CPPAD_MAX_NUM_THREADS)
    Rcpp::stop("%d threads were asked for but at most %d are supported (CppAD's per-thread memory)",
               num_threads, CPPAD_MAX_NUM_THREADS);
  ad_pack* pack = ad_fun_from_handle(handle);
  const size_t n = pack->fun.size();
  if (owners.isNull()) {
    const std::uint64_t t = static_cast<std::uint64_t>(num_threads);
    for (size_t i = 0; i < n; ++i) {
      AdTape& tape = shard_handle(pack, i)->tape;
      tape.owner_thread = tape.shard_index % t;
      tape.owner_thread_assigned = true;
    }
  } else {
    Rcpp::IntegerVector ov(owners.get());
    if (static_cast<size_t>(ov.size()) != n)
      Rcpp::stop("owners must have length n_shards (%d), got %d", static_cast<int>(n),
                 static_cast<int>(ov.size()));
    // Validation and assignment share one pass: shards before a rejected
    // entry keep their new owners.
    for (size_t i = 0; i < n; ++i) {
      const int v = ov[i];
      if (v == NA_INTEGER || v < 0 || v >= num_threads)
        Rcpp::stop("owners[%d] = %d is outside [0, num_threads)", static_cast<int>(i), v);
      AdTape& tape = shard_handle(pack, i)->tape;
      tape.owner_thread = static_cast<std::uint64_t>(v);
      tape.owner_thread_assigned = true;
    }
  }
  pack->configured_num_threads = static_cast<std::uint64_t>(num_threads);
  pack->num_threads_configured = true;
}

int get_thread_owner(SEXP handle, int shard) {
  return static_cast<int>(shard_at(ad_fun_from_handle(handle), shard)->tape.owner_thread);
}

bool get_owner_thread_assigned(SEXP handle, int shard) {
  return shard_at(ad_fun_from_handle(handle), shard)->tape.owner_thread_assigned;
}

SEXP get_configured_num_threads(SEXP handle) {
  const ad_pack* pack = ad_fun_from_handle(handle);
  const int value = pack->num_threads_configured
                        ? static_cast<int>(pack->configured_num_threads)
                        : NA_INTEGER;
  return Rcpp::IntegerVector::create(value);
}

int latch_parallel_threads(int requested) {
  if (requested <= 0) Rcpp::stop("requested must be a positive integer");
  if (requested == 1) return 1;
  return static_cast<int>(clamp_team_threads(static_cast<size_t>(requested)));
}

// What the compiler was given: without OpenMP every "parallel" evaluation
// runs on one thread.
bool has_openmp() {
#ifdef _OPENMP
  return true;
#else
  return false;
#endif
}

void warm_openmp_runtime() {
#ifdef _OPENMP
  // Starts the runtime without changing the session's defaults.
  OmpDefaultsGuard keep_defaults;
  omp_set_dynamic(0);
  (void)omp_get_max_threads();
#pragma omp parallel num_threads(1)
  {
  }
#endif
}
