# The one way tests reach a .Call routine of the library: `routine(name)` is
# the registered native symbol "_tessivorn_<name>", and an error naming the
# routine when there is none, so a renamed routine fails its tests instead of
# skipping them. Its environment is base, so it can be handed to a separate
# R process (callr) as it is.
routine <- local(function(name) {
  symbol <- paste0("_tessivorn_", name)
  ns <- asNamespace("tessivorn")
  if (!exists(symbol, envir = ns, inherits = FALSE))
    stop("tessivorn registers no .Call routine '", name, "'", call. = FALSE)
  get(symbol, envir = ns, inherits = FALSE)
}, baseenv())
