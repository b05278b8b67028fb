// Registration of the .Call routines and of the C callables; dynamic symbol
// lookup is switched off so R code reaches the registered names only.
#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

// Each wrapper takes only SEXP arguments. The count it declares must equal the count given for it
// in call_methods, because R compares that count with the arguments of each .Call. For example,
// _tessivorn_grad_obs_units_cpp takes 7, one for each parameter of grad_obs_units_cpp.
extern "C" SEXP _tessivorn_get_ad_pack_raw_obs(SEXP, SEXP, SEXP);
extern "C" SEXP _tessivorn_get_ad_pack_raw_parameters(SEXP, SEXP, SEXP);
extern "C" SEXP _tessivorn_c_ad_pack_ptr(SEXP);
extern "C" SEXP _tessivorn_tessivorn_attach_hessian(SEXP, SEXP);
extern "C" SEXP _tessivorn_n_groups(SEXP);
extern "C" SEXP _tessivorn_get_sizes(SEXP, SEXP);
extern "C" SEXP _tessivorn_get_tape_sizes(SEXP, SEXP);
extern "C" SEXP _tessivorn_get_sparse_pattern(SEXP, SEXP);
extern "C" SEXP _tessivorn_get_thread_owner(SEXP, SEXP);
extern "C" SEXP _tessivorn_get_configured_num_threads(SEXP);
extern "C" SEXP _tessivorn_get_owner_thread_assigned(SEXP, SEXP);
extern "C" SEXP _tessivorn_assign_owner_threads(SEXP, SEXP, SEXP);
extern "C" SEXP _tessivorn_clone_ad_pack_ptr_impl(SEXP);
extern "C" SEXP _tessivorn_create_ad_shard_random_diagonal(SEXP, SEXP);
extern "C" SEXP _tessivorn_create_ad_shard_random_mult(SEXP, SEXP);
// Four SEXPs, matching joint_log_dens(handle, x, shards, negate); the bool and the nullable vector
// are converted inside the wrapper.
extern "C" SEXP _tessivorn_joint_log_dens(SEXP, SEXP, SEXP, SEXP);
extern "C" SEXP _tessivorn_grad(SEXP, SEXP, SEXP, SEXP, SEXP);
// Six SEXPs, matching the six parameters of hessian() in evaluation/routines.h, including verbose
// and negate.
extern "C" SEXP _tessivorn_hessian(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
extern "C" SEXP _tessivorn_grad_obs_units_cpp(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
extern "C" SEXP _tessivorn_inner_opt(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
extern "C" SEXP _tessivorn_fun_obj_fdfh(SEXP, SEXP, SEXP, SEXP, SEXP);
extern "C" SEXP _tessivorn_takahashi_davis_matrix(SEXP, SEXP, SEXP);
extern "C" SEXP _tessivorn_latch_parallel_threads(SEXP);
// Takes no arguments, so its entry in call_methods gives 0.
extern "C" SEXP _tessivorn_has_openmp();
extern "C" SEXP _tessivorn_warm_openmp_runtime();
extern "C" SEXP _tessivorn_trace_hinv_t(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
extern "C" SEXP _tessivorn_profile_shard_trace3_times(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
// Declared in the same order as the later entries of call_methods, so both lists can be checked
// against each other line by line.
extern "C" SEXP _tessivorn_create_ad_shard_random_structured(SEXP, SEXP);
extern "C" SEXP _tessivorn_is_null_handle(SEXP);
extern "C" SEXP _tessivorn_test_probe(SEXP, SEXP);
extern "C" SEXP _tessivorn_inner_opt_gradient(SEXP, SEXP, SEXP, SEXP, SEXP);
extern "C" SEXP _tessivorn_shard_derivative_path(SEXP, SEXP);
extern "C" SEXP _tessivorn_symbolic_factor_pattern(SEXP, SEXP, SEXP);
// One SEXP, registered with 1 below.
extern "C" SEXP _tessivorn_cholmod_ordering(SEXP);

// Each entry holds the name R code passes to .Call, the function pointer cast to DL_FUNC, and the
// argument count R checks on every call. R_registerRoutines reads entries until the all-NULL entry
// at the end, so that entry must stay last. A new routine needs a declaration above and an entry
// here, or the call fails because dynamic lookup is off.
static const R_CallMethodDef call_methods[] = {
    {"_tessivorn_get_ad_pack_raw_obs", (DL_FUNC)&_tessivorn_get_ad_pack_raw_obs, 3},
    {"_tessivorn_get_ad_pack_raw_parameters", (DL_FUNC)&_tessivorn_get_ad_pack_raw_parameters, 3},
    {"_tessivorn_c_ad_pack_ptr", (DL_FUNC)&_tessivorn_c_ad_pack_ptr, 1},
    {"_tessivorn_tessivorn_attach_hessian", (DL_FUNC)&_tessivorn_tessivorn_attach_hessian, 2},
    {"_tessivorn_n_groups", (DL_FUNC)&_tessivorn_n_groups, 1},
    {"_tessivorn_get_sizes", (DL_FUNC)&_tessivorn_get_sizes, 2},
    {"_tessivorn_get_tape_sizes", (DL_FUNC)&_tessivorn_get_tape_sizes, 2},
    {"_tessivorn_get_sparse_pattern", (DL_FUNC)&_tessivorn_get_sparse_pattern, 2},
    {"_tessivorn_get_thread_owner", (DL_FUNC)&_tessivorn_get_thread_owner, 2},
    {"_tessivorn_get_configured_num_threads", (DL_FUNC)&_tessivorn_get_configured_num_threads, 1},
    {"_tessivorn_get_owner_thread_assigned", (DL_FUNC)&_tessivorn_get_owner_thread_assigned, 2},
    {"_tessivorn_assign_owner_threads", (DL_FUNC)&_tessivorn_assign_owner_threads, 3},
    {"_tessivorn_clone_ad_pack_ptr_impl", (DL_FUNC)&_tessivorn_clone_ad_pack_ptr_impl, 1},
    {"_tessivorn_create_ad_shard_random_diagonal", (DL_FUNC)&_tessivorn_create_ad_shard_random_diagonal, 2},
    {"_tessivorn_create_ad_shard_random_mult", (DL_FUNC)&_tessivorn_create_ad_shard_random_mult, 2},
    {"_tessivorn_joint_log_dens", (DL_FUNC)&_tessivorn_joint_log_dens, 4},
    {"_tessivorn_grad", (DL_FUNC)&_tessivorn_grad, 5},
    {"_tessivorn_hessian", (DL_FUNC)&_tessivorn_hessian, 6},
    {"_tessivorn_grad_obs_units_cpp", (DL_FUNC)&_tessivorn_grad_obs_units_cpp, 7},
    {"_tessivorn_inner_opt", (DL_FUNC)&_tessivorn_inner_opt, 7},
    {"_tessivorn_fun_obj_fdfh", (DL_FUNC)&_tessivorn_fun_obj_fdfh, 5},
    {"_tessivorn_takahashi_davis_matrix", (DL_FUNC)&_tessivorn_takahashi_davis_matrix, 3},
    {"_tessivorn_latch_parallel_threads", (DL_FUNC)&_tessivorn_latch_parallel_threads, 1},
    {"_tessivorn_has_openmp", (DL_FUNC)&_tessivorn_has_openmp, 0},
    {"_tessivorn_warm_openmp_runtime", (DL_FUNC)&_tessivorn_warm_openmp_runtime, 0},
    {"_tessivorn_trace_hinv_t", (DL_FUNC)&_tessivorn_trace_hinv_t, 6},
    {"_tessivorn_profile_shard_trace3_times", (DL_FUNC)&_tessivorn_profile_shard_trace3_times, 6},
    // Added after the first 27, whose order is fixed.
    {"_tessivorn_create_ad_shard_random_structured", (DL_FUNC)&_tessivorn_create_ad_shard_random_structured, 2},
    {"_tessivorn_is_null_handle", (DL_FUNC)&_tessivorn_is_null_handle, 1},
    {"_tessivorn_test_probe", (DL_FUNC)&_tessivorn_test_probe, 2},
    {"_tessivorn_inner_opt_gradient", (DL_FUNC)&_tessivorn_inner_opt_gradient, 5},
    {"_tessivorn_shard_derivative_path", (DL_FUNC)&_tessivorn_shard_derivative_path, 2},
    {"_tessivorn_symbolic_factor_pattern", (DL_FUNC)&_tessivorn_symbolic_factor_pattern, 3},
    {"_tessivorn_cholmod_ordering", (DL_FUNC)&_tessivorn_cholmod_ordering, 1},
    {NULL, NULL, 0}};

// The pack and shard interface for other packages (<tessivorn/client.h>).
void tessivorn_register_c_callables();

// R looks up a function named R_init_ followed by the library name when it loads the shared
// library. Renaming the library without renaming this function skips every registration below.
extern "C" void R_init_tessivorn(DllInfo* dll) {
  // Only the .Call table is given; the NULL arguments stand for the .C, .Fortran and .External
  // tables, which this package does not register.
  R_registerRoutines(dll, NULL, call_methods, NULL, NULL);
  // With dynamic lookup off, a .Call by a name that is not in call_methods fails instead of being
  // searched for among the library's exported symbols.
  R_useDynamicSymbols(dll, FALSE);
  // Runs once per load, after the routines are registered, so the callables exist before any other
  // package can ask for them.
  tessivorn_register_c_callables();
}
