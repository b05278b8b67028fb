# Pack handles seen from R: external pointers of class "ad_pack_ptr" (also
# reached through the "ptr" slot of an "ad_pack" object). Handles are checked
# here before any routine reads the address behind them.

is_pack_handle <- function(x) {
  typeof(x) == "externalptr" && inherits(x, "ad_pack_ptr")
}

# A handle whose pack was taken over (combine_packs()) or finalised has a
# null address; the library reads the address without altering the pointer.
is_cleared_handle <- function(x) .Call(`_tessivorn_is_null_handle`, x)

pack_handle <- function(pack, call, arg = "pack") {
  if (is(pack, "ad_pack")) pack <- pack@ptr
  if (!is_pack_handle(pack))
    abort(call, "%s must be a pack handle of class ad_pack_ptr (from obs_pack(), parameter_pack(), random_pack() or combine_packs()), not %s",
          arg, describe_value(pack))
  if (is_cleared_handle(pack))
    abort(call, "%s: ad_pack external pointer is NULL (cleared?); combine_packs() takes over the packs it combines",
          arg)
  pack
}

pack_n_shards <- function(ptr) .Call(`_tessivorn_n_groups`, ptr)

# Length of the parameter vector the pack's shards read (that of its first
# shard; combine_packs() only joins packs that agree).
pack_n_params <- function(ptr, call) {
  if (pack_n_shards(ptr) < 1L) abort(call, "ad_pack has no AD shards")
  .Call(`_tessivorn_get_sizes`, ptr, 0L)$n_outer
}

# 1-based shard numbers -> 0-based indices; NULL selects every shard.
shard_indices <- function(shards, ptr, call, arg = "shards") {
  if (is.null(shards)) return(NULL)
  if (!length(shards))
    abort(call, "%s selects no shard; use NULL for all shards", arg)
  check_indices(shards, arg, pack_n_shards(ptr), call)
}

# The parameter vector at which a pack is evaluated.
check_x <- function(x, ptr, call) {
  x <- check_numeric(x, "x", call, finite = FALSE)
  n <- pack_n_params(ptr, call)
  if (length(x) != n)
    abort(call, "x has length %d but the pack has %d parameters", length(x), n)
  x
}
