// One-tape packs for the parameter densities and the random-effect densities.
// The random-effect builders know the exact Hessian structure from the
// precision and hand it over, so no sparsity discovery runs on those tapes.
#include "taping/param_random_builders.h"

#include <set>
#include <utility>

#include "shards/eval_shard.h"
#include "taping/routines.h"
#include "taping/tape_sparsity.h"
#include "taping/taping_point.h"

namespace {

// Records the density over the domain "all" and calibrates the tape.
AdTape tape_all_domain(const density_data& data, const Config& config,
                       DensityFn density, const AdSparseRC& pattern, const char* who) {
  if (config.verbose) Rcpp::Rcout << who << ": taping...\n";
  // Restriction works on a copy, so the caller's data keeps its full domain; the taping point, the
  // recording and the tape maps all use the restricted d.
  density_data d(data);
  restrict_to_tape_domain(d, config, "all", 0);
  AdDblVec x0 = taping_point(d, config);
  AdTape tape;
  record_density(x0, [&](const AdVec& ax) { return density(ax, d, config); }, tape);
  tape.owner_thread_assigned = false;
  // The maps must be attached before adpack_sparsity, whose calibration translates every local
  // pattern position through tape.local_to_global and stops on one the map does not cover.
  adpack_attach_tape_maps(tape, d);
  if (config.verbose) Rcpp::Rcout << who << ": computing sparsity...\n";
  adpack_sparsity(x0, d.gamma_locals, tape, config.verbose, pattern,
                  config.hessian_sparsity);
  return tape;
}

// The pack is sized by n_beta and n_theta of the data passed in; the factory picks the shard type,
// which the random-effect builders set to the Gaussian-prior shard.
ad_pack* one_tape_pack(AdTape&& tape, const density_data& data,
                       ad_shard_factory factory = tessivorn_make_ad_shard) {
  std::vector<AdTape> tapes;
  tapes.push_back(std::move(tape));
  return packs_to_ad_fun(std::move(tapes), data.n_beta, data.n_theta, factory);
}

void check_precision_present(const density_data& data) {
  if (Rf_isNull(data.precision)) Rcpp::stop("precision is required for random densities");
}

// Local position of the scale hyper-parameter, or n_domain when the model has
// none the tape can hold.
size_t scale_position(const density_data& d) {
  // Only the first theta_local entry counts as the scale: theta_local {4, 7} gives 4, and an empty
  // one gives n_domain, which callers read as no scale through t < n_domain.
  return d.theta_local.empty() ? d.n_domain : d.theta_local[0];
}

// (t, t), then (g, g), (g, t), (t, g) per mapped random effect; only (g, g)
// without a scale hyper-parameter. A random effect mapped by two columns
// appears once, so no Hessian entry is reported twice.
AdSparseRC random_diagonal_pattern(const density_data& d) {
  // Mapped random effects are deduplicated in first-seen order, so indices {5, 5, 8} yield gammas
  // {5, 8}.
  std::vector<size_t> gammas;
  std::set<size_t> seen;
  for (size_t g : d.all_gamma_global_indices())
    if (seen.insert(g).second) gammas.push_back(g);
  const size_t t = scale_position(d);
  const bool has_t = t < d.n_domain;
  // The size is exact: with t = 2 and gammas {5, 8} the entries are (2,2), (5,5), (5,2), (2,5),
  // (8,8), (8,2), (2,8), seven = 3 * 2 + 1.
  AdSparseRC pattern(d.n_domain, d.n_domain,
                     has_t ? 3 * gammas.size() + 1 : gammas.size());
  size_t k = 0;
  if (has_t) pattern.set(k++, t, t);
  for (size_t g : gammas) {
    pattern.set(k++, g, g);
    if (!has_t) continue;
    pattern.set(k++, g, t);
    pattern.set(k++, t, g);
  }
  return pattern;
}

// The pattern of Q over the mapped random effects in both triangles, each
// random effect paired with the scale hyper-parameter, and (t, t).
AdSparseRC random_mult_pattern(const density_data& e, const CscMatrix& Q) {
  // The ordered set drops the duplicates a symmetric Q produces, where (r, j) and (j, r) are each
  // inserted twice, and yields the pairs by row, then column.
  std::set<std::pair<size_t, size_t>> pairs;
  const std::vector<size_t>& gl = e.gamma_local;
  const size_t t = scale_position(e);
  const bool has_t = t < e.n_domain;
  const size_t n_cols = static_cast<size_t>(e.gamma_map.ncol());
  // Column j of Q is random effect j of gamma_map; the loop stops at the shorter of
  // ncol(gamma_map) and gamma_local, and effects outside the tape domain are skipped.
  for (size_t j = 0; j < n_cols && j < gl.size(); ++j) {
    const size_t gj = gl[j];
    if (gj >= e.n_domain) continue;
    if (j + 1 < Q.p.size()) {
      // The entry range is clamped to [0, size of Q.i), and rows outside gamma_local or the domain
      // are dropped, so no index past Q.i or gamma_local is read.
      const int end = std::min<int>(Q.p[j + 1], static_cast<int>(Q.i.size()));
      for (int k = std::max(Q.p[j], 0); k < end; ++k) {
        const int r = Q.i[k];
        if (r < 0 || static_cast<size_t>(r) >= gl.size() || gl[r] >= e.n_domain)
          continue;
        pairs.insert(std::make_pair(gl[r], gj));
        pairs.insert(std::make_pair(gj, gl[r]));
      }
    }
    if (has_t) {
      pairs.insert(std::make_pair(gj, t));
      pairs.insert(std::make_pair(t, gj));
    }
  }
  if (has_t) pairs.insert(std::make_pair(t, t));
  AdSparseRC pattern(e.n_domain, e.n_domain, pairs.size());
  size_t k = 0;
  for (const auto& rc : pairs) pattern.set(k++, rc.first, rc.second);
  return pattern;
}

// Maps the density name to its function; Rcpp::stop throws, so an unknown name never reaches the
// end without a return.
DensityFn parameter_density(const std::string& name) {
  if (name == "gaussian_extra") return gaussian_extra;
  if (name == "nbinom_extra") return nbinom_extra;
  if (name == "dirichlet_multinomial_extra") return dirichlet_multinomial_extra;
  if (name == "exp_prior") return exp_prior;
  if (name == "exp_power_prior") return exp_power_prior;
  Rcpp::stop("unknown parameters density: %s", name.c_str());
}

}  // namespace

AdTape build_ad_fun_parameters(const density_data& data, const Rcpp::List& config_list,
                               DensityFn density, const AdSparseRC& pattern) {
  Config config(config_list);
  check_config_lengths(config, data);
  return tape_all_domain(data, config, density, pattern, "build_ad_fun_parameters");
}

AdTape build_ad_fun_random(const density_data& data, const Rcpp::List& config_list,
                           DensityFn density, const AdSparseRC& pattern) {
  Config config(config_list);
  check_config_lengths(config, data);
  check_precision_present(data);
  // Only a numeric precision is length-checked, one value per gamma_map column (10 columns need 10
  // values); other types pass through unchecked.
  const int type = TYPEOF(data.precision);
  if (type == INTSXP || type == REALSXP) {
    const R_xlen_t len = Rf_xlength(data.precision);
    if (len != data.gamma_map.ncol())
      Rcpp::stop("length(precision) (%d) must match ncol(gamma_map) (%d)",
                 static_cast<int>(len), data.gamma_map.ncol());
  }
  return tape_all_domain(data, config, density, pattern, "build_ad_fun_random");
}

ad_pack* get_ad_pack_raw_parameters_h(SEXP object, const Rcpp::List& config,
                                      const std::string& name) {
  density_data data(object);
  DensityFn density = parameter_density(name);
  // An empty pattern makes adpack_sparsity discover the Hessian pattern from the tape, unless
  // config.hessian_sparsity is false.
  AdTape tape = build_ad_fun_parameters(data, config, density, empty_sparse_rc());
  return one_tape_pack(std::move(tape), data);
}

SEXP get_ad_pack_raw_parameters(SEXP data, Rcpp::List config, std::string density) {
  return make_ad_pack_ptr(get_ad_pack_raw_parameters_h(data, config, density));
}

SEXP create_ad_shard_random_diagonal(SEXP object, Rcpp::List config_list) {
  density_data data(object);
  Config config(config_list);
  check_config_beta(config, data);
  check_config_theta(config, data);
  check_precision_present(data);
  // The pattern must use the local positions of the tape recorded from this restriction, so it is
  // built on a copy; data stays whole for sizing the pack.
  density_data d(data);
  restrict_to_tape_domain(d, config, "all", 0);
  AdSparseRC pattern = random_diagonal_pattern(d);
  AdTape tape = build_ad_fun_random(d, config_list, random_diagonal, pattern);
  return make_ad_pack_ptr(
      one_tape_pack(std::move(tape), data, tessivorn_make_gaussian_prior_shard));
}

SEXP create_ad_shard_random_mult(SEXP object, Rcpp::List config_list) {
  density_data data(object);
  density_data d(data);
  Config config(config_list);
  restrict_to_tape_domain(d, config, "all", 0);
  // Validates the precision list and its Q before anything else.
  d.cache_mult_precision_csc();
  Config checked(config_list);
  check_config_beta(checked, data);
  check_config_theta(checked, data);
  check_precision_present(data);
  density_data e(d);
  restrict_to_tape_domain(e, checked, "all", 0);
  const CscMatrix& Q = e.mult_precision_csc();
  const int n_cols = e.gamma_map.ncol();
  // random_mult_pattern indexes gamma_local by Q's row and column numbers, so Q must be square
  // with one row and column per gamma_map column, e.g. 50 x 50 for 50 columns.
  if (Q.nrow != n_cols || Q.ncol != n_cols)
    Rcpp::stop("random_mult Q is %d x %d but gamma_map has %d columns", Q.nrow, Q.ncol,
               n_cols);
  AdSparseRC pattern = random_mult_pattern(e, Q);
  AdTape tape = build_ad_fun_random(e, config_list, random_mult, pattern);
  return make_ad_pack_ptr(
      one_tape_pack(std::move(tape), data, tessivorn_make_gaussian_prior_shard));
}
