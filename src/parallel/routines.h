// Entry points of parallel/ behind the package's .Call routines.
#ifndef TESSIVORN_PARALLEL_ROUTINES_H
#define TESSIVORN_PARALLEL_ROUTINES_H

#include <RcppEigen.h>

int get_thread_owner(SEXP handle, int shard);
SEXP get_configured_num_threads(SEXP handle);
bool get_owner_thread_assigned(SEXP handle, int shard);
// owners, when given, names one thread per shard; when null, shards go round-robin by shard index.
void assign_owner_threads(SEXP handle, int num_threads,
                          Rcpp::Nullable<Rcpp::IntegerVector> owners);
// Returns 1 for a request of 1, else the clamped team size.
int latch_parallel_threads(int requested);
bool has_openmp();
void warm_openmp_runtime();

#endif
