// The negative-binomial log probability shared by the plain and the
// zero-truncated densities.
#ifndef TESSIVORN_TERMS_NBINOM2_LOG_PROB_H
#define TESSIVORN_TERMS_NBINOM2_LOG_PROB_H

#include "terms/density_types.h"

// log f(y) for log mean eta and log size; log_prob_zero receives log f(0).
AdDouble nbinom2_log_prob(double y, const AdDouble& eta, const AdDouble& log_size,
                          AdDouble& log_prob_zero);

#endif
