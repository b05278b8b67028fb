// Registration of the .Call routines.
#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

extern "C" SEXP _tessivornclient_gaussian_term_pack(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
extern "C" SEXP _tessivornclient_cond_term_pack(SEXP);
extern "C" SEXP _tessivornclient_client_abi();
extern "C" SEXP _tessivornclient_misuse_interface(SEXP);
extern "C" SEXP _tessivornclient_registry_install();
extern "C" SEXP _tessivornclient_registry_reset();

// Each entry pairs the name R's .Call looks up with the function pointer and its argument count,
// which R checks against each call; the all-NULL entry ends the table and must stay last.
static const R_CallMethodDef call_methods[] = {
    {"_tessivornclient_gaussian_term_pack", (DL_FUNC)&_tessivornclient_gaussian_term_pack, 7},
    {"_tessivornclient_cond_term_pack", (DL_FUNC)&_tessivornclient_cond_term_pack, 1},
    {"_tessivornclient_client_abi", (DL_FUNC)&_tessivornclient_client_abi, 0},
    {"_tessivornclient_misuse_interface", (DL_FUNC)&_tessivornclient_misuse_interface, 1},
    {"_tessivornclient_registry_install", (DL_FUNC)&_tessivornclient_registry_install, 0},
    {"_tessivornclient_registry_reset", (DL_FUNC)&_tessivornclient_registry_reset, 0},
    {NULL, NULL, 0}};

extern "C" void R_init_tessivornclient(DllInfo* dll) {
  R_registerRoutines(dll, NULL, call_methods, NULL, NULL);
  // With dynamic lookup off, .Call finds only routines listed in the table, so a new routine needs
  // both a declaration above and an entry there.
  R_useDynamicSymbols(dll, FALSE);
}
