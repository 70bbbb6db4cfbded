#!/usr/bin/env bash
# Installs a build into a temporary prefix with `cmake --install` and runs what it installed from
# there, in a directory outside the repository: the command line's --version, the two-image run
# and a short train and classify of the sample pictures must print and write what the build's own
# program does, byte for byte where the run is seeded; the prefix must hold the program and the
# labeller's server module (and, in a build with the Python package, the package) and nothing
# else; the installed `tamrel label` must serve its page; and the installed package, imported by
# Debian's /usr/bin/python3 through PYTHONPATH, must label the picture as the installed classify
# did.
#
#   tests/install/installed-run.sh [BUILD_DIR]   (default build/ci)
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build/ci}" && pwd)"
examples="$root/examples"
built="$build/tamrel"
started=$SECONDS

say() { echo "installed-run: $*"; }
fail() {
    echo "installed-run: FAILED: $*" >&2
    exit 1
}

[ -x "$built" ] || fail "no program $built; build it first"

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
prefix="$tmp/prefix"
cmake --install "$build" --prefix "$prefix"
installed="$prefix/bin/tamrel"
[ -x "$installed" ] || fail "cmake --install wrote no $installed"

# The package is installed when the build made its module.
python_dir=""
if compgen -G "$build/python/tamrel/_native*.so" >/dev/null; then
    python_dir="$(sed -n 's/^TAMREL_PYTHON_INSTALL_DIR:[A-Z]*=//p' "$build/CMakeCache.txt")"
    [ -n "$python_dir" ] || fail "the build has the Python module but no TAMREL_PYTHON_INSTALL_DIR"
fi

# Every file installed, and no other.
expected="$tmp/expected"
printf '%s\n' bin/tamrel lib/tamrel/tamrel-label-server.so >"$expected"
if [ -n "$python_dir" ]; then
    for source in "$root"/python/tamrel/*.py "$build"/python/tamrel/_native*.so; do
        echo "$python_dir/tamrel/$(basename "$source")"
    done >>"$expected"
fi
diff <(sort "$expected") <(cd "$prefix" && find . -type f | sed 's|^\./||' | sort) >&2 \
    || fail "the prefix does not hold the files expected (< expected, > installed)"
files="$(wc -l <"$expected")"
say "installed $files file$([ "$files" -eq 1 ] || echo s) into the prefix, no other"

version="$("$installed" --version)" || fail "$installed --version failed"
[ "$version" = "$("$built" --version)" ] || fail "the installed program says '$version'"
say "$version"

# The same work with each program, each in a directory of its own.
run() {
    local program="$1" dir="$2"
    mkdir -p "$dir"
    cd "$dir"
    "$program" "$examples/scene.png" "$examples/scene_truth.png" >two-image-run.txt \
        || fail "$program: the two-image run failed"
    "$program" train -q -o textures.model --ignore 0 --seed 1 --trees 4 \
        "$examples/textures_a.png" "$examples/textures_a_scribbles.png" \
        || fail "$program train failed"
    "$program" classify -q -m textures.model -o classified --uncertainty \
        "$examples/textures_b.png" || fail "$program classify failed"
    cd "$tmp"
}
run "$installed" "$tmp/installed"
run "$built" "$tmp/built"
diff <(cd "$tmp/built" && find . -type f | sort) <(cd "$tmp/installed" && find . -type f | sort) >&2 \
    || fail "the installed program wrote other files than the build's (diff above)"
# The two-image run seeds its forest from the clock: of its outputs only what it printed and the
# ground truth's drawing can be compared; the seeded commands' outputs all can.
count=0
while IFS= read -r f; do
    case "$f" in ./tamrel.rf | ./classification.png) continue ;; esac
    cmp "$tmp/built/$f" "$tmp/installed/$f" >&2 || fail "$f differs from the build's"
    count=$((count + 1))
done < <(cd "$tmp/built" && find . -type f | sort)
say "the two-image run, train and classify from the prefix: $count files as the build's"

# The installed labeller loads its server from the prefix and answers the page.
mkdir -p "$tmp/label"
cp "$examples/textures_a.png" "$tmp/label/"
"$installed" label "$tmp/label/textures_a.png" --port 0 >"$tmp/label/out.txt" \
    2>"$tmp/label/err.txt" &
labeller=$!
for _ in $(seq 200); do
    grep -q "open http" "$tmp/label/out.txt" && break
    kill -0 "$labeller" 2>/dev/null || break
    sleep 0.1
done
address="$(grep -o 'http://[^ ]*' "$tmp/label/out.txt" || true)"
if [ -z "$address" ]; then
    kill "$labeller" 2>/dev/null || true
    fail "the installed tamrel label did not start: $(cat "$tmp/label/err.txt")"
fi
/usr/bin/python3 - "$address" <<'PY' || { kill "$labeller"; fail "the installed tamrel label did not serve its page"; }
import sys
import urllib.request

page = urllib.request.urlopen(sys.argv[1], timeout=20).read().decode()
sys.exit(0 if "<title>tamrel label</title>" in page else "not the labeller's page")
PY
kill -INT "$labeller"
wait "$labeller" || fail "the installed tamrel label did not stop cleanly: $(cat "$tmp/label/err.txt")"
say "the installed tamrel label served its page and stopped"

if [ -n "$python_dir" ]; then
    cd "$tmp/installed"
    PYTHONPATH="$prefix/$python_dir" PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 - "$prefix" \
        "$examples/textures_b.png" <<'PY' || fail "the installed Python package did not label as classify"
import os
import sys

import numpy as np
from PIL import Image

import tamrel

prefix, picture = sys.argv[1:]
where = os.path.realpath(tamrel.__file__)
if not where.startswith(os.path.realpath(prefix) + os.sep):
    sys.exit(f"tamrel was imported from {where}, not from the prefix")
classifier = tamrel.PixelClassifier.load("textures.model")
with Image.open(picture) as image:
    labels = classifier.predict(np.asarray(image.convert("RGB")))
with Image.open("classified/textures_b_labels.png") as image:
    expected = np.asarray(image)
if not np.array_equal(labels, expected):
    sys.exit(f"{np.count_nonzero(labels != expected)} pixels differ from classify's labels")
print(f"installed-run: import tamrel {tamrel.__version__} from the prefix labels as classify")
PY
fi

say "passed in $((SECONDS - started))s"
