// Colouring of a shard's random-effect Hessian pattern for traces computed
// from values of H^{-1}. When every entry W_rm (m of colour c) is read in a
// row r where m is the only column of colour c, sum_ij W_ij d^3 f / dx_i dx_j
// dx_k equals sum_c d/dx_k (w_c' f'' d_c), where d_c is the indicator of
// colour c and w_c[r] sums the weights read in row r from colour c: one
// bilinear form per colour, whatever the number of random effects the shard
// touches.
#ifndef TESSIVORN_TRACE_TRACE_COLOURING_H
#define TESSIVORN_TRACE_TRACE_COLOURING_H

#include <tessivorn/tape_record.h>

#include <cstddef>
#include <vector>

struct TraceColouring {
  bool built = false;
  // Local random effects of colour c: members[member_start[c] .. member_start[c+1]).
  std::vector<size_t> member_start;
  std::vector<size_t> members;
  // Weights of colour c: for t in target_start[c] .. target_start[c+1],
  // w_c[target_row[t]] += target_scale[t] * (H^{-1} value of inner Hessian
  // entry target_entry[t]); the scale is 2 for an off-diagonal pair read once.
  std::vector<size_t> target_start;
  std::vector<size_t> target_entry;
  std::vector<size_t> target_row;
  std::vector<double> target_scale;
  // Colour c reads only diagonal entries (each member's own): then
  // w_c' f'' d_c = u' f'' u with u = sqrt(w_c) on the members when w_c >= 0.
  std::vector<char> diagonal_only;

  size_t n_colours() const { return member_start.empty() ? 0 : member_start.size() - 1; }
};

// Colours the random-effect entries of the tape's inner Hessian subset (local
// indices). Entries stored in both triangles, or twice, count once.
TraceColouring build_trace_colouring(const AdTape& tape);

#endif
