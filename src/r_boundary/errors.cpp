// CppAD errors inside parallel regions must not unwind a worker thread, so
// the handler records the first message and a flag instead of throwing; the
// shard that ran the sweep reports the flag as a return code.
#include "r_boundary/errors.h"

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

void tessivorn_cppad_err_clear() {
  std::lock_guard<std::mutex> lock(tessivorn_cppad_err_mu());
  tessivorn_cppad_err_msg().clear();
  tessivorn_cppad_err_flag().store(0, std::memory_order_relaxed);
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
bool tessivorn_shard_thread_ok(const AdTape&) { return true; }
void tessivorn_debug_note_grad_mismatch(double*, size_t) {}
void tessivorn_debug_note_trace_mismatch(double*, size_t) {}
void tessivorn_debug_record_mismatch(size_t, size_t, size_t, const char*) {}
void tessivorn_debug_raise_if_any(const char*) {}
void tessivorn_debug_print_load_banner() {}
