// CppAD errors inside parallel regions must not unwind a worker thread, so
// the handler records the first message and a flag instead of throwing; the
// shard that ran the sweep reports the flag as a return code.
#include "parallel/eval_guard.h"

#include <Rcpp.h>

#ifdef _OPENMP
#include <omp.h>
#endif

std::atomic<int>& tessivorn_cppad_err_flag() {
  static std::atomic<int> flag(0);
  return flag;
}

std::string& tessivorn_cppad_err_msg() {
  static std::string msg;
  return msg;
}

std::mutex& tessivorn_cppad_err_mu() {
  static std::mutex mu;
  return mu;
}

void tessivorn_cppad_throw(bool, int, const char*, const char*, const char* msg) {
  const char* text = (msg != nullptr && msg[0] != '\0') ? msg : "CppAD error";
  {
    std::lock_guard<std::mutex> lock(tessivorn_cppad_err_mu());
    std::string& stored = tessivorn_cppad_err_msg();
    if (stored.empty()) stored = text;
  }
  tessivorn_cppad_err_flag().store(1, std::memory_order_relaxed);
}

void install_throwing_cppad_handler() {
  // Constructed on the first call only; its destruction at process exit
  // restores the handler that was current before.
  static CppAD::ErrorHandler handler(tessivorn_cppad_throw);
  (void)handler;
}

namespace {
// The first shard found on a thread other than its owner since the last
// clear; written from worker threads, read by the calling thread.
struct OwnerMismatch {
  std::mutex mu;
  std::string first;
};

OwnerMismatch& owner_mismatch() {
  static OwnerMismatch m;
  return m;
}
}  // namespace

void tessivorn_cppad_err_clear() {
  {
    std::lock_guard<std::mutex> lock(tessivorn_cppad_err_mu());
    tessivorn_cppad_err_msg().clear();
    tessivorn_cppad_err_flag().store(0, std::memory_order_relaxed);
  }
  std::lock_guard<std::mutex> lock(owner_mismatch().mu);
  owner_mismatch().first.clear();
}

namespace {
// Accepts and drops every character; never fails, so the stream state never
// changes and concurrent writers from shard threads touch no shared data.
class DiscardBuf : public std::streambuf {
 protected:
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char_type*, std::streamsize n) override { return n; }
};
}  // namespace

std::ostream& tessivorn_trace_stream() {
  static DiscardBuf buf;
  static std::ostream stream(&buf);
  return stream;
}

bool tessivorn_debug_enabled() { return false; }

// A tape uses the CppAD memory of its owner thread: inside an active parallel
// region only that thread may evaluate it. Outside one, the calling thread
// evaluates shards one after another and any shard is fine.
bool tessivorn_shard_thread_ok(const AdTape& tape) {
#ifdef _OPENMP
  if (!omp_in_parallel()) return true;
  return tape.owner_thread == static_cast<std::uint64_t>(omp_get_thread_num());
#else
  (void)tape;
  return true;
#endif
}

void tessivorn_debug_note_grad_mismatch(double*, size_t) {}
void tessivorn_debug_note_trace_mismatch(double*, size_t) {}

void tessivorn_debug_record_mismatch(size_t shard, size_t owner, size_t thread,
                                     const char* where) {
  OwnerMismatch& m = owner_mismatch();
  std::lock_guard<std::mutex> lock(m.mu);
  if (!m.first.empty()) return;
  m.first = std::string(where != nullptr ? where : "evaluation") + ": shard " +
            std::to_string(shard) + " (owner thread " + std::to_string(owner) +
            ") was reached on thread " + std::to_string(thread) + " and skipped";
}

// Called by the calling thread after a parallel region: a skipped shard
// would leave its terms out of the result, so it is an error.
void tessivorn_debug_raise_if_any(const char* where) {
  std::string msg;
  {
    OwnerMismatch& m = owner_mismatch();
    std::lock_guard<std::mutex> lock(m.mu);
    msg.swap(m.first);
  }
  if (!msg.empty())
    Rcpp::stop("%s: %s", where != nullptr ? where : "evaluation", msg.c_str());
}
void tessivorn_debug_print_load_banner() {}
