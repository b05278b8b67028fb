// Multi-threaded mode of CppAD for exactly the lifetime of one parallel
// evaluation: CppAD's allocator keeps one memory pool per thread and its
// statics must be prepared by parallel_ad before threads tape or sweep.
#ifndef TESSIVORN_PARALLEL_CPPAD_SCOPE_H
#define TESSIVORN_PARALLEL_CPPAD_SCOPE_H

#include <tessivorn/pack.h>
#include <cstdint>

// Sets CppAD up for num_threads threads (lifted by the thread-count latch);
// installs the recording CppAD error handler on first use. Thread 0 only,
// outside parallel regions.
void cppad_parallel_setup(size_t num_threads);
// Frees the pools of every thread up to the high-water mark and returns
// CppAD to single-thread mode. Thread 0 only, outside parallel regions.
void cppad_parallel_teardown();

// Thread count CppAD is currently set up for (1 in single-thread mode).
std::uint64_t& cppad_threads_active();

// Callbacks through which CppAD's allocator asks OpenMP about threads.
bool cppad_in_parallel_callback();
size_t cppad_thread_num_callback();

// The session's OpenMP defaults (team size, dynamic adjustment), read on
// construction and put back on destruction: other OpenMP code in the R
// session must find them as they were before an evaluation changed them.
class OmpDefaultsGuard {
 public:
  OmpDefaultsGuard();
  ~OmpDefaultsGuard() noexcept;
  OmpDefaultsGuard(const OmpDefaultsGuard&) = delete;
  OmpDefaultsGuard& operator=(const OmpDefaultsGuard&) = delete;

 private:
  int max_threads;
  int dynamic;
};

// Drains the pack's shard buffers and sets CppAD up on entry; drains again
// and tears down on every exit path, including R errors thrown as exceptions.
// The OpenMP defaults it changes are restored when it ends.
class CppadParallelScope {
 public:
  CppadParallelScope(ad_pack* pack, size_t num_threads, bool verbose);
  ~CppadParallelScope() noexcept;
  CppadParallelScope(const CppadParallelScope&) = delete;
  CppadParallelScope& operator=(const CppadParallelScope&) = delete;

 private:
  OmpDefaultsGuard omp_defaults;
  bool verbose;
  ad_pack* pack;
};

#endif
