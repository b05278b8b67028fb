#include "taping/symmetric_colouring.h"

#include <algorithm>
#include <numeric>

namespace tessivorn_detail {

namespace {

// Compressed rows of the pattern: the columns of row r are
// cols[start[r]] .. cols[start[r + 1] - 1].
struct PatternRows {
  std::vector<size_t> start;
  std::vector<size_t> cols;
  size_t degree(size_t r) const { return start[r + 1] - start[r]; }
};

PatternRows pattern_rows(const AdSparseRC& pattern, size_t n) {
  PatternRows rows;
  rows.start.assign(n + 1, 0);
  const AdSizeVec& pr = pattern.row();
  const AdSizeVec& pc = pattern.col();
  size_t nnz = pattern.nnz();
  for (size_t k = 0; k < nnz; ++k)
    if (pr[k] < n && pc[k] < n) ++rows.start[pr[k] + 1];
  for (size_t r = 0; r < n; ++r) rows.start[r + 1] += rows.start[r];
  rows.cols.resize(rows.start[n]);
  std::vector<size_t> fill(rows.start.begin(), rows.start.end() - 1);
  for (size_t k = 0; k < nnz; ++k)
    if (pr[k] < n && pc[k] < n) rows.cols[fill[pr[k]]++] = pc[k];
  return rows;
}

}  // namespace

AdSparseRC symmetric_closure(const AdSparseRCV& subset) {
  const AdSizeVec& row = subset.row();
  const AdSizeVec& col = subset.col();
  size_t n_off = 0;
  for (size_t k = 0; k < subset.nnz(); ++k) n_off += row[k] != col[k];
  AdSparseRC pattern(subset.nr(), subset.nc(), subset.nnz() + n_off);
  size_t e = 0;
  for (size_t k = 0; k < subset.nnz(); ++k) {
    pattern.set(e++, row[k], col[k]);
    if (row[k] != col[k]) pattern.set(e++, col[k], row[k]);
  }
  return pattern;
}

void fill_symmetric_colouring(const AdSparseRC& pattern, const AdSparseRCV& subset,
                              size_t n, CppAD::sparse_hes_work& work) {
  work.clear();
  size_t K = subset.nnz();
  if (K == 0 || n == 0) return;
  PatternRows rows = pattern_rows(pattern, n);
  const AdSizeVec& sr = subset.row();
  const AdSizeVec& sc = subset.col();

  // Choose the row each entry is read from and note the columns to colour.
  work.row.resize(K);
  work.col.resize(K);
  std::vector<unsigned char> coloured(n, 0);
  for (size_t k = 0; k < K; ++k) {
    size_t r = sr[k], c = sc[k];
    if (r != c && rows.degree(c) < rows.degree(r)) std::swap(r, c);
    work.row[k] = r;
    work.col[k] = c;
    coloured[c] = 1;
  }

  // Conflicts: a column read at row r must differ in colour from every other
  // coloured column of row r.
  std::vector<std::vector<size_t>> conflicts(n);
  for (size_t k = 0; k < K; ++k) {
    size_t r = work.row[k], c = work.col[k];
    for (size_t q = rows.start[r]; q < rows.start[r + 1]; ++q) {
      size_t j = rows.cols[q];
      if (j == c || !coloured[j]) continue;
      conflicts[c].push_back(j);
      conflicts[j].push_back(c);
    }
  }

  // Greedy colouring, most constrained columns first.
  std::vector<size_t> order;
  for (size_t j = 0; j < n; ++j)
    if (coloured[j]) order.push_back(j);
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return conflicts[a].size() > conflicts[b].size();
  });
  work.color.resize(n);
  for (size_t j = 0; j < n; ++j) work.color[j] = n;  // n = not in any sweep
  std::vector<size_t> stamp(n + 1, n);               // colour -> last column that forbade it
  for (size_t v : order) {
    for (size_t j : conflicts[v])
      if (work.color[j] < n) stamp[work.color[j]] = v;
    size_t colour = 0;
    while (stamp[colour] == v) ++colour;
    work.color[v] = colour;
  }

  // Entries ordered by the colour of the sweep that yields them.
  std::vector<size_t> idx(K);
  std::iota(idx.begin(), idx.end(), size_t(0));
  std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) {
    return work.color[work.col[a]] < work.color[work.col[b]];
  });
  work.order.resize(K);
  for (size_t k = 0; k < K; ++k) work.order[k] = idx[k];
}

}  // namespace tessivorn_detail
