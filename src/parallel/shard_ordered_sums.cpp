/*
 * Keeps each shard's contribution to the shared scratch blocks apart, so the contributions can be
 * summed in a fixed order. prepare sizes the per-shard index maps and slots. begin resets the
 * taken flags before each parallel region. take moves a shard's entries out of its thread's
 * scratch. add_to adds the slots in ascending shard order.
 */
#include "parallel/shard_ordered_sums.h"

#include <Rcpp.h>

#include <algorithm>

namespace {

// The global positions a shard reads and writes: its local-to-global map
// when that covers the tape's domain, else the first Domain() positions.
std::vector<size_t> shard_domain(const ad_shard& shard) {
  const size_t n = shard.tape.fun.Domain();
  // A map of any other length is ignored; for example, Domain() == 3 gives positions 0, 1 and 2.
  if (shard.tape.local_to_global.size() == n) return shard.tape.local_to_global;
  std::vector<size_t> identity(n);
  for (size_t k = 0; k < n; ++k) identity[k] = k;
  return identity;
}

}  // namespace

void ShardOrderedSums::prepare(const ad_pack& pack, size_t width, size_t max_blocks) {
  width_ = width;
  blocks_ = max_blocks;
  max_blocks_ = max_blocks;
  const size_t n_shards = pack.fun.size();
  index_.assign(n_shards, std::vector<size_t>());
  slot_.assign(n_shards, std::vector<double>());
  taken_.assign(n_shards, 0);
  for (size_t s = 0; s < n_shards; ++s) {
    if (pack.fun[s] == nullptr) continue;
    index_[s] = shard_domain(*pack.fun[s]);
    for (size_t j : index_[s])
      if (j >= width)
        Rcpp::stop("shard %d reads parameter %d but the pack has %d parameters", static_cast<int>(s),
                   static_cast<int>(j), static_cast<int>(width));
    // One slot entry per domain position and block; a null shard keeps an empty index and slot.
    slot_[s].assign(index_[s].size() * max_blocks, 0.0);
  }
}

void ShardOrderedSums::begin(size_t blocks) {
  if (blocks > max_blocks_)
    Rcpp::stop("shard sums prepared for %d blocks, not %d", static_cast<int>(max_blocks_),
               static_cast<int>(blocks));
  blocks_ = blocks;
  std::fill(taken_.begin(), taken_.end(), 0);
}

void ShardOrderedSums::take(size_t s, double* scratch) {
  const std::vector<size_t>& index = index_[s];
  double* slot = slot_[s].data();
  const size_t n = index.size();
  for (size_t b = 0; b < blocks_; ++b) {
    double* block = scratch + b * width_;
    for (size_t k = 0; k < n; ++k) {
      // Slot layout is block-major: with n = 3, block 1 puts entry k at slot[3 + k]. Zeroing keeps
      // the scratch clean for this thread's next shard.
      slot[b * n + k] = block[index[k]];
      block[index[k]] = 0.0;
    }
  }
  taken_[s] = 1;
}

void ShardOrderedSums::add_to(double* out, double sign) const {
  for (size_t s = 0; s < slot_.size(); ++s) {
    if (!taken_[s]) continue;
    const std::vector<size_t>& index = index_[s];
    const double* slot = slot_[s].data();
    const size_t n = index.size();
    for (size_t b = 0; b < blocks_; ++b) {
      double* block = out + b * width_;
      for (size_t k = 0; k < n; ++k) block[index[k]] += sign * slot[b * n + k];
    }
  }
}
