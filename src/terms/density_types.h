// The function types of the model terms that builders record on tapes, and
// the value of a taped quantity for progress output.
#ifndef TESSIVORN_TERMS_DENSITY_TYPES_H
#define TESSIVORN_TERMS_DENSITY_TYPES_H

#include <tessivorn/common.h>
#include "model/config.h"
#include "model/density_data.h"

// Observation density of one observation group: x holds the tape's domain
// values; the result has one element, the group's log-likelihood contribution.
typedef AdVec (*ObsDensityFn)(const AdVec& x, const density_data& data,
                              const Config& config, size_t group);

// Parameter or random-effect density recorded once over the tape domain.
typedef AdVec (*DensityFn)(const AdVec& x, const density_data& data,
                           const Config& config);

// Value at the taping point; works for variables while recording.
inline double taped_value(const AdDouble& a) { return CppAD::Value(CppAD::Var2Par(a)); }

#endif
