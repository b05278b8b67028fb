// Internal entry for the tests of src/sparse, not part of the API: the
// numeric factorisation of a matrix given by its upper triangle's arrays, by
// the column kernel or the supernodal one, with the supernodes found.
#include "sparse/chol_supernodal.h"
#include "sparse/chol_update.h"
#include "sparse/factor_pattern.h"

#include <string>
#include <vector>

namespace {

std::vector<int> ints(SEXP x) { return Rcpp::as<std::vector<int>>(x); }

// args: H_p, H_i, H_x (upper triangle), perm, L_p, L_i (factor pattern),
// kernel ("columns" or "supernodal") -> list(L_x, D, log_det, first_col,
// pays).
SEXP chol_factor(const Rcpp::List& a) {
  if (a.size() != 7) Rcpp::stop("sparse_chol_factor: needs 7 arguments");
  const std::vector<int> H_p = ints(a[0]), H_i = ints(a[1]), perm = ints(a[3]),
                         L_p = ints(a[4]), L_i = ints(a[5]);
  const std::vector<double> H_x = Rcpp::as<std::vector<double>>(a[2]);
  const std::string kernel = Rcpp::as<std::string>(a[6]);
  std::vector<double> L_x, D;
  double log_det = NA_REAL;
  Rcpp::IntegerVector first_col;
  bool pays = false;
  if (kernel == "columns") {
    log_det = tessivorn::chol::chol_update_csc<double>(H_p, H_i, H_x, perm, L_p, L_i, L_x, D);
  } else if (kernel == "supernodal") {
    // The arrays first, as a caller with a pattern of its own would have them.
    tessivorn::chol::check_factor_inputs("chol_update_supernodal", H_p, H_i, H_x.size(), perm,
                                         L_p, L_i);
    const tessivorn::chol::SupernodalLayout layout =
        tessivorn::chol::supernodal_layout(L_p, L_i);
    tessivorn::chol::SupernodalWork work;
    log_det = tessivorn::chol::chol_update_supernodal(H_p, H_i, H_x, perm, L_p, L_i, layout,
                                                      L_x, D, work);
    first_col = Rcpp::wrap(layout.supernodes.first_col);
    pays = tessivorn::chol::supernodes_pay(layout);
  } else {
    Rcpp::stop("sparse_chol_factor: unknown kernel %s", kernel.c_str());
  }
  return Rcpp::List::create(Rcpp::Named("L_x") = L_x, Rcpp::Named("D") = D,
                            Rcpp::Named("log_det") = log_det,
                            Rcpp::Named("first_col") = first_col,
                            Rcpp::Named("pays") = pays);
}

}  // namespace

SEXP sparse_probe(const std::string& what, const Rcpp::List& a) {
  if (what == "sparse_chol_factor") return chol_factor(a);
  Rcpp::stop("unknown test probe %s", what.c_str());
}
