// Left-looking supernodal LDL'. Supernode s, once factorised, waits in the
// list of the first later supernode its rows reach; when that one is
// factorised, s sends its update and moves on to the list of the next
// supernode its rows reach (the linked lists of CHOLMOD's supernodal
// factorisation), so every update is applied exactly when its target is
// assembled and nothing is searched for.
#include "sparse/chol_supernodal.h"

#include "sparse/dense_ldl.h"
#include "sparse/factor_pattern.h"
#include "sparse/symmetric_input.h"

#include <algorithm>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace tessivorn {
namespace chol {

namespace {

typedef Eigen::Map<Eigen::MatrixXd, 0, Eigen::OuterStride<>> Block;
typedef Eigen::Map<const Eigen::MatrixXd, 0, Eigen::OuterStride<>> ConstBlock;

// Descendants this narrow send their update by direct loops: a dense
// product costs more to set up than it saves on one or two columns.
constexpr int narrow_descendant_width = 2;

// When dense blocks pay, measured against the column kernel on the same
// patterns: 1.4-1.5 times slower where no supernode reaches 4 columns
// (independent effects, ar1, nested pairs: a few milliseconds either way),
// faster as soon as one does: 0.55 times with a 24-column block holding 5% of
// the work (sum of squared column counts; crossed 316 x 24 levels), 0.4 on a
// 2-D grid, 0.1 on a crossed design with a 1,114-column block. Dense blocks
// are used when supernodes of dense_width columns or more hold at least
// dense_work_share of the work.
constexpr int dense_width = 4;
constexpr double dense_work_share = 0.02;

// Eigen runs large dense products on as many threads as OpenMP offers unless
// told otherwise, and its threads wait for each other by spinning: on a
// loaded machine one InstEval evaluation on two threads took 1.9 s with the
// products on both and 0.9 s with them on one. The products run on the calling thread; Eigen's setting is
// put back afterwards, to "follow OpenMP" (0) when that is what it was.
class SerialDenseProducts {
 public:
  SerialDenseProducts() : previous_(Eigen::nbThreads()) {
#ifdef _OPENMP
    follows_openmp_ = previous_ == omp_get_max_threads();
#endif
    Eigen::setNbThreads(1);
  }
  ~SerialDenseProducts() { Eigen::setNbThreads(follows_openmp_ ? 0 : previous_); }
  SerialDenseProducts(const SerialDenseProducts&) = delete;
  SerialDenseProducts& operator=(const SerialDenseProducts&) = delete;

 private:
  int previous_;
  bool follows_openmp_ = false;
};

// The numeric phase over one layout, with its buffers.
class SupernodalFactorisation {
 public:
  SupernodalFactorisation(const SupernodalLayout& layout, SupernodalWork& work,
                          std::vector<double>& D)
      : layout_(layout), part_(layout.supernodes), work_(work), D_(D) {}

  void run(const std::vector<int>& perm, const std::vector<int>& L_p,
           std::vector<double>& L_x) {
    const int count = part_.count();
    work_.head.assign(count, -1);
    work_.link.resize(count);
    work_.first_pending.resize(count);
    work_.owner.assign(layout_.n, -1);
    work_.position.resize(layout_.n);
    work_.blocks.resize(layout_.block_start[count]);
    for (int s = 0; s < count; ++s) {
      assemble(s, perm);
      for (int d = work_.head[s]; d >= 0;) {
        const int next = work_.link[d];
        send_update(d, s);
        d = next;
      }
      const int f = part_.first_col[s];
      dense_ldl_panel(block(s), layout_.height(s), layout_.width(s), D_.data() + f,
                      work_.panel);
      write_back(s, L_p, L_x);
      wait_for_next_target(s, layout_.width(s));
    }
  }

 private:
  double* block(int s) { return work_.blocks.data() + layout_.block_start[s]; }
  const int* rows(int s) const { return layout_.rows.data() + layout_.row_start[s]; }

  // Zeroes the block of s, maps its rows to block positions and gathers its
  // columns of the permuted H (lower part; the first of repeated entries).
  void assemble(int s, const std::vector<int>& perm) {
    const int f = part_.first_col[s], w = layout_.width(s), h = layout_.height(s);
    double* B = block(s);
    std::fill(B, B + static_cast<std::ptrdiff_t>(h) * w, 0.0);
    const int* r = rows(s);
    for (int a = 0; a < h; ++a) {
      work_.position[r[a]] = a;
      work_.owner[r[a]] = s;
    }
    for (int j = 0; j < w; ++j) {
      double* column = B + static_cast<std::ptrdiff_t>(j) * h;
      const int hc = perm[f + j];
      for (int k = work_.full_p[hc + 1] - 1; k >= work_.full_p[hc]; --k) {
        const int row = work_.perm_inv[work_.full_i[k]];
        if (row < f + j || work_.owner[row] != s) continue;
        column[work_.position[row]] = work_.full_x[k];
      }
    }
  }

  // Subtracts L_d(rows >= f) D_d L_d(rows in s's columns)' from s's block.
  void send_update(int d, int s) {
    const int f = part_.first_col[s], l = part_.first_col[s + 1], h = layout_.height(s);
    const int hd = layout_.height(d), wd = layout_.width(d);
    const int* rd = rows(d);
    const int p1 = work_.first_pending[d];
    int p2 = p1;
    while (p2 < hd && rd[p2] < l) ++p2;
    const int mr = hd - p1, nc = p2 - p1;
    const double* Ld = block(d);
    const double* Dd = D_.data() + part_.first_col[d];
    double* B = block(s);
    // Block positions of d's rows in s, -1 for rows s does not hold.
    std::vector<int>& rel = work_.relative;
    rel.resize(mr);
    for (int a = 0; a < mr; ++a) {
      const int row = rd[p1 + a];
      rel[a] = work_.owner[row] == s ? work_.position[row] : -1;
    }
    if (wd <= narrow_descendant_width) {
      for (int b = 0; b < nc; ++b) {
        double* column = B + static_cast<std::ptrdiff_t>(rd[p1 + b] - f) * h;
        for (int a = b; a < mr; ++a) {
          if (rel[a] < 0) continue;
          double sum = 0.0;
          for (int t = 0; t < wd; ++t) {
            const double* lt = Ld + static_cast<std::ptrdiff_t>(t) * hd;
            sum += lt[p1 + a] * Dd[t] * lt[p1 + b];
          }
          column[rel[a]] -= sum;
        }
      }
    } else {
      grow(work_.scaled, static_cast<std::size_t>(mr) * wd);
      grow(work_.product, static_cast<std::size_t>(mr) * nc);
      const ConstBlock L_rows(Ld + p1, mr, wd, Eigen::OuterStride<>(hd));
      Block scaled(work_.scaled.data(), mr, wd, Eigen::OuterStride<>(mr));
      scaled = L_rows * Eigen::Map<const Eigen::VectorXd>(Dd, wd).asDiagonal();
      Block product(work_.product.data(), mr, nc, Eigen::OuterStride<>(mr));
      product.noalias() = scaled * L_rows.topRows(nc).transpose();
      for (int b = 0; b < nc; ++b) {
        double* column = B + static_cast<std::ptrdiff_t>(rd[p1 + b] - f) * h;
        const double* c = work_.product.data() + static_cast<std::ptrdiff_t>(b) * mr;
        for (int a = b; a < mr; ++a)
          if (rel[a] >= 0) column[rel[a]] -= c[a];
      }
    }
    wait_for_next_target(d, p2);
  }

  // Links d to the supernode of its row at position p, if any.
  void wait_for_next_target(int d, int p) {
    if (p >= layout_.height(d)) return;
    work_.first_pending[d] = p;
    const int t = part_.of_col[rows(d)[p]];
    work_.link[d] = work_.head[t];
    work_.head[t] = d;
  }

  void write_back(int s, const std::vector<int>& L_p, std::vector<double>& L_x) {
    const int f = part_.first_col[s], w = layout_.width(s), h = layout_.height(s);
    const double* B = block(s);
    for (int j = 0; j < w; ++j) {
      const double* column = B + static_cast<std::ptrdiff_t>(j) * h + j;
      std::copy(column, column + (h - j), L_x.begin() + L_p[f + j]);
    }
  }

  static void grow(std::vector<double>& v, std::size_t size) {
    if (v.size() < size) v.resize(size);
  }

  const SupernodalLayout& layout_;
  const SupernodePartition& part_;
  SupernodalWork& work_;
  std::vector<double>& D_;
};

}  // namespace

SupernodalLayout supernodal_layout(const std::vector<int>& L_p, const std::vector<int>& L_i) {
  if (L_p.empty()) Rcpp::stop("supernodal layout: L_p is empty");
  const int n = static_cast<int>(L_p.size()) - 1;
  check_csc_arrays("supernodal layout: L", L_p, L_i, -1, n, n);
  check_lower_pattern("supernodal layout: L", L_p, L_i, true);
  SupernodalLayout layout;
  layout.n = n;
  layout.supernodes = find_supernodes(L_p, L_i);
  const int count = layout.supernodes.count();
  layout.row_start.assign(1, 0);
  layout.block_start.assign(1, 0);
  for (int s = 0; s < count; ++s) {
    const int f = layout.supernodes.first_col[s];
    layout.rows.insert(layout.rows.end(), L_i.begin() + L_p[f], L_i.begin() + L_p[f + 1]);
    layout.row_start.push_back(static_cast<int>(layout.rows.size()));
    layout.block_start.push_back(layout.block_start.back() +
                                 static_cast<std::size_t>(layout.height(s)) * layout.width(s));
  }
  return layout;
}

bool layout_fits(const SupernodalLayout& layout, const std::vector<int>& L_p) {
  const int count = layout.supernodes.count();
  bool fits = count >= 0 && static_cast<int>(L_p.size()) == layout.n + 1 &&
              layout.supernodes.of_col.size() == static_cast<std::size_t>(layout.n) &&
              layout.row_start.size() == layout.supernodes.first_col.size() &&
              layout.block_start.size() == layout.row_start.size() &&
              (count == 0 ? layout.n == 0 : layout.supernodes.first_col.back() == layout.n);
  for (int s = 0; fits && s < count; ++s) {
    const int f = layout.supernodes.first_col[s];
    for (int j = 0; fits && j < layout.width(s); ++j)
      fits = L_p[f + j + 1] - L_p[f + j] == layout.height(s) - j;
  }
  return fits;
}

bool supernodes_pay(const SupernodalLayout& layout) {
  double total = 0.0, dense = 0.0;
  for (int s = 0; s < layout.supernodes.count(); ++s) {
    const int w = layout.width(s), h = layout.height(s);
    double work = 0.0;
    for (int j = 0; j < w; ++j) work += static_cast<double>(h - j) * (h - j);
    total += work;
    if (w >= dense_width) dense += work;
  }
  return total > 0.0 && dense >= dense_work_share * total;
}

double chol_update_supernodal(const std::vector<int>& H_p, const std::vector<int>& H_i,
                              const std::vector<double>& H_x, const std::vector<int>& perm,
                              const std::vector<int>& L_p, const std::vector<int>& L_i,
                              const SupernodalLayout& layout, std::vector<double>& L_x,
                              std::vector<double>& D, SupernodalWork& work) {
  const int n =
      check_factor_inputs("chol_update_supernodal", H_p, H_i, H_x.size(), perm, L_p, L_i);
  if (layout.n != n || !layout_fits(layout, L_p))
    Rcpp::stop("chol_update_supernodal: the supernode layout was built for another pattern");
  D.resize(n, 0.0);
  L_x.resize(L_i.size(), 0.0);
  work.perm_inv.resize(n);
  for (int k = 0; k < n; ++k) work.perm_inv[perm[k]] = k;
  mirror_upper_triangle(H_p, H_i, H_x, n, work.full_p, work.full_i, work.full_x,
                        work.full_next);
  const SerialDenseProducts serial;
  SupernodalFactorisation(layout, work, D).run(perm, L_p, L_x);
  return log_det_from_pivots(D);
}

double chol_update_supernodal(const Eigen::SparseMatrix<double>& H,
                              const std::vector<int>& perm, const std::vector<int>& L_p,
                              const std::vector<int>& L_i, const SupernodalLayout& layout,
                              std::vector<double>& L_x, std::vector<double>& D,
                              SupernodalWork& work) {
  if (H.rows() != H.cols()) Rcpp::stop("chol_update_supernodal: H must be square");
  upper_triangle_csc(H, work.H_p, work.H_i, work.H_x);
  return chol_update_supernodal(work.H_p, work.H_i, work.H_x, perm, L_p, L_i, layout, L_x, D,
                                work);
}

}  // namespace chol
}  // namespace tessivorn
