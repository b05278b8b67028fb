/*
 * Builds each atomic instance through its accessor in one entry point, printing the debug load
 * banner first; the lgamma and log-erfc creators can also be called alone.
 */
#include "terms/atomics_init.h"

#include <tessivorn/atomics/lgamma_atomic.h>
#include <tessivorn/atomics/log_erfc_atomic.h>
#include <tessivorn/atomics/log_pnorm_atomic.h>
#include <tessivorn/atomics/quadform_atomic.h>
#include <tessivorn/atomics/tweedie_log_w_atomic.h>
#include <atomic>
#include "parallel/eval_guard.h"

void tessivorn_init_lgamma_atomic() { tessivorn::detail::lgamma_atomic_instance(); }

void tessivorn_init_log_erfc_atomic() { tessivorn::detail::log_erfc_atomic_instance(); }

void tessivorn_init_atomics() {
  static std::atomic<bool> done(false);
  // exchange sets the flag and returns its old value, so every call after the first returns at
  // once, even while the first call is still creating instances.
  if (done.exchange(true)) return;
  tessivorn_debug_print_load_banner();
  tessivorn_init_lgamma_atomic();
  tessivorn_init_log_erfc_atomic();
  tessivorn::quadform::quadform_atomic_instance();
  tessivorn::detail::log_pnorm_atomic_instance();
  tessivorn::detail::tweedie_log_w_atomic_instance();
}
