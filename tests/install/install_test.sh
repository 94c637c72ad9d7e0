#!/usr/bin/env bash
# Installs the library into a temporary prefix, builds the program of consumer/ against the
# installed copy once through its CMake package and once through pkg-config, and runs both against
# a local server.
#
#   install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
BUILD_DIR=$(cd "$1" && pwd)
SOURCE_DIR=$(cd "$2" && pwd)
WORK=$(mktemp -d)
SERVER_PID=""
cleanup() {
  if [ -n "$SERVER_PID" ]; then
    kill "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

PREFIX="$WORK/prefix"
cmake --install "$BUILD_DIR" --prefix "$PREFIX" > "$WORK/install.log"
LIBDIR=$(dirname "$(find "$PREFIX" -name 'libLumatrine.so' | head -n 1)")
[ -n "$LIBDIR" ] || { echo "libLumatrine.so was not installed" >&2; exit 1; }
SONAME=$(objdump -p "$LIBDIR/libLumatrine.so" | awk '/SONAME/ { print $2 }')
[ -e "$LIBDIR/$SONAME" ] || { echo "no file for the soname $SONAME" >&2; exit 1; }
[ -f "$LIBDIR/pkgconfig/lumatrine.pc" ] || { echo "lumatrine.pc was not installed" >&2; exit 1; }
# The installed headers hold nothing of the library's inside.
if grep -rhoE '#include "(src|protocol|tools)/[^"]*"' "$PREFIX/include"; then
  echo "an installed header includes a header that is not installed" >&2
  exit 1
fi

PORTS="$WORK/ports"
: > "$PORTS"
"$BUILD_DIR/tools/localserver/lumatrine-localserver" --account 'org#app:alice:alice-pw' --port-file "$PORTS" \
  > "$WORK/server.log" 2>&1 &
SERVER_PID=$!
for _ in $(seq 1 200); do
  grep -q '^chat=' "$PORTS" && break
  kill -0 "$SERVER_PID" 2>/dev/null || { echo "the local server did not start" >&2; exit 1; }
  sleep 0.05
done
HTTP_PORT=$(sed -n 's/^http=//p' "$PORTS")
CHAT_PORT=$(sed -n 's/^chat=//p' "$PORTS")

run() {
  local program=$1 name=$2
  mkdir -p "$WORK/$name/config" "$WORK/$name/data" "$WORK/$name/work"
  XDG_CONFIG_HOME="$WORK/$name/config" XDG_DATA_HOME="$WORK/$name/data" \
    "$program" 127.0.0.1 "$CHAT_PORT" "http://127.0.0.1:$HTTP_PORT" alice alice-pw "$WORK/$name/work"
}

echo "== through the CMake package"
cmake -S "$SOURCE_DIR/tests/install/consumer" -B "$WORK/cmake-build" -G Ninja \
  -DCMAKE_PREFIX_PATH="$PREFIX" > "$WORK/configure.log" || { cat "$WORK/configure.log"; exit 1; }
cmake --build "$WORK/cmake-build" > "$WORK/build.log" || { cat "$WORK/build.log"; exit 1; }
run "$WORK/cmake-build/consumer" cmake

echo "== through pkg-config"
export PKG_CONFIG_PATH="$LIBDIR/pkgconfig"
# shellcheck disable=SC2046
c++ -std=c++17 -o "$WORK/pc-consumer" "$SOURCE_DIR/tests/install/consumer/main.cpp" \
  $(pkg-config --cflags --libs lumatrine)
LD_LIBRARY_PATH="$LIBDIR" run "$WORK/pc-consumer" pkgconfig
echo "both programs ran"
