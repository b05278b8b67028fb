// .Call wrappers: convert arguments, call one implementation function,
// convert the result; exceptions become R error conditions (BEGIN/END_RCPP).
#include "routine_impls.h"

// 4
extern "C" SEXP _tessivorn_tessivorn_attach_hessian(SEXP handleSEXP, SEXP hessian_mapSEXP) {
  BEGIN_RCPP
  Rcpp::RNGScope rcpp_rngScope_gen;
  Rcpp::traits::input_parameter<Rcpp::List>::type hessian_map(hessian_mapSEXP);
  tessivorn_attach_hessian(handleSEXP, hessian_map);
  return R_NilValue;
  END_RCPP
}


// 20
extern "C" SEXP _tessivorn_inner_opt(SEXP parametersSEXP, SEXP gammaSEXP, SEXP packSEXP, SEXP controlSEXP, SEXP with_derivativesSEXP, SEXP verboseSEXP, SEXP full_outputSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  Rcpp::traits::input_parameter<Rcpp::NumericVector>::type parameters(parametersSEXP);
  Rcpp::traits::input_parameter<Rcpp::NumericVector>::type gamma(gammaSEXP);
  Rcpp::traits::input_parameter<Rcpp::S4>::type pack(packSEXP);
  Rcpp::traits::input_parameter<bool>::type with_derivatives(with_derivativesSEXP);
  Rcpp::traits::input_parameter<bool>::type verbose(verboseSEXP);
  Rcpp::traits::input_parameter<bool>::type full_output(full_outputSEXP);
  rcpp_result_gen = Rcpp::wrap(inner_opt(parameters, gamma, pack, controlSEXP, with_derivatives, verbose, full_output));
  return rcpp_result_gen;
  END_RCPP
}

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

// 22
extern "C" SEXP _tessivorn_takahashi_davis_matrix(SEXP QSEXP, SEXP permSEXP, SEXP L1SEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  Rcpp::traits::input_parameter<Rcpp::S4>::type Q(QSEXP);
  Rcpp::traits::input_parameter<Rcpp::IntegerVector>::type perm(permSEXP);
  Rcpp::traits::input_parameter<Rcpp::S4>::type L1(L1SEXP);
  rcpp_result_gen = Rcpp::wrap(takahashi_davis_matrix(Q, perm, L1));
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
