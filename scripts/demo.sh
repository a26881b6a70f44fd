#!/usr/bin/env bash
# Installs the dependencies, builds the effect module with its stand-in models
# in the folder "build" (the same one scripts/test.sh uses), makes the bundled
# demo sequence, renders it to depth maps and to depth slices with
# korvane-render, and prints where everything is.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR="build"
DEMO_DIR="$BUILD_DIR/demo"

export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
export CCACHE_NOHASHDIR=1

scripts/install-deps.sh
cmake -S . -B "$BUILD_DIR" -G Ninja
cmake --build "$BUILD_DIR" -j "$(nproc)" --target korvane_module stand_in_models korvane-render make_demo

rm -rf "$DEMO_DIR"
"$BUILD_DIR/tools/make_demo/make_demo" --output "$DEMO_DIR/input" --frames 12 --width 640 --height 360

mkdir -p "$DEMO_DIR/depth" "$DEMO_DIR/slices"
RENDER="$BUILD_DIR/tools/hostsim/korvane-render"
# The render logs keep korvane-render's progress and summary; the module's own
# console output goes to a console file of its own run beside its log file.
"$RENDER" "$DEMO_DIR/input/frame_%04d.png" -o "$DEMO_DIR/depth/depth_%04d.png" \
  -p "Model=Accurate 2023" -p "Temporal Stabilize=on" -p "Edges Enhancement=Small" \
  >"$DEMO_DIR/depth.log" 2>&1
"$RENDER" "$DEMO_DIR/input/frame_%04d.png" -o "$DEMO_DIR/slices/slice_%04d.png" \
  -p "Mode=Slicing" -p "Minimum=0" -p "Maximum=45" \
  >"$DEMO_DIR/slices.log" 2>&1

echo
echo "demo input frames:  $PWD/$DEMO_DIR/input"
echo "depth maps:         $PWD/$DEMO_DIR/depth"
echo "depth slices:       $PWD/$DEMO_DIR/slices   (the nearer 45 % of the depth kept, alpha elsewhere 0)"
echo "render logs:        $PWD/$DEMO_DIR/depth.log, $PWD/$DEMO_DIR/slices.log"
echo "the module:         $PWD/$BUILD_DIR/plugin/Korvane.ombrixplugin (with its stand-in models)"
