-- Changes only the version the catalog reports, for the version checks of
-- the module's tests; the functions stay those of 2.4.
\echo Use "ALTER EXTENSION ptrack UPDATE TO '3.0'" to load this file. \quit
