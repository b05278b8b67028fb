// Views and owning copies of R's compressed-column sparse matrices and of
// integer/double vectors. Views refer to R memory; copies own std::vectors.
#ifndef TESSIVORN_VIEWS_H
#define TESSIVORN_VIEWS_H

#include <RcppEigen.h>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

// Double to int truncated toward zero; NaN and values outside the int range
// give NA_integer_ (a plain cast would be undefined behaviour).
inline int tessivorn_double_to_int(double v) {
  if (!(v > -2147483649.0 && v < 2147483648.0)) return NA_INTEGER;
  return static_cast<int>(v);
}

// Position of the first element of `x` named exactly `name`, or -1 when no
// name matches or `x` has no names.
inline R_xlen_t tessivorn_name_index(SEXP x, const char* name) {
  SEXP names = Rf_getAttrib(x, R_NamesSymbol);
  if (Rf_isNull(names)) return -1;
  const R_xlen_t n = Rf_xlength(names);
  for (R_xlen_t k = 0; k < n; ++k) {
    SEXP s = STRING_ELT(names, k);
    if (s != NA_STRING && std::strcmp(CHAR(s), name) == 0) return k;
  }
  return -1;
}

// First element of the list `lst` named `name`, or R NULL when there is none.
inline SEXP tessivorn_list_element(SEXP lst, const char* name) {
  const R_xlen_t k = tessivorn_name_index(lst, name);
  return k < 0 ? R_NilValue : VECTOR_ELT(lst, k);
}

// Element-wise copy of an R integer vector.
inline std::vector<int> tessivorn_as_int_vec(const Rcpp::IntegerVector& v) {
  return std::vector<int>(v.begin(), v.end());
}

// Reads slots i, p, Dim (and x unless the object is an "ngCMatrix").
// The Rcpp vectors keep the R data protected for the view's lifetime.
struct DgCView {
  Rcpp::IntegerVector i;
  Rcpp::IntegerVector p;
  Rcpp::NumericVector x;
  Rcpp::IntegerVector Dim;
  bool has_x = false;

  DgCView() : i(0), p(1), x(0), Dim(2) {
    p[0] = 0;
    Dim[0] = 0;
    Dim[1] = 0;
  }
  explicit DgCView(const Rcpp::S4& m) {
    if (!Rf_isS4(m)) throw Rcpp::not_s4();
    i = Rcpp::as<Rcpp::IntegerVector>(m.slot("i"));
    p = Rcpp::as<Rcpp::IntegerVector>(m.slot("p"));
    Dim = Rcpp::as<Rcpp::IntegerVector>(m.slot("Dim"));
    x = Rcpp::NumericVector(0);
    has_x = false;
    if (m.is("ngCMatrix")) return;
    x = Rcpp::as<Rcpp::NumericVector>(m.slot("x"));
    has_x = true;
  }
  DgCView(const DgCView&) = default;
  DgCView& operator=(const DgCView&) = default;

  int nrow() const { return Dim.size() > 0 ? Dim[0] : 0; }
  int ncol() const { return Dim.size() > 1 ? Dim[1] : 0; }
};

// Owning copy of a sparse pattern; x_index holds the rounded x values (or
// 0..nnz-1 for a pattern matrix).
struct CscPattern {
  std::vector<int> i, p, x_index, dim;

  CscPattern() : p(1, 0), dim(2, 0) {}
  explicit CscPattern(const Rcpp::S4& m) {
    if (!Rf_isS4(m)) throw Rcpp::not_s4();
    i = tessivorn_as_int_vec(Rcpp::as<Rcpp::IntegerVector>(m.slot("i")));
    p = tessivorn_as_int_vec(Rcpp::as<Rcpp::IntegerVector>(m.slot("p")));
    dim = tessivorn_as_int_vec(Rcpp::as<Rcpp::IntegerVector>(m.slot("Dim")));
    if (m.is("ngCMatrix")) {
      x_index.resize(i.size());
      for (size_t k = 0; k < i.size(); ++k) x_index[k] = static_cast<int>(k);
      return;
    }
    Rcpp::NumericVector xv = Rcpp::as<Rcpp::NumericVector>(m.slot("x"));
    x_index.resize(xv.size());
    for (R_xlen_t k = 0; k < xv.size(); ++k)
      x_index[k] = tessivorn_double_to_int(Rf_fround(xv[k], 0.0));
  }
  int nrow() const { return dim.size() > 0 ? dim[0] : 0; }
  int ncol() const { return dim.size() > 1 ? dim[1] : 0; }
};

// Owning copy of a compressed-column matrix with optional values.
struct CscMatrix {
  std::vector<int> i, p;
  std::vector<double> x;
  int nrow = 0, ncol = 0;

  CscMatrix() = default;
  explicit CscMatrix(const Rcpp::S4& m) {
    if (!Rf_isS4(m)) throw Rcpp::not_s4();
    i = tessivorn_as_int_vec(Rcpp::as<Rcpp::IntegerVector>(m.slot("i")));
    p = tessivorn_as_int_vec(Rcpp::as<Rcpp::IntegerVector>(m.slot("p")));
    Rcpp::IntegerVector d = Rcpp::as<Rcpp::IntegerVector>(m.slot("Dim"));
    nrow = d.size() >= 1 ? d[0] : 0;
    ncol = d.size() >= 2 ? d[1] : 0;
    if (m.is("nMatrix")) return;
    if (m.hasSlot("x")) {
      Rcpp::NumericVector xv = Rcpp::as<Rcpp::NumericVector>(m.slot("x"));
      x.assign(xv.begin(), xv.end());
    }
  }
};

// Integer view of an R integer or double vector (doubles truncate toward
// zero). Does not protect the object; the owner keeps it alive.
class IntVecView {
 public:
  SEXP sexp = R_NilValue;

  IntVecView() = default;
  explicit IntVecView(SEXP s) : sexp(s) {}

  R_xlen_t size() const { return Rf_isNull(sexp) ? 0 : Rf_xlength(sexp); }

  int operator[](R_xlen_t k) const { return element(k); }

  // Bounds-checked element: R hands these vectors in, so an index computed
  // from another R value must never read past the end.
  int at(R_xlen_t k) const {
    if (k < 0 || k >= size())
      Rcpp::stop("index %d is outside a vector of length %d (counting from 0)",
                 static_cast<long long>(k), static_cast<long long>(size()));
    return element(k);
  }

  int named(const char* name) const {
    if (Rf_isNull(sexp)) Rcpp::stop("expected a named vector holding '%s', got NULL", name);
    SEXP nm = Rf_getAttrib(sexp, R_NamesSymbol);
    if (Rf_isNull(nm)) Rcpp::stop("expected a named vector holding '%s', got one without names", name);
    const R_xlen_t k = tessivorn_name_index(sexp, name);
    if (k < 0) Rcpp::stop("the vector has no element named '%s'", name);
    return element(k);
  }

 private:
  int element(R_xlen_t k) const {
    if (TYPEOF(sexp) == INTSXP) return INTEGER(sexp)[k];
    if (TYPEOF(sexp) == REALSXP) return tessivorn_double_to_int(REAL(sexp)[k]);
    Rcpp::stop("expected an integer or numeric vector, got %s", Rf_type2char(TYPEOF(sexp)));
  }
};

// Double view of an R integer or double vector. Does not protect the object.
class NumVecView {
 public:
  SEXP sexp = R_NilValue;
  bool is_integer = false;

  NumVecView() = default;
  explicit NumVecView(SEXP s) : sexp(s) {
    if (TYPEOF(s) == INTSXP) is_integer = true;
    else if (TYPEOF(s) == REALSXP) is_integer = false;
    else Rcpp::stop("expected an integer or numeric vector, got %s", Rf_type2char(TYPEOF(s)));
  }
  R_xlen_t size() const { return Rf_xlength(sexp); }
  double operator[](R_xlen_t k) const {
    if (is_integer) {
      int v = INTEGER(sexp)[k];
      return v == NA_INTEGER ? NA_REAL : static_cast<double>(v);
    }
    return REAL(sexp)[k];
  }
};

#endif
