// User interrupts (Ctrl-C) in long compiled loops. R's own check jumps over
// C++ frames, which would skip destructors and leave locks or CppAD state
// behind; these helpers ask R without jumping and unwind as C++ exceptions.
#ifndef TESSIVORN_PARALLEL_INTERRUPT_H
#define TESSIVORN_PARALLEL_INTERRUPT_H

#include <cstddef>

// Whether the user has asked to interrupt. Only the R thread outside any
// parallel region asks R; elsewhere the answer is false.
bool tessivorn_interrupt_pending();

// Throws an Rcpp exception "interrupted" when an interrupt is pending; the
// routine's END_RCPP turns it into an R error after the stack has unwound.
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
