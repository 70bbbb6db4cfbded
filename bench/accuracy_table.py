#!/usr/bin/python3
"""Markdown tables of a run of bench/accuracy_benchmark.py, from the file its --json wrote.

Usage, from the repository's root:

    /usr/bin/python3 bench/accuracy_table.py [--std] [--regimes dense,scribbles] FILE

For every regime it prints four tables, scenes in rows:

- pixel accuracy in % of every tamrel variant and every peer, the mean over the seeds with the
  seed spread (the largest minus the smallest accuracy of the seeds, in points) in brackets
  (with --std also the standard deviation, "mean ± sd [spread]"); the best of each row among
  the variants and the peers that they are measured against in bold (the ceiling is a
  reference, not a rival), and a last row of the means over the scenes, with the largest
  spread of the column;
- mean IoU in %, the same way;
- each variant's accuracy minus that of the best peer of the scene (RandomForest on raw patches
  or skimage features + RandomForest), in points, and the ceiling's, with the mean over the
  scenes, the worst scene and the count of scenes at +5 points or more;
- the seed spreads above 3 points, the most that the project accepts.
"""

import argparse
import json
import statistics
import sys

SHORT = {"RandomForest": "RF patches", "skimage": "skimage", "ceiling": "ceiling"}
# The most seed spread, in points, that the project accepts of a cell.
SPREAD_LIMIT = 3.0


def grid(rows, text=(0,)):
    """A markdown table of rows, the first the header; the columns of text left-aligned, the
    others (figures) right-aligned."""
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
    lines = []
    for number, row in enumerate(rows):
        cells = [c.ljust(w) if i in text else c.rjust(w)
                 for i, (c, w) in enumerate(zip(row, widths))]
        lines.append("| " + " | ".join(cells) + " |")
        if number == 0:
            lines.append("|" + "|".join("-" * (w + 2) if i in text else "-" * (w + 1) + ":"
                                        for i, w in enumerate(widths)) + "|")
    return "\n".join(lines)


def columns_of(data):
    """The tools in column order, as (key in the results, header): the variants this build
    has, then the peers."""
    variants = [name for name in data["variants"] if name not in data.get("unavailable", {})]
    return ([(f"tamrel {name}", name) for name in variants]
            + [(peer, SHORT.get(peer, peer)) for peer in data["peers"]])


def figure_table(data, regime, key, std):
    """Scenes against tools: the mean of `key` with its seed spread."""
    columns = columns_of(data)
    rivals = [tool for tool, _ in columns
              if tool.startswith("tamrel ") or tool in data.get("rivals", [])]
    rows = [["scene (labels)"] + [header for _, header in columns]]
    sums = {tool: [] for tool, _ in columns}
    spreads = {tool: [] for tool, _ in columns}
    for scene in data["scenes"]:
        figures = data["means"][scene["name"]].get(regime, {})
        shown = [tool for tool in rivals if tool in figures]
        best = max((figures[tool][key][0] for tool in shown), default=None)
        row = [f"{scene['name']} ({len(scene['labels'])})"]
        for tool, _ in columns:
            s = figures.get(tool)
            if s is None:
                row.append("-")
                continue
            mean, deviation = s[key]
            width = s[key + "_spread"]
            sums[tool].append(mean)
            spreads[tool].append(width)
            cell = f"{100 * mean:.1f}" + (f" ± {100 * deviation:.1f}" if std else "") + \
                f" [{100 * width:.1f}]"
            if tool in shown and mean == best:
                cell = f"**{cell}**"
            row.append(cell)
        rows.append(row)
    row = ["mean"]
    for tool, _ in columns:
        values = sums[tool]
        # A mean over fewer scenes than the others would not compare; it is left out.
        if not values or len(values) < len(data["scenes"]):
            row.append("-")
        else:
            row.append(f"{100 * statistics.mean(values):.1f} [{100 * max(spreads[tool]):.1f}]")
    rows.append(row)
    return grid(rows)


def delta_table(data, regime):
    """Each variant's and the ceiling's accuracy minus the best rival peer's, in points."""
    columns = [(tool, header) for tool, header in columns_of(data)
               if tool.startswith("tamrel ") or tool == "ceiling"]
    rows = [["scene", "best peer"] + [header for _, header in columns]]
    deltas = {tool: [] for tool, _ in columns}
    for scene in data["scenes"]:
        figures = data["means"][scene["name"]].get(regime, {})
        peers = [peer for peer in data.get("rivals", []) if peer in figures]
        if not peers:
            continue
        best = max(peers, key=lambda peer: figures[peer]["accuracy"][0])
        accuracy = figures[best]["accuracy"][0]
        row = [scene["name"], f"{SHORT.get(best, best)} {100 * accuracy:.1f}"]
        for tool, _ in columns:
            s = figures.get(tool)
            if s is None:
                row.append("-")
                continue
            delta = 100 * (s["accuracy"][0] - accuracy)
            deltas[tool].append(delta)
            row.append(f"{delta:+.1f}")
        rows.append(row)
    complete = len(rows) - 1
    for label, of in (("mean", lambda values: f"{statistics.mean(values):+.1f}"),
                      ("worst", lambda values: f"{min(values):+.1f}"),
                      ("scenes ≥ +5", lambda values: f"{sum(v >= 5 for v in values)} of "
                                                     f"{len(values)}")):
        rows.append([label, ""] + [of(deltas[tool]) if deltas[tool] and
                                   len(deltas[tool]) == complete else "-"
                                   for tool, _ in columns])
    return grid(rows, text=(0, 1))


def wide_spreads(data, regime):
    """The cells whose seed spread of accuracy is above the limit."""
    found = []
    for scene in data["scenes"]:
        for tool, header in columns_of(data):
            s = data["means"][scene["name"]].get(regime, {}).get(tool)
            if s is not None and 100 * s["accuracy_spread"] > SPREAD_LIMIT:
                found.append(f"{header} on {scene['name']} ({100 * s['accuracy_spread']:.1f})")
    return found


def markdown(data, regimes=None, std=False):
    """The tables of every regime, as one markdown text."""
    out = []
    seeds = data["seeds"]
    for regime in regimes or data["regimes"]:
        about = ("every pixel of the training picture labelled" if regime == "dense" else
                 "a few brush strokes per label on the training picture")
        out.append(f"#### {regime}: pixel accuracy %, held out ({about}; mean of {seeds} seeds, "
                   "[seed spread: largest − smallest, points])\n")
        out.append(figure_table(data, regime, "accuracy", std))
        out.append(f"\n#### {regime}: mean IoU %, held out (mean of {seeds} seeds, "
                   "[seed spread])\n")
        out.append(figure_table(data, regime, "mean_iou", std))
        out.append(f"\n#### {regime}: accuracy minus the best peer's (RF patches or skimage), "
                   "points\n")
        out.append(delta_table(data, regime))
        wide = wide_spreads(data, regime)
        out.append(f"\nSeed spreads of accuracy above {SPREAD_LIMIT:.0f} points, {regime}: "
                   + (", ".join(wide) if wide else "none") + ".\n")
    if "timing" in data:
        out.append(f"Runs: {data['timing']}; {data.get('elapsed_seconds', 0) / 60:.1f} minutes "
                   "in all.")
    return "\n".join(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("file", help="the JSON file of accuracy_benchmark.py --json")
    parser.add_argument("--std", action="store_true",
                        help="show the standard deviation over the seeds beside each mean")
    parser.add_argument("--regimes", help="comma-separated regimes (default: those of the run)")
    args = parser.parse_args()
    with open(args.file) as text:
        data = json.load(text)
    regimes = [regime for regime in args.regimes.split(",") if regime] if args.regimes else None
    for regime in regimes or []:
        if regime not in data["regimes"]:
            sys.exit(f"accuracy_table: the run has no regime {regime}; it has "
                     f"{', '.join(data['regimes'])}")
    print(markdown(data, regimes, args.std))


if __name__ == "__main__":
    main()
