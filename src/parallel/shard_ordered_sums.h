// Sums over the shards of a pack that do not depend on the thread count.
// Each shard's contribution to a global vector is kept in a slot of its own
// (the entries of its domain) and the slots are added in ascending shard
// order on the calling thread, so the result is the same whichever thread
// evaluated which shard, with 1, 2 or 4 threads, and from run to run.
#ifndef TESSIVORN_PARALLEL_SHARD_ORDERED_SUMS_H
#define TESSIVORN_PARALLEL_SHARD_ORDERED_SUMS_H

#include <tessivorn/pack.h>

#include <cstddef>
#include <vector>

class ShardOrderedSums {
 public:
  // Up to `max_blocks` global vectors of length `width` lie one after
  // another in the scratch buffers the shards add into (gradient, then a
  // Hessian-vector product). Stops when a shard's domain reaches past `width`.
  void prepare(const ad_pack& pack, size_t width, size_t max_blocks);
  // Forgets every shard's contribution and sets the number of blocks the
  // next parallel region fills (at most max_blocks): call before each region.
  void begin(size_t blocks);
  // Shard s has added its contribution into `scratch` (zero on entry, length
  // width * blocks); its domain entries move into the shard's slot and are
  // zeroed again, ready for the thread's next shard.
  void take(size_t s, double* scratch);
  // out[i] += sign * (the slots of the shards taken since begin(), added in
  // ascending shard order).
  void add_to(double* out, double sign) const;

  size_t width() const { return width_; }
  size_t blocks() const { return blocks_; }

 private:
  size_t width_ = 0;
  size_t blocks_ = 0;
  size_t max_blocks_ = 0;
  std::vector<std::vector<size_t>> index_;
  std::vector<std::vector<double>> slot_;
  std::vector<char> taken_;
};

#endif
