// Gradients of single observation units (strata, or observations when the
// model has no strata), as the columns of one sparse matrix. Units are taped
// in batches, one shard per unit, so the batch size bounds the tapes in memory.
#include <tessivorn/pack.h>

#include "model/density_data.h"
#include "parallel/eval_guard.h"
#include "evaluation/routines.h"
#include "sparse/sparse_builders.h"
#include "shards/pack_internal.h"
#include "taping/obs_builder.h"

#include <algorithm>
#include <numeric>

namespace {

// Column j of the result holds the single row batch[j].
Rcpp::S4 make_obs_groups_identity_batch(const std::vector<int>& batch, int n_units) {
  if (batch.empty()) Rcpp::stop("unit gradients: an empty batch of units");
  if (n_units < 1) Rcpp::stop("unit gradients: the term has no observation units");
  const int b = static_cast<int>(batch.size());
  Rcpp::IntegerVector i(b), p(b + 1);
  for (int j = 0; j < b; ++j) {
    if (batch[j] < 0 || batch[j] >= n_units)
      Rcpp::stop("unit index %d out of range [0, %d)", batch[j], n_units);
    i[j] = batch[j];
    p[j] = j;
  }
  p[b] = b;
  Rcpp::S4 groups("ngCMatrix");
  groups.slot("i") = i;
  groups.slot("p") = p;
  groups.slot("Dim") = Rcpp::IntegerVector::create(n_units, b);
  return groups;
}

struct Triplets {
  std::vector<int> rows, cols;
  std::vector<double> values;
};

// Sets element `name` of `lst`, appending it when the list lacks it.
void set_element(Rcpp::List& lst, const char* name, SEXP value) {
  const R_xlen_t k = tessivorn_name_index(lst, name);
  if (k >= 0) lst[k] = value;
  else lst.push_back(value, name);
}

bool missing_or_null(const Rcpp::List& lst, const char* name) {
  return Rf_isNull(tessivorn_list_element(lst, name));
}

}  // namespace

SEXP grad_obs_units_cpp(SEXP model, Rcpp::NumericVector x, Rcpp::List config,
                        Rcpp::IntegerVector units, int batch_size, bool inner,
                        bool negate) {
  const density_data data(model);
  const size_t n_params = data.n_params;
  if (static_cast<size_t>(x.size()) != n_params)
    Rcpp::stop("x has length %d but the model has %d parameters", static_cast<int>(x.size()),
               static_cast<int>(n_params));
  if (batch_size < 1) Rcpp::stop("batch_size must be a positive integer");
  const std::string density =
      Rcpp::as<std::string>(Rcpp::S4(model).slot("density"));
  if (density.empty()) Rcpp::stop("model@density is required");

  const int n_strata = data.elgm_matrix.ncol();
  const int n_units = n_strata >= 1 ? n_strata : static_cast<int>(data.y.size());
  if (n_units < 1) Rcpp::stop("unit gradients: the term has no observation units");
  std::vector<int> unit_list(units.begin(), units.end());
  if (unit_list.empty()) {
    unit_list.resize(static_cast<size_t>(n_units));
    std::iota(unit_list.begin(), unit_list.end(), 0);
  }
  if (unit_list.empty()) Rcpp::stop("unit gradients: units is empty");
  const int n_sel = static_cast<int>(unit_list.size());
  const int nrow = static_cast<int>(inner ? data.n_gamma : n_params);
  const size_t row_offset = inner ? data.n_beta : 0;

  // The batches are built from a copy; the caller's list stays as it was.
  Rcpp::List base(Rf_shallow_duplicate(config));
  set_element(base, "hessian_sparsity", Rcpp::wrap(false));
  if (missing_or_null(base, "compact_tape")) set_element(base, "compact_tape", Rcpp::wrap(true));

  // Evaluated on this thread only: an error recorded by an earlier call must
  // not be reported against these units.
  tessivorn_cppad_err_clear();
  Triplets triplets;
  std::vector<double> buffer(n_params);
  for (int start = 0; start < n_sel; start += batch_size) {
    const int b = std::min(start + batch_size, n_sel) - start;
    const std::vector<int> batch(unit_list.begin() + start, unit_list.begin() + start + b);
    Rcpp::List cfg(Rf_shallow_duplicate(base));
    set_element(cfg, "obs_groups", make_obs_groups_identity_batch(batch, n_units));

    PackPtr pack(get_ad_pack_raw_obs_h(model, cfg, density));
    const int n_shards = pack ? static_cast<int>(pack->fun.size()) : 0;
    if (n_shards != b)
      Rcpp::stop("unit gradients: a batch of %d units gave %d shards", b, n_shards);
    for (int j = 0; j < b; ++j) {
      ad_shard* shard = shard_handle(pack.get(), static_cast<size_t>(j));
      std::fill(buffer.begin(), buffer.end(), 0.0);
      double f = 0.0;
      if (shard->f_grad(x.begin(), inner, &f, buffer.data()) != 0)
        Rcpp::stop("unit gradients: the gradient of unit %d failed", unit_list[start + j] + 1);
      const int column = start + j;
      for (int r = 0; r < nrow; ++r) {
        const double v = negate ? -buffer[row_offset + r] : buffer[row_offset + r];
        // Zeros are left out; NaN and infinite terms are kept where they arose.
        if (v != 0.0) {
          triplets.rows.push_back(r);
          triplets.cols.push_back(column);
          triplets.values.push_back(v);
        }
      }
    }
  }
  return csc_to_dgCMatrix(triplets_to_csc(triplets.rows, triplets.cols, triplets.values, n_sel),
                          nrow, n_sel);
}
