# Draws man/figures/spde-meuse.png, the map of the README's spde() example:
# the predicted log zinc concentration over the meuse flood plain.
# Usage: Rscript tools/readme_spde_figure.R   (from the repository root)
suppressPackageStartupMessages({
  library(tessivorn)
  library(fmesher)
})
data(meuse, package = "sp")
mesh <- fm_mesh_2d(cbind(meuse$x, meuse$y), max.edge = c(250, 1000), cutoff = 100)
fit <- tessivorn(log(zinc) ~ sqrt(dist) + spde(x, y, mesh = mesh), data = meuse,
                 priors = list(range(spde(x, y, mesh = mesh)) ~ pc_prior(500, 0.05),
                               sd(spde(x, y, mesh = mesh)) ~ pc_prior(1, 0.05)))
xs <- seq(178600, 181400, by = 25)
ys <- seq(329700, 333600, by = 25)
grid <- expand.grid(x = xs, y = ys)
grid$dist <- 0.2
inside <- fm_is_within(as.matrix(grid[, c("x", "y")]), mesh)
z <- rep(NA_real_, nrow(grid))
z[inside] <- predict(fit, newdata = grid[inside, ])
png("man/figures/spde-meuse.png", width = 640, height = 760, res = 110)
par(mar = c(3, 3, 2, 1), mgp = c(1.8, 0.6, 0))
image(xs, ys, matrix(z, length(xs)), col = hcl.colors(40, "YlOrRd", rev = TRUE), asp = 1,
      xlab = "x (m)", ylab = "y (m)",
      main = "meuse: predicted log zinc (dist = 0.2)")
points(meuse$x, meuse$y, pch = 20, cex = 0.5)
dev.off()
