// The one shape of every .Call wrapper: each SEXP argument converted to the
// implementation's parameter type by Rcpp's input_parameter (as Rcpp's
// generated wrappers do), the result wrapped for R (R NULL for void), and C++
// exceptions turned into R error conditions by BEGIN_RCPP/END_RCPP.
#ifndef TESSIVORN_R_BOUNDARY_ROUTINE_CALL_H
#define TESSIVORN_R_BOUNDARY_ROUTINE_CALL_H

#include <RcppEigen.h>

#include <type_traits>

namespace tessivorn_routine_call {

template <class R, class... P, class... S>
SEXP converted(R (*impl)(P...), S... args) {
  static_assert(sizeof...(P) == sizeof...(S), "one SEXP per parameter");
  if constexpr (std::is_void<R>::value) {
    impl(typename Rcpp::traits::input_parameter<P>::type(args)...);
    return R_NilValue;
  } else {
    return Rcpp::wrap(impl(typename Rcpp::traits::input_parameter<P>::type(args)...));
  }
}

}  // namespace tessivorn_routine_call

// No routine draws random numbers, so none opens R's random-number scope:
// that scope would create or rewrite .Random.seed in the user's workspace on
// every call.
template <class R, class... P, class... S>
SEXP routine_call(R (*impl)(P...), S... args) {
  BEGIN_RCPP
  return tessivorn_routine_call::converted(impl, args...);
  END_RCPP
}

#endif
