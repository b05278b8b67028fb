// Failure capture for CppAD errors raised inside parallel regions, the
// discarding stream for taped print operations, the owner-thread check of
// shards with its record of mismatches, and inert debug hooks.
#ifndef TESSIVORN_PARALLEL_EVAL_GUARD_H
#define TESSIVORN_PARALLEL_EVAL_GUARD_H

#include <tessivorn/tape_record.h>
#include <atomic>
#include <mutex>
#include <ostream>
#include <string>

std::atomic<int>& tessivorn_cppad_err_flag();
std::string& tessivorn_cppad_err_msg();
std::mutex& tessivorn_cppad_err_mu();
void tessivorn_cppad_throw(bool known, int line, const char* file, const char* exp,
                           const char* msg);
void install_throwing_cppad_handler();
// Clears the flag and the message (outside parallel regions only).
void tessivorn_cppad_err_clear();

// Stream whose buffer accepts and discards every character.
std::ostream& tessivorn_trace_stream();

bool tessivorn_debug_enabled();
// Whether the calling thread may evaluate the tape: its owner inside an
// active parallel region, any thread outside one.
bool tessivorn_shard_thread_ok(const AdTape&);
void tessivorn_debug_note_grad_mismatch(double*, size_t);
void tessivorn_debug_note_trace_mismatch(double*, size_t);
// Records the first shard skipped because it was reached on another thread
// than its owner (thread-safe); cleared by tessivorn_cppad_err_clear().
void tessivorn_debug_record_mismatch(size_t shard, size_t owner, size_t thread,
                                     const char* where);
// Raises the recorded mismatch as an R error (calling thread only).
void tessivorn_debug_raise_if_any(const char* where);
void tessivorn_debug_print_load_banner();

#endif
