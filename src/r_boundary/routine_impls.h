// The implementation functions behind the .Call routines, one per routine.
// Each is defined in the subsystem that does the work.
#ifndef TESSIVORN_R_BOUNDARY_ROUTINE_IMPLS_H
#define TESSIVORN_R_BOUNDARY_ROUTINE_IMPLS_H

#include <RcppEigen.h>
#include <string>

// taping/
SEXP get_ad_pack_raw_obs(SEXP data, Rcpp::List config, std::string density);
SEXP get_ad_pack_raw_parameters(SEXP data, Rcpp::List config, std::string density);
SEXP create_ad_shard_random_diagonal(SEXP data, Rcpp::List config);
SEXP create_ad_shard_random_mult(SEXP data, Rcpp::List config);
// shards/
SEXP c_ad_pack_ptr(Rcpp::List handles);
void tessivorn_attach_hessian(SEXP handle, Rcpp::List hessian_map);
int n_groups(SEXP handle);
SEXP get_sizes(SEXP handle, int shard);
SEXP get_tape_sizes(SEXP handle, int shard);
SEXP get_sparse_pattern(SEXP handle, int shard);
SEXP clone_ad_pack_ptr_impl(SEXP handle);
// Whether an external pointer's address is null (a cleared or finalised pack).
bool is_null_handle(SEXP handle);
// parallel/
int get_thread_owner(SEXP handle, int shard);
SEXP get_configured_num_threads(SEXP handle);
bool get_owner_thread_assigned(SEXP handle, int shard);
void assign_owner_threads(SEXP handle, int num_threads,
                          Rcpp::Nullable<Rcpp::IntegerVector> owners);
int latch_parallel_threads(int requested);
bool has_openmp();
void warm_openmp_runtime();
// evaluation/
double joint_log_dens(SEXP handle, Rcpp::NumericVector x,
                      Rcpp::Nullable<Rcpp::IntegerVector> shards, bool negate);
SEXP grad(SEXP handle, Rcpp::NumericVector x,
          Rcpp::Nullable<Rcpp::IntegerVector> shards, bool inner, bool negate);
SEXP hessian(SEXP handle, Rcpp::NumericVector x,
             Rcpp::Nullable<Rcpp::IntegerVector> shards, bool inner, bool verbose,
             bool negate);
SEXP grad_obs_units_cpp(SEXP model, Rcpp::NumericVector x, Rcpp::List config,
                        Rcpp::IntegerVector units, int batch_size, bool inner,
                        bool negate);
// laplace/
SEXP inner_opt(Rcpp::NumericVector parameters, Rcpp::NumericVector gamma,
               Rcpp::S4 pack, SEXP control, bool with_derivatives, bool verbose,
               bool full_output);
SEXP fun_obj_fdfh(Rcpp::NumericVector parameters, Rcpp::NumericVector gamma,
                  Rcpp::S4 pack, bool inner, bool verbose);
// sparse/
SEXP takahashi_davis_matrix(Rcpp::S4 Q, Rcpp::IntegerVector perm, Rcpp::S4 L1);
// trace/
SEXP trace_hinv_t(SEXP handle, Rcpp::NumericVector x, Rcpp::S4 LinvPt,
                  Rcpp::S4 LinvPtColumns, bool verbose,
                  Rcpp::Nullable<Rcpp::NumericVector> h);
SEXP profile_shard_trace3_times(SEXP handle, Rcpp::NumericVector x,
                                Rcpp::S4 LinvPt, Rcpp::S4 LinvPtColumns, int n_rep,
                                int n_warmup);

#endif
