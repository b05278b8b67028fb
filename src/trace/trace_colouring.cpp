#include "trace/trace_colouring.h"

#include <algorithm>
#include <tuple>
#include <utility>

namespace {

struct Pair {
  size_t lo, hi, entry;
};

// Local variables of the tape that are random effects.
std::vector<char> random_effect_locals(const AdTape& tape) {
  const size_t n_domain = tape.fun.Domain();
  const size_t n_params = tape.param_count();
  const size_t n_fixed = tape.n_beta + tape.n_theta;
  const size_t n_gamma = n_params >= n_fixed ? n_params - n_fixed : 0;
  const bool mapped = tape.mapped();
  std::vector<char> is_gamma(n_domain, 0);
  for (size_t l = 0; l < n_domain; ++l) {
    const size_t g = mapped ? tape.local_to_global[l] : l;
    is_gamma[l] = g >= tape.n_beta && g < tape.n_beta + n_gamma;
  }
  return is_gamma;
}

// Unordered random-effect pairs of the inner Hessian subset, each once, with
// the first subset entry that holds it.
std::vector<Pair> unique_pairs(const AdTape& tape, const std::vector<char>& is_gamma) {
  const AdSparseRCV& s = tape.hes_inner;
  const size_t n = is_gamma.size();
  std::vector<Pair> pairs;
  pairs.reserve(s.nnz());
  for (size_t k = 0; k < s.nnz(); ++k) {
    const size_t r = s.row()[k], c = s.col()[k];
    if (r >= n || c >= n || !is_gamma[r] || !is_gamma[c]) continue;
    pairs.push_back({std::min(r, c), std::max(r, c), k});
  }
  std::sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) {
    return std::tie(a.lo, a.hi, a.entry) < std::tie(b.lo, b.hi, b.entry);
  });
  pairs.erase(std::unique(pairs.begin(), pairs.end(),
                          [](const Pair& a, const Pair& b) {
                            return a.lo == b.lo && a.hi == b.hi;
                          }),
              pairs.end());
  return pairs;
}

// Compressed adjacency (off-diagonal pairs, both directions).
void adjacency(const std::vector<Pair>& pairs, size_t n, std::vector<size_t>& start,
               std::vector<size_t>& next) {
  start.assign(n + 1, 0);
  for (const Pair& p : pairs)
    if (p.lo != p.hi) {
      ++start[p.lo + 1];
      ++start[p.hi + 1];
    }
  for (size_t v = 0; v < n; ++v) start[v + 1] += start[v];
  next.resize(start[n]);
  std::vector<size_t> fill(start.begin(), start.end() - 1);
  for (const Pair& p : pairs)
    if (p.lo != p.hi) {
      next[fill[p.lo]++] = p.hi;
      next[fill[p.hi]++] = p.lo;
    }
}

const size_t kNoColour = static_cast<size_t>(-1);

// Greedy colouring at distance two: vertices that share a row (adjacent, or
// with a common neighbour) get different colours.
std::vector<size_t> distance_two_colours(const std::vector<Pair>& pairs, size_t n,
                                         size_t& n_colours) {
  std::vector<size_t> start, next;
  adjacency(pairs, n, start, next);
  std::vector<char> used(n, 0);
  for (const Pair& p : pairs) used[p.lo] = used[p.hi] = 1;
  std::vector<size_t> colour(n, kNoColour);
  std::vector<size_t> seen_by;  // seen_by[c] == v: colour c is taken near v
  n_colours = 0;
  for (size_t v = 0; v < n; ++v) {
    if (!used[v]) continue;
    auto mark = [&](size_t u) {
      if (colour[u] != kNoColour) seen_by[colour[u]] = v;
    };
    for (size_t a = start[v]; a < start[v + 1]; ++a) {
      const size_t u = next[a];
      mark(u);
      for (size_t b = start[u]; b < start[u + 1]; ++b) mark(next[b]);
    }
    size_t c = 0;
    while (c < n_colours && seen_by[c] == v) ++c;
    if (c == n_colours) {
      ++n_colours;
      seen_by.push_back(kNoColour);
    }
    colour[v] = c;
  }
  return colour;
}

}  // namespace

TraceColouring build_trace_colouring(const AdTape& tape) {
  TraceColouring out;
  out.built = true;
  const std::vector<char> is_gamma = random_effect_locals(tape);
  const size_t n = is_gamma.size();
  const std::vector<Pair> pairs = unique_pairs(tape, is_gamma);
  size_t n_colours = 0;
  const std::vector<size_t> colour = distance_two_colours(pairs, n, n_colours);

  // Members and weight targets per colour, then laid out as compressed lists.
  std::vector<std::vector<size_t>> members(n_colours);
  for (size_t v = 0; v < n; ++v)
    if (colour[v] != kNoColour) members[colour[v]].push_back(v);
  // Entry (a, b) is read in row a from the column b of colour[b], and, off
  // the diagonal, in row b from column a.
  std::vector<std::vector<std::pair<size_t, size_t>>> targets(n_colours);
  out.diagonal_only.assign(n_colours, 1);
  for (const Pair& p : pairs) {
    targets[colour[p.hi]].emplace_back(p.entry, p.lo);
    if (p.lo != p.hi) {
      targets[colour[p.lo]].emplace_back(p.entry, p.hi);
      out.diagonal_only[colour[p.hi]] = 0;
      out.diagonal_only[colour[p.lo]] = 0;
    }
  }
  out.member_start.assign(1, 0);
  out.target_start.assign(1, 0);
  for (size_t c = 0; c < n_colours; ++c) {
    out.members.insert(out.members.end(), members[c].begin(), members[c].end());
    out.member_start.push_back(out.members.size());
    for (const auto& t : targets[c]) {
      out.target_entry.push_back(t.first);
      out.target_row.push_back(t.second);
    }
    out.target_start.push_back(out.target_entry.size());
  }
  return out;
}
