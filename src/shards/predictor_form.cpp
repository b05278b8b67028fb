#include "shards/predictor_form.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

std::unique_ptr<PredictorForm> PredictorForm::clone() const {
  std::unique_ptr<PredictorForm> copy(new PredictorForm());
  copy->fun = fun;
  copy->atomic_data = atomic_data;
  copy->n_domain = n_domain;
  copy->row_p = row_p;
  copy->row_pos = row_pos;
  copy->row_val = row_val;
  // (the copy's sweeps start afresh)
  return copy;
}

namespace {

// Every ordered pair of random-effect coefficients within each slot's row,
// met with the inner pattern's entries. False when a pair is in the pattern
// in neither orientation: the Hessian would miss it.
bool build_pairs(const AdTape& tape, PredictorForm& form) {
  const AdSparseRCV& hes = tape.hes_inner;
  std::map<std::pair<size_t, size_t>, size_t> entry_of;
  for (size_t e = 0; e < hes.nnz(); ++e) entry_of[{hes.row()[e], hes.col()[e]}] = e;
  std::vector<char> in_pattern(form.n_domain, 0);
  for (size_t e = 0; e < hes.nnz(); ++e) in_pattern[hes.row()[e]] = in_pattern[hes.col()[e]] = 1;
  PredictorForm::Pairs& hp = form.hessian;
  PredictorForm::Pairs& ip = form.inverse;
  hp = PredictorForm::Pairs();
  ip = PredictorForm::Pairs();
  hp.p.push_back(0);
  ip.p.push_back(0);
  const size_t n_slots = form.n_slots();
  for (size_t k = 0; k < n_slots; ++k) {
    for (size_t a = form.row_p[k]; a < form.row_p[k + 1]; ++a) {
      const size_t pa = form.row_pos[a];
      if (!in_pattern[pa]) continue;  // a fixed effect
      for (size_t b = form.row_p[k]; b < form.row_p[k + 1]; ++b) {
        const size_t pb = form.row_pos[b];
        if (!in_pattern[pb]) continue;
        const double w = form.row_val[a] * form.row_val[b];
        const auto direct = entry_of.find({pa, pb});
        const auto flipped = entry_of.find({pb, pa});
        if (direct == entry_of.end() && flipped == entry_of.end()) return false;
        if (direct != entry_of.end()) {
          hp.entry.push_back(direct->second);
          hp.weight.push_back(w);
        }
        ip.entry.push_back(direct != entry_of.end() ? direct->second : flipped->second);
        ip.weight.push_back(w);
      }
    }
    hp.p.push_back(hp.entry.size());
    ip.p.push_back(ip.entry.size());
  }
  return true;
}

// Order-zero sweep at (x_local, eta) with eta from the design rows, skipped
// when `fun` already holds that point; returns g there.
double sweep_point(const AdTape& tape, PredictorForm& form) {
  const size_t n = form.n_domain, m = form.n_slots();
  form.point.resize(n + m);
  for (size_t j = 0; j < n; ++j) form.point[j] = tape.x_local[j];
  for (size_t k = 0; k < m; ++k) {
    double eta = 0.0;
    for (size_t e = form.row_p[k]; e < form.row_p[k + 1]; ++e)
      eta += form.row_val[e] * tape.x_local[form.row_pos[e]];
    form.point[n + k] = eta;
  }
  if (form.held && form.held_point == form.point) return form.held_value;
  const CppAD::vector<double> y = form.fun.Forward(0, form.point);
  form.held = true;
  form.held_point = form.point;
  form.held_value = y[0];
  return y[0];
}

// out[j] = the partial of g in local variable j, from the partials dw (at
// dw[stride * i + offset] for argument i of g): its direct partial plus the
// partials of the slots whose design rows hold j.
void chain_to_local(const PredictorForm& form, const CppAD::vector<double>& dw, size_t stride,
                    size_t offset, std::vector<double>& out) {
  const size_t n = form.n_domain, m = form.n_slots();
  out.resize(n);
  for (size_t j = 0; j < n; ++j) out[j] = dw[stride * j + offset];
  for (size_t k = 0; k < m; ++k) {
    const double partial = dw[stride * (n + k) + offset];
    for (size_t e = form.row_p[k]; e < form.row_p[k + 1]; ++e)
      out[form.row_pos[e]] += form.row_val[e] * partial;
  }
}

// A direction that is zero on the group tape's variables and `slot_value` on
// slot k.
template <class SlotValue>
void slot_direction(PredictorForm& form, SlotValue slot_value) {
  const size_t n = form.n_domain, m = form.n_slots();
  form.dir.resize(n + m);
  for (size_t j = 0; j < n; ++j) form.dir[j] = 0.0;
  for (size_t k = 0; k < m; ++k) form.dir[n + k] = slot_value(k);
}

}  // namespace

bool predictor_fits(const AdTape& tape, PredictorForm& form) {
  if (!form.pairs_built) {
    form.usable = form.n_domain == tape.fun.Domain() &&
                  form.fun.Domain() == form.n_domain + form.n_slots() &&
                  form.fun.Range() == 1 && build_pairs(tape, form);
    form.pairs_built = true;
  }
  return form.usable && tape.x_local.size() == form.n_domain;
}

double predictor_value(const AdTape& tape, PredictorForm& form) {
  return sweep_point(tape, form);
}

double predictor_gradient(const AdTape& tape, PredictorForm& form,
                          std::vector<double>& grad_local) {
  const double value = sweep_point(tape, form);
  form.weight.resize(1);
  form.weight[0] = 1.0;
  chain_to_local(form, form.fun.Reverse(1, form.weight), 1, 0, grad_local);
  return value;
}

double predictor_inner_hessian(const AdTape& tape, PredictorForm& form,
                               std::vector<double>& grad_local, AdSparseRCV& hes) {
  const size_t n = form.n_domain, m = form.n_slots();
  const double value = sweep_point(tape, form);
  // g's Hessian in eta is diagonal: its product with a vector of ones holds
  // every f_k''; the same sweep gives the gradient.
  slot_direction(form, [](size_t) { return 1.0; });
  form.fun.Forward(1, form.dir);
  form.weight.resize(1);
  form.weight[0] = 1.0;
  const CppAD::vector<double> ddw = form.fun.Reverse(2, form.weight);
  chain_to_local(form, ddw, 2, 0, grad_local);
  std::vector<double> values(hes.nnz(), 0.0);
  const PredictorForm::Pairs& hp = form.hessian;
  for (size_t k = 0; k < m; ++k) {
    const double second = ddw[2 * (n + k) + 1];
    for (size_t q = hp.p[k]; q < hp.p[k + 1]; ++q) values[hp.entry[q]] += hp.weight[q] * second;
  }
  for (size_t e = 0; e < hes.nnz(); ++e) hes.set(e, values[e]);
  return value;
}

double predictor_hessian_vector(const AdTape& tape, PredictorForm& form,
                                const std::vector<double>& dir_local,
                                std::vector<double>& grad_local,
                                std::vector<double>& hv_local) {
  const size_t n = form.n_domain;
  const double value = sweep_point(tape, form);
  // the direction of eta_k is z_k' dir (eta is linear in the parameters, so
  // the product needs no second derivative of the map)
  slot_direction(form, [&](size_t k) {
    double d = 0.0;
    for (size_t e = form.row_p[k]; e < form.row_p[k + 1]; ++e)
      d += form.row_val[e] * dir_local[form.row_pos[e]];
    return d;
  });
  for (size_t j = 0; j < n; ++j) form.dir[j] = dir_local[j];
  form.fun.Forward(1, form.dir);
  form.weight.resize(1);
  form.weight[0] = 1.0;
  const CppAD::vector<double> ddw = form.fun.Reverse(2, form.weight);
  chain_to_local(form, ddw, 2, 0, grad_local);
  chain_to_local(form, ddw, 2, 1, hv_local);
  return value;
}

void predictor_release(PredictorForm& form) {
  if (form.fun.size_order() > 0) form.fun.capacity_order(0);
  form.held = false;
}

void predictor_trace(const AdTape& tape, PredictorForm& form, const double* h, const int* index,
                     double* acc) {
  const size_t n = form.n_domain, m = form.n_slots();
  // q_k = z_k' H^{-1} z_k; the sweep along sqrt(q) gives 1/2 sum_k q_k f_k''.
  form.per_slot.assign(m, 0.0);
  const PredictorForm::Pairs& ip = form.inverse;
  for (size_t k = 0; k < m; ++k) {
    double q = 0.0;
    for (size_t p = ip.p[k]; p < ip.p[k + 1]; ++p) q += ip.weight[p] * h[index[ip.entry[p]]];
    form.per_slot[k] = q;
  }
  sweep_point(tape, form);
  // q_k >= 0 for a positive definite H; rounding below zero is taken as 0,
  // a NaN is carried into the result.
  slot_direction(form, [&](size_t k) {
    const double q = form.per_slot[k];
    return std::isnan(q) ? q : std::sqrt(std::max(q, 0.0));
  });
  form.fun.Forward(1, form.dir);
  form.zero.resize(n + m);
  for (size_t j = 0; j < n + m; ++j) form.zero[j] = 0.0;
  form.fun.Forward(2, form.zero);
  form.weight.resize(3);
  form.weight[0] = 0.0;
  form.weight[1] = 0.0;
  form.weight[2] = 1.0;
  const CppAD::vector<double> dw = form.fun.Reverse(3, form.weight);
  const bool mapped = tape.mapped();
  auto global = [&](size_t j) { return mapped ? tape.local_to_global[j] : j; };
  // hyper-parameters directly; fixed and random effects through eta
  for (size_t j = 0; j < n; ++j) acc[global(j)] += dw[3 * j];
  for (size_t k = 0; k < m; ++k) {
    const double third = dw[3 * (n + k)];
    for (size_t e = form.row_p[k]; e < form.row_p[k + 1]; ++e)
      acc[global(form.row_pos[e])] += form.row_val[e] * third;
  }
}
