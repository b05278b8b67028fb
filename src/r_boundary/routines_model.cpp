// .Call wrappers: each converts its arguments, calls one implementation
// function and converts the result (routine_call.h).
#include "routine_call.h"
#include "routine_impls.h"

// 1
extern "C" SEXP _tessivorn_get_ad_pack_raw_obs(SEXP data, SEXP config, SEXP density) {
  // Every wrapper here has this form; a C++ exception thrown during conversion or inside the
  // implementation is caught by routine_call's END_RCPP and becomes an R error condition instead
  // of crossing the extern "C" boundary.
  return routine_call(get_ad_pack_raw_obs, data, config, density);
}

// 2
extern "C" SEXP _tessivorn_get_ad_pack_raw_parameters(SEXP data, SEXP config, SEXP density) {
  return routine_call(get_ad_pack_raw_parameters, data, config, density);
}

// 3
extern "C" SEXP _tessivorn_c_ad_pack_ptr(SEXP handles) {
  // handles passes through input_parameter of c_ad_pack_ptr's declared parameter type, so the
  // conversion this R value needs is set by that declaration, not here.
  return routine_call(c_ad_pack_ptr, handles);
}

// 5
extern "C" SEXP _tessivorn_n_groups(SEXP handle) {
  return routine_call(n_groups, handle);
}

// 6
extern "C" SEXP _tessivorn_get_sizes(SEXP handle, SEXP shard) {
  return routine_call(get_sizes, handle, shard);
}

// 7
extern "C" SEXP _tessivorn_get_tape_sizes(SEXP handle, SEXP shard) {
  return routine_call(get_tape_sizes, handle, shard);
}

// 8
extern "C" SEXP _tessivorn_get_sparse_pattern(SEXP handle, SEXP shard) {
  return routine_call(get_sparse_pattern, handle, shard);
}

// 9
extern "C" SEXP _tessivorn_get_thread_owner(SEXP handle, SEXP shard) {
  return routine_call(get_thread_owner, handle, shard);
}

// 10
extern "C" SEXP _tessivorn_get_configured_num_threads(SEXP handle) {
  return routine_call(get_configured_num_threads, handle);
}

// 11
extern "C" SEXP _tessivorn_get_owner_thread_assigned(SEXP handle, SEXP shard) {
  return routine_call(get_owner_thread_assigned, handle, shard);
}

// 12
extern "C" SEXP _tessivorn_assign_owner_threads(SEXP handle, SEXP num_threads, SEXP owners) {
  // Three SEXPs for three parameters; the argument names here do not reach the implementation,
  // only their positions do.
  return routine_call(assign_owner_threads, handle, num_threads, owners);
}

// 13
extern "C" SEXP _tessivorn_clone_ad_pack_ptr_impl(SEXP handle) {
  return routine_call(clone_ad_pack_ptr_impl, handle);
}

// 14
extern "C" SEXP _tessivorn_create_ad_shard_random_diagonal(SEXP data, SEXP config) {
  return routine_call(create_ad_shard_random_diagonal, data, config);
}

// 15
extern "C" SEXP _tessivorn_create_ad_shard_random_mult(SEXP data, SEXP config) {
  return routine_call(create_ad_shard_random_mult, data, config);
}

extern "C" SEXP _tessivorn_create_ad_shard_random_structured(SEXP data, SEXP config) {
  return routine_call(create_ad_shard_random_structured, data, config);
}

// 16
extern "C" SEXP _tessivorn_joint_log_dens(SEXP handle, SEXP x, SEXP shards, SEXP negate) {
  return routine_call(joint_log_dens, handle, x, shards, negate);
}

// 17
extern "C" SEXP _tessivorn_grad(SEXP handle, SEXP x, SEXP shards, SEXP inner, SEXP negate) {
  // inner and negate arrive as SEXPs like the rest; any coercion to flags is done by
  // input_parameter for grad's declared parameter types.
  return routine_call(grad, handle, x, shards, inner, negate);
}

// 18
extern "C" SEXP _tessivorn_hessian(SEXP handle, SEXP x, SEXP shards, SEXP inner, SEXP verbose, SEXP negate) {
  return routine_call(hessian, handle, x, shards, inner, verbose, negate);
}

// 19
extern "C" SEXP _tessivorn_grad_obs_units_cpp(SEXP model, SEXP x, SEXP config, SEXP units, SEXP batch_size, SEXP inner, SEXP negate) {
  return routine_call(grad_obs_units_cpp, model, x, config, units, batch_size, inner, negate);
}

// 23
extern "C" SEXP _tessivorn_latch_parallel_threads(SEXP requested) {
  return routine_call(latch_parallel_threads, requested);
}

// 24
extern "C" SEXP _tessivorn_has_openmp() {
  // With no SEXP arguments both parameter packs are empty, so the static_assert holds with zero
  // parameters and the implementation is called with no arguments.
  return routine_call(has_openmp);
}

// 25
extern "C" SEXP _tessivorn_warm_openmp_runtime() {
  // If the implementation returns void, routine_call's if constexpr branch calls it and hands R
  // the NULL value R_NilValue instead of wrapping a result.
  return routine_call(warm_openmp_runtime);
}

// 28
extern "C" SEXP _tessivorn_shard_derivative_path(SEXP handle, SEXP shard) {
  return routine_call(shard_derivative_path, handle, shard);
}

// The handle is converted and the implementation's result is wrapped for R by Rcpp::wrap, as in
// the other wrappers in the file.
extern "C" SEXP _tessivorn_is_null_handle(SEXP handle) {
  return routine_call(is_null_handle, handle);
}
