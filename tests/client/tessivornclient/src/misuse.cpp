// Ways a client can get the interface wrong; tessivorn must refuse each with
// an R error and without touching memory it was not given.
#include <tessivorn/client.h>

#include <string>
#include <vector>

namespace {

// sum(x^2) over n variables, or n copies of it as the range with `range`.
void record_sum_of_squares(size_t n, size_t range, CppAD::ADFun<double, double>& fun) {
  AdVec ax(n);
  for (size_t k = 0; k < n; ++k) ax[k] = 0.5;
  // The 0.5 values set before Independent are the point the tape is recorded at.
  CppAD::Independent(ax);
  AdVec ay(range);
  for (size_t r = 0; r < range; ++r) {
    ay[r] = 0.0;
    // Every range entry repeats the same sum, so range 2 yields two identical outputs.
    for (size_t k = 0; k < n; ++k) ay[r] += ax[k] * ax[k];
  }
  fun.Dependent(ax, ay);
}

// A shard over the parameters `globals` of a model with n_gamma random
// effects (n_beta 1, n_theta 1).
ad_shard* small_shard(const std::vector<size_t>& globals, size_t n_gamma) {
  CppAD::ADFun<double, double> fun;
  record_sum_of_squares(globals.size(), 1, fun);
  std::vector<double> x(globals.size(), 0.5);
  tessivorn_tape_domain domain = {};
  domain.n_beta = 1;
  domain.n_gamma = n_gamma;
  domain.n_theta = 1;
  domain.local_to_global = globals.data();
  domain.n_domain = globals.size();
  domain.x = x.data();
  domain.discover_hessian = 1;
  // finish_tape runs while x and globals are still alive, because the domain only points into
  // them.
  return tessivorn::client::make_shard(tessivorn::client::finish_tape(fun, domain));
}

// The check every entry point runs first, asked about another build.
void check_layout(int abi_version, size_t tape_size) {
  // The five sizes describe the caller's build in this order; the second comes from tape_size so a
  // case can report a tape size other than sizeof(AdTape).
  const size_t sizes[] = {sizeof(CppAD::ADFun<double, double>), tape_size,
                          sizeof(ad_shard), sizeof(ad_pack),
                          sizeof(tessivorn_tape_domain)};
  char err[tessivorn::client::error_buffer_size] = "";
  // A nonzero result means the layout was refused, and the message written into err becomes the R
  // error.
  if (tessivorn::client::api().check_layout(abi_version, sizes, 5, err, sizeof(err)) != 0)
    Rcpp::stop(std::string(err));
}

void finish_and_free(size_t n_recorded, size_t range, const tessivorn_tape_domain& domain) {
  CppAD::ADFun<double, double> fun;
  record_sum_of_squares(n_recorded, range, fun);
  tessivorn::client::free_tape(tessivorn::client::finish_tape(fun, domain));
}

}  // namespace

extern "C" SEXP _tessivornclient_misuse_interface(SEXP case_) {
  BEGIN_RCPP
  const std::string what = Rcpp::as<std::string>(case_);
  // The baseline domain is well formed: with n_beta + n_gamma + n_theta = 4 parameters at indices
  // 0 to 3, the three increasing indices 0, 1, 3 match three recorded variables and one output;
  // each case below breaks one thing.
  const std::vector<double> x = {0.5, 0.5, 0.5};
  std::vector<size_t> globals = {0, 1, 3};
  const size_t outside_row[] = {0, 3};
  const size_t outside_col[] = {0, 0};
  tessivorn_tape_domain domain = {};
  domain.n_beta = 1;
  domain.n_gamma = 2;
  domain.n_theta = 1;
  domain.local_to_global = globals.data();
  domain.n_domain = 3;
  domain.x = x.data();
  domain.discover_hessian = 1;

  if (what == "outside_parameters") {
    // Writing an element in place keeps the buffer that domain.local_to_global already points to.
    globals[2] = 4;
    finish_and_free(3, 1, domain);
  } else if (what == "not_increasing") {
    globals = {0, 3, 1};
    // Assigning a new list may reallocate, so the pointer is taken again.
    domain.local_to_global = globals.data();
    finish_and_free(3, 1, domain);
  } else if (what == "domain_size") {
    // Two variables are recorded while the domain claims three.
    finish_and_free(2, 1, domain);
  } else if (what == "range") {
    finish_and_free(3, 2, domain);
  } else if (what == "empty_domain") {
    domain.n_domain = 0;
    finish_and_free(3, 1, domain);
  } else if (what == "pattern_outside") {
    // Row index 3 lies outside the local variables 0 to 2.
    domain.hes_row = outside_row;
    domain.hes_col = outside_col;
    domain.hes_nnz = 2;
    finish_and_free(3, 1, domain);
  } else if (what == "abi_number") {
    check_layout(TESSIVORN_PACK_ABI_VERSION + 1, sizeof(AdTape));
  } else if (what == "layout") {
    check_layout(TESSIVORN_PACK_ABI_VERSION, sizeof(AdTape) + 8);
  } else if (what == "no_shards") {
    tessivorn::client::pack_handle(std::vector<ad_shard*>());
  } else if (what == "null_shard") {
    // The second shard pointer is null.
    tessivorn::client::pack_handle({small_shard({0, 1}, 2), nullptr});
  } else if (what == "repeated_shard") {
    ad_shard* s = small_shard({0, 1}, 2);
    // The same shard s is passed twice.
    tessivorn::client::pack_handle({s, small_shard({0, 2}, 2), s});
  } else if (what == "other_model") {
    // The shards come from models with 2 and 3 random effects.
    tessivorn::client::pack_handle({small_shard({0, 1}, 2), small_shard({0, 1}, 3)});
  } else {
    Rcpp::stop("unknown case: %s", what);
  }
  // Reached only when the case raised no error.
  return R_NilValue;
  END_RCPP
}
