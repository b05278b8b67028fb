#include "trace/trace_colouring.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "taping/symmetric_colouring.h"
#include "taping/tape_blocks.h"

namespace {

// Random-effect entries of the inner Hessian subset, one per unordered pair
// (the first subset entry that holds it), as an upper-triangle subset, with
// the subset entry each one stands for.
AdSparseRCV unique_pairs(const AdTape& tape, const std::vector<char>& is_gamma,
                         std::vector<size_t>& entry) {
  const AdSparseRCV& s = tape.hes_inner;
  const size_t n = is_gamma.size();
  std::vector<std::tuple<size_t, size_t, size_t>> pairs;
  pairs.reserve(s.nnz());
  for (size_t k = 0; k < s.nnz(); ++k) {
    const size_t r = s.row()[k], c = s.col()[k];
    if (r >= n || c >= n || !is_gamma[r] || !is_gamma[c]) continue;
    pairs.emplace_back(std::min(r, c), std::max(r, c), k);
  }
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end(),
                          [](const auto& a, const auto& b) {
                            return std::get<0>(a) == std::get<0>(b) &&
                                   std::get<1>(a) == std::get<1>(b);
                          }),
              pairs.end());
  AdSparseRC pattern(n, n, pairs.size());
  entry.resize(pairs.size());
  for (size_t k = 0; k < pairs.size(); ++k) {
    pattern.set(k, std::get<0>(pairs[k]), std::get<1>(pairs[k]));
    entry[k] = std::get<2>(pairs[k]);
  }
  return AdSparseRCV(pattern);
}

}  // namespace

// The colouring is the symmetric one the Hessian sweeps use: each pair (a, b)
// is read once, in the row of whichever of a and b has fewer entries, from
// the colour of the other, which no other column of that row shares. So
// W_ab f_ab is w_c[row] times row's entry in f'' d_c, and the off-diagonal
// pair, read once for both triangles, carries weight 2. A column coupled to
// every other (the root of a tree-like pattern) is read from the few-entry
// side, so it costs one colour, where a colouring that keeps all the columns
// of every row apart would give each of its neighbours a colour of its own.
TraceColouring build_trace_colouring(const AdTape& tape) {
  TraceColouring out;
  out.built = true;
  const std::vector<char> is_gamma = random_effect_locals(tape);
  const size_t n = is_gamma.size();
  std::vector<size_t> entry;
  const AdSparseRCV pairs = unique_pairs(tape, is_gamma, entry);
  CppAD::sparse_hes_work work;
  tessivorn_detail::fill_symmetric_colouring(tessivorn_detail::symmetric_closure(pairs), pairs,
                                             n, work);
  size_t n_colours = 0;
  for (size_t k = 0; k < pairs.nnz(); ++k)
    n_colours = std::max(n_colours, work.color[work.col[k]] + 1);

  std::vector<std::vector<size_t>> members(n_colours);
  for (size_t v = 0; v < n; ++v)
    if (work.color.size() == n && work.color[v] < n_colours) members[work.color[v]].push_back(v);
  struct Target {
    size_t entry, row;
    double scale;
  };
  std::vector<std::vector<Target>> targets(n_colours);
  out.diagonal_only.assign(n_colours, 1);
  for (size_t k = 0; k < pairs.nnz(); ++k) {
    const size_t row = work.row[k], col = work.col[k], c = work.color[col];
    const bool diagonal = row == col;
    targets[c].push_back({entry[k], row, diagonal ? 1.0 : 2.0});
    if (!diagonal) out.diagonal_only[c] = 0;
  }
  out.member_start.assign(1, 0);
  out.target_start.assign(1, 0);
  for (size_t c = 0; c < n_colours; ++c) {
    out.members.insert(out.members.end(), members[c].begin(), members[c].end());
    out.member_start.push_back(out.members.size());
    for (const Target& t : targets[c]) {
      out.target_entry.push_back(t.entry);
      out.target_row.push_back(t.row);
      out.target_scale.push_back(t.scale);
    }
    out.target_start.push_back(out.target_entry.size());
  }
  return out;
}
