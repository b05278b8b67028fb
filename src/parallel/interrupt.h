// User interrupts (Ctrl-C) in long compiled loops. R's own check jumps over
// C++ frames, which would skip destructors and leave locks or CppAD state
// behind; these helpers ask R without jumping and unwind as C++ exceptions.
#ifndef TESSIVORN_PARALLEL_INTERRUPT_H
#define TESSIVORN_PARALLEL_INTERRUPT_H

#include <cstddef>

// Whether the user has asked to interrupt. Only the R thread outside any
// parallel region asks R; elsewhere the answer is false.
bool tessivorn_interrupt_pending();

// Throws Rcpp's interrupt exception when an interrupt is pending; after the
// stack has unwound, the routine's END_RCPP raises it in R as the user's
// interrupt (a condition of class "interrupt", not an error), so no R-level
// error handler mistakes it for a failed evaluation and carries on.
void tessivorn_check_interrupt();

// Checks for an interrupt on every `interval`-th call of tick(), so that a
// loop of cheap iterations does not pay for the check on each one.
class InterruptPoll {
 public:
  explicit InterruptPoll(std::size_t interval) : interval_(interval ? interval : 1) {}
  void tick() {
    if (++count_ % interval_ == 0) tessivorn_check_interrupt();
  }

 private:
  std::size_t interval_;
  std::size_t count_ = 0;
};

#endif
