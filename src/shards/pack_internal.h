// Helpers shared by the pack implementation files: the layout check that
// precedes every read of a pack taken from R or from another package, and an
// owning pointer that destroys a pack (and its shards) when a step fails.
#ifndef TESSIVORN_SHARDS_PACK_INTERNAL_H
#define TESSIVORN_SHARDS_PACK_INTERNAL_H

#include <tessivorn/pack.h>

#include <memory>

inline void check_pack_abi(const ad_pack* pack) {
  if (pack->abi_version != TESSIVORN_PACK_ABI_VERSION)
    Rcpp::stop("ad_pack ABI mismatch (got %d, need %d): rebuild the extension "
               "package against this tessivorn",
               static_cast<int>(pack->abi_version), TESSIVORN_PACK_ABI_VERSION);
}

// A new pack of `shards`, in order, which it takes over even when it stops
// (a shard listed twice is taken once). The shards must agree on their sizes.
ad_pack* pack_of_shards(const std::vector<ad_shard*>& shards);

struct PackDeleter {
  void operator()(ad_pack* pack) const { ad_fun_destroy(pack); }
};
typedef std::unique_ptr<ad_pack, PackDeleter> PackPtr;

#endif
