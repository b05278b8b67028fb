// The pack and shard interface for packages that write their own model terms
// (LinkingTo: tessivorn, Rcpp, RcppEigen, RCppAD; Imports: tessivorn). The
// functions live in tessivorn and are reached through R_GetCCallable, so a
// client links against nothing. A client:
//
//   1. records its term with CppAD as a CppAD::ADFun<double, double> with one
//      range value (the term's log density) over a domain of global parameters
//      c(beta, gamma, theta), using plain CppAD operations (atomic functions
//      are registered per library and are not carried over);
//   2. finishes the record with tessivorn::client::finish_tape(): tessivorn
//      copies the recording into its own memory and computes the sparsity
//      subsets and colourings, as for its own terms;
//   3. turns finished records into shards with make_shard() and wraps them in
//      a pack handle with pack_handle(); R code then combines it with
//      tessivorn's own packs (combine_packs()) and uses it like them.
//
// Records and shards made by tessivorn are freed by tessivorn: a client never
// constructs, copies or destroys an AdTape itself (only pointers pass).
// Every wrapper below stops with an R error (Rcpp::stop) when tessivorn
// refuses its arguments.
#ifndef TESSIVORN_CLIENT_H
#define TESSIVORN_CLIENT_H

#include "tessivorn.h"

#include <R_ext/Rdynload.h>

#include <cstddef>
#include <string>
#include <vector>

// Where a recorded term sits in the model's parameter vector
// c(beta, gamma, theta), and the point at which it was recorded.
struct tessivorn_tape_domain {
  size_t n_beta;
  size_t n_gamma;
  size_t n_theta;
  // Domain position k of the recording is global parameter
  // local_to_global[k] (0-based, strictly increasing).
  const size_t* local_to_global;
  size_t n_domain;
  // Values of the domain at which the term was recorded, n_domain of them.
  const double* x;
  // Optional Hessian pattern over domain positions, both triangles; with
  // hes_nnz == 0 it is discovered by CppAD when discover_hessian is nonzero,
  // and the record has no Hessian otherwise.
  const size_t* hes_row;
  const size_t* hes_col;
  size_t hes_nnz;
  int discover_hessian;
};

// Signatures of the registered functions. Those taking (err, err_len) write
// a message there and return NULL (R_NilValue for handles) on failure.
typedef int (*tessivorn_abi_version_fn)(void);
typedef int (*tessivorn_check_layout_fn)(int abi_version, const size_t* sizes,
                                         size_t n_sizes, char* err, size_t err_len);
typedef AdTape* (*tessivorn_finish_tape_fn)(const CppAD::ADFun<double, double>* recorded,
                                            const tessivorn_tape_domain* domain,
                                            char* err, size_t err_len);
typedef void (*tessivorn_free_tape_fn)(AdTape* tape);
typedef SEXP (*tessivorn_pack_from_shards_fn)(ad_shard* const* shards, size_t n_shards,
                                              char* err, size_t err_len);
typedef void (*tessivorn_install_registry_hooks_fn)(void);
typedef int (*tessivorn_reset_owner_threads_fn)(void);

// Sizes of the shared types as this translation unit sees them; tessivorn
// compares them with its own before anything is exchanged.
#define TESSIVORN_CLIENT_LAYOUT_SIZES                                         \
  {sizeof(CppAD::ADFun<double, double>), sizeof(AdTape), sizeof(ad_shard), \
   sizeof(ad_pack), sizeof(tessivorn_tape_domain)}

namespace tessivorn {
namespace client {

const size_t error_buffer_size = 1024;

// The registered functions, looked up once. A trivial type, so the table
// needs no guarded initialisation that an R error during the look-up could
// leave half done; `resolved` is set only after the ABI and layout check.
struct callables {
  bool resolved;
  tessivorn_check_layout_fn check_layout;
  tessivorn_finish_tape_fn finish_tape;
  tessivorn_free_tape_fn free_tape;
  ad_shard_factory make_shard;
  tessivorn_pack_from_shards_fn pack_from_shards;
  tessivorn_install_registry_hooks_fn install_registry_hooks;
  tessivorn_reset_owner_threads_fn reset_owner_threads;
};

template <class Fn>
void look_up(Fn& fn, const char* name) {
  fn = reinterpret_cast<Fn>(R_GetCCallable("tessivorn", name));
}

// The table; stops unless the loaded tessivorn has the ABI number and type
// layout this client was compiled against.
inline const callables& api() {
  static callables table;
  if (table.resolved) return table;
  look_up(table.check_layout, "tessivorn_check_layout");
  look_up(table.finish_tape, "tessivorn_finish_tape");
  look_up(table.free_tape, "tessivorn_free_tape");
  look_up(table.make_shard, "tessivorn_make_ad_shard");
  look_up(table.pack_from_shards, "tessivorn_pack_from_shards");
  look_up(table.install_registry_hooks, "tessivorn_install_registry_hooks");
  look_up(table.reset_owner_threads, "tessivorn_reset_owner_threads");
  const size_t sizes[] = TESSIVORN_CLIENT_LAYOUT_SIZES;
  char err[error_buffer_size] = "";
  if (table.check_layout(TESSIVORN_PACK_ABI_VERSION, sizes,
                         sizeof(sizes) / sizeof(sizes[0]), err, sizeof(err)) != 0)
    Rcpp::stop(std::string(err));
  table.resolved = true;
  return table;
}

inline void check_abi() { api(); }

// ABI number of the tessivorn that is loaded (looked up without the check,
// so that it can be reported when it differs).
inline int abi_version() {
  tessivorn_abi_version_fn fn = nullptr;
  look_up(fn, "tessivorn_pack_abi_version");
  return fn();
}

// A finished, calibrated record owned by tessivorn (free_tape() releases one
// that is not made into a shard).
inline AdTape* finish_tape(const CppAD::ADFun<double, double>& recorded,
                           const tessivorn_tape_domain& domain) {
  char err[error_buffer_size] = "";
  AdTape* tape = api().finish_tape(&recorded, &domain, err, sizeof(err));
  if (!tape) Rcpp::stop(std::string(err));
  return tape;
}

inline void free_tape(AdTape* tape) { api().free_tape(tape); }

// tessivorn's shard factory: the tape-backed shard that evaluates the record
// as tessivorn's own terms are evaluated.
inline ad_shard_factory shard_factory() { return api().make_shard; }

// A shard made from a finished record, which it takes over (the emptied
// record is freed).
inline ad_shard* make_shard(AdTape* finished) {
  ad_shard* shard = nullptr;
  try {
    shard = shard_factory()(std::move(*finished));
  } catch (...) {
    free_tape(finished);
    throw;
  }
  free_tape(finished);
  return shard;
}

// A new pack handle (class "ad_pack_ptr") holding `shards`, in order. The
// shards are taken over even when this stops, and must agree on the
// parameter vector.
inline SEXP pack_handle(const std::vector<ad_shard*>& shards) {
  char err[error_buffer_size] = "";
  SEXP handle = api().pack_from_shards(shards.data(), shards.size(), err, sizeof(err));
  if (handle == R_NilValue) Rcpp::stop(std::string(err));
  return handle;
}

// Keeps a registry of the live packs made from now on.
inline void install_registry_hooks() { api().install_registry_hooks(); }

// Clears the thread assignment of every registered live pack; false when no
// registry is installed.
inline bool reset_owner_threads() { return api().reset_owner_threads() != 0; }

}  // namespace client
}  // namespace tessivorn

#endif
