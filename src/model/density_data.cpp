// Reading and validating a "density_data" object, the map lookups from
// design columns to global parameter indices, and the random_mult precision.
#include "model/density_data.h"
#include "sparse/csc_validation.h"

namespace {

// Gives an empty string for a non-character value, a zero-length vector, or an NA first element.
std::string first_string_or_empty(SEXP s) {
  if (TYPEOF(s) != STRSXP || Rf_xlength(s) < 1 || STRING_ELT(s, 0) == NA_STRING)
    return std::string();
  return std::string(CHAR(STRING_ELT(s, 0)));
}

}  // namespace

density_data::density_data(SEXP object) {
  // Every slot read below assumes this class.
  if (!Rf_isS4(object) || !Rf_inherits(object, "density_data"))
    Rcpp::stop("expected S4 object of class density_data");
  Rcpp::S4 obj(object);

  beta_map = DgCView(obj.slot("beta_map"));
  gamma_map = DgCView(obj.slot("gamma_map"));
  theta_map = DgCView(obj.slot("theta_map"));
  ATp = DgCView(obj.slot("ATp"));
  XTp = DgCView(obj.slot("XTp"));
  elgm_matrix = DgCView(obj.slot("elgm_matrix"));
  // Every later loop over these columns trusts p and i. Map rows are checked
  // by build_map_global_lookup, which names the offending column.
  check_csc_structure("density_data slot beta_map", beta_map, false);
  check_csc_structure("density_data slot gamma_map", gamma_map, false);
  check_csc_structure("density_data slot theta_map", theta_map, false);
  check_csc_structure("density_data slot ATp", ATp, true);
  check_csc_structure("density_data slot XTp", XTp, true);
  check_csc_structure("density_data slot elgm_matrix", elgm_matrix, true);

  y = NumVecView(obj.slot("y"));
  weights = NumVecView(obj.slot("weights"));
  precision = obj.slot("precision");
  density = first_string_or_empty(obj.slot("density"));

  // Block sizes come from the map row counts; for example, 2, 3 and 1 rows give n_params = 6, with
  // beta at 0–1, gamma at 2–4 and theta at 5.
  n_beta = static_cast<size_t>(beta_map.nrow());
  n_gamma = static_cast<size_t>(gamma_map.nrow());
  n_theta = static_cast<size_t>(theta_map.nrow());
  n_params = n_beta + n_gamma + n_theta;

  // XTp and ATp have one row per design column, so once the map widths match
  // their row counts every design row indexes an existing map column.
  const int ncol_X = XTp.nrow();
  const int ncol_A = ATp.nrow();
  // An empty design (zero rows in XTp or ATp) skips the width check.
  if (ncol_X > 0 && beta_map.ncol() != ncol_X)
    Rcpp::stop("beta_map ncol (%d) must match ncol(X) (%d)", beta_map.ncol(), ncol_X);
  if (ncol_A > 0 && gamma_map.ncol() != ncol_A)
    Rcpp::stop("gamma_map ncol (%d) must match ncol(A) (%d)", gamma_map.ncol(), ncol_A);

  using tessivorn_detail::build_map_global_lookup;
  // Columns map to global indices from offset plus map row. Unmapped beta and gamma columns hold
  // n_params, which lies outside every block. Beta and gamma columns must be mapped whenever their
  // design has columns.
  beta_global = build_map_global_lookup(beta_map, 0, n_params, "beta_map", ncol_X > 0);
  gamma_global =
      build_map_global_lookup(gamma_map, n_beta, n_params, "gamma_map", ncol_A > 0);
  // Theta columns may be left unmapped, since require_nonempty is false.
  theta_global = build_map_global_lookup(theta_map, n_beta + n_gamma, n_beta + n_gamma,
                                         "theta_map", false);

  // Whole-vector domain until a tape restricts it.
  n_domain = n_params;
  // The identity domain makes each local index equal its global index until apply_tape_domain
  // narrows it.
  local_to_global.resize(n_params);
  for (size_t k = 0; k < n_params; ++k) local_to_global[k] = k;
  beta_local = beta_global;
  gamma_local = gamma_global;
  theta_local.resize(theta_global.size());
  for (size_t k = 0; k < theta_global.size(); ++k) {
    const size_t g = theta_global[k];
    // Entries outside the theta range become n_params and are read as lying outside the domain.
    theta_local[k] = (g >= n_beta + n_gamma && g < n_params) ? g : n_params;
  }
  gamma_locals.resize(n_gamma);
  // In the identity domain, random effect k sits at local position n_beta + k.
  for (size_t k = 0; k < n_gamma; ++k) gamma_locals[k] = static_cast<int>(n_beta + k);
}

namespace tessivorn_detail {

std::vector<size_t> build_map_global_lookup(const DgCView& map, size_t offset,
                                            size_t missing, const std::string& name,
                                            bool require_nonempty) {
  // The structure is checked again here so the p and i reads below rest on validated arrays even
  // when this is called outside the constructor.
  check_csc_structure(name.c_str(), map, false);
  const int ncol = map.ncol();
  const int nrow = map.nrow();
  // Every column starts at `missing`, which an empty column keeps when empty columns are allowed.
  std::vector<size_t> out(static_cast<size_t>(ncol), missing);
  for (int j = 0; j < ncol; ++j) {
    const int nnz = map.p[j + 1] - map.p[j];
    if (nnz == 0) {
      if (require_nonempty)
        Rcpp::stop("%s column %d must have exactly one nonzero (got none)", name, j + 1);
      continue;
    }
    // Each mapped column needs exactly one nonzero; for example, a single nonzero at row 1 of
    // gamma_map with offset n_beta = 2 gives global index 3.
    if (nnz > 1)
      Rcpp::stop("%s column %d must have exactly one nonzero (got %d)", name, j + 1, nnz);
    const int row = map.i[map.p[j]];
    if (row < 0 || row >= nrow)
      Rcpp::stop("%s column %d has row index %d out of range [0, %d)", name, j + 1, row,
                 nrow);
    // The column numbers in the messages above are 1-based, while out is 0-based.
    out[j] = offset + static_cast<size_t>(row);
  }
  return out;
}

}  // namespace tessivorn_detail

DgCView density_data::mult_precision_Q() const {
  if (Rf_isNull(precision) || TYPEOF(precision) != VECSXP)
    Rcpp::stop("random_mult precision must be list(Q = <dsCMatrix>, log_det, rank)");
  // A negative position means the list has no element named Q.
  const R_xlen_t q_at = tessivorn_name_index(precision, "Q");
  if (q_at < 0) Rcpp::stop("random_mult precision list must contain Q");
  SEXP Q = VECTOR_ELT(precision, q_at);
  // A dgCMatrix gets its own message, which points to the coercion in R, before the general class
  // test.
  if (Rf_inherits(Q, "dgCMatrix"))
    Rcpp::stop("random_mult precision Q must be a dsCMatrix with uplo = \"U\"; coerce "
               "in R with tessivorn:::as_dsC_upper(Q) (C++ does not convert "
               "dgCMatrix)");
  if (!Rf_isS4(Q) || !Rf_inherits(Q, "dsCMatrix"))
    Rcpp::stop("random_mult precision Q must be a dsCMatrix with uplo = \"U\"");
  Rcpp::S4 q(Q);
  const std::string uplo = Rcpp::as<std::string>(q.slot("uplo"));
  if (uplo != "U")
    Rcpp::stop("random_mult precision Q must have uplo = \"U\" (got \"%s\"); coerce in "
               "R with tessivorn:::as_dsC_upper(Q)",
               uplo);
  DgCView view(q);
  check_csc_structure("random_mult precision Q", view, true);
  return view;
}

void density_data::cache_mult_precision_csc() {
  // The Q checks run each time the cache is filled.
  DgCView q = mult_precision_Q();
  CscMatrix& c = mult_precision_cache;
  c.i = tessivorn_as_int_vec(q.i);
  c.p = tessivorn_as_int_vec(q.p);
  // A pattern-only Q leaves x empty.
  if (q.has_x) c.x.assign(q.x.begin(), q.x.end());
  else c.x.clear();
  c.nrow = q.nrow();
  c.ncol = q.ncol();
  // The flag is set only after every field has been filled.
  mult_precision_cached = true;
}

const CscMatrix& density_data::mult_precision_csc() const {
  // cache_mult_precision_csc must have been called before this is read.
  if (!mult_precision_cached)
    Rcpp::stop("the precision of a random_mult term was read before it was prepared");
  return mult_precision_cache;
}
