// The one-tape pack of a random-effect term with a structured precision
// sum_k c_k(theta) Q_k. Its Hessian pattern is known from the parts: the
// union of their patterns over the random effects, every random effect
// paired with every hyper-parameter, and the hyper-parameters among
// themselves, so no sparsity discovery runs on the tape. Its inner Hessian
// and trace are closed-form in the parts (terms/random_structured_form.h).
#include <set>
#include <utility>

#include "shards/eval_shard.h"
#include "taping/param_random_builders.h"
#include "taping/tape_sparsity.h"
#include "taping/taping_point.h"
#include "terms/random_structured.h"
#include "terms/random_structured_form.h"

namespace {

AdSparseRC structured_pattern(const density_data& d, const StructuredPrecision& s) {
  std::set<std::pair<size_t, size_t>> pairs;
  const std::vector<size_t>& gl = d.gamma_local;
  auto local = [&](int k) {
    return k >= 0 && static_cast<size_t>(k) < gl.size() ? gl[k] : d.n_domain;
  };
  for (const CscMatrix& part : s.parts) {
    for (int c = 0; c + 1 < static_cast<int>(part.p.size()); ++c) {
      for (int k = part.p[c]; k < part.p[c + 1]; ++k) {
        const size_t r = local(part.i[k]), col = local(c);
        if (r >= d.n_domain || col >= d.n_domain) continue;
        pairs.insert(std::make_pair(r, col));
        pairs.insert(std::make_pair(col, r));
      }
    }
  }
  std::set<size_t> thetas;
  for (size_t t : d.theta_local)
    if (t < d.n_domain) thetas.insert(t);
  for (size_t t : thetas) {
    for (size_t u : thetas) pairs.insert(std::make_pair(t, u));
    for (size_t g : gl) {
      if (g >= d.n_domain) continue;
      pairs.insert(std::make_pair(g, t));
      pairs.insert(std::make_pair(t, g));
    }
  }
  AdSparseRC pattern(d.n_domain, d.n_domain, pairs.size());
  size_t k = 0;
  for (const auto& rc : pairs) pattern.set(k++, rc.first, rc.second);
  return pattern;
}

}  // namespace

SEXP create_ad_shard_random_structured(SEXP object, Rcpp::List config_list) {
  density_data data(object);
  Config config(config_list);
  check_config_lengths(config, data);
  if (Rf_isNull(data.precision)) Rcpp::stop("precision is required for random densities");
  const StructuredPrecision structure = read_structured_precision(
      data.precision, static_cast<size_t>(data.gamma_map.ncol()));
  if (data.theta_local.size() != structure.n_hyper)
    Rcpp::stop("structured precision \"%s\" needs %d theta_map columns, not %d",
               structure.type.c_str(), static_cast<int>(structure.n_hyper),
               static_cast<int>(data.theta_local.size()));
  density_data d(data);
  restrict_to_tape_domain(d, config, "all", 0);
  const AdSparseRC pattern = structured_pattern(d, structure);
  AdDblVec x0 = taping_point(d, config);
  AdTape tape;
  record_density(x0, [&](const AdVec& ax) {
    return random_structured(ax, d, config, structure);
  }, tape);
  tape.owner_thread_assigned = false;
  adpack_attach_tape_maps(tape, d);
  adpack_sparsity(x0, d.gamma_locals, tape, config.verbose, pattern, config.hessian_sparsity);
  std::vector<AdTape> tapes;
  tapes.push_back(std::move(tape));
  ad_pack* pack = packs_to_ad_fun(std::move(tapes), data.n_beta, data.n_theta,
                                  tessivorn_make_gaussian_prior_shard);
  // The closed form reads the shard's random effects, known once it is placed
  // in the pack.
  try {
    EvalShard* shard = dynamic_cast<EvalShard*>(pack->fun[0]);
    if (shard != nullptr && config.structured_derivatives)
      shard->structured = StructuredForm::build(shard->tape, d, config, structure);
  } catch (...) {
    ad_fun_destroy(pack);
    throw;
  }
  return make_ad_pack_ptr(pack);
}
