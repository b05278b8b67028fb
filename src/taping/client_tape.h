// Records made by other packages: a term they recorded with CppAD becomes a
// calibrated tape record of this library, like those of its own builders.
#ifndef TESSIVORN_TAPING_CLIENT_TAPE_H
#define TESSIVORN_TAPING_CLIENT_TAPE_H

#include <tessivorn/client.h>

#include <memory>

// A calibrated copy of `recorded` placed in the model by `domain`. Stops with
// an R error when the domain does not describe the recording.
std::unique_ptr<AdTape> finish_client_tape(const CppAD::ADFun<double, double>& recorded,
                                           const tessivorn_tape_domain& domain);

#endif
