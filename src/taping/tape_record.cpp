// Moving and deep-copying tape records. Records are never copied implicitly:
// a copy of a recording is expensive and must be asked for by name.
#include <tessivorn/tape_record.h>

namespace {

// Copies only the colouring, order and color, of a Jacobian cache so the clone can run
// sparse_jac_rev without a new colouring.
void copy_jac_work(CppAD::sparse_jac_work& dst, const CppAD::sparse_jac_work& src) {
  dst.order = src.order;
  dst.color = src.color;
}

// A Hessian cache also keeps, per entry, the row and column it is read from, as
// fill_symmetric_colouring sets them, so row and col are copied along with order and color.
void copy_hes_work(CppAD::sparse_hes_work& dst, const CppAD::sparse_hes_work& src) {
  dst.row = src.row;
  dst.col = src.col;
  dst.order = src.order;
  dst.color = src.color;
}

}  // namespace

// Vectors and caches are moved; shard_index, the owner-thread fields and the sizes are copied, so
// the source keeps those values.
AdTape::AdTape(AdTape&& other) noexcept
    : grad_work(std::move(other.grad_work)),
      hes_work(std::move(other.hes_work)),
      grad_inner_work(std::move(other.grad_inner_work)),
      hes_inner_work(std::move(other.hes_inner_work)),
      grad(std::move(other.grad)),
      grad_inner(std::move(other.grad_inner)),
      hes(std::move(other.hes)),
      hes_inner(std::move(other.hes_inner)),
      hes_weight(std::move(other.hes_weight)),
      trace_weight(std::move(other.trace_weight)),
      trace_zero(std::move(other.trace_zero)),
      trace_dir(std::move(other.trace_dir)),
      empty_pattern(std::move(other.empty_pattern)),
      x_local(std::move(other.x_local)),
      shard_index(other.shard_index),
      owner_thread(other.owner_thread),
      owner_thread_assigned(other.owner_thread_assigned),
      n_beta(other.n_beta),
      n_theta(other.n_theta),
      n_params(other.n_params),
      local_to_global(std::move(other.local_to_global)),
      gamma_to_local(std::move(other.gamma_to_local)),
      grad_cols(std::move(other.grad_cols)),
      grad_inner_cols(std::move(other.grad_inner_cols)),
      hes_rows(std::move(other.hes_rows)),
      hes_cols(std::move(other.hes_cols)),
      hes_inner_rows(std::move(other.hes_inner_rows)),
      hes_inner_cols(std::move(other.hes_inner_cols)),
      atomic_data(std::move(other.atomic_data)) {
  // fun is default-constructed here and then swapped, so the source is left holding an empty
  // function rather than the recording.
  fun.swap(other.fun);
  // The implicit moves of the colouring caches leave their vectors empty, but
  // say so explicitly: an emptied source must never look calibrated.
  other.grad_work.clear();
  other.hes_work.clear();
  other.grad_inner_work.clear();
  other.hes_inner_work.clear();
}

// Every member is assigned, including the calibrated caches, patterns and global index vectors, so
// the clone can evaluate without recalibration; the owner-thread fields are copied as they stand,
// so a clone carries its source's thread assignment.
AdTape clone_group_pack(const AdTape& src) {
  AdTape dst;
  // Assigning fun copies the whole recorded operation sequence.
  dst.fun = src.fun;
  copy_jac_work(dst.grad_work, src.grad_work);
  copy_hes_work(dst.hes_work, src.hes_work);
  copy_jac_work(dst.grad_inner_work, src.grad_inner_work);
  copy_hes_work(dst.hes_inner_work, src.hes_inner_work);
  dst.grad = src.grad;
  dst.grad_inner = src.grad_inner;
  dst.hes = src.hes;
  dst.hes_inner = src.hes_inner;
  dst.hes_weight = src.hes_weight;
  dst.trace_weight = src.trace_weight;
  dst.trace_zero = src.trace_zero;
  dst.trace_dir = src.trace_dir;
  dst.empty_pattern = src.empty_pattern;
  dst.x_local = src.x_local;
  dst.shard_index = src.shard_index;
  dst.owner_thread = src.owner_thread;
  dst.owner_thread_assigned = src.owner_thread_assigned;
  dst.n_beta = src.n_beta;
  dst.n_theta = src.n_theta;
  dst.n_params = src.n_params;
  dst.local_to_global = src.local_to_global;
  dst.gamma_to_local = src.gamma_to_local;
  dst.grad_cols = src.grad_cols;
  dst.grad_inner_cols = src.grad_inner_cols;
  dst.hes_rows = src.hes_rows;
  dst.hes_cols = src.hes_cols;
  dst.hes_inner_rows = src.hes_inner_rows;
  dst.hes_inner_cols = src.hes_inner_cols;
  // The recording is copied, the data its atomic calls read is shared.
  dst.atomic_data = src.atomic_data;
  return dst;
}
