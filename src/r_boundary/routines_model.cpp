// .Call wrappers: convert arguments, call one implementation function,
// convert the result; exceptions become R error conditions (BEGIN/END_RCPP).
#include "routine_impls.h"

// 1
extern "C" SEXP _tessivorn_get_ad_pack_raw_obs(SEXP dataSEXP, SEXP configSEXP, SEXP densitySEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  Rcpp::traits::input_parameter<Rcpp::List>::type config(configSEXP);
  Rcpp::traits::input_parameter<std::string>::type density(densitySEXP);
  rcpp_result_gen = Rcpp::wrap(get_ad_pack_raw_obs(dataSEXP, config, density));
  return rcpp_result_gen;
  END_RCPP
}

// 2
extern "C" SEXP _tessivorn_get_ad_pack_raw_parameters(SEXP dataSEXP, SEXP configSEXP, SEXP densitySEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  Rcpp::traits::input_parameter<Rcpp::List>::type config(configSEXP);
  Rcpp::traits::input_parameter<std::string>::type density(densitySEXP);
  rcpp_result_gen = Rcpp::wrap(get_ad_pack_raw_parameters(dataSEXP, config, density));
  return rcpp_result_gen;
  END_RCPP
}

// 3
extern "C" SEXP _tessivorn_c_ad_pack_ptr(SEXP handlesSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  Rcpp::traits::input_parameter<Rcpp::List>::type handles(handlesSEXP);
  rcpp_result_gen = Rcpp::wrap(c_ad_pack_ptr(handles));
  return rcpp_result_gen;
  END_RCPP
}

// 5
extern "C" SEXP _tessivorn_n_groups(SEXP handleSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  rcpp_result_gen = Rcpp::wrap(n_groups(handleSEXP));
  return rcpp_result_gen;
  END_RCPP
}

// 6
extern "C" SEXP _tessivorn_get_sizes(SEXP handleSEXP, SEXP shardSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  Rcpp::traits::input_parameter<int>::type shard(shardSEXP);
  rcpp_result_gen = Rcpp::wrap(get_sizes(handleSEXP, shard));
  return rcpp_result_gen;
  END_RCPP
}

// 7
extern "C" SEXP _tessivorn_get_tape_sizes(SEXP handleSEXP, SEXP shardSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  Rcpp::traits::input_parameter<int>::type shard(shardSEXP);
  rcpp_result_gen = Rcpp::wrap(get_tape_sizes(handleSEXP, shard));
  return rcpp_result_gen;
  END_RCPP
}

// 8
extern "C" SEXP _tessivorn_get_sparse_pattern(SEXP handleSEXP, SEXP shardSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  Rcpp::traits::input_parameter<int>::type shard(shardSEXP);
  rcpp_result_gen = Rcpp::wrap(get_sparse_pattern(handleSEXP, shard));
  return rcpp_result_gen;
  END_RCPP
}

// 9
extern "C" SEXP _tessivorn_get_thread_owner(SEXP handleSEXP, SEXP shardSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  Rcpp::traits::input_parameter<int>::type shard(shardSEXP);
  rcpp_result_gen = Rcpp::wrap(get_thread_owner(handleSEXP, shard));
  return rcpp_result_gen;
  END_RCPP
}

// 10
extern "C" SEXP _tessivorn_get_configured_num_threads(SEXP handleSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  rcpp_result_gen = Rcpp::wrap(get_configured_num_threads(handleSEXP));
  return rcpp_result_gen;
  END_RCPP
}

// 11
extern "C" SEXP _tessivorn_get_owner_thread_assigned(SEXP handleSEXP, SEXP shardSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  Rcpp::traits::input_parameter<int>::type shard(shardSEXP);
  rcpp_result_gen = Rcpp::wrap(get_owner_thread_assigned(handleSEXP, shard));
  return rcpp_result_gen;
  END_RCPP
}

// 12
extern "C" SEXP _tessivorn_assign_owner_threads(SEXP handleSEXP, SEXP num_threadsSEXP, SEXP ownersSEXP) {
  BEGIN_RCPP
  Rcpp::RNGScope rcpp_rngScope_gen;
  Rcpp::traits::input_parameter<int>::type num_threads(num_threadsSEXP);
  Rcpp::traits::input_parameter<Rcpp::Nullable<Rcpp::IntegerVector>>::type owners(ownersSEXP);
  assign_owner_threads(handleSEXP, num_threads, owners);
  return R_NilValue;
  END_RCPP
}

// 13
extern "C" SEXP _tessivorn_clone_ad_pack_ptr_impl(SEXP handleSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  rcpp_result_gen = Rcpp::wrap(clone_ad_pack_ptr_impl(handleSEXP));
  return rcpp_result_gen;
  END_RCPP
}

// 14
extern "C" SEXP _tessivorn_create_ad_shard_random_diagonal(SEXP dataSEXP, SEXP configSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  Rcpp::traits::input_parameter<Rcpp::List>::type config(configSEXP);
  rcpp_result_gen = Rcpp::wrap(create_ad_shard_random_diagonal(dataSEXP, config));
  return rcpp_result_gen;
  END_RCPP
}

// 15
extern "C" SEXP _tessivorn_create_ad_shard_random_mult(SEXP dataSEXP, SEXP configSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  Rcpp::traits::input_parameter<Rcpp::List>::type config(configSEXP);
  rcpp_result_gen = Rcpp::wrap(create_ad_shard_random_mult(dataSEXP, config));
  return rcpp_result_gen;
  END_RCPP
}

// 16
extern "C" SEXP _tessivorn_joint_log_dens(SEXP handleSEXP, SEXP xSEXP, SEXP shardsSEXP, SEXP negateSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  Rcpp::traits::input_parameter<Rcpp::NumericVector>::type x(xSEXP);
  Rcpp::traits::input_parameter<Rcpp::Nullable<Rcpp::IntegerVector>>::type shards(shardsSEXP);
  Rcpp::traits::input_parameter<bool>::type negate(negateSEXP);
  rcpp_result_gen = Rcpp::wrap(joint_log_dens(handleSEXP, x, shards, negate));
  return rcpp_result_gen;
  END_RCPP
}

// 17
extern "C" SEXP _tessivorn_grad(SEXP handleSEXP, SEXP xSEXP, SEXP shardsSEXP, SEXP innerSEXP, SEXP negateSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  Rcpp::traits::input_parameter<Rcpp::NumericVector>::type x(xSEXP);
  Rcpp::traits::input_parameter<Rcpp::Nullable<Rcpp::IntegerVector>>::type shards(shardsSEXP);
  Rcpp::traits::input_parameter<bool>::type inner(innerSEXP);
  Rcpp::traits::input_parameter<bool>::type negate(negateSEXP);
  rcpp_result_gen = Rcpp::wrap(grad(handleSEXP, x, shards, inner, negate));
  return rcpp_result_gen;
  END_RCPP
}

// 18
extern "C" SEXP _tessivorn_hessian(SEXP handleSEXP, SEXP xSEXP, SEXP shardsSEXP, SEXP innerSEXP, SEXP verboseSEXP, SEXP negateSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  Rcpp::traits::input_parameter<Rcpp::NumericVector>::type x(xSEXP);
  Rcpp::traits::input_parameter<Rcpp::Nullable<Rcpp::IntegerVector>>::type shards(shardsSEXP);
  Rcpp::traits::input_parameter<bool>::type inner(innerSEXP);
  Rcpp::traits::input_parameter<bool>::type verbose(verboseSEXP);
  Rcpp::traits::input_parameter<bool>::type negate(negateSEXP);
  rcpp_result_gen = Rcpp::wrap(hessian(handleSEXP, x, shards, inner, verbose, negate));
  return rcpp_result_gen;
  END_RCPP
}

// 19
extern "C" SEXP _tessivorn_grad_obs_units_cpp(SEXP modelSEXP, SEXP xSEXP, SEXP configSEXP, SEXP unitsSEXP, SEXP batch_sizeSEXP, SEXP innerSEXP, SEXP negateSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  Rcpp::traits::input_parameter<Rcpp::NumericVector>::type x(xSEXP);
  Rcpp::traits::input_parameter<Rcpp::List>::type config(configSEXP);
  Rcpp::traits::input_parameter<Rcpp::IntegerVector>::type units(unitsSEXP);
  Rcpp::traits::input_parameter<int>::type batch_size(batch_sizeSEXP);
  Rcpp::traits::input_parameter<bool>::type inner(innerSEXP);
  Rcpp::traits::input_parameter<bool>::type negate(negateSEXP);
  rcpp_result_gen = Rcpp::wrap(grad_obs_units_cpp(modelSEXP, x, config, units, batch_size, inner, negate));
  return rcpp_result_gen;
  END_RCPP
}

// 23
extern "C" SEXP _tessivorn_latch_parallel_threads(SEXP requestedSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::traits::input_parameter<int>::type requested(requestedSEXP);
  rcpp_result_gen = Rcpp::wrap(latch_parallel_threads(requested));
  return rcpp_result_gen;
  END_RCPP
}

// 24
extern "C" SEXP _tessivorn_has_openmp() {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  rcpp_result_gen = Rcpp::wrap(has_openmp());
  return rcpp_result_gen;
  END_RCPP
}

// 25
extern "C" SEXP _tessivorn_warm_openmp_runtime() {
  BEGIN_RCPP
  warm_openmp_runtime();
  return R_NilValue;
  END_RCPP
}

// 28
extern "C" SEXP _tessivorn_is_null_handle(SEXP handleSEXP) {
  BEGIN_RCPP
  return Rcpp::wrap(is_null_handle(handleSEXP));
  END_RCPP
}
