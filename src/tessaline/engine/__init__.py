"""The engine: the Lloyd loop over term distributions and what it runs on (settings and score,
seeding, term selection, the assignment against blocks of clusters, the backends). Nothing here
imports from a package above it."""
