# Fits whose call must name its data (weights, offset and update() evaluate
# arguments of the stored call), without the messages of small examples.
quietly <- function(expr) suppressWarnings(suppressMessages(expr))
