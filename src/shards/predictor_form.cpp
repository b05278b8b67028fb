#include "shards/predictor_form.h"

#include <RcppEigen.h>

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
  copy->unit_p = unit_p;
  // (the copy's sweeps start afresh)
  return copy;
}

namespace {

// Whether unit_p splits the slots into consecutive runs.
bool units_cover_slots(const PredictorForm& form) {
  const std::vector<size_t>& up = form.unit_p;
  if (up.empty() || up.front() != 0 || up.back() != form.n_slots()) return false;
  for (size_t u = 0; u + 1 < up.size(); ++u)
    if (up[u] > up[u + 1]) return false;
  return true;
}

// Every ordered pair of random-effect coefficients of every ordered pair of
// slots of a unit, met with the inner pattern's entries. False when a pair
// is in the pattern in neither orientation: the Hessian would miss it.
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
  form.pair_start.assign(1, 0);
  form.max_unit_slots = 0;
  form.position_read.clear();
  auto add_pairs = [&](size_t slot_a, size_t slot_b) {
    for (size_t a = form.row_p[slot_a]; a < form.row_p[slot_a + 1]; ++a) {
      const size_t pa = form.row_pos[a];
      if (!in_pattern[pa]) continue;  // a fixed effect
      for (size_t b = form.row_p[slot_b]; b < form.row_p[slot_b + 1]; ++b) {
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
    return true;
  };
  for (size_t u = 0; u < form.n_units(); ++u) {
    const size_t begin = form.unit_p[u], end = form.unit_p[u + 1];
    for (size_t a = begin; a < end; ++a)
      for (size_t b = begin; b < end; ++b)
        if (!add_pairs(a, b)) return false;
    const size_t k = end - begin;
    if (form.position_read.size() < k) form.position_read.resize(k, 0);
    for (size_t b = 0; b < k; ++b)
      for (size_t a = 0; a < k; ++a) {
        const size_t pair = form.pair_start.back() + b * k + a;
        if (hp.p[pair + 1] > hp.p[pair]) form.position_read[a] = 1;
      }
    form.pair_start.push_back(form.pair_start.back() + k * k);
    form.max_unit_slots = std::max(form.max_unit_slots, k);
  }
  return true;
}

// Order-zero sweep at (x_local, eta) with eta from the design rows, skipped
// when `fun` already holds that point (eta follows from x_local); returns g
// there.
double sweep_point(const AdTape& tape, PredictorForm& form) {
  const size_t n = form.n_domain, m = form.n_slots();
  CppAD::vector<double>& point = form.held_point;
  if (form.held && point.size() == n + m) {
    bool same = true;
    for (size_t j = 0; j < n && same; ++j) same = point[j] == tape.x_local[j];
    if (same) return form.held_value;
  }
  form.held = form.blocks_held = form.direct_held = form.ones_held = form.third_held = false;
  point.resize(n + m);
  for (size_t j = 0; j < n; ++j) point[j] = tape.x_local[j];
  for (size_t k = 0; k < m; ++k) {
    double eta = 0.0;
    for (size_t e = form.row_p[k]; e < form.row_p[k + 1]; ++e)
      eta += form.row_val[e] * tape.x_local[form.row_pos[e]];
    point[n + k] = eta;
  }
  const CppAD::vector<double> y = form.fun.Forward(0, point);
  form.held = true;
  form.held_value = y[0];
  return y[0];
}

// out[j] = the partial of g in local variable j, from the partials dw (at
// dw[stride * i + offset] for argument i of g): its direct partial plus the
// partials of the slots whose design rows hold j.
template <class Partials>
void chain_to_local(const PredictorForm& form, const Partials& dw, size_t stride, size_t offset,
                    std::vector<double>& out) {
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

// The partials and every unit's block at the held point: one sweep pair per
// position within a unit. Slots are not tied across units, so the product
// of g's Hessian with the indicator of position a within every unit holds
// column a of every unit's block in their rows.
void hold_blocks(PredictorForm& form) {
  if (form.blocks_held) return;
  const size_t n = form.n_domain, m = form.n_slots(), width = form.max_unit_slots;
  form.weight.resize(1);
  form.weight[0] = 1.0;
  form.slot_hessian.assign(m * width, 0.0);
  form.partials.resize(n + m);
  bool have_partials = false;
  for (size_t a = 0; a < width; ++a) {
    // A position whose rows hold no random effect in any unit adds nothing
    // to the inner Hessian; units of one slot keep every block for the
    // products with the Hessian.
    if (width > 1 && !form.position_read[a]) continue;
    slot_direction(form, [](size_t) { return 0.0; });
    for (size_t u = 0; u < form.n_units(); ++u)
      if (form.unit_p[u] + a < form.unit_p[u + 1]) form.dir[n + form.unit_p[u] + a] = 1.0;
    form.fun.Forward(1, form.dir);
    const CppAD::vector<double> ddw = form.fun.Reverse(2, form.weight);
    if (!have_partials)
      for (size_t i = 0; i < n + m; ++i) form.partials[i] = ddw[2 * i];
    have_partials = true;
    for (size_t u = 0; u < form.n_units(); ++u) {
      const size_t begin = form.unit_p[u], end = form.unit_p[u + 1];
      if (begin + a >= end) continue;
      for (size_t k = begin; k < end; ++k)
        form.slot_hessian[k * width + a] = ddw[2 * (n + k) + 1];
    }
  }
  if (!have_partials) {
    const CppAD::vector<double> dw = form.fun.Reverse(1, form.weight);
    for (size_t i = 0; i < n + m; ++i) form.partials[i] = dw[i];
  }
  form.blocks_held = true;
  form.ones_held = width == 1;
}

// The derivatives of the partial of g in each directly read variable, one
// sweep pair each.
void hold_direct(PredictorForm& form) {
  if (form.direct_held) return;
  const size_t width = form.n_domain + form.n_slots();
  form.weight.resize(1);
  form.weight[0] = 1.0;
  form.direct_cross.assign(form.direct.size() * width, 0.0);
  if (!form.direct.empty()) form.ones_held = false;
  for (size_t t = 0; t < form.direct.size(); ++t) {
    slot_direction(form, [](size_t) { return 0.0; });
    form.dir[form.direct[t]] = 1.0;
    form.fun.Forward(1, form.dir);
    const CppAD::vector<double> ddw = form.fun.Reverse(2, form.weight);
    for (size_t i = 0; i < width; ++i) form.direct_cross[t * width + i] = ddw[2 * i + 1];
  }
  form.direct_held = true;
}

// The local positions g reads other than through its slots (the
// hyper-parameters, the fixed effects of rows read through their design).
std::vector<size_t> read_directly(PredictorForm& form) {
  AdSparseRC range(1, 1, 1);
  range.set(0, 0, 0);
  AdSparseRC pattern;
  form.fun.rev_jac_sparsity(range, false, false, true, pattern);
  std::vector<size_t> positions;
  for (size_t e = 0; e < pattern.nnz(); ++e)
    if (pattern.col()[e] < form.n_domain) positions.push_back(pattern.col()[e]);
  std::sort(positions.begin(), positions.end());
  return positions;
}

}  // namespace

std::vector<size_t> hyper_parameters_read(const AdTape& tape, size_t n_domain) {
  std::vector<char> read(n_domain, 0);
  for (size_t e = 0; e < tape.grad.nnz(); ++e)
    if (tape.grad.col()[e] < n_domain) read[tape.grad.col()[e]] = 1;
  const size_t first_theta = tape.param_count() - tape.n_theta;
  std::vector<size_t> positions;
  for (size_t j = 0; j < n_domain; ++j) {
    const size_t global = tape.mapped() ? tape.local_to_global[j] : j;
    if (read[j] && global >= first_theta) positions.push_back(j);
  }
  return positions;
}

bool predictor_fits(const AdTape& tape, PredictorForm& form) {
  if (!form.pairs_built) {
    form.usable = form.n_domain == tape.fun.Domain() &&
                  form.fun.Domain() == form.n_domain + form.n_slots() &&
                  form.fun.Range() == 1 && units_cover_slots(form) && build_pairs(tape, form);
    if (form.usable) form.direct = read_directly(form);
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
  if (form.blocks_held) {
    chain_to_local(form, form.partials, 1, 0, grad_local);
    return value;
  }
  form.weight.resize(1);
  form.weight[0] = 1.0;
  chain_to_local(form, form.fun.Reverse(1, form.weight), 1, 0, grad_local);
  return value;
}

double predictor_inner_hessian(const AdTape& tape, PredictorForm& form,
                               std::vector<double>& grad_local, AdSparseRCV& hes) {
  const double value = sweep_point(tape, form);
  hold_blocks(form);
  chain_to_local(form, form.partials, 1, 0, grad_local);
  const size_t width = form.max_unit_slots;
  std::vector<double> values(hes.nnz(), 0.0);
  const PredictorForm::Pairs& hp = form.hessian;
  for (size_t u = 0; u < form.n_units(); ++u) {
    const size_t begin = form.unit_p[u], k = form.unit_p[u + 1] - begin;
    for (size_t b = 0; b < k; ++b)
      for (size_t a = 0; a < k; ++a) {
        const double second = form.slot_hessian[(begin + b) * width + a];  // F_u[b, a]
        const size_t pair = form.pair_start[u] + b * k + a;
        for (size_t q = hp.p[pair]; q < hp.p[pair + 1]; ++q)
          values[hp.entry[q]] += hp.weight[q] * second;
      }
  }
  for (size_t e = 0; e < hes.nnz(); ++e) hes.set(e, values[e]);
  return value;
}

namespace {

// The direction in g's arguments: dir itself, and z_k' dir for slot k (eta
// is linear in the parameters, so the product needs no second derivative of
// the map).
void argument_direction(const PredictorForm& form, const std::vector<double>& dir_local,
                        std::vector<double>& full) {
  const size_t n = form.n_domain, m = form.n_slots();
  full.assign(n + m, 0.0);
  for (size_t j = 0; j < n; ++j) full[j] = dir_local[j];
  for (size_t k = 0; k < m; ++k)
    for (size_t e = form.row_p[k]; e < form.row_p[k + 1]; ++e)
      full[n + k] += form.row_val[e] * dir_local[form.row_pos[e]];
}

// g's Hessian times `full` from the held derivatives: each slot's second
// derivative, and the rows and columns of the variables g reads directly.
void held_hessian_times(PredictorForm& form, const std::vector<double>& full,
                        std::vector<double>& product) {
  const size_t n = form.n_domain, m = form.n_slots();
  product.assign(n + m, 0.0);
  for (size_t k = 0; k < m; ++k) product[n + k] = form.slot_hessian[k] * full[n + k];
  for (size_t t = 0; t < form.direct.size(); ++t) {
    const double* cross = &form.direct_cross[t * (n + m)];
    double row = 0.0;
    for (size_t i = 0; i < n + m; ++i) row += cross[i] * full[i];
    product[form.direct[t]] = row;
    const double along = full[form.direct[t]];
    for (size_t k = 0; k < m; ++k) product[n + k] += cross[n + k] * along;
  }
}

}  // namespace

double predictor_hessian_vector(const AdTape& tape, PredictorForm& form,
                                const std::vector<double>& dir_local,
                                std::vector<double>& grad_local,
                                std::vector<double>& hv_local) {
  const double value = sweep_point(tape, form);
  argument_direction(form, dir_local, form.arguments);
  if (form.max_unit_slots <= 1) {
    // Units of one predictor: g's Hessian in the slots is diagonal, so the
    // held derivatives give the product without a sweep.
    hold_blocks(form);
    hold_direct(form);
    chain_to_local(form, form.partials, 1, 0, grad_local);
    held_hessian_times(form, form.arguments, form.product);
    chain_to_local(form, form.product, 1, 0, hv_local);
    return value;
  }
  // Units of several predictors: their blocks are held at the positions
  // with random effects only (the inner Hessian's), so one sweep pair
  // along the direction.
  form.dir.resize(form.arguments.size());
  for (size_t i = 0; i < form.arguments.size(); ++i) form.dir[i] = form.arguments[i];
  form.ones_held = false;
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
  form.held = form.blocks_held = form.direct_held = form.ones_held = form.third_held = false;
}

namespace {

// Units of up to this many predictors (zero-inflation with a dispersion row,
// a few categories) factor their blocks in fixed storage.
constexpr int small_block = 8;

// The blocks Q_u = Z_u' H^{-1} Z_u of unit u (k x k, row-major into q).
void unit_inverse_block(const PredictorForm& form, size_t u, const double* h, const int* index,
                        std::vector<double>& q) {
  const size_t k = form.unit_p[u + 1] - form.unit_p[u];
  const PredictorForm::Pairs& ip = form.inverse;
  q.assign(k * k, 0.0);
  for (size_t ab = 0; ab < k * k; ++ab) {
    const size_t pair = form.pair_start[u] + ab;
    for (size_t p = ip.p[pair]; p < ip.p[pair + 1]; ++p)
      q[ab] += ip.weight[p] * h[index[ip.entry[p]]];
  }
}

// Columns v_c of a square root of the positive semi-definite block Q
// (Q = sum_c v_c v_c'), into v (row-major, k x k: v[a k + c]). Rounding
// below zero is taken as 0; a NaN is carried into every direction.
void block_square_root(const std::vector<double>& q, size_t k, std::vector<double>& v) {
  v.assign(k * k, 0.0);
  bool diagonal = true;
  for (size_t a = 0; a < k; ++a)
    for (size_t b = 0; b < k; ++b)
      if (a != b && q[a * k + b] != 0.0) diagonal = false;
  if (diagonal) {
    // (a row without random effects leaves its block diagonal)
    for (size_t a = 0; a < k; ++a) {
      const double d = q[a * k + a];
      v[a * k + a] = std::isnan(d) ? d : std::sqrt(std::max(d, 0.0));
    }
    return;
  }
  for (double e : q)
    if (std::isnan(e)) {
      v.assign(k * k, e);
      return;
    }
  // Blocks of a few predictors stay off the heap.
  typedef Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor,
                        small_block, small_block>
      Block;
  const Eigen::Index m = static_cast<Eigen::Index>(k);
  // Q = P' L D L' P: the columns of P' L D^{1/2}.
  auto root_of = [&](auto block) {
    const Eigen::LDLT<decltype(block)> ldlt(block);
    decltype(block) root = ldlt.matrixL();
    root = ldlt.transpositionsP().transpose() *
           (root * ldlt.vectorD().cwiseMax(0.0).cwiseSqrt().asDiagonal());
    for (Eigen::Index a = 0; a < m; ++a)
      for (Eigen::Index c = 0; c < m; ++c) v[static_cast<size_t>(a * m + c)] = root(a, c);
  };
  const Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>
      block(q.data(), m, m);
  if (m <= small_block)
    root_of(Block(block));
  else
    root_of(Eigen::MatrixXd(block));
}

}  // namespace

namespace {

// Half the third derivative of every slot's f_k at the held point, for
// forms of one slot per unit whose g reads no variable directly: the
// derivatives of 1/2 sum_k f_k'' from one third-order sweep along the
// indicator of all slots, which the inner Hessian's sweep has usually left
// in place at first order.
void hold_third(PredictorForm& form) {
  if (form.third_held) return;
  const size_t n = form.n_domain, m = form.n_slots();
  if (!form.ones_held) {
    slot_direction(form, [](size_t) { return 1.0; });
    form.fun.Forward(1, form.dir);
    form.ones_held = true;
  }
  form.zero.resize(n + m);
  for (size_t j = 0; j < n + m; ++j) form.zero[j] = 0.0;
  form.fun.Forward(2, form.zero);
  form.weight.resize(3);
  form.weight[0] = 0.0;
  form.weight[1] = 0.0;
  form.weight[2] = 1.0;
  const CppAD::vector<double> dw = form.fun.Reverse(3, form.weight);
  form.slot_third.resize(m);
  for (size_t k = 0; k < m; ++k) form.slot_third[k] = dw[3 * (n + k)];
  form.third_held = true;
}

// The trace of a form of one slot per unit whose g reads no variable
// directly: 1/2 sum_k q_k z_k times the third derivative of f_k, with
// q_k = z_k' H^{-1} z_k.
void trace_from_third(const AdTape& tape, PredictorForm& form, const double* h, const int* index,
                      double* acc) {
  hold_third(form);
  const bool mapped = tape.mapped();
  const PredictorForm::Pairs& ip = form.inverse;
  for (size_t k = 0; k < form.n_slots(); ++k) {
    double q = 0.0;
    for (size_t p = ip.p[k]; p < ip.p[k + 1]; ++p) q += ip.weight[p] * h[index[ip.entry[p]]];
    const double third = q * form.slot_third[k];
    for (size_t e = form.row_p[k]; e < form.row_p[k + 1]; ++e) {
      const size_t j = form.row_pos[e];
      acc[mapped ? tape.local_to_global[j] : j] += form.row_val[e] * third;
    }
  }
}

}  // namespace

void predictor_trace(const AdTape& tape, PredictorForm& form, const double* h, const int* index,
                     double* acc) {
  sweep_point(tape, form);
  if (form.max_unit_slots == 1 && form.direct.empty()) {
    trace_from_third(tape, form, h, index, acc);
    return;
  }
  const size_t n = form.n_domain, m = form.n_slots(), width = form.max_unit_slots;
  // sum_ab Q_ab F_ab = sum_c v_c' F v_c: the sweep along the c-th column of
  // every unit's square root gives 1/2 of the c-th term.
  form.per_slot.assign(m * width, 0.0);
  std::vector<double> q, v;
  for (size_t u = 0; u < form.n_units(); ++u) {
    const size_t begin = form.unit_p[u], k = form.unit_p[u + 1] - begin;
    if (k == 0) continue;
    unit_inverse_block(form, u, h, index, q);
    block_square_root(q, k, v);
    for (size_t a = 0; a < k; ++a)
      for (size_t c = 0; c < k; ++c) form.per_slot[(begin + a) * width + c] = v[a * k + c];
  }
  form.ones_held = false;
  form.zero.resize(n + m);
  for (size_t j = 0; j < n + m; ++j) form.zero[j] = 0.0;
  form.weight.resize(3);
  form.weight[0] = 0.0;
  form.weight[1] = 0.0;
  form.weight[2] = 1.0;
  const bool mapped = tape.mapped();
  auto global = [&](size_t j) { return mapped ? tape.local_to_global[j] : j; };
  for (size_t c = 0; c < width; ++c) {
    slot_direction(form, [&](size_t k) { return form.per_slot[k * width + c]; });
    // (square roots of blocks of lower rank end in zero columns)
    bool zero = true;
    for (size_t k = 0; k < m && zero; ++k) zero = form.dir[n + k] == 0.0;
    if (zero) continue;
    form.fun.Forward(1, form.dir);
    form.fun.Forward(2, form.zero);
    const CppAD::vector<double> dw = form.fun.Reverse(3, form.weight);
    // hyper-parameters directly; fixed and random effects through eta
    for (size_t j = 0; j < n; ++j) acc[global(j)] += dw[3 * j];
    for (size_t k = 0; k < m; ++k) {
      const double third = dw[3 * (n + k)];
      for (size_t e = form.row_p[k]; e < form.row_p[k + 1]; ++e)
        acc[global(form.row_pos[e])] += form.row_val[e] * third;
    }
  }
}
