# The "tessivorn" object returned by tessivorn(): its model structure
# (R/frontend_structure.R; class "tessivorn_structure" before the fit) with the
# estimates (R/frontend_estimates.R). Fields (a list):
#   call            the matched call.
#   formula         the model formula as given.
#   family          the family object (stats' or ours; $family and $link).
#   family_info     the family's record (R/frontend_family.R) with the
#                   family object ($family) and the density of its link.
#   parsed          list(fixed, random, frame): the fixed formula, the parsed
#                   random terms, the formula of the model frame.
#   frame           the model frame (after subset and na.action).
#   X               fixed-effect design as given (aliased columns dropped).
#   fixed_terms     terms of the fixed part (response, fixed effects,
#                   offset() terms); xlevels: factor levels of its variables
#                   (.getXlevels); contrasts: the contrasts used; aliased:
#                   names of the dropped aliased columns. With these a new
#                   design is model.matrix(delete.response(fixed_terms),
#                   model.frame(..., xlev = xlevels), contrasts.arg =
#                   contrasts)[, colnames(X)].
#   offset          the offset (NULL without one); weights: prior weights or
#                   NULL; y: model.response(frame).
#   re_terms        named list of random-effect term objects (see
#                   R/frontend_re_term.R); for Dirichlet-multinomial models
#                   one per term and non-reference category.
#   beta            fixed effects on the user's scale (named).
#   zi              NULL without zero-inflation, else list(terms, X, beta,
#                   contrasts, xlevels): terms of the ziformula, its design
#                   on the model frame (aliased columns dropped), the
#                   zero-inflation coefficients (logit scale, named), and
#                   what a design on new data needs.
#   theta           log scale parameters (named): "log(sigma)" or "log(phi)"
#                   when the family has a scale, then "log(sd <sd name>)",
#                   then the hyper-parameters of structured terms.
#   sd              random-effect standard deviations (named by sd name).
#   hyper           the other hyper-parameters of structured terms (named;
#                   see R/structured_precision.R for their scales), the last
#                   elements of theta.
#   scale           sigma (gaussian) or phi (nbinom2, Dirichlet-multinomial);
#                   NULL for poisson and binomial.
#   gamma           all random-effect coefficients at their conditional mode,
#                   the terms' coefficients in the order of re_terms.
#   effects         data.frame(grpvar, term, grp, condval, condsd): reported
#                   effects (expand %*% coef) and conditional sds.
#   log_lik         the complete Laplace log likelihood at the estimate
#                   (without priors); log_posterior: with the log priors,
#                   NULL without priors.
#   vcov_full       covariance of c(beta, zi$beta, theta) from the Hessian of
#                   the log likelihood (central differences of its exact
#                   gradient).
#   df, nobs        number of estimated parameters; rows of the model frame.
#   par             the library's parameter vector c(b, theta_internal) at
#                   the estimate: b the coefficients of the scaled designs
#                   (cond, zi, disp, and 1 for the offset column),
#                   theta_internal the log-sd parameters L.
#   layout          the parameter layout (R/frontend_layout.R): blocks beta,
#                   betazi, betadisp, theta, hyper (and offset) over par,
#                   reported values J %*% par. mapped: map_matrix() of the
#                   user's map (E, fixed); start: par at the start.
#   hessian         Hessian of the log likelihood in the free coordinates
#                   of the layout at the estimate.
#   disp            NULL without a dispersion model, else as zi (its
#                   coefficients on the log-dispersion scale).
#   constant        log-likelihood terms in the data alone.
#   priors          parsed priors: list of list(theta = index, rate).
#   gradient        gradient of the objective at the estimate (free params).
#   inner_status    status of the inner optimisation at the estimate.
#   optimizer       nlminb's convergence, message, iterations, evaluations.
#   evaluations     number of Laplace evaluations in total.
#   control         the tessivorn_control() list (inner and outer controls).
#   model_data      everything model_pack() needs to rebuild the packs: y,
#                   trials, scaled X (offset as last column), A = cbind(Z),
#                   strata, shards, random and prior densities, sizes. With
#                   zero-inflation or a dispersion model the rows of each
#                   linear predictor are stacked (n_blocks blocks), each
#                   with its own columns; a stratum ties a unit's rows.
#   pack_cache      environment holding the "ad_pack" ($pack); use
#                   model_pack(fit), which rebuilds it when cleared.
