// Entry points of shards/ behind the package's .Call routines (combining and
// cloning packs, c_ad_pack_ptr and clone_ad_pack_ptr_impl, are in pack.h).
#ifndef TESSIVORN_SHARDS_ROUTINES_H
#define TESSIVORN_SHARDS_ROUTINES_H

#include <RcppEigen.h>

void tessivorn_attach_hessian(SEXP handle, Rcpp::List hessian_map);
int n_groups(SEXP handle);
SEXP get_sizes(SEXP handle, int shard);
SEXP get_tape_sizes(SEXP handle, int shard);
// How shard `shard` computes its inner Hessian and trace (EvalShard::derivative_path).
std::string shard_derivative_path(SEXP handle, int shard);
SEXP get_sparse_pattern(SEXP handle, int shard);
// Whether an external pointer's address is null (a cleared or finalised pack).
bool is_null_handle(SEXP handle);

#endif
