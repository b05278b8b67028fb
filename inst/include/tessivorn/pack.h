// ad_pack: the shards of one model part (or of a whole model) with the
// attached Hessian templates, maps, block sizes, symbolic Cholesky pattern and
// thread assignment. R holds a pack through an external pointer of class
// "ad_pack_ptr". The layout is shared with other packages (abi_version).
#ifndef TESSIVORN_PACK_H
#define TESSIVORN_PACK_H

#include "shard.h"
#include "views.h"

#define TESSIVORN_PACK_ABI_VERSION 5

// View of one Hessian map list: shard s owns entries p[s] .. p[s+1]-1 of
// local (index in the shard's Hessian subset) and global (cell id).
struct hessian_map_view {
  IntVecView p;
  IntVecView local;
  IntVecView global;
  int dims[2] = {0, 0};

  hessian_map_view() = default;
  explicit hessian_map_view(const Rcpp::List& m);
};

// Symbolic pattern of the inner Cholesky factor and related inverses.
struct CholPattern {
  int n = 0;
  std::vector<int> L1_p, L1_i;
  std::vector<int> Linv_p, Linv_i;
  std::vector<int> half_H_inv_p, half_H_inv_i;
  std::vector<int> H_inv_p, H_inv_i;
  std::vector<int> trace_columns_p, trace_columns_i;
  std::vector<int> hinv_q_p, hinv_q_index;
  std::vector<int> perm, perm_inv;

  CholPattern() = default;
  CholPattern(CholPattern&& other) noexcept { *this = std::move(other); }
  CholPattern& operator=(CholPattern&& other) noexcept {
    n = other.n;
    other.n = 0;
    L1_p = std::move(other.L1_p); L1_i = std::move(other.L1_i);
    Linv_p = std::move(other.Linv_p); Linv_i = std::move(other.Linv_i);
    half_H_inv_p = std::move(other.half_H_inv_p);
    half_H_inv_i = std::move(other.half_H_inv_i);
    H_inv_p = std::move(other.H_inv_p); H_inv_i = std::move(other.H_inv_i);
    trace_columns_p = std::move(other.trace_columns_p);
    trace_columns_i = std::move(other.trace_columns_i);
    hinv_q_p = std::move(other.hinv_q_p);
    hinv_q_index = std::move(other.hinv_q_index);
    perm = std::move(other.perm); perm_inv = std::move(other.perm_inv);
    return *this;
  }
  CholPattern(const CholPattern&) = delete;
  CholPattern& operator=(const CholPattern&) = delete;
};

struct ad_pack {
  std::int32_t abi_version = TESSIVORN_PACK_ABI_VERSION;
  std::vector<ad_shard*> fun;
  Eigen::SparseMatrix<int> hess_outer;
  Eigen::SparseMatrix<int> hess_inner;
  hessian_map_view map_outer;
  hessian_map_view map_inner;
  IntVecView sizes;
  CholPattern chol;
  bool hessians_attached = false;
  std::uint64_t configured_num_threads = 1;
  bool num_threads_configured = false;
  // R objects the views above refer to, kept protected while the pack lives.
  Rcpp::RObject maps_keepalive;
  Rcpp::RObject sizes_keepalive;
};

// Handles and lifecycle.
SEXP make_ad_pack_ptr(ad_pack* pack);
void adfun_finalizer(SEXP handle);
void ad_fun_destroy(ad_pack* pack);
ad_pack* packs_to_ad_fun(std::vector<AdTape>&& tapes, size_t n_beta,
                         size_t n_theta, ad_shard_factory factory);
SEXP c_ad_pack_ptr(Rcpp::List handles);
ad_pack* combine_ad_fun(const std::vector<ad_pack*>& packs);
ad_pack* clone_ad_pack(const ad_pack* src);
SEXP clone_ad_pack_ptr_impl(SEXP handle);
ad_pack* ad_fun_from_handle(SEXP handle);
ad_pack* resolve_ad_pack_eval(SEXP handle);
SEXP ad_fun_handle_sexp(const Rcpp::List& lst);
ad_pack* ad_fun_from_list(const Rcpp::List& lst);
ad_pack* resolve_ad_pack_laplace(const Rcpp::S4& obj);
ad_shard* shard_handle(ad_pack* pack, size_t i);
std::vector<size_t> resolve_shard_indices(size_t n_shards,
                                          const Rcpp::IntegerVector& shards);
void tessivorn_release_shard_eval_buffers(ad_pack& pack);

// Hessian templates, maps and Cholesky pattern from R.
void ad_fun_attach_hessians_from_list(ad_pack& pack, const Rcpp::List& lst);
void ad_fun_attach_chol_pattern_from_list(ad_pack& pack, const Rcpp::List& lst);
Eigen::SparseMatrix<int> hessian_template_from_dgc(const DgCView& m,
                                                   const char* what);

// Optional registry of live packs; hooks stay empty unless a client installs them.
namespace tessivorn_registry {
typedef void (*pack_hook)(ad_pack*);
typedef void (*reset_hook_fn)();
pack_hook& add_hook();
pack_hook& remove_hook();
reset_hook_fn& reset_hook();
}  // namespace tessivorn_registry
void tessivorn_install_registry_hooks();

#endif
