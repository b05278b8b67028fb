// Trace buffers of a tape: set up by the shard's assign_memory, released on
// every return of a trace once its arguments have passed the first checks,
// so the next trace needs a fresh assign_memory.
#ifndef TESSIVORN_TRACE_TRACE_BUFFERS_H
#define TESSIVORN_TRACE_TRACE_BUFFERS_H

#include <tessivorn/tape_record.h>

struct TraceBufferRelease {
  AdTape& tape;
  ~TraceBufferRelease() {
    tape.trace_weight.clear();
    tape.trace_zero.clear();
    tape.trace_dir.clear();
  }
};

// The sweeps read trace_dir and trace_zero as one domain-length direction each
// and trace_weight as one weight per range component and order.
inline bool trace_buffers_fit(const AdTape& tape, size_t n_domain) {
  const size_t n_range = tape.fun.Range();
  return n_range > 0 && tape.trace_dir.size() == n_domain &&
         tape.trace_zero.size() == n_domain && tape.trace_weight.size() == 3 * n_range;
}

#endif
