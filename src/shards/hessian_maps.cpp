// Hessian templates, maps, block sizes and the symbolic Cholesky pattern that
// R's hessian_map() computes, read into a pack. Everything is validated here,
// once, so that the numeric code that indexes with these values later (the
// optimiser objective, the factor updates, the trace) never leaves its arrays.
#include "sparse/chol_update.h"
#include "shards/pack_internal.h"

#include "sparse/csc_validation.h"
#include "shards/routines.h"

#include <climits>
#include <string>

namespace {

bool has_name(SEXP x, const char* name) { return tessivorn_name_index(x, name) >= 0; }

// First component of that name (the caller has checked that it exists).
SEXP component(const Rcpp::List& lst, const char* name) {
  return tessivorn_list_element(lst, name);
}

bool is_index_vector(SEXP x) { return TYPEOF(x) == INTSXP || TYPEOF(x) == REALSXP; }

// Element k of an integer or double vector as a double; NA gives NaN.
double numeric_at(SEXP x, R_xlen_t k) {
  if (TYPEOF(x) == INTSXP) {
    const int v = INTEGER(x)[k];
    return v == NA_INTEGER ? R_NaN : static_cast<double>(v);
  }
  return REAL(x)[k];
}

// Doubles are truncated to int later; values that do not fit an int would
// make that truncation undefined.
bool fits_int(double v) {
  return R_FINITE(v) && v > static_cast<double>(INT_MIN) - 1.0 &&
         v < static_cast<double>(INT_MAX) + 1.0;
}

int cell_id(double v, int k, const std::string& label) {
  if (!fits_int(v)) Rcpp::stop("%s: x[%d] is not an integer cell id", label.c_str(), k);
  return static_cast<int>(v);
}

// Offsets, entry indices and cell ids of one map: the offsets must stay
// within the entry vectors, and every value must be a representable int.
void check_map(const hessian_map_view& map, const char* label) {
  if (!is_index_vector(map.p.sexp) || !is_index_vector(map.local.sexp) ||
      !is_index_vector(map.global.sexp))
    Rcpp::stop("%s: p, local and global must be integer or numeric vectors", label);
  const R_xlen_t n_entries = map.local.size();
  if (map.global.size() != n_entries)
    Rcpp::stop("%s: local has length %d but global has length %d", label,
               static_cast<int>(n_entries), static_cast<int>(map.global.size()));
  double previous = 0.0;
  for (R_xlen_t s = 0; s < map.p.size(); ++s) {
    const double v = numeric_at(map.p.sexp, s);
    if (!fits_int(v) || v < previous || v > static_cast<double>(n_entries))
      Rcpp::stop("%s: p must be non-decreasing offsets in [0, %d] (p[%d] = %g)", label,
                 static_cast<int>(n_entries), static_cast<int>(s), v);
    previous = v;
  }
  for (R_xlen_t k = 0; k < n_entries; ++k) {
    if (!fits_int(numeric_at(map.local.sexp, k)) ||
        !fits_int(numeric_at(map.global.sexp, k)))
      Rcpp::stop("%s: local and global must hold integer indices (entry %d)", label,
                 static_cast<int>(k));
  }
}

// Block length `name` of `sizes` (names already checked).
int block_length(SEXP sizes, const char* name) {
  const double v = numeric_at(sizes, tessivorn_name_index(sizes, name));
  if (!fits_int(v) || v < 0)
    Rcpp::stop("sizes['%s'] must be a non-negative integer", name);
  return static_cast<int>(v);
}

// The block lengths index the parameter vector of every shard, so they must
// describe exactly that vector.
void check_sizes(const ad_pack& pack, SEXP sizes) {
  if (!is_index_vector(sizes))
    Rcpp::stop("sizes must be an integer or numeric vector: beta, gamma, theta");
  const long long total = static_cast<long long>(block_length(sizes, "beta")) +
                          block_length(sizes, "gamma") + block_length(sizes, "theta");
  for (const ad_shard* shard : pack.fun) {
    if (!shard) continue;
    const long long n_params = static_cast<long long>(shard->tape.param_count());
    if (n_params > 0 && n_params != total)
      Rcpp::stop("sizes (beta + gamma + theta = %d) must match the parameter count "
                 "of the pack (%d)",
                 static_cast<int>(total), static_cast<int>(n_params));
    break;
  }
}

// One square pattern of the Cholesky list: well formed, Ngamma x Ngamma.
CscPattern read_square_pattern(const Rcpp::S4& m, const char* name, int n) {
  CscPattern pattern(m);
  const std::string label = std::string("chol_inner_list$") + name;
  if (pattern.nrow() != n || pattern.ncol() != n || pattern.dim.size() != 2)
    Rcpp::stop("%s must be %d x %d (got %d x %d)", label.c_str(), n, n, pattern.nrow(),
               pattern.ncol());
  check_csc_structure(label.c_str(), pattern, true);
  return pattern;
}

void check_permutations(const std::vector<int>& perm, const std::vector<int>& perm_inv) {
  const int n = static_cast<int>(perm.size());
  for (int r = 0; r < n; ++r) {
    const int q = perm_inv[r];
    if (q < 0 || q >= n || perm[q] != r)
      Rcpp::stop("chol_inner_list perm and perm_inv must be inverse permutations of "
                 "0..(number of random effects - 1)");
  }
}

// hinv_q_index: per shard, the position in the factor's entries of the
// H^-1 value for each of the shard's inner Hessian entries. Read only when
// every index can be checked against the shard and the factor pattern.
void read_hinv_q_index(const ad_pack& pack, const Rcpp::List& groups, CholPattern& chol) {
  if (static_cast<size_t>(groups.size()) != pack.fun.size())
    Rcpp::stop("chol_inner_list$hinv_q_index has %d elements but the pack has %d shards",
               static_cast<int>(groups.size()), static_cast<int>(pack.fun.size()));
  const int n_entries = static_cast<int>(chol.L1_i.size());
  chol.hinv_q_p.assign(1, 0);
  for (R_xlen_t q = 0; q < groups.size(); ++q) {
    SEXP g = groups[q];
    const ad_shard* shard = pack.fun[static_cast<size_t>(q)];
    const long long expected = shard ? static_cast<long long>(shard->tape.hes_inner.nnz()) : 0;
    const long long got = Rf_isNull(g) ? 0 : Rf_xlength(g);
    if (got != expected)
      Rcpp::stop("chol_inner_list$hinv_q_index[[%d]] has %d entries but shard %d has %d "
                 "inner Hessian entries",
                 static_cast<int>(q + 1), static_cast<int>(got), static_cast<int>(q + 1),
                 static_cast<int>(expected));
    if (got > 0) {
      if (!is_index_vector(g))
        Rcpp::stop("chol_inner_list$hinv_q_index[[%d]] must be an integer vector",
                   static_cast<int>(q + 1));
      for (R_xlen_t k = 0; k < got; ++k) {
        const double v = numeric_at(g, k);
        if (!fits_int(v) || v < 0 || v >= n_entries)
          Rcpp::stop("chol_inner_list$hinv_q_index[[%d]][%d] = %g is outside the %d "
                     "entries of L1",
                     static_cast<int>(q + 1), static_cast<int>(k + 1), v, n_entries);
        chol.hinv_q_index.push_back(static_cast<int>(v));
      }
    }
    chol.hinv_q_p.push_back(static_cast<int>(chol.hinv_q_index.size()));
  }
}

CholPattern read_chol_inner_list(const ad_pack& pack, const Rcpp::List& cl, int n) {
  CholPattern chol;
  chol.n = n;
  static const char* const required[] = {"L1", "perm", "perm_inv"};
  for (const char* name : required)
    if (!has_name(cl, name))
      Rcpp::stop("chol_inner_list must contain L1, perm and perm_inv");
  Rcpp::S4 L1(component(cl, "L1"));
  Rcpp::IntegerVector perm(component(cl, "perm"));
  Rcpp::IntegerVector perm_inv(component(cl, "perm_inv"));

  Rcpp::IntegerVector L1_dim(L1.slot("Dim"));
  const int L1_nrow = L1_dim.size() > 0 ? L1_dim[0] : 0;
  if (L1_nrow != n)
    Rcpp::stop("chol_inner_list$L1 has %d rows but the pack has %d random effects", L1_nrow, n);
  if (perm.size() != n || perm_inv.size() != n)
    Rcpp::stop("chol_inner_list perm and perm_inv must have one entry per random effect (%d)", n);

  CscPattern L1_pattern = read_square_pattern(L1, "L1", n);
  chol.L1_p = std::move(L1_pattern.p);
  chol.L1_i = std::move(L1_pattern.i);

  // The inverse factor, square-root and H^-1 patterns come together or not
  // at all; only the trace against columns of the square root needs them.
  const bool wide = has_name(cl, "Linv") || has_name(cl, "half_H_inv") || has_name(cl, "H_inv");
  if (wide) {
    if (!has_name(cl, "Linv") || !has_name(cl, "half_H_inv") || !has_name(cl, "H_inv"))
      Rcpp::stop("chol_inner_list must contain all of Linv, half_H_inv and H_inv, or none");
    CscPattern Linv_pattern = read_square_pattern(Rcpp::S4(component(cl, "Linv")), "Linv", n);
    CscPattern half_pattern =
        read_square_pattern(Rcpp::S4(component(cl, "half_H_inv")), "half_H_inv", n);
    CscPattern H_inv_pattern = read_square_pattern(Rcpp::S4(component(cl, "H_inv")), "H_inv", n);
    chol.Linv_p = std::move(Linv_pattern.p);
    chol.Linv_i = std::move(Linv_pattern.i);
    chol.half_H_inv_p = std::move(half_pattern.p);
    chol.half_H_inv_i = std::move(half_pattern.i);
    chol.H_inv_p = std::move(H_inv_pattern.p);
    chol.H_inv_i = std::move(H_inv_pattern.i);
  }

  if (has_name(cl, "trace_columns")) {
    CscPattern columns(Rcpp::S4(component(cl, "trace_columns")));
    check_csc_structure("chol_inner_list$trace_columns", columns, true);
    chol.trace_columns_p = std::move(columns.p);
    chol.trace_columns_i = std::move(columns.i);
  }

  chol.perm = tessivorn_as_int_vec(perm);
  chol.perm_inv = tessivorn_as_int_vec(perm_inv);
  check_permutations(chol.perm, chol.perm_inv);
  // A pattern that is not a symbolic factor (missing diagonal, entries above
  // it, not closed under elimination) would give a wrong log-determinant.
  validate_chol_pattern(chol);
  if (has_name(cl, "hinv_q_index"))
    read_hinv_q_index(pack, Rcpp::List(component(cl, "hinv_q_index")), chol);
  return chol;
}

}  // namespace

hessian_map_view::hessian_map_view(const Rcpp::List& m) {
  p = IntVecView(static_cast<SEXP>(m["p"]));
  local = IntVecView(static_cast<SEXP>(m["local"]));
  global = IntVecView(static_cast<SEXP>(m["global"]));
  if (has_name(m, "dims")) {
    Rcpp::IntegerVector d(component(m, "dims"));
    if (d.size() < 2)
      Rcpp::stop("hessian map dims must have 2 elements (got %d)", static_cast<int>(d.size()));
    dims[0] = d[0];
    dims[1] = d[1];
  }
}

Eigen::SparseMatrix<int> hessian_template_from_dgc(const DgCView& m, const char* what) {
  if (m.p.size() == 0)
    Rcpp::stop("%s Hessian template missing; attach the result of hessian_map() first", what);
  const int nrow = m.nrow();
  if (m.p.size() != static_cast<R_xlen_t>(nrow) + 1)
    Rcpp::stop("%s Hessian template has %d column pointers but needs nrow + 1 = %d", what,
               static_cast<int>(m.p.size()), nrow + 1);
  const std::string label = std::string(what) + " Hessian template";
  check_csc_structure(label.c_str(), m, true);

  // The stored upper triangle, mirrored; entries below the diagonal are ignored.
  std::vector<Eigen::Triplet<int>> entries;
  entries.reserve(2 * static_cast<size_t>(m.i.size()));
  for (int c = 0; c < nrow; ++c) {
    for (int k = m.p[c]; k < m.p[c + 1]; ++k) {
      const int r = m.i[k];
      if (r > c) continue;
      const int cell = m.has_x ? cell_id(m.x[k], k, label) : 1;
      entries.emplace_back(r, c, cell);
      if (r < c) entries.emplace_back(c, r, cell);
    }
  }
  Eigen::SparseMatrix<int> out(nrow, nrow);
  // A repeated entry keeps its first cell id instead of a meaningless sum.
  out.setFromTriplets(entries.begin(), entries.end(),
                      [](const int& first, const int&) { return first; });
  out.makeCompressed();
  out.data().squeeze();
  return out;
}

void ad_fun_attach_hessians_from_list(ad_pack& pack, const Rcpp::List& lst) {
  if (!has_name(lst, "outer") || !has_name(lst, "inner"))
    Rcpp::stop("ad_pack list must contain 'outer' and 'inner' (from hessian_map())");
  if (!has_name(lst, "map_outer") || !has_name(lst, "map_inner"))
    Rcpp::stop("ad_pack list must contain 'map_outer' and 'map_inner'");
  if (!has_name(lst, "sizes")) Rcpp::stop("ad_pack list must contain 'sizes'");

  SEXP sizes = component(lst, "sizes");
  if (Rf_isNull(sizes) || Rf_isNull(Rf_getAttrib(sizes, R_NamesSymbol)) ||
      Rf_xlength(sizes) < 1 || !has_name(sizes, "beta") || !has_name(sizes, "gamma") ||
      !has_name(sizes, "theta"))
    Rcpp::stop("sizes must be a named vector: beta, gamma, theta");
  check_sizes(pack, sizes);
  pack.sizes_keepalive = sizes;
  pack.sizes = IntVecView(sizes);

  if (pack.hessians_attached) return;

  // Everything is read and checked before the pack changes, so a failure
  // leaves it as it was.
  Eigen::SparseMatrix<int> outer =
      hessian_template_from_dgc(DgCView(Rcpp::S4(component(lst, "outer"))), "outer");
  Eigen::SparseMatrix<int> inner =
      hessian_template_from_dgc(DgCView(Rcpp::S4(component(lst, "inner"))), "inner");
  Rcpp::List map_outer_list(component(lst, "map_outer"));
  Rcpp::List map_inner_list(component(lst, "map_inner"));
  hessian_map_view map_outer(map_outer_list);
  hessian_map_view map_inner(map_inner_list);
  check_map(map_outer, "map_outer");
  check_map(map_inner, "map_inner");

  pack.hess_outer = std::move(outer);
  pack.hess_inner = std::move(inner);
  pack.maps_keepalive = Rcpp::List::create(map_outer_list, map_inner_list);
  pack.map_outer = map_outer;
  pack.map_inner = map_inner;
  pack.hessians_attached = true;
  ad_fun_attach_chol_pattern_from_list(pack, lst);
}

void ad_fun_attach_chol_pattern_from_list(ad_pack& pack, const Rcpp::List& lst) {
  if (pack.chol.n > 0) return;
  if (!pack.hessians_attached) Rcpp::stop("attach the Hessian templates (hessian_map()) before the Cholesky pattern");
  const int n_gamma = static_cast<int>(pack.hess_inner.rows());
  if (n_gamma == 0) {
    pack.chol = CholPattern();
    return;
  }
  if (!has_name(lst, "chol_inner_list"))
    Rcpp::stop("the hessian_map() result must contain chol_inner_list");
  Rcpp::List cl(component(lst, "chol_inner_list"));
  if (cl.size() == 0)
    Rcpp::stop("chol_inner_list is empty but the pack has %d random effects; make it with hessian_map()",
               n_gamma);
  pack.chol = read_chol_inner_list(pack, cl, n_gamma);
}

void tessivorn_attach_hessian(SEXP handle, Rcpp::List hessian_map) {
  ad_fun_attach_hessians_from_list(*ad_fun_from_handle(handle), hessian_map);
}
