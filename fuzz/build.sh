#!/bin/bash -eu
# Builds the fuzz targets the way a continuous-fuzzing service runs a
# project's build script: compilers and instrumentation from CC, CXX, CFLAGS
# and CXXFLAGS, the engine from LIB_FUZZING_ENGINE, results into $OUT (each
# target, its dictionary and its seed corpus as <target>_seed_corpus.zip).
#
#   SRC=path/to/pcether (default: this checkout)  WORK=scratch dir  OUT=output dir
src=${SRC_DIR:-$(cd "$(dirname "$0")/.." && pwd)}
work=${WORK:-$src/build/fuzz-service}
out=${OUT:?set OUT to where the targets go}

cmake -S "$src" -B "$work" --no-warn-unused-cli -DPCETHER_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER="${CC:-clang}" -DCMAKE_CXX_COMPILER="${CXX:-clang++}" \
    -DCMAKE_C_FLAGS="${CFLAGS:-}" -DCMAKE_CXX_FLAGS="${CXXFLAGS:-}" \
    -DLIB_FUZZING_ENGINE="${LIB_FUZZING_ENGINE:--fsanitize=fuzzer}"
cmake --build "$work" -j "$(nproc)"

mkdir -p "$out"
for source in "$src"/fuzz/*.cpp; do
    t=$(basename "$source" .cpp)
    cp "$work/fuzz/$t" "$out/"
    [ -f "$src/fuzz/$t.dict" ] && cp "$src/fuzz/$t.dict" "$out/$t.dict"
    rm -f "$out/${t}_seed_corpus.zip"
    (cd "$src/fuzz/corpus/$t" && zip -q -r "$out/${t}_seed_corpus.zip" .)
done
