// Creation of the process-wide atomic instances ahead of any parallel
// evaluation, for hosts that evaluate tapes before taping anything themselves.
#ifndef TESSIVORN_TERMS_ATOMICS_INIT_H
#define TESSIVORN_TERMS_ATOMICS_INIT_H

// First call only: creates the lgamma, log-erfc, log-pnorm, Tweedie-series
// and quadform instances.
void tessivorn_init_atomics();
void tessivorn_init_lgamma_atomic();
void tessivorn_init_log_erfc_atomic();

#endif
