// The functions other packages reach through R_GetCCallable (declared for
// them in <tessivorn/client.h>). Nothing thrown may cross into a client, so
// each entry point catches and reports failures through its error buffer.
#include <tessivorn/client.h>

#include <R_ext/Rdynload.h>

#include <cstring>

#include "shards/pack_internal.h"
#include "taping/client_tape.h"

namespace {

// Does nothing without a buffer; otherwise copies at most err_len - 1 characters and then
// terminates the string, so a long message is cut: err_len 8 keeps 7 characters.
void write_error(char* err, size_t err_len, const char* msg) {
  if (!err || err_len == 0) return;
  std::strncpy(err, msg, err_len - 1);
  err[err_len - 1] = '\0';
}

// Runs `body`, turning an exception into a message and `failed`.
template <class Result, class Body>
Result guarded(char* err, size_t err_len, Result failed, Body body) {
  try {
    return body();
  } catch (const std::exception& e) {
    write_error(err, err_len, e.what());
  } catch (...) {
    write_error(err, err_len, "unknown C++ exception in tessivorn");
  }
  // Reached only after an exception; the caller gets `failed` (for example nullptr) and reads the
  // message from err.
  return failed;
}

int pack_abi_version() { return TESSIVORN_PACK_ABI_VERSION; }

// Returns 0 when the client's ABI version and every layout size match this build's, else 1 with a
// message in err.
int check_layout(int abi_version, const size_t* sizes, size_t n_sizes, char* err,
                 size_t err_len) {
  const size_t own[] = TESSIVORN_CLIENT_LAYOUT_SIZES;
  const size_t n_own = sizeof(own) / sizeof(own[0]);
  if (abi_version != TESSIVORN_PACK_ABI_VERSION) {
    const std::string msg = tfm::format(
        "tessivorn pack ABI mismatch (client built against %d, tessivorn has %d): "
        "reinstall the client package", abi_version, TESSIVORN_PACK_ABI_VERSION);
    write_error(err, err_len, msg.c_str());
    return 1;
  }
  // A null size array or a different count is a mismatch before any size is compared.
  bool same = sizes != nullptr && n_sizes == n_own;
  for (size_t k = 0; same && k < n_own; ++k) same = sizes[k] == own[k];
  if (same) return 0;
  write_error(err, err_len,
              "the client package sees tessivorn's types with another layout "
              "(other CppAD, Eigen or compiler settings): rebuild it against the "
              "installed tessivorn, RCppAD and RcppEigen");
  return 1;
}

AdTape* finish_tape(const CppAD::ADFun<double, double>* recorded,
                    const tessivorn_tape_domain* domain, char* err, size_t err_len) {
  return guarded<AdTape*>(err, err_len, nullptr, [&]() -> AdTape* {
    // Rcpp::stop throws, so guarded turns a missing argument into nullptr plus the message.
    if (!recorded || !domain) Rcpp::stop("finish_tape: recording and domain must be given");
    return finish_client_tape(*recorded, *domain).release();
  });
}

void free_tape(AdTape* tape) { delete tape; }

SEXP pack_from_shards(ad_shard* const* shards, size_t n_shards, char* err,
                      size_t err_len) {
  ad_pack* pack = guarded<ad_pack*>(err, err_len, nullptr, [&]() -> ad_pack* {
    std::vector<ad_shard*> owned;
    // A null array yields an empty vector; the pointers are copied, not the shards.
    if (shards) owned.assign(shards, shards + n_shards);
    return pack_of_shards(owned);
  });
  // A failure returns R's NULL, with the reason left in err.
  return pack ? make_ad_pack_ptr(pack) : R_NilValue;
}

int reset_owner_threads() {
  tessivorn_registry::reset_hook_fn hook = tessivorn_registry::reset_hook();
  // Returns 0 when no reset hook is installed, and 1 after calling it.
  if (!hook) return 0;
  hook();
  return 1;
}

template <class Fn>
void provide(const char* name, Fn fn) {
  // The explicit template argument fixes the function's type at the call site, so a signature that
  // differs from the client's typedef fails to compile before the cast to DL_FUNC erases the type.
  R_RegisterCCallable("tessivorn", name, reinterpret_cast<DL_FUNC>(fn));
}

}  // namespace

// Registers each entry under the package name "tessivorn", where clients look it up with
// R_GetCCallable.
void tessivorn_register_c_callables() {
  provide<tessivorn_abi_version_fn>("tessivorn_pack_abi_version", &pack_abi_version);
  provide<tessivorn_check_layout_fn>("tessivorn_check_layout", &check_layout);
  provide<tessivorn_finish_tape_fn>("tessivorn_finish_tape", &finish_tape);
  provide<tessivorn_free_tape_fn>("tessivorn_free_tape", &free_tape);
  provide<ad_shard_factory>("tessivorn_make_ad_shard", &tessivorn_make_ad_shard);
  provide<tessivorn_pack_from_shards_fn>("tessivorn_pack_from_shards", &pack_from_shards);
  provide<tessivorn_install_registry_hooks_fn>("tessivorn_install_registry_hooks",
                                               &tessivorn_install_registry_hooks);
  provide<tessivorn_reset_owner_threads_fn>("tessivorn_reset_owner_threads",
                                            &reset_owner_threads);
}
