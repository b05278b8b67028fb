// y = x' Q x for a fixed sparse symmetric Q as one CppAD atomic call. Each Q
// is registered as a Payload under a call id, which the tape records, so one
// process-wide atomic serves every random-effect tape and its clones on any
// thread. Registration returns the owning handle of the payload: the tapes
// that record the call hold it (clones share it), and when the last one is
// freed the payload is freed and its call id retired. Values and derivatives
// to second order; exact Jacobian and Hessian sparsity from the pattern of Q.
#ifndef TESSIVORN_ATOMICS_QUADFORM_ATOMIC_H
#define TESSIVORN_ATOMICS_QUADFORM_ATOMIC_H

#include <tessivorn/common.h>
#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tessivorn {
namespace quadform {

// Upper triangle (row <= column) of a symmetric n x n matrix in compressed
// columns, with the patterns derived from it by fill_patterns.
struct Payload {
  std::vector<int> p;
  std::vector<int> i;
  std::vector<double> x;
  std::vector<double> weight;  // 1 on the diagonal, 2 off it
  size_t n = 0;
  std::vector<size_t> pattern_rows, pattern_cols;  // both triangles, sorted
  std::vector<unsigned char> used;                 // argument touched by Q
  size_t call_id = 0;                              // set on registration
};

// Validates the compressed columns and fills weight, used and the Hessian
// pattern. Stops (R error) on malformed input, before anything is registered.
inline void fill_patterns(Payload& payload) {
  if (payload.i.size() != payload.x.size())
    Rcpp::stop("quadform: CSC i and x length mismatch");
  if (payload.p.size() != payload.n + 1)
    Rcpp::stop("quadform: CSC p length must be n + 1");
  const size_t nnz = payload.i.size();
  if (payload.p[0] != 0 || static_cast<size_t>(payload.p[payload.n]) != nnz)
    Rcpp::stop("quadform: CSC p must start at 0 and end at length(i) (%d)",
               static_cast<int>(nnz));
  for (size_t c = 0; c < payload.n; ++c)
    if (payload.p[c] > payload.p[c + 1])
      Rcpp::stop("quadform: CSC p must be non-decreasing (column %d)",
                 static_cast<int>(c));
  payload.weight.assign(nnz, 0.0);
  payload.used.assign(payload.n, 0);
  std::set<std::pair<size_t, size_t> > pairs;
  for (size_t c = 0; c < payload.n; ++c) {
    for (int k = payload.p[c]; k < payload.p[c + 1]; ++k) {
      const int r = payload.i[k];
      if (r < 0)
        Rcpp::stop("quadform: CSC row index %d is negative (col=%d)", r,
                   static_cast<int>(c));
      if (static_cast<size_t>(r) > c)
        Rcpp::stop("quadform: expected upper-triangle CSC (row <= col); got row=%d col=%d",
                   r, static_cast<int>(c));
      const size_t row = static_cast<size_t>(r);
      payload.weight[k] = row == c ? 1.0 : 2.0;
      payload.used[row] = 1;
      payload.used[c] = 1;
      pairs.insert(std::make_pair(row, c));
      pairs.insert(std::make_pair(c, row));
    }
  }
  payload.pattern_rows.clear();
  payload.pattern_cols.clear();
  for (const auto& rc : pairs) {
    payload.pattern_rows.push_back(rc.first);
    payload.pattern_cols.push_back(rc.second);
  }
}

// u' Q v for the full symmetric Q of the payload.
inline double bilinear(const Payload& payload, const double* u, const double* v) {
  double sum = 0.0;
  for (size_t c = 0; c < payload.n; ++c) {
    for (int k = payload.p[c]; k < payload.p[c + 1]; ++k) {
      const size_t r = static_cast<size_t>(payload.i[k]);
      const double a = payload.x[k];
      if (r == c) sum += a * u[r] * v[c];
      else sum += a * (v[r] * u[c] + u[r] * v[c]);
    }
  }
  return sum;
}

class atomic_quadform : public CppAD::atomic_four<double> {
 public:
  atomic_quadform() : CppAD::atomic_four<double>("quadform") {}

  // Validates the payload and registers it under a new call id. The payload
  // lives as long as the returned handle or a copy of it; a tape recording
  // the call must hold one for as long as it can be evaluated.
  std::shared_ptr<const Payload> register_payload(Payload&& payload) {
    fill_patterns(payload);
    std::unique_ptr<Payload> owned(new Payload(std::move(payload)));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      owned->call_id = next_call_id_++;
      live_[owned->call_id] = owned.get();
    }
    // Should the handle fail to allocate, its deleter retires the payload.
    return std::shared_ptr<const Payload>(owned.release(),
                                          [this](const Payload* q) { retire(q); });
  }

  std::shared_ptr<const Payload> register_diagonal(const std::vector<double>& d) {
    Payload payload;
    payload.n = d.size();
    payload.p.resize(d.size() + 1);
    payload.i.resize(d.size());
    for (size_t k = 0; k < d.size(); ++k) {
      payload.p[k] = static_cast<int>(k);
      payload.i[k] = static_cast<int>(k);
    }
    payload.p[d.size()] = static_cast<int>(d.size());
    payload.x = d;
    return register_payload(std::move(payload));
  }

  // Number of payloads alive (registered and not yet freed).
  size_t live_payloads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return live_.size();
  }

  bool for_type(size_t call_id, const CppAD::vector<CppAD::ad_type_enum>& type_x,
                CppAD::vector<CppAD::ad_type_enum>& type_y) override {
    const Payload* q = find(call_id);
    if (q == nullptr || type_x.size() != q->n || type_y.size() != 1) return false;
    CppAD::ad_type_enum type = CppAD::constant_enum;
    for (size_t m = 0; m < q->n; ++m)
      if (q->used[m]) type = std::max(type, type_x[m]);
    type_y[0] = type;
    return true;
  }

  // y(k) = sum_{j <= k} x(j)' Q x(k - j), by symmetry 2 x(0)' Q x(k) + ...;
  // coefficients that are all zero (the higher orders of the Taylor sweeps
  // that differentiate Hessians) contribute nothing and are skipped.
  bool forward(size_t call_id, const CppAD::vector<bool>&, size_t order_low,
               size_t order_up, const CppAD::vector<double>& taylor_x,
               CppAD::vector<double>& taylor_y) override {
    const Payload* q = find(call_id);
    if (q == nullptr || order_up >= 3) return false;
    const size_t n = q->n;
    const size_t nq = order_up + 1;
    if (taylor_x.size() < n * nq) return false;
    taylor_y.resize(nq);

    static thread_local std::vector<double> xs[3];
    bool nonzero[3] = {false, false, false};
    for (size_t k = 0; k < nq; ++k) nonzero[k] = take_order(taylor_x, n, nq, k, xs[k]);
    for (size_t k = order_low; k < nq; ++k) {
      double y = 0.0;
      for (size_t j = 0; 2 * j <= k; ++j) {
        if (!nonzero[j] || !nonzero[k - j]) continue;
        const double term = bilinear(*q, xs[j].data(), xs[k - j].data());
        y += 2 * j == k ? term : 2.0 * term;
      }
      taylor_y[k] = y;
    }
    return true;
  }

  // dy(k)/dx(j) = 2 Q x(k - j), so partial_x(j) = 2 Q s(j) with
  // s(j) = sum_k partial_y(j + k) x(k); one pass over Q serves every order,
  // and an order whose s is zero skips it.
  bool reverse(size_t call_id, const CppAD::vector<bool>&, size_t order_up,
               const CppAD::vector<double>& taylor_x, const CppAD::vector<double>&,
               CppAD::vector<double>& partial_x,
               const CppAD::vector<double>& partial_y) override {
    const Payload* q = find(call_id);
    if (q == nullptr || order_up >= 3) return false;
    const size_t n = q->n;
    const size_t nq = order_up + 1;
    if (taylor_x.size() < n * nq || partial_y.size() < nq) return false;
    partial_x.resize(n * nq);
    for (size_t k = 0; k < n * nq; ++k) partial_x[k] = 0.0;

    static thread_local std::vector<double> s[3];
    size_t active[3];
    size_t n_active = 0;
    for (size_t j = 0; j < nq; ++j) {
      s[j].assign(n, 0.0);
      bool any = false;
      for (size_t k = 0; k + j < nq; ++k) {
        const double py = partial_y[j + k];
        if (py == 0.0) continue;  // NaN is kept: it must propagate
        for (size_t m = 0; m < n; ++m) {
          const double v = py * taylor_x[m * nq + k];
          s[j][m] += v;
          any = any || v != 0.0;
        }
      }
      if (any) active[n_active++] = j;
    }
    if (n_active == 0) return true;
    for (size_t c = 0; c < n; ++c) {
      for (int k = q->p[c]; k < q->p[c + 1]; ++k) {
        const size_t r = static_cast<size_t>(q->i[k]);
        const double a = 2.0 * q->x[k];
        for (size_t t = 0; t < n_active; ++t) {
          const size_t j = active[t];
          const std::vector<double>& sj = s[j];
          if (r == c) {
            partial_x[c * nq + j] += a * sj[c];
          } else {
            partial_x[r * nq + j] += a * sj[c];
            partial_x[c * nq + j] += a * sj[r];
          }
        }
      }
    }
    return true;
  }

  bool jac_sparsity(size_t call_id, bool, const CppAD::vector<bool>& ident_zero_x,
                    const CppAD::vector<bool>& select_x,
                    const CppAD::vector<bool>& select_y,
                    CppAD::sparse_rc<CppAD::vector<size_t> >& pattern_out) override {
    const Payload* q = find(call_id);
    if (q == nullptr || select_x.size() != q->n || select_y.size() != 1) return false;
    std::vector<size_t> cols;
    if (select_y[0]) {
      for (size_t m = 0; m < q->n; ++m) {
        const bool zero = m < ident_zero_x.size() && ident_zero_x[m];
        if (select_x[m] && !zero && q->used[m]) cols.push_back(m);
      }
    }
    pattern_out.resize(1, q->n, cols.size());
    for (size_t k = 0; k < cols.size(); ++k) pattern_out.set(k, 0, cols[k]);
    return true;
  }

  bool hes_sparsity(size_t call_id, const CppAD::vector<bool>& select_x,
                    const CppAD::vector<bool>& select_y,
                    CppAD::sparse_rc<CppAD::vector<size_t> >& pattern_out) override {
    const Payload* q = find(call_id);
    if (q == nullptr || select_x.size() != q->n || select_y.size() != 1) return false;
    std::vector<size_t> keep;
    if (select_y[0]) {
      for (size_t k = 0; k < q->pattern_rows.size(); ++k)
        if (select_x[q->pattern_rows[k]] && select_x[q->pattern_cols[k]])
          keep.push_back(k);
    }
    pattern_out.resize(q->n, q->n, keep.size());
    for (size_t k = 0; k < keep.size(); ++k)
      pattern_out.set(k, q->pattern_rows[keep[k]], q->pattern_cols[keep[k]]);
    return true;
  }

  bool rev_depend(size_t call_id, const CppAD::vector<bool>& ident_zero_x,
                  CppAD::vector<bool>& depend_x,
                  const CppAD::vector<bool>& depend_y) override {
    const Payload* q = find(call_id);
    if (q == nullptr || ident_zero_x.size() != q->n) return false;
    depend_x.resize(q->n);
    const bool wanted = depend_y.size() > 0 && depend_y[0];
    for (size_t m = 0; m < q->n; ++m) depend_x[m] = wanted && q->used[m];
    return true;
  }

  ~atomic_quadform() override {}

 private:
  std::unordered_map<size_t, const Payload*> live_;  // call id -> payload
  size_t next_call_id_ = 0;                          // never reused
  std::mutex mutex_;                                 // guards live_ and next_call_id_

  // The payload of a call id, or null once it has been freed; the lock is
  // held only for the lookup (the tape being evaluated keeps it alive).
  const Payload* find(size_t call_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = live_.find(call_id);
    return it == live_.end() ? nullptr : it->second;
  }

  void retire(const Payload* q) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      live_.erase(q->call_id);
    }
    delete q;
  }

  // Copies one order of the argument coefficients; false when all are zero.
  static bool take_order(const CppAD::vector<double>& taylor_x, size_t n, size_t nq,
                         size_t order, std::vector<double>& out) {
    out.resize(n);
    bool nonzero = false;
    for (size_t m = 0; m < n; ++m) {
      out[m] = taylor_x[m * nq + order];
      nonzero = nonzero || out[m] != 0.0;
    }
    return nonzero;
  }
};

// Never destroyed: tapes freed late at process exit still retire their
// payloads through it.
inline atomic_quadform& quadform_atomic_instance() {
  static atomic_quadform* op = new atomic_quadform();
  return *op;
}

}  // namespace quadform
}  // namespace tessivorn

#endif
