// Which of a tape's local variables are random effects: the global parameter
// vector is (beta, gamma, theta), and a mapped tape reads a subset of it.
#ifndef TESSIVORN_TAPING_TAPE_BLOCKS_H
#define TESSIVORN_TAPING_TAPE_BLOCKS_H

#include <tessivorn/tape_record.h>

#include <vector>

inline std::vector<char> random_effect_locals(const AdTape& tape) {
  const size_t n_domain = tape.fun.Domain();
  const size_t n_params = tape.param_count();
  const size_t n_fixed = tape.n_beta + tape.n_theta;
  const size_t n_gamma = n_params >= n_fixed ? n_params - n_fixed : 0;
  const bool mapped = tape.mapped();
  std::vector<char> is_gamma(n_domain, 0);
  for (size_t l = 0; l < n_domain; ++l) {
    const size_t g = mapped ? tape.local_to_global[l] : l;
    is_gamma[l] = g >= tape.n_beta && g < tape.n_beta + n_gamma;
  }
  return is_gamma;
}

#endif
