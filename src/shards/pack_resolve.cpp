// Turning what R hands in (a handle, a list holding one, an "ad_pack" object)
// into a pack, picking shards by index, and releasing shard buffers.
#include "shards/pack_internal.h"
#include "shards/routines.h"

#ifdef _OPENMP
#include <omp.h>
#endif

namespace {

// The pack at a handle already known to be an external pointer.
ad_pack* pack_at(SEXP handle) {
  // A null address means the handle was cleared, for example by c_ad_pack_ptr or the finalizer;
  // the ABI check runs before any other field is read.
  ad_pack* pack = static_cast<ad_pack*>(R_ExternalPtrAddr(handle));
  if (!pack) Rcpp::stop("ad_pack external pointer is NULL (cleared?)");
  check_pack_abi(pack);
  return pack;
}

}  // namespace

// Any external pointer is accepted whatever its class attribute, and a pack with no shards passes.
ad_pack* ad_fun_from_handle(SEXP handle) {
  // Reading the address of anything else would read arbitrary memory.
  if (TYPEOF(handle) != EXTPTRSXP)
    Rcpp::stop("ad_pack handle must be an external pointer (class ad_pack_ptr)");
  return pack_at(handle);
}

// Stricter than ad_fun_from_handle: the class must be ad_pack_ptr and the pack must hold at least
// one shard slot.
ad_pack* resolve_ad_pack_eval(SEXP handle) {
  if (Rf_isNull(handle)) Rcpp::stop("ad_pack_ptr must not be NULL");
  if (!Rf_inherits(handle, "ad_pack_ptr") || TYPEOF(handle) != EXTPTRSXP)
    Rcpp::stop("expected ad_pack_ptr");
  ad_pack* pack = pack_at(handle);
  if (pack->fun.empty()) Rcpp::stop("ad_pack has no AD shards");
  return pack;
}

SEXP ad_fun_handle_sexp(const Rcpp::List& lst) {
  const R_xlen_t k = tessivorn_name_index(lst, "ad_pack");
  if (k >= 0) return VECTOR_ELT(lst, k);
  Rcpp::stop("ad_pack list must contain component 'ad_pack'");
}

// Sizes are checked and stored again on every call, while templates and maps are read only on the
// first.
ad_pack* ad_fun_from_list(const Rcpp::List& lst) {
  ad_pack* pack = ad_fun_from_handle(ad_fun_handle_sexp(lst));
  ad_fun_attach_hessians_from_list(*pack, lst);
  return pack;
}

// Renaming the slot "ptr" to "ad_pack" lets this list go through the same readers that a list from
// R goes through.
ad_pack* resolve_ad_pack_laplace(const Rcpp::S4& obj) {
  if (!obj.is("ad_pack"))
    Rcpp::stop("expected an ad_pack object; call ad_pack(ad_pack_ptr) first");
  // List component names and the slots they come from, read in this order.
  static const char* const components[] = {"ad_pack", "group_sparsity", "outer",
                                           "inner", "map_outer", "map_inner",
                                           "sizes", "chol_inner_list"};
  static const char* const slots[] = {"ptr", "group_sparsity", "outer",
                                      "inner", "map_outer", "map_inner",
                                      "sizes", "chol_inner_list"};
  // This must equal the length of both name arrays.
  const int n = 8;
  Rcpp::List lst(n);
  Rcpp::CharacterVector names(n);
  for (int k = 0; k < n; ++k) {
    lst[k] = obj.slot(slots[k]);
    names[k] = components[k];
  }
  lst.attr("names") = names;
  ad_pack* pack = ad_fun_from_handle(lst[0]);
  ad_fun_attach_hessians_from_list(*pack, lst);
  if (pack->fun.empty()) Rcpp::stop("ad_pack has no AD shards");
  return pack;
}

// Indices start at 0; an empty pack reports the range as [0, -1].
ad_shard* shard_handle(ad_pack* pack, size_t i) {
  if (!pack) Rcpp::stop("ad_pack handle is NULL");
  const size_t n = pack->fun.size();
  if (i >= n)
    Rcpp::stop("shard index %d out of range [0, %d]", static_cast<int>(i),
               static_cast<int>(n) - 1);
  ad_shard* shard = pack->fun[i];
  if (!shard) Rcpp::stop("shard %d of the pack is missing (a cleared handle)", static_cast<int>(i));
  return shard;
}

// An empty selection means every shard. Otherwise the order and any duplicates are kept: with 3
// shards, c(2, 0, 2) gives {2, 0, 2}, while c(3) stops.
std::vector<size_t> resolve_shard_indices(size_t n_shards,
                                          const Rcpp::IntegerVector& shards) {
  std::vector<size_t> out;
  if (shards.size() == 0) {
    out.resize(n_shards);
    for (size_t s = 0; s < n_shards; ++s) out[s] = s;
    return out;
  }
  out.reserve(shards.size());
  for (R_xlen_t k = 0; k < shards.size(); ++k) {
    const int s = shards[k];
    if (s == NA_INTEGER)
      Rcpp::stop("shards contains NA at position %d", static_cast<int>(k + 1));
    if (s < 0 || static_cast<size_t>(s) >= n_shards)
      Rcpp::stop("shards index %d out of range [0, %d]", s,
                 static_cast<int>(n_shards) - 1);
    out.push_back(static_cast<size_t>(s));
  }
  return out;
}

void tessivorn_release_shard_eval_buffers(ad_pack& pack) {
#ifdef _OPENMP
  // Shard buffers come from the owning thread's memory pool.
  if (omp_in_parallel())
    Rcpp::stop("releasing a pack's evaluation buffers must not run inside an OpenMP "
               "parallel region");
#endif
  // shard_handle stops at the first null slot, and the shards before it have already released
  // their buffers.
  for (size_t i = 0; i < pack.fun.size(); ++i) shard_handle(&pack, i)->release_eval_buffers();
}

// Unlike pack_at, this reads only the address: it runs no ABI check and does not stop on a cleared
// handle.
bool is_null_handle(SEXP handle) {
  if (TYPEOF(handle) != EXTPTRSXP) Rcpp::stop("expected an external pointer");
  return R_ExternalPtrAddr(handle) == nullptr;
}
