"""The picture of a sharding: shard sizes, and the top terms of the largest shards.
Imports matplotlib (the ``plot`` extra); nothing else in the package does."""

from __future__ import annotations

import numpy as np

N_PANELS = 8
N_TERMS = 8


def plot_shards(result, file, *, title=None, n_panels=N_PANELS, n_terms=N_TERMS) -> None:
    """Write a PNG of ``result`` (a ShardResult) to ``file`` (a path or a binary file)."""
    try:
        # a figure of its own on the Agg canvas: the caller's pyplot state and backend stay as
        # they are
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.figure import Figure
        from matplotlib.gridspec import GridSpec
        from matplotlib.ticker import MaxNLocator
    except ImportError:
        raise ImportError("the plot needs matplotlib: pip install 'tessaline[plot]'") from None

    sizes = np.asarray(result.sizes)
    k = len(sizes)
    shown = [s for s in range(min(k, n_panels)) if result.top_terms and result.top_terms[s]]
    n_cols = 4
    n_rows = (len(shown) + n_cols - 1) // n_cols
    fig = Figure(figsize=(13, 3.6 + 2.6 * n_rows), layout="constrained")
    FigureCanvasAgg(fig)
    grid = GridSpec(1 + n_rows, n_cols, figure=fig, height_ratios=[1.4] + [1.0] * n_rows)

    ax = fig.add_subplot(grid[0, :])
    order = np.argsort(-sizes, kind="stable")
    ax.bar(np.arange(k), sizes[order], width=0.85 if k < 200 else 1.0, color="#4c72b0")
    ax.axhline(result.target_size, color="#dd8452", lw=1.5,
               label=f"target {result.target_size:,.0f}")
    ax.axhline(result.max_size, color="#c44e52", lw=1.2, ls="--",
               label=f"cap {result.max_size:,}")
    ax.set_xlim(-0.6, k - 0.4)
    ax.set_xlabel(f"shards by size ({k})")
    ax.set_ylabel("documents")
    ax.legend(loc="lower right", bbox_to_anchor=(1.0, 1.0), ncol=2, frameon=False)
    if k <= 40:
        ax.set_xticks(np.arange(k), [str(int(s)) for s in order], fontsize=8)
    ax.set_title(title or f"{k} shards", loc="left", fontsize=12)
    ax.spines[["top", "right"]].set_visible(False)

    for panel, s in enumerate(shown):
        terms = result.top_terms[s][:n_terms]
        names = [str(t) for t, _ in terms][::-1]
        scores = [float(v) for _, v in terms][::-1]
        ax = fig.add_subplot(grid[1 + panel // n_cols, panel % n_cols])
        ax.barh(np.arange(len(names)), scores, color="#55a868", height=0.7)
        ax.set_yticks(np.arange(len(names)), names, fontsize=9)
        ax.set_title(f"shard {s}: {int(sizes[s]):,} docs", fontsize=10, loc="left")
        ax.xaxis.set_major_locator(MaxNLocator(nbins=3))
        ax.tick_params(axis="x", labelsize=7)
        ax.spines[["top", "right"]].set_visible(False)
        if panel // n_cols == n_rows - 1:
            ax.set_xlabel("term score", fontsize=8)
    if shown:
        fig.text(0.5, -0.01, "term score: the term's share of the shard's divergence from the "
                 "whole collection, p_shard * log(p_shard / p_collection)",
                 ha="center", fontsize=8, color="#555555")
    fig.savefig(file, format="png", dpi=100, bbox_inches="tight")
