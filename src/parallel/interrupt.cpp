/*
 * Asks R for a pending interrupt without a longjmp, and rethrows it as Rcpp's interrupt exception.
 */
#include "parallel/interrupt.h"

#include <Rcpp.h>
#include <Rinternals.h>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace {

// Runs under R_ToplevelExec: an interrupt ends this call only.
void check_user_interrupt(void*) { R_CheckUserInterrupt(); }

}  // namespace

bool tessivorn_interrupt_pending() {
#ifdef _OPENMP
  if (omp_in_parallel() || omp_get_thread_num() != 0) return false;
#endif
  // R_ToplevelExec returns FALSE when the check jumped out, which here means an interrupt.
  return R_ToplevelExec(check_user_interrupt, nullptr) == FALSE;
}

void tessivorn_check_interrupt() {
  if (tessivorn_interrupt_pending()) throw Rcpp::internal::InterruptedException();
}
