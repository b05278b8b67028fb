// .Call wrappers: convert arguments, call one implementation function,
// convert the result; exceptions become R error conditions (BEGIN/END_RCPP).
#include "routine_impls.h"

// 21
extern "C" SEXP _tessivorn_fun_obj_fdfh(SEXP parametersSEXP, SEXP gammaSEXP, SEXP packSEXP, SEXP innerSEXP, SEXP verboseSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  Rcpp::traits::input_parameter<Rcpp::NumericVector>::type parameters(parametersSEXP);
  Rcpp::traits::input_parameter<Rcpp::NumericVector>::type gamma(gammaSEXP);
  Rcpp::traits::input_parameter<Rcpp::S4>::type pack(packSEXP);
  Rcpp::traits::input_parameter<bool>::type inner(innerSEXP);
  Rcpp::traits::input_parameter<bool>::type verbose(verboseSEXP);
  rcpp_result_gen = Rcpp::wrap(fun_obj_fdfh(parameters, gamma, pack, inner, verbose));
  return rcpp_result_gen;
  END_RCPP
}

// 26
extern "C" SEXP _tessivorn_trace_hinv_t(SEXP handleSEXP, SEXP xSEXP, SEXP LinvPtSEXP, SEXP LinvPtColumnsSEXP, SEXP verboseSEXP, SEXP hSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  Rcpp::traits::input_parameter<Rcpp::NumericVector>::type x(xSEXP);
  Rcpp::traits::input_parameter<Rcpp::S4>::type LinvPt(LinvPtSEXP);
  Rcpp::traits::input_parameter<Rcpp::S4>::type LinvPtColumns(LinvPtColumnsSEXP);
  Rcpp::traits::input_parameter<bool>::type verbose(verboseSEXP);
  Rcpp::traits::input_parameter<Rcpp::Nullable<Rcpp::NumericVector>>::type h(hSEXP);
  rcpp_result_gen = Rcpp::wrap(trace_hinv_t(handleSEXP, x, LinvPt, LinvPtColumns, verbose, h));
  return rcpp_result_gen;
  END_RCPP
}

// 27
extern "C" SEXP _tessivorn_profile_shard_trace3_times(SEXP handleSEXP, SEXP xSEXP, SEXP LinvPtSEXP, SEXP LinvPtColumnsSEXP, SEXP n_repSEXP, SEXP n_warmupSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  Rcpp::traits::input_parameter<Rcpp::NumericVector>::type x(xSEXP);
  Rcpp::traits::input_parameter<Rcpp::S4>::type LinvPt(LinvPtSEXP);
  Rcpp::traits::input_parameter<Rcpp::S4>::type LinvPtColumns(LinvPtColumnsSEXP);
  Rcpp::traits::input_parameter<int>::type n_rep(n_repSEXP);
  Rcpp::traits::input_parameter<int>::type n_warmup(n_warmupSEXP);
  rcpp_result_gen = Rcpp::wrap(profile_shard_trace3_times(handleSEXP, x, LinvPt, LinvPtColumns, n_rep, n_warmup));
  return rcpp_result_gen;
  END_RCPP
}
