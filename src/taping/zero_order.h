// The point whose zero-order sweep a tape holds, with its first range value.
// Higher-order sweeps leave the order-zero coefficients as they are, so an
// evaluation or trace at the same point can start from them.
#ifndef TESSIVORN_TAPING_ZERO_ORDER_H
#define TESSIVORN_TAPING_ZERO_ORDER_H

#include <tessivorn/tape_record.h>

struct ZeroOrder {
  AdDblVec x;  // empty: none known
  double value = 0.0;

  // Whether the tape's order-zero coefficients are those of tape.x_local.
  bool held_by(const AdTape& tape) const {
    if (tape.fun.size_order() < 1 || x.size() == 0 || x.size() != tape.x_local.size())
      return false;
    for (size_t i = 0; i < x.size(); ++i)
      if (!(x[i] == tape.x_local[i])) return false;
    return true;
  }
};

#endif
