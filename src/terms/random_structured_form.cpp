/*
 * Builds, for a structured-precision term, index lists that map each part Q_k of the precision
 * onto the entries of the tape's inner Hessian, and a small recorded function from the
 * hyper-parameters to the coefficients c_k. build checks the tape and makes both. inner_hessian
 * and trace then re-read the hyper-parameters from tape.x_local, evaluate c (or its Jacobian) and
 * sweep the lists. Clones share the const lists and copy the recorded function and the gathered
 * values.
 */
#include "terms/random_structured_form.h"

#include <cstdint>
#include <unordered_map>
#include <utility>

#include "taping/tape_blocks.h"
#include "taping/taping_point.h"

namespace {

// Inner Hessian entries of every unordered pair of local random effects,
// keyed by lo * n + hi; false when an entry is not between two random effects.
bool entries_by_pair(const AdTape& tape, const std::vector<char>& is_gamma,
                     std::unordered_map<std::uint64_t, std::vector<size_t>>& at) {
  // Several entries may hold one pair (both triangles, or repeats), so each key keeps a list of
  // them; build gives trace only the first one listed.
  const AdSparseRCV& s = tape.hes_inner;
  const size_t n = is_gamma.size();
  at.reserve(s.nnz());
  for (size_t e = 0; e < s.nnz(); ++e) {
    const size_t r = s.row()[e], c = s.col()[e];
    // Any entry touching a position outside 0..n-1 or a non-random-effect makes the closed form
    // inapplicable, and build then returns null.
    if (r >= n || c >= n || !is_gamma[r] || !is_gamma[c]) return false;
    const size_t lo = std::min(r, c), hi = std::max(r, c);
    // With n = 10, entries (7, 3) and (3, 7) both land under key 3 * 10 + 7 = 37.
    at[static_cast<std::uint64_t>(lo) * n + hi].push_back(e);
  }
  return true;
}

// The tape positions of the effects, when each is a distinct random effect.
bool effect_locals(const density_data& d, const std::vector<char>& is_gamma, size_t n_effects) {
  if (d.gamma_local.size() < n_effects) return false;
  // seen rejects a tape position used by two effects, so each column of the parts maps to its own
  // position; with n_effects = 0 this succeeds trivially.
  std::vector<char> seen(is_gamma.size(), 0);
  for (size_t k = 0; k < n_effects; ++k) {
    const size_t l = d.gamma_local[k];
    if (l >= is_gamma.size() || !is_gamma[l] || seen[l]) return false;
    seen[l] = 1;
  }
  return true;
}

}  // namespace

std::unique_ptr<StructuredForm> StructuredForm::build(const AdTape& tape, const density_data& d,
                                                      const Config& config,
                                                      const StructuredPrecision& structure) {
  const size_t n_domain = tape.fun.Domain();
  // The lists assume the inner Hessian of one scalar output with unit weight, and that theta_local
  // lines up one to one with the structure's hyper-parameters.
  if (tape.fun.Range() != 1 || tape.hes_weight.size() != 1 || tape.hes_weight[0] != 1.0 ||
      tape.x_local.size() != n_domain || d.theta_local.size() != structure.n_hyper)
    return nullptr;
  const std::vector<char> is_gamma = random_effect_locals(tape);
  const size_t n_effects = static_cast<size_t>(d.gamma_map.ncol());
  std::unordered_map<std::uint64_t, std::vector<size_t>> at;
  if (!entries_by_pair(tape, is_gamma, at) || !effect_locals(d, is_gamma, n_effects))
    return nullptr;
  // Hyper-parameters must lie on the tape and not be random effects, so gather_hyper can read them
  // from x_local.
  for (size_t l : d.theta_local)
    if (l >= n_domain || is_gamma[l]) return nullptr;

  auto entries = std::make_shared<Entries>();
  entries->n_entries = tape.hes_inner.nnz();
  entries->hess_start.push_back(0);
  entries->pair_start.push_back(0);
  for (const CscMatrix& part : structure.parts) {
    for (size_t c = 0; c + 1 < part.p.size(); ++c) {
      // Each stored entry (i, c) of a part is one precision entry between effects i and c, looked
      // up at their tape positions; a pair the inner Hessian does not hold means the pattern
      // differs and build gives up.
      for (int k = part.p[c]; k < part.p[c + 1]; ++k) {
        const size_t i = static_cast<size_t>(part.i[k]);
        const size_t a = d.gamma_local[i], b = d.gamma_local[c];
        const auto found =
            at.find(static_cast<std::uint64_t>(std::min(a, b)) * n_domain + std::max(a, b));
        if (found == at.end()) return nullptr;
        // Every tape entry for the pair gets the part's value, so inner_hessian fills both
        // triangles when the tape stores both.
        for (size_t e : found->second) {
          entries->hess_entry.push_back(e);
          entries->hess_value.push_back(part.x[k]);
        }
        entries->pair_entry.push_back(found->second.front());
        // The pair is listed once, doubled off the diagonal for the transposed entry: part value
        // 0.5 at (2, 0) gives 1.0 times W at one entry, i.e. W_20 Q_20 + W_02 Q_02 for symmetric
        // W.
        entries->pair_value.push_back(i == c ? part.x[k] : 2.0 * part.x[k]);
      }
    }
    // Closing offsets of this part, so after the loop each start list has one more element than
    // there are parts.
    entries->hess_start.push_back(entries->hess_entry.size());
    entries->pair_start.push_back(entries->pair_entry.size());
  }

  std::unique_ptr<StructuredForm> form(new StructuredForm());
  form->entries_ = std::move(entries);
  form->hyper_local_ = d.theta_local;
  form->gather_hyper(tape);
  AdTape recorded;
  // The coefficient function is recorded at the current hyper-parameter values; it must give one
  // coefficient per part, which the range check below enforces.
  record_density(form->hyper_, [&](const AdVec& ax) {
    std::vector<AdDouble> hyper(ax.size());
    for (size_t k = 0; k < ax.size(); ++k) hyper[k] = ax[k];
    const std::vector<AdDouble> coef = structured_coefficients(hyper, d, config, structure);
    AdVec out(coef.size());
    for (size_t k = 0; k < coef.size(); ++k) out[k] = coef[k];
    return out;
  }, recorded);
  if (recorded.fun.Range() != structure.parts.size()) return nullptr;
  // swap moves the recorded function in without copying its tape.
  form->coef_fun_.swap(recorded.fun);
  return form;
}

std::unique_ptr<StructuredForm> StructuredForm::clone() const {
  std::unique_ptr<StructuredForm> copy(new StructuredForm());
  // Only the const lists are shared; the recorded function and hyper values are copied, so
  // evaluations through a clone change only the clone's own state.
  copy->entries_ = entries_;
  copy->coef_fun_ = coef_fun_;
  copy->hyper_local_ = hyper_local_;
  copy->hyper_ = hyper_;
  return copy;
}

void StructuredForm::gather_hyper(const AdTape& tape) {
  hyper_.resize(hyper_local_.size());
  for (size_t k = 0; k < hyper_local_.size(); ++k) hyper_[k] = tape.x_local[hyper_local_[k]];
}

bool StructuredForm::fits(const AdTape& tape) const {
  const size_t n = tape.x_local.size();
  // The lists index inner Hessian entries by position, so a changed point size or entry count
  // since build refuses the tape.
  if (n != tape.fun.Domain() || tape.hes_inner.nnz() != entries_->n_entries) return false;
  for (size_t l : hyper_local_)
    if (l >= n) return false;
  return true;
}

bool StructuredForm::inner_hessian(AdTape& tape) {
  AdSparseRCV& s = tape.hes_inner;
  if (!fits(tape)) return false;
  gather_hyper(tape);
  // An order-0 forward sweep gives each c_k at the current hyper-parameters.
  const AdDblVec coef = coef_fun_.Forward(0, hyper_);
  const Entries& en = *entries_;
  if (coef.size() + 1 != en.hess_start.size()) return false;
  // Starting at zero, each entry accumulates -c_k times each part's value there; entries no part
  // reaches end at zero.
  std::vector<double> value(s.nnz(), 0.0);
  for (size_t k = 0; k < coef.size(); ++k)
    for (size_t t = en.hess_start[k]; t < en.hess_start[k + 1]; ++t)
      value[en.hess_entry[t]] -= coef[k] * en.hess_value[t];
  for (size_t e = 0; e < value.size(); ++e) s.set(e, value[e]);
  return true;
}

bool StructuredForm::trace(AdTape& tape, const double* h, const int* index, double* acc) {
  if (!fits(tape)) return false;
  gather_hyper(tape);
  const size_t n_hyper = hyper_.size();
  const Entries& en = *entries_;
  const size_t n_parts = en.pair_start.size() - 1;
  // CppAD lays the Jacobian out row-major, so jac[k * n_hyper + j] is dc_k/dtheta_j.
  const AdDblVec jac = coef_fun_.Jacobian(hyper_);
  if (jac.size() != n_parts * n_hyper) return false;
  // <W, Q_k> for every part, then the chain rule through c_k.
  std::vector<double> inner(n_parts, 0.0);
  for (size_t k = 0; k < n_parts; ++k)
    for (size_t t = en.pair_start[k]; t < en.pair_start[k + 1]; ++t)
      inner[k] += en.pair_value[t] * h[index[en.pair_entry[t]]];
  const bool mapped = tape.mapped();
  for (size_t j = 0; j < n_hyper; ++j) {
    double sum = 0.0;
    for (size_t k = 0; k < n_parts; ++k) sum += jac[k * n_hyper + j] * inner[k];
    const size_t l = hyper_local_[j];
    // The minus sign comes from f'' = -sum_k c_k Q_k; the result goes to the global index when the
    // tape maps its locals, else to the local one.
    acc[mapped ? tape.local_to_global[l] : l] -= 0.5 * sum;
  }
  return true;
}
