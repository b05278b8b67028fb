// Owner threads of shards, the per-thread work lists derived from them, and
// the latch that fixes how many threads a parallel region gets.
#ifndef TESSIVORN_PARALLEL_THREAD_OWNERSHIP_H
#define TESSIVORN_PARALLEL_THREAD_OWNERSHIP_H

#include <tessivorn/pack.h>
#include <cstdint>
#include <vector>

// Group t: ascending indices of the shards owned by thread t; there are
// (largest owner + 1) groups, one empty group for a pack without shards.
std::vector<std::vector<size_t>> thread_groups_from_backend(ad_pack& pack);
// The groups extended with empty ones to the latched team size.
std::vector<std::vector<size_t>> thread_groups_for_parallel_eval(ad_pack& pack);

// Stops unless every shard has an owner thread (parallel evaluation needs one).
void require_owner_threads(const ad_pack& pack);

// Team size for a request of n threads: 1 for n < 2, else clamp_team_threads(n).
size_t tessivorn_latch_parallel_threads(size_t n);
// Raises the high-water mark to n and returns max(n, mark), or n itself when
// TESSIVORN_CLAMP_TEAM_THREADS is exactly "0".
size_t clamp_team_threads(size_t n);
// Largest team size requested in this process (starts at 1, never decreases).
std::uint64_t& team_threads_high_water();

#endif
