// Pack lifecycle: handles and their finalizers, packs built from tapes,
// combined and cloned, their destruction, and the optional registry of live
// packs that client packages may install.
#include "shards/pack_internal.h"
#include "shards/shard_access.h"

#include "shards/routines.h"

#include <algorithm>
#include <mutex>
#include <unordered_set>

namespace tessivorn_registry {

// A function-local static gives the slot a null value until tessivorn_install_registry_hooks
// assigns it through the returned reference; while it stays null, make_ad_pack_ptr registers no
// pack.
pack_hook& add_hook() {
  static pack_hook hook = nullptr;
  return hook;
}

// Called by ad_fun_destroy before any shard is deleted; while null, destruction skips the
// registry.
pack_hook& remove_hook() {
  static pack_hook hook = nullptr;
  return hook;
}

// Filled by tessivorn_install_registry_hooks with registry_reset_owner_threads_hook; it holds
// nothing until then.
reset_hook_fn& reset_hook() {
  static reset_hook_fn hook = nullptr;
  return hook;
}

}  // namespace tessivorn_registry

namespace {

// Position and parameter layout every shard of a pack records.
void place_in_pack(AdTape& tape, size_t index, std::uint64_t n_beta,
                   std::uint64_t n_theta) {
  // Callers pass the shard's position in the pack's fun vector (the size before push_back, or the
  // loop index), so indices run from 0 to n-1 with no gaps.
  tape.shard_index = index;
  tape.n_beta = n_beta;
  tape.n_theta = n_theta;
}

// Clears the thread claim on a shard, so whichever thread uses it next can claim it again; done on
// destroy, on clone and on registry reset.
void reset_owner(ad_shard* shard) {
  shard->tape.owner_thread = 0;
  shard->tape.owner_thread_assigned = false;
}

// Frees the packs from position `from` on. A pack of another layout cannot be
// taken apart safely, so it is left alone.
void discard_packs(const std::vector<ad_pack*>& packs, size_t from) {
  // `from` lets combine_ad_fun free only the inputs it has not merged yet; earlier ones were
  // already emptied and destroyed.
  for (size_t k = from; k < packs.size(); ++k) {
    ad_pack* pack = packs[k];
    if (pack && pack->abi_version == TESSIVORN_PACK_ABI_VERSION) ad_fun_destroy(pack);
  }
}

// One lock guards registry_packs; the add, remove and reset hooks all take it.
std::mutex& registry_mutex() {
  static std::mutex mu;
  return mu;
}

std::unordered_set<ad_pack*>& registry_packs() {
  static std::unordered_set<ad_pack*> packs;
  return packs;
}

}  // namespace

namespace tessivorn_detail {

// Null is ignored, and inserting a pack twice keeps a single entry because the container is a set.
void registry_add_hook(ad_pack* p) {
  if (!p) return;
  std::lock_guard<std::mutex> lock(registry_mutex());
  registry_packs().insert(p);
}

void registry_remove_hook(ad_pack* p) {
  if (!p) return;
  std::lock_guard<std::mutex> lock(registry_mutex());
  registry_packs().erase(p);
}

// The lock is held for the whole walk, so no pack can be added or erased while it is iterated;
// every registered pack gets its shard owners cleared and goes back to one unconfigured thread.
void registry_reset_owner_threads_hook() {
  std::lock_guard<std::mutex> lock(registry_mutex());
  for (ad_pack* pack : registry_packs()) {
    for (ad_shard* shard : pack->fun)
      if (shard) reset_owner(shard);
    pack->configured_num_threads = 1;
    pack->num_threads_configured = false;
  }
}

}  // namespace tessivorn_detail

// Packs made before this call are never inserted into the set; destroying them later erases
// nothing.
void tessivorn_install_registry_hooks() {
  tessivorn_registry::add_hook() = &tessivorn_detail::registry_add_hook;
  tessivorn_registry::remove_hook() = &tessivorn_detail::registry_remove_hook;
  tessivorn_registry::reset_hook() = &tessivorn_detail::registry_reset_owner_threads_hook;
}

// The finalizer is registered with onexit TRUE, so it also runs when the R session ends; both
// PROTECTs keep the handle and the class string alive while later allocations run.
SEXP make_ad_pack_ptr(ad_pack* pack) {
  SEXP handle = PROTECT(R_MakeExternalPtr(pack, R_NilValue, R_NilValue));
  R_RegisterCFinalizerEx(handle, adfun_finalizer, TRUE);
  SEXP cls = PROTECT(Rf_mkString("ad_pack_ptr"));
  Rf_setAttrib(handle, R_ClassSymbol, cls);
  if (tessivorn_registry::pack_hook hook = tessivorn_registry::add_hook()) hook(pack);
  UNPROTECT(2);
  return handle;
}

// The pointer is cleared before destruction, so the handle never points at freed memory, even if
// destruction throws.
void adfun_finalizer(SEXP handle) {
  ad_pack* pack = static_cast<ad_pack*>(R_ExternalPtrAddr(handle));
  R_ClearExternalPtr(handle);
  // Finalizers run inside R's collector, where nothing may be thrown; a pack
  // of another layout is left alone rather than taken apart wrongly.
  if (!pack || pack->abi_version != TESSIVORN_PACK_ABI_VERSION) return;
  try {
    ad_fun_destroy(pack);
  } catch (...) {
  }
}

// The registry entry goes first, so a reset walking the registry under its lock never reaches a
// pack being freed; shards are then released and their slots nulled before the pack itself is
// deleted.
void ad_fun_destroy(ad_pack* pack) {
  if (!pack) return;
  if (tessivorn_registry::pack_hook hook = tessivorn_registry::remove_hook()) hook(pack);
  for (ad_shard* shard : pack->fun)
    if (shard) reset_owner(shard);
  for (ad_shard*& shard : pack->fun) {
    delete shard;
    shard = nullptr;
  }
  delete pack;
}

// Each tape is moved into its shard, so the earlier tapes are left moved-from; if the factory
// throws, PackPtr destroys the shards made so far. For example, three tapes give shards 0, 1 and
// 2, all with the same n_beta and n_theta.
ad_pack* packs_to_ad_fun(std::vector<AdTape>&& tapes, size_t n_beta, size_t n_theta,
                         ad_shard_factory factory) {
  if (!factory) Rcpp::stop("building a pack: no shard factory was given");
  PackPtr pack(new ad_pack());
  pack->fun.reserve(tapes.size());
  for (size_t i = 0; i < tapes.size(); ++i) {
    place_in_pack(tapes[i], i, n_beta, n_theta);
    pack->fun.push_back(factory(std::move(tapes[i])));
  }
  return pack.release();
}

// Shards enter pack->fun before any check, so each stop leaves them to PackPtr to delete. For {a,
// b, a}, fun becomes {a, b} and the stop reports shard 2; a null is reported before a repeat, even
// when it comes later in the list.
ad_pack* pack_of_shards(const std::vector<ad_shard*>& shards) {
  // Every shard is owned from here on; one listed twice is owned once.
  PackPtr pack(new ad_pack());
  pack->fun.reserve(shards.size());
  size_t first_null = shards.size(), first_repeat = shards.size();
  {
    std::unordered_set<ad_shard*> seen;
    for (size_t k = 0; k < shards.size(); ++k) {
      if (!shards[k]) first_null = std::min(first_null, k);
      else if (seen.insert(shards[k]).second) pack->fun.push_back(shards[k]);
      else first_repeat = std::min(first_repeat, k);
    }
  }
  if (first_null < shards.size())
    Rcpp::stop("pack_from_shards: shard %d is NULL", static_cast<int>(first_null));
  if (first_repeat < shards.size())
    Rcpp::stop("pack_from_shards: shard %d is listed twice", static_cast<int>(first_repeat));
  if (pack->fun.empty()) Rcpp::stop("pack_from_shards: no shards given");
  // The shards must describe one parameter vector, as combine_packs() requires
  // of packs; shard 0 gives it.
  ShardSizes lead;
  // k counts the deduplicated shards, not input positions. For example, n_outer 10 with n_beta 3
  // and n_theta 2 passes, while n_beta 6 with n_theta 5 stops.
  for (size_t k = 0; k < pack->fun.size(); ++k) {
    const ShardSizes sizes = shard_sizes(*pack->fun[k]);
    if (sizes.code != TESSIVORN_OK)
      Rcpp::stop("pack_from_shards: shard %d does not report its sizes", static_cast<int>(k));
    if (sizes.n_outer < 1 || sizes.n_beta < 0 || sizes.n_theta < 0 ||
        sizes.n_beta + sizes.n_theta > sizes.n_outer)
      Rcpp::stop("pack_from_shards: shard %d reports %d parameters with n_beta %d and "
                 "n_theta %d", static_cast<int>(k), sizes.n_outer, sizes.n_beta,
                 sizes.n_theta);
    if (k == 0) lead = sizes;
    else if (sizes.n_outer != lead.n_outer || sizes.n_beta != lead.n_beta ||
             sizes.n_theta != lead.n_theta)
      Rcpp::stop("pack_from_shards: shard %d has %d parameters (n_beta %d, n_theta %d) "
                 "but shard 0 has %d (n_beta %d, n_theta %d)", static_cast<int>(k),
                 sizes.n_outer, sizes.n_beta, sizes.n_theta, lead.n_outer, lead.n_beta,
                 lead.n_theta);
  }
  // Renumbering waits until every shard has passed, so every tape gets the layout of shard 0.
  for (size_t k = 0; k < pack->fun.size(); ++k)
    place_in_pack(pack->fun[k]->tape, k, lead.n_beta, lead.n_theta);
  return pack.release();
}

// Each handle is cleared as soon as its pack is collected, so combine_ad_fun alone owns it. A bad
// handle frees the packs already collected, whose handles no longer own them; the handles after it
// are left untouched and keep their packs.
SEXP c_ad_pack_ptr(Rcpp::List handles) {
  std::vector<ad_pack*> packs;
  packs.reserve(handles.size());
  for (R_xlen_t k = 0; k < handles.size(); ++k) {
    SEXP handle = handles[k];
    if (TYPEOF(handle) != EXTPTRSXP) {
      discard_packs(packs, 0);
      Rcpp::stop("handles[[%d]] must be an external pointer", static_cast<int>(k + 1));
    }
    ad_pack* pack = static_cast<ad_pack*>(R_ExternalPtrAddr(handle));
    if (!pack) {
      discard_packs(packs, 0);
      Rcpp::stop("handles[[%d]] external pointer is NULL", static_cast<int>(k + 1));
    }
    // The old handle must not own the pack any more, whatever happens next.
    packs.push_back(pack);
    R_ClearExternalPtr(handle);
  }
  return make_ad_pack_ptr(combine_ad_fun(packs));
}

// The layout of the first non-null shard of packs[0] is stamped on every merged shard. For
// example, merging A (2 shards) and B (3 shards) gives shards 0 to 4. Null inputs always stay in
// the list and are skipped when merging.
ad_pack* combine_ad_fun(const std::vector<ad_pack*>& packs) {
  if (packs.empty()) Rcpp::stop("combining packs needs at least one pack handle");
  // Every input is owned from here on. A pack listed twice is merged once:
  // the first merge destroys it.
  std::vector<ad_pack*> inputs;
  inputs.reserve(packs.size());
  {
    std::unordered_set<ad_pack*> seen;
    for (ad_pack* pack : packs)
      if (!pack || seen.insert(pack).second) inputs.push_back(pack);
  }
  size_t next = 0;  // inputs[next..] are still intact and owned here
  PackPtr out;
  try {
    const ad_pack* first = packs[0];
    if (!first) Rcpp::stop("ad_pack handle has no shards");
    check_pack_abi(first);
    if (first->fun.empty()) Rcpp::stop("ad_pack handle has no shards");
    const ad_shard* lead = nullptr;
    for (const ad_shard* shard : first->fun)
      if (shard) {
        lead = shard;
        break;
      }
    if (!lead) Rcpp::stop("ad_pack handle has no valid shards");
    const std::uint64_t n_beta = lead->tape.n_beta;
    const std::uint64_t n_theta = lead->tape.n_theta;

    out.reset(new ad_pack());
    out->fun.reserve(16);
    for (; next < inputs.size(); ++next) {
      ad_pack* in = inputs[next];
      if (!in) continue;
      check_pack_abi(in);
      // Room first, so no shard is ever held by both packs when memory runs out.
      out->fun.reserve(out->fun.size() + in->fun.size());
      for (ad_shard* shard : in->fun) {
        if (!shard) continue;
        place_in_pack(shard->tape, out->fun.size(), n_beta, n_theta);
        out->fun.push_back(shard);
      }
      // Without clearing fun first, ad_fun_destroy would delete the shards that now belong to out.
      in->fun.clear();
      ad_fun_destroy(in);
    }
  } catch (...) {
    // Inputs before next were already destroyed, and the one that failed is freed here with the
    // rest; while the exception unwinds, PackPtr frees the shards already merged into out.
    discard_packs(inputs, next);
    throw;
  }
  if (out->fun.empty()) {
    out.reset();
    Rcpp::stop("combining packs: the packs have no shards left to combine");
  }
  return out.release();
}

// Null slots are skipped, so the clone's fun can be shorter than the source's, and no renumbering
// is done. If a copy fails, PackPtr frees the copies made so far and the source is never touched.
ad_pack* clone_ad_pack(const ad_pack* src) {
  if (!src) Rcpp::stop("clone_pack: the pack handle is NULL (cleared?)");
  if (src->fun.empty()) Rcpp::stop("clone_pack: the pack has no shards");
  PackPtr out(new ad_pack());
  out->abi_version = src->abi_version;
  out->fun.reserve(src->fun.size());
  for (size_t k = 0; k < src->fun.size(); ++k) {
    const ad_shard* shard = src->fun[k];
    if (!shard) continue;
    ad_shard* copy = shard->clone();
    if (!copy) Rcpp::stop("clone_pack: shard %d could not be copied", static_cast<int>(k));
    reset_owner(copy);
    out->fun.push_back(copy);
  }
  if (out->fun.empty()) Rcpp::stop("clone_pack: the pack has no shards left to copy");
  return out.release();
}

// The source handle keeps its pack; the clone gets its own handle, finalizer and registry entry.
SEXP clone_ad_pack_ptr_impl(SEXP handle) {
  return make_ad_pack_ptr(clone_ad_pack(ad_fun_from_handle(handle)));
}
