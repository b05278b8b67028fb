// .Call wrappers: each converts its arguments, calls one implementation
// function and converts the result (routine_call.h).
#include "routine_call.h"
#include "routine_impls.h"
#include "sparse/cholmod_ordering.h"

// 4
extern "C" SEXP _tessivorn_tessivorn_attach_hessian(SEXP handle, SEXP hessian_map) {
  // Argument order must match the implementation's parameters: the static_assert in routine_call
  // checks only that the counts agree, so two swapped SEXPs whose types both convert would still
  // compile.
  return routine_call(tessivorn_attach_hessian, handle, hessian_map);
}

// 20
extern "C" SEXP _tessivorn_inner_opt(SEXP parameters, SEXP gamma, SEXP pack, SEXP control, SEXP with_derivatives, SEXP verbose, SEXP full_output) {
  // The seven SEXPs become inner_opt's parameters through Rcpp's input_parameter, so each R value
  // must convert to that declared type; a failed conversion throws and reaches R as an error
  // through END_RCPP.
  return routine_call(inner_opt, parameters, gamma, pack, control, with_derivatives, verbose, full_output);
}

// 21
extern "C" SEXP _tessivorn_fun_obj_fdfh(SEXP parameters, SEXP gamma, SEXP pack, SEXP inner, SEXP verbose) {
  return routine_call(fun_obj_fdfh, parameters, gamma, pack, inner, verbose);
}

// 22
extern "C" SEXP _tessivorn_takahashi_davis_matrix(SEXP Q, SEXP perm, SEXP L1) {
  return routine_call(takahashi_davis_matrix, Q, perm, L1);
}

// internal
extern "C" SEXP _tessivorn_symbolic_factor_pattern(SEXP p, SEXP i, SEXP perm) {
  return routine_call(symbolic_factor_pattern, p, i, perm);
}

// internal: no C++ frame may stand between CHOLMOD's error handler and R.
extern "C" SEXP _tessivorn_cholmod_ordering(SEXP upper) {
  // The SEXP goes in and comes back unconverted: without routine_call there is no BEGIN_RCPP try
  // block around the call, and the implementation takes and returns SEXP itself.
  return tessivorn_cholmod_ordering(upper);
}

// 26
extern "C" SEXP _tessivorn_trace_hinv_t(SEXP handle, SEXP x, SEXP LinvPt, SEXP LinvPtColumns, SEXP verbose, SEXP h) {
  return routine_call(trace_hinv_t, handle, x, LinvPt, LinvPtColumns, verbose, h);
}

// 27
extern "C" SEXP _tessivorn_profile_shard_trace3_times(SEXP handle, SEXP x, SEXP LinvPt, SEXP LinvPtColumns, SEXP n_rep, SEXP n_warmup) {
  return routine_call(profile_shard_trace3_times, handle, x, LinvPt, LinvPtColumns, n_rep, n_warmup);
}

// internal
extern "C" SEXP _tessivorn_inner_opt_gradient(SEXP parameters, SEXP gamma, SEXP pack, SEXP control, SEXP verbose) {
  return routine_call(inner_opt_gradient, parameters, gamma, pack, control, verbose);
}
