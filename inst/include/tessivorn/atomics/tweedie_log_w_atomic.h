// log W(z, a) = log sum_{j >= 1} exp(j z - lgamma(j + 1) - lgamma(j a)), the
// series of the Tweedie density for 1 < p < 2 (a = (2 - p) / (p - 1), z
// collecting y, the dispersion and p), as a CppAD atomic with two
// arguments. The terms are unimodal in j: the sum starts at the largest
// term, near j = exp((z - a log a) / (1 + a)), and walks down and up until
// the terms fall below the largest by a factor of exp(-37), then adds them
// by log-sum-exp, so W neither overflows nor loses its digits where the
// largest term is far from j = 1. The bounds follow the arguments at every
// evaluation. Derivatives are moments of the terms' derivatives under the
// weights term / W (value, gradient, Hessian and third derivatives):
// forward Taylor coefficients to order 3, reverse to order 2.
#ifndef TESSIVORN_ATOMICS_TWEEDIE_LOG_W_ATOMIC_H
#define TESSIVORN_ATOMICS_TWEEDIE_LOG_W_ATOMIC_H

#include <Rmath.h>
#include <tessivorn/common.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace tessivorn {
namespace detail {

// A term below the largest by this much in log adds less than 1e-16 to W.
constexpr double tweedie_series_drop = 37.0;
// Terms an evaluation may add before it gives up (a dispersion near 0).
constexpr double tweedie_series_max_terms = 1e7;

// log W and its derivatives in (z, a): g = (d/dz, d/da); h = (zz, za, aa);
// t[k] = the third derivative with k derivatives in a and 3 - k in z.
struct TweedieSeries {
  double log_w = 0.0;
  double g[2] = {0.0, 0.0};
  double h[3] = {0.0, 0.0, 0.0};
  double t[4] = {0.0, 0.0, 0.0, 0.0};

  double hess(size_t i, size_t j) const { return h[i + j]; }
  double third(size_t i, size_t j, size_t k) const { return t[i + j + k]; }
};

inline double tweedie_log_term(double j, double z, double a) {
  return j * z - std::lgamma(j + 1.0) - std::lgamma(j * a);
}

// psi, psi' and psi'' at x > 0 from one evaluation of R's dpsifn, which
// digamma(), trigamma() and tetragamma() each repeat for their own order
// (the series spends most of its time there); dpsifn gives
// (-1)^(k+1) psi^(k)(x) / k!. Those functions where it fails or underflows.
inline void tweedie_polygammas(double x, double* psi) {
  double scaled[3];
  int underflows = 0, failure = 0;
  ::Rf_dpsifn(x, 0, 1, 3, scaled, &underflows, &failure);
  if (failure != 0 || underflows != 0) {
    psi[0] = ::Rf_digamma(x);
    psi[1] = ::Rf_trigamma(x);
    psi[2] = ::Rf_tetragamma(x);
    return;
  }
  psi[0] = -scaled[0];
  psi[1] = scaled[1];
  psi[2] = -2.0 * scaled[2];
}

// false when the arguments are outside the domain or the series too long.
inline bool tweedie_series(double z, double a, bool with_derivatives, TweedieSeries& s) {
  if (!std::isfinite(z) || !std::isfinite(a) || a <= 0.0) return false;
  const double peak = std::exp((z - a * std::log(a)) / (1.0 + a));
  if (!(peak < tweedie_series_max_terms)) return false;
  const double j0 = std::max(1.0, std::round(peak));
  std::vector<double> js, ls;
  double top = tweedie_log_term(j0, z, a);
  js.push_back(j0);
  ls.push_back(top);
  for (double j = j0 - 1.0; j >= 1.0; j -= 1.0) {
    const double l = tweedie_log_term(j, z, a);
    if (l < top - tweedie_series_drop) break;
    top = std::max(top, l);
    js.push_back(j);
    ls.push_back(l);
  }
  for (double j = j0 + 1.0;; j += 1.0) {
    const double l = tweedie_log_term(j, z, a);
    if (l < top - tweedie_series_drop) break;
    if (j - j0 > tweedie_series_max_terms) return false;
    top = std::max(top, l);
    js.push_back(j);
    ls.push_back(l);
  }
  double sum = 0.0;
  for (double l : ls) sum += std::exp(l - top);
  s.log_w = top + std::log(sum);
  if (!with_derivatives) return true;

  // Per term: u = (j, -j psi(j a)) is the gradient of the log term, its
  // only second and third derivatives are e = -j^2 psi'(j a) and
  // -j^3 psi''(j a), both in a alone.
  const size_t n = js.size();
  std::vector<double> w(n), ua(n), e(n);
  double mean_z = 0.0, mean_a = 0.0, mean_e = 0.0, mean_third = 0.0;
  for (size_t k = 0; k < n; ++k) {
    const double j = js[k];
    double psi[3];
    tweedie_polygammas(j * a, psi);
    w[k] = std::exp(ls[k] - s.log_w);
    ua[k] = -j * psi[0];
    e[k] = -j * j * psi[1];
    mean_z += w[k] * j;
    mean_a += w[k] * ua[k];
    mean_e += w[k] * e[k];
    mean_third += w[k] * (-j * j * j * psi[2]);
  }
  double zz = 0, za = 0, aa = 0, zzz = 0, zza = 0, zaa = 0, aaa = 0, ez = 0, ea = 0;
  for (size_t k = 0; k < n; ++k) {
    const double dz = js[k] - mean_z, da = ua[k] - mean_a, de = e[k] - mean_e;
    zz += w[k] * dz * dz;
    za += w[k] * dz * da;
    aa += w[k] * da * da;
    zzz += w[k] * dz * dz * dz;
    zza += w[k] * dz * dz * da;
    zaa += w[k] * dz * da * da;
    aaa += w[k] * da * da * da;
    ez += w[k] * de * dz;
    ea += w[k] * de * da;
  }
  s.g[0] = mean_z;
  s.g[1] = mean_a;
  s.h[0] = zz;
  s.h[1] = za;
  s.h[2] = mean_e + aa;
  s.t[0] = zzz;
  s.t[1] = zza;
  s.t[2] = zaa + ez;
  s.t[3] = mean_third + 3.0 * ea + aaa;
  return true;
}

// The series with its derivatives at (z, a), remembered per thread: z and a
// do not depend on the mean, so every sweep of an inner optimisation (which
// moves only the random effects) asks for the same series again, and each
// costs a polygamma evaluation per term. Keys are the arguments' bits; the
// memory is bounded by starting over when it is full.
constexpr size_t tweedie_series_memory = 1u << 18;

struct TweedieArgs {
  std::uint64_t z, a;
  bool operator==(const TweedieArgs& o) const { return z == o.z && a == o.a; }
};

// (the odd multiplier of Fibonacci hashing spreads a's bits before they
// are combined with z's)
constexpr std::uint64_t tweedie_hash_multiplier = 0x9e3779b97f4a7c15ULL;

struct TweedieArgsHash {
  size_t operator()(const TweedieArgs& k) const {
    const std::hash<std::uint64_t> h;
    return h(k.z) ^ (h(k.a) * tweedie_hash_multiplier);
  }
};

inline bool tweedie_series_remembered(double z, double a, TweedieSeries& s) {
  thread_local std::unordered_map<TweedieArgs, TweedieSeries, TweedieArgsHash> known;
  TweedieArgs key;
  std::memcpy(&key.z, &z, sizeof z);
  std::memcpy(&key.a, &a, sizeof a);
  const auto hit = known.find(key);
  if (hit != known.end()) {
    s = hit->second;
    return true;
  }
  if (!tweedie_series(z, a, true, s)) return false;
  if (known.size() >= tweedie_series_memory) known.clear();
  known.emplace(key, s);
  return true;
}

class atomic_tweedie_log_w : public CppAD::atomic_four<double> {
 public:
  atomic_tweedie_log_w() : CppAD::atomic_four<double>("tweedie_log_w") {}

  bool for_type(size_t, const CppAD::vector<CppAD::ad_type_enum>& type_x,
                CppAD::vector<CppAD::ad_type_enum>& type_y) override {
    if (type_x.size() != 2 || type_y.size() != 1) return false;
    type_y[0] = std::max(std::max(type_x[0], type_x[1]), CppAD::constant_enum);
    return true;
  }

  bool forward(size_t, const CppAD::vector<bool>&, size_t order_low, size_t order_up,
               const CppAD::vector<double>& taylor_x,
               CppAD::vector<double>& taylor_y) override {
    const size_t q = order_up + 1;
    if (order_up > 3 || taylor_x.size() < 2 * q) return false;
    TweedieSeries s;
    if (!tweedie_series_remembered(taylor_x[0], taylor_x[q], s)) return false;
    taylor_y.resize(q);
    double x[2][4] = {{0, 0, 0, 0}, {0, 0, 0, 0}};
    for (size_t i = 0; i < 2; ++i)
      for (size_t k = 0; k < q; ++k) x[i][k] = taylor_x[i * q + k];
    for (size_t k = order_low; k <= order_up; ++k) {
      double y = 0.0;
      if (k == 0) y = s.log_w;
      for (size_t i = 0; i < 2 && k > 0; ++i) y += s.g[i] * x[i][k];
      for (size_t i = 0; i < 2; ++i)
        for (size_t j = 0; j < 2; ++j) {
          if (k == 2) y += 0.5 * s.hess(i, j) * x[i][1] * x[j][1];
          if (k == 3) y += s.hess(i, j) * x[i][1] * x[j][2];
          for (size_t l = 0; l < 2 && k == 3; ++l)
            y += s.third(i, j, l) * x[i][1] * x[j][1] * x[l][1] / 6.0;
        }
      taylor_y[k] = y;
    }
    return true;
  }

  bool reverse(size_t, const CppAD::vector<bool>&, size_t order_up,
               const CppAD::vector<double>& taylor_x, const CppAD::vector<double>&,
               CppAD::vector<double>& partial_x,
               const CppAD::vector<double>& partial_y) override {
    const size_t q = order_up + 1;
    if (order_up > 2 || taylor_x.size() < 2 * q || partial_y.size() < q) return false;
    TweedieSeries s;
    if (!tweedie_series_remembered(taylor_x[0], taylor_x[q], s)) return false;
    double x[2][3] = {{0, 0, 0}, {0, 0, 0}};
    for (size_t i = 0; i < 2; ++i)
      for (size_t k = 0; k < q; ++k) x[i][k] = taylor_x[i * q + k];
    const double py1 = q > 1 ? partial_y[1] : 0.0, py2 = q > 2 ? partial_y[2] : 0.0;
    partial_x.resize(2 * q);
    for (size_t i = 0; i < 2; ++i) {
      double h1 = 0.0, h2 = 0.0, t11 = 0.0;  // (H x1)_i, (H x2)_i, T[x1, x1, i]
      for (size_t j = 0; j < 2; ++j) {
        h1 += s.hess(i, j) * x[j][1];
        h2 += s.hess(i, j) * x[j][2];
        for (size_t l = 0; l < 2; ++l) t11 += s.third(i, j, l) * x[j][1] * x[l][1];
      }
      partial_x[i * q] = partial_y[0] * s.g[i] + py1 * h1 + py2 * (h2 + 0.5 * t11);
      if (q > 1) partial_x[i * q + 1] = py1 * s.g[i] + py2 * h1;
      if (q > 2) partial_x[i * q + 2] = py2 * s.g[i];
    }
    return true;
  }

  bool jac_sparsity(size_t, bool, const CppAD::vector<bool>& ident_zero_x,
                    const CppAD::vector<bool>& select_x,
                    const CppAD::vector<bool>& select_y,
                    CppAD::sparse_rc<CppAD::vector<size_t> >& pattern_out) override {
    if (select_x.size() != 2 || select_y.size() != 1) return false;
    std::vector<size_t> cols;
    for (size_t i = 0; i < 2; ++i)
      if (select_x[i] && select_y[0] && !(ident_zero_x.size() == 2 && ident_zero_x[i]))
        cols.push_back(i);
    pattern_out.resize(1, 2, cols.size());
    for (size_t k = 0; k < cols.size(); ++k) pattern_out.set(k, 0, cols[k]);
    return true;
  }

  bool hes_sparsity(size_t, const CppAD::vector<bool>& select_x,
                    const CppAD::vector<bool>& select_y,
                    CppAD::sparse_rc<CppAD::vector<size_t> >& pattern_out) override {
    if (select_x.size() != 2 || select_y.size() != 1) return false;
    std::vector<size_t> on;
    for (size_t i = 0; i < 2; ++i)
      if (select_x[i] && select_y[0]) on.push_back(i);
    pattern_out.resize(2, 2, on.size() * on.size());
    size_t k = 0;
    for (size_t i : on)
      for (size_t j : on) pattern_out.set(k++, i, j);
    return true;
  }

  bool rev_depend(size_t, const CppAD::vector<bool>&, CppAD::vector<bool>& depend_x,
                  const CppAD::vector<bool>& depend_y) override {
    if (depend_y.size() != 1) return false;
    depend_x.resize(2);
    depend_x[0] = depend_x[1] = depend_y[0];
    return true;
  }

  ~atomic_tweedie_log_w() override {}
};

inline atomic_tweedie_log_w& tweedie_log_w_atomic_instance() {
  static atomic_tweedie_log_w op;
  return op;
}

// log W(z, a) recorded as one atomic call.
inline CppAD::AD<double> tweedie_log_w(const CppAD::AD<double>& z,
                                       const CppAD::AD<double>& a) {
  CppAD::vector<CppAD::AD<double> > ax(2), ay(1);
  ax[0] = z;
  ax[1] = a;
  tweedie_log_w_atomic_instance()(0, ax, ay);
  return ay[0];
}

}  // namespace detail
}  // namespace tessivorn

#endif
