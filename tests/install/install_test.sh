#!/usr/bin/env bash
# Installs the library into a temporary prefix and runs programs built only against the installed
# copy (consumer/) against local servers, each user a process of its own. Three parts, each a test
# of its own so that they run side by side:
#   cmake      the programs built through the library's CMake package: two users' day (consumer),
#              a ban and a mute (groupban), a call the server cuts (callcut), an application's
#              launches (autologin, lockedstore), a loopback call between two RTC connections
#              (rtccall: frames on both sides, the media folder made 0700 in the library's work
#              folder and nothing under the home's Documents), invitations that need an answer
#              (groupinvite), a deleted message's download (deleteddownload), a member named in
#              another letter case (groupcase), login order (loginorder) and a burst of logins and
#              logouts from eight threads (loginburst);
#   pkgconfig  the same programs built through pkg-config, with only PREFIX/include on the include
#              path and an rpath instead of LD_LIBRARY_PATH;
#   single     programs built one way (pkg-config): groups created with a user who is away
#              (awayinvite), a callee whose link or login ends as a call comes (calleegone), a
#              device that logged in once (awaytablet), the store's log in a burst and after a
#              start over a killed run's log (walburst), and conferences one after another
#              (confcycle).
#
#   install_test.sh BUILD_DIR SOURCE_DIR [cmake|pkgconfig|single]   (every part when none is named)
set -euo pipefail
BUILD_DIR=$(cd "$1" && pwd)
SOURCE_DIR=$(cd "$2" && pwd)
PARTS=${3:-cmake pkgconfig single}
WORK=$(mktemp -d)
SERVER_PID=""
SILENT_PID=""
cleanup() {
  for pid in $SERVER_PID $SILENT_PID; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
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
# The headers sit under PREFIX/include/lumatrine and include one another as <lumatrine/...>.
[ -f "$PREFIX/include/lumatrine/api/QVClient.h" ] || { echo "no <lumatrine/api/QVClient.h>" >&2; exit 1; }
if grep -rhE '#include "' "$PREFIX/include"; then
  echo "an installed header includes another by a quoted path" >&2
  exit 1
fi

# Starts a local server in DIR (the main one, or a scenario's own) with the options ARGS (accounts,
# bounds): its ports in the caller's variables http and chat, its process ended by the clean-up.
startServer() {
  local dir=$1 server
  shift
  mkdir -p "$dir"
  : > "$dir/ports"
  "$BUILD_DIR/tools/localserver/lumatrine-localserver" --port-file "$dir/ports" "$@" > "$dir/server.log" 2>&1 &
  server=$!
  SERVER_PID="$SERVER_PID $server"
  for _ in $(seq 1 600); do
    grep -q '^chat=' "$dir/ports" && break
    kill -0 "$server" 2>/dev/null || { echo "the local server in $dir did not start" >&2; return 1; }
    sleep 0.05
  done
  http=$(sed -n 's/^http=//p' "$dir/ports")
  chat=$(sed -n 's/^chat=//p' "$dir/ports")
  [ -n "$chat" ] || { echo "the local server in $dir named no ports within 30 s" >&2; return 1; }
}

# The main server, for the scenarios that need no server of their own.
http="" chat=""
startServer "$WORK/main" \
  --account 'org#cmake:alice:alice-pw' --account 'org#cmake:bob:bob-pw' \
  --account 'org#pkgconfig:alice:alice-pw' --account 'org#pkgconfig:bob:bob-pw' \
  --account 'org#cmakeban:alice:alice-pw' --account 'org#cmakeban:bob:bob-pw' \
  --account 'org#pkgconfigban:alice:alice-pw' --account 'org#pkgconfigban:bob:bob-pw' \
  --account 'org#cmakecut:alice:alice-pw' --account 'org#cmakecut:bob:bob-pw' \
  --account 'org#pkgconfigcut:alice:alice-pw' --account 'org#pkgconfigcut:bob:bob-pw' \
  --account 'org#cmakeinvite:alice:alice-pw' --account 'org#cmakeinvite:bob:bob-pw' \
  --account 'org#pkgconfiginvite:alice:alice-pw' --account 'org#pkgconfiginvite:bob:bob-pw' \
  --account 'org#awayinvite:alice:alice-pw' --account 'org#awayinvite:bob:bob-pw'
HTTP_PORT=$http
CHAT_PORT=$chat

# A chat server that takes every connection and never answers: a login against it waits.
SILENT_PORT_FILE="$WORK/silent-port"
python3 -c '
import socket, sys
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(64)
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write(str(s.getsockname()[1]))
import os
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
held = []
while True:
    held.append(s.accept()[0])
' "$SILENT_PORT_FILE" &
SILENT_PID=$!
for _ in $(seq 1 200); do
  [ -s "$SILENT_PORT_FILE" ] && break
  kill -0 "$SILENT_PID" 2>/dev/null || { echo "the silent chat server did not start" >&2; exit 1; }
  sleep 0.05
done
SILENT_PORT=$(cat "$SILENT_PORT_FILE")

export PKG_CONFIG_PATH="$LIBDIR/pkgconfig"
[ "$(readlink -f "$(pkg-config --cflags-only-I lumatrine | sed 's/^-I//; s/ *$//')")" = "$(readlink -f "$PREFIX/include")" ] ||
  { echo "lumatrine.pc names an include folder other than PREFIX/include" >&2; exit 1; }


# Builds consumer/FILE.cpp through pkg-config as $WORK/pc-FILE (as the README says: the library's
# folder as the program's rpath, so it runs without LD_LIBRARY_PATH).
pcBuild() {
  # shellcheck disable=SC2046
  c++ -std=c++17 -o "$WORK/pc-$1" "$SOURCE_DIR/tests/install/consumer/$1.cpp" \
    $(pkg-config --cflags --libs lumatrine) -Wl,-rpath,"$(pkg-config --variable=libdir lumatrine)" -pthread
}

# An application's launches on one device (one home, one work folder): a fresh install with
# automatic login on (the default) logs in by password and returns from main; a launch against a
# chat server that never answers sends three texts while its automatic login waits and is killed,
# and the next launch finds them in their conversation and resends them; the next launch is
# logged in automatically, sends a text at once (while that login runs) and creates a conference
# right after; with automatic login off no token
# of a login is in any file of the device once the login ended (a return from main without a
# logout, and a logout), nor is the kept one after the logout of the automatic login; and a login
# kept for the next start is gone once a static object of the application logged out in its
# destructor, after main returned.
autologin() {
  local program=$1 name=$2
  local device="$WORK/$name/device" tokens="$WORK/$name/tokens"
  mkdir -p "$device/home" "$device/config" "$device/data" "$device/work" "$tokens"
  launch() {
    HOME="$device/home" XDG_CONFIG_HOME="$device/config" XDG_DATA_HOME="$device/data" \
      "$program" "$1" alice "org#$name" 127.0.0.1 "${2:-$CHAT_PORT}" "http://127.0.0.1:$HTTP_PORT" alice-pw \
      "$device/work" "$tokens/$1" || { echo "the launch '$1' of $name failed" >&2; return 1; }
  }
  noToken() {
    local token
    token=$(cat "$tokens/$1")
    [ -n "$token" ] || { echo "no token written by '$1'" >&2; return 1; }
    if grep -rlaF -- "$token" "$device"; then
      echo "the token of the launch '$1' is in the files above" >&2
      return 1
    fi
  }
  launch first
  grep -rlaqF -- "$(cat "$tokens/first")" "$device" ||
    { echo "the first launch kept no token for the automatic login" >&2; return 1; }
  launch window-overtaken "$SILENT_PORT"
  launch window-store "$SILENT_PORT"
  cp "$tokens/window-store.ids" "$tokens/window-resend.ids"
  launch window-resend
  launch server-end
  launch second
  noToken first
  noToken second
  launch off
  noToken off
  launch off-logout
  noToken off-logout
  launch exit-logout
  noToken exit-logout
}

# Launches of an application beside another process that holds the write lock of the user's store
# (python3's sqlite3, as a second instance or a backup tool would): a login kept for the next start;
# a launch against the chat server that never answers, which sends five texts while its automatic
# login waits and the other process holds the lock (taken once the application asks for it, and let
# go by that process itself 1.5 s later, within the store's wait), then returns from main; and the
# next launch finds the five texts in their conversation and resends them.
lockedstore() {
  local program=$1 name=$2
  local device="$WORK/$name/locked" state="$WORK/$name/locked/state"
  mkdir -p "$device/home" "$device/config" "$device/data" "$device/work" "$state"
  launchLocked() {
    HOME="$device/home" XDG_CONFIG_HOME="$device/config" XDG_DATA_HOME="$device/data" \
      "$program" "$1" alice "org#$name" 127.0.0.1 "${2:-$CHAT_PORT}" "http://127.0.0.1:$HTTP_PORT" alice-pw \
      "$device/work" "$state" || { echo "the launch '$1' of $name beside a locked store failed" >&2; return 1; }
  }
  launchLocked first
  local db
  db=$(find "$device/work" -name alice.db | head -n 1)
  [ -n "$db" ] || { echo "no alice.db under $device/work" >&2; return 1; }
  rm -f "$state/go" "$state/locked"
  python3 - "$db" "$state" <<'PY' &
import os, sqlite3, sys, time
db, state = sys.argv[1], sys.argv[2]
deadline = time.monotonic() + 90
while not os.path.exists(os.path.join(state, "go")):
    if time.monotonic() > deadline:
        sys.exit("the application never asked for the lock")
    time.sleep(0.01)
connection = sqlite3.connect(db, isolation_level=None)
connection.execute("BEGIN IMMEDIATE")
open(os.path.join(state, "locked"), "w").close()
time.sleep(1.5)
connection.execute("COMMIT")
PY
  local holder=$!
  launchLocked locked-window "$SILENT_PORT" || { kill "$holder" 2>/dev/null; wait "$holder" 2>/dev/null; return 1; }
  wait "$holder" || { echo "the process holding the lock failed" >&2; return 1; }
  launchLocked find
}

# Both users of a program, one process each: bob (in the background) and alice, with folders of
# their own under DIR and the marker folder DIR/markers, under the application key APP, against the
# chat port CHAT and the REST port HTTP (the main server's when not given). Each build runs under
# application keys of its own, so the second run finds no group or text of the first.
pair() {
  local program=$1 dir=$2 app=$3 chat=${4:-$CHAT_PORT} http=${5:-$HTTP_PORT} status=0
  for who in alice bob; do
    mkdir -p "$dir/$who/config" "$dir/$who/data" "$dir/$who/work"
  done
  mkdir -p "$dir/markers"
  XDG_CONFIG_HOME="$dir/bob/config" XDG_DATA_HOME="$dir/bob/data" \
    "$program" bob "$app" 127.0.0.1 "$chat" "http://127.0.0.1:$http" bob-pw "$dir/bob/work" "$dir/markers" &
  local bob=$!
  XDG_CONFIG_HOME="$dir/alice/config" XDG_DATA_HOME="$dir/alice/data" \
    "$program" alice "$app" 127.0.0.1 "$chat" "http://127.0.0.1:$http" alice-pw "$dir/alice/work" \
    "$dir/markers" || status=1
  wait "$bob" || status=1
  return "$status"
}

# A ban and a mute between alice and bob, one process each, under an application key of their own
# (NAME + "ban"): bob's acceptance of an invitation that a ban ended is refused, no text of that
# group reaches him, and his text to a group that muted him fails with 215.
groupban() {
  pair "$1" "$WORK/${2}ban" "org#${2}ban" || { echo "the ban and the mute of $2 failed" >&2; return 1; }
}

# A call the server cuts, one process per user: bob answers alice's call, the server ends alice's
# login through its REST kick, bob hears the end as a hang-up, and alice's call right after her
# new login rings at bob. The users are of an application key of their own: the kick ends every
# login of alice under it.
callcut() {
  pair "$1" "$WORK/$2/callcut" "org#${2}cut" || { echo "the call cut by the server failed ($2)" >&2; return 1; }
}

# A group created with bob while its invitations need an answer, one process per user (bob
# answers invitations himself), under an application key of their own (NAME + "invite"): bob is
# invited, not made a member; no text of the group reaches him until he accepts, and as an invitee
# he reads its public details only.
groupinvite() {
  pair "$1" "$WORK/${2}invite" "org#${2}invite" ||
    { echo "the invitation at a group's creation of $2 failed" >&2; return 1; }
}

# A loopback call in one process; its home and data folder are new and its own.
rtccall() {
  local program=$1 name=$2
  local home="$WORK/$name/rtc/home" data="$WORK/$name/rtc/data"
  mkdir -p "$home" "$data"
  HOME="$home" XDG_DATA_HOME="$data" "$program" 30 > "$WORK/$name/rtc/call.log" 2>&1 ||
    { cat "$WORK/$name/rtc/call.log"; echo "the loopback call of $name failed" >&2; return 1; }
  grep -E '^(set up|seen:|both closed)' "$WORK/$name/rtc/call.log"
  [ "$(stat -c %a "$data/LumatrineSDK")" = 700 ] ||
    { echo "no media folder $data/LumatrineSDK made 0700" >&2; return 1; }
  [ ! -e "$home/Documents" ] || { echo "the call made $home/Documents" >&2; return 1; }
}

# A download asked for a message deleted first, one process per user, against a local server of
# its own: bob sends alice a file twice; alice deletes the first message from messagesDidReceive,
# and the second with its conversation, then asks for each attachment. Each request ends with 403
# and leaves no file. Built both ways.
deleteddownload() {
  local dir="$WORK/$2/deleteddownload" app="org#${2}dd" http chat
  startServer "$dir" --account "$app:alice:alice-pw" --account "$app:bob:bob-pw"
  pair "$1" "$dir" "$app" "$chat" "$http" || { echo "the download of a deleted message failed ($2)" >&2; return 1; }
}

# Login order, one device and one process per user, under the build's application key: on alice's
# device the application logs in as alice and at once as bob (completion forms), on bob's as bob
# and at once as alice, both at the same time. The first login of each wins and is kept: the next
# launch logs its user in automatically, refuses a wrong password of that user with 202, and a
# login followed at once by a logout leaves nobody logged in and nothing kept for the launch after.
loginorder() {
  local program=$1 name=$2 status=0
  local dir="$WORK/$name/loginorder"
  launchOrder() {
    local who=$1 mode=$2 other=$3
    mkdir -p "$dir/$who/home" "$dir/$who/config" "$dir/$who/data" "$dir/$who/work"
    HOME="$dir/$who/home" XDG_CONFIG_HOME="$dir/$who/config" XDG_DATA_HOME="$dir/$who/data" \
      "$program" "$mode" "$who" "$who-pw" "$other" "$other-pw" "org#$name" 127.0.0.1 "$CHAT_PORT" \
      "http://127.0.0.1:$HTTP_PORT" "$dir/$who/work" ||
      { echo "the launch '$mode' of $who's device ($name) failed" >&2; return 1; }
  }
  for mode in switch next after; do
    launchOrder bob "$mode" alice &
    local bob=$!
    launchOrder alice "$mode" bob || status=1
    wait "$bob" || status=1
    [ "$status" = 0 ] || return 1
  done
}

# A burst of logins and logouts with completions from eight threads on one device, under an
# application key of its own per build (the program registers alice and bob): every call completes
# in call order, the global queue serves a task meanwhile, and the last calls' login stands.
loginburst() {
  local program=$1 name=$2
  local dir="$WORK/$name/loginburst"
  mkdir -p "$dir/home" "$dir/config" "$dir/data" "$dir/work"
  HOME="$dir/home" XDG_CONFIG_HOME="$dir/config" XDG_DATA_HOME="$dir/data" \
    "$program" "org#${name}burst" 127.0.0.1 "$CHAT_PORT" "http://127.0.0.1:$HTTP_PORT" "$dir/work" ||
    { echo "the burst of logins and logouts ($name) failed" >&2; return 1; }
}

# Groups created with a user who is away, one process per user under an application key of their
# own: alice creates 6 groups naming bob and sends him a text; bob's process then logs in with its
# threads at the lowest priority beside a busy loop on the same core (its login's own thread is
# late against the first sync), and his library accepts every invitation: each group is joined and
# listed, and alice hears of each acceptance with both members counted.
awayinvite() {
  local program=$1 dir="$WORK/awayinvite" app="org#awayinvite" status=0
  for who in alice bob; do mkdir -p "$dir/$who/config" "$dir/$who/data" "$dir/$who/work"; done
  mkdir -p "$dir/markers"
  local core
  core=$(( $(nproc) - 1 ))
  taskset -c "$core" nice -n 10 yes > /dev/null &
  local busy=$!
  XDG_CONFIG_HOME="$dir/bob/config" XDG_DATA_HOME="$dir/bob/data" taskset -c "$core" nice -n 19 \
    "$program" bob "$app" 127.0.0.1 "$CHAT_PORT" "http://127.0.0.1:$HTTP_PORT" bob-pw "$dir/bob/work" \
    "$dir/markers" 6 &
  local bob=$!
  XDG_CONFIG_HOME="$dir/alice/config" XDG_DATA_HOME="$dir/alice/data" \
    "$program" alice "$app" 127.0.0.1 "$CHAT_PORT" "http://127.0.0.1:$HTTP_PORT" alice-pw "$dir/alice/work" \
    "$dir/markers" 6 || status=1
  wait "$bob" || status=1
  kill "$busy" 2>/dev/null || true
  wait "$busy" 2>/dev/null || true
  [ "$status" = 0 ] || echo "the invitations of a user who was away failed" >&2
  return "$status"
}

# A callee's link and login ending as a call comes, one process per user, against a local server of
# its own (built the pkg-config way): bob's link, relayed by his own process, is cut right after
# alice's call started; the call waits for him, he receives it once back and answers it. Then bob
# logs out as alice's next call comes: alice hears his hang-up (reason 0) at once, not the
# no-response end of her ring time-out.
calleegone() {
  local dir="$WORK/calleegone" app="org#calleegone" http chat
  startServer "$dir" --account "$app:alice:alice-pw" --account "$app:bob:bob-pw"
  pair "$1" "$dir" "$app" "$chat" "$http" ||
    { echo "the call to a callee whose link or login ended failed" >&2; return 1; }
}

# A device that logged in once, one process per device, against a server of its own whose queues
# hold 100 items: bob's tablet logs in and out, his phone stays; alice sends him 250 texts in rounds
# and a group text, each completing without error, and the phone receives them all (awaytablet).
awaytablet() {
  local dir="$WORK/awaytablet" app="org#awaytablet"
  mkdir -p "$dir/markers"
  local http chat
  startServer "$dir" --queue-items 100 \
    --account "$app:alice:away-pw" --account "$app:bob:away-pw"
  launchDevice() {
    local who=$1
    mkdir -p "$dir/$who/home" "$dir/$who/config" "$dir/$who/data" "$dir/$who/work"
    HOME="$dir/$who/home" XDG_CONFIG_HOME="$dir/$who/config" XDG_DATA_HOME="$dir/$who/data" \
      "$WORK/pc-awaytablet" "$who" "$app" 127.0.0.1 "$chat" "http://127.0.0.1:$http" away-pw "$dir/$who/work" \
      "$dir/markers"
  }
  launchDevice tablet || { echo "bob's tablet did not log in and out" >&2; return 1; }
  launchDevice phone &
  local phone=$! status=0
  launchDevice alice || status=1
  wait "$phone" || status=1
  [ "$status" = 0 ] || { echo "a device that logged in once held texts back (awaytablet)" >&2; return 1; }
}

# The user's store in a burst, one process per user under an application key of their own: alice
# sends bob 2,000 texts back to back, then bob logs in and receives them as a backlog; each one's
# write-ahead log stays within about twice the pages at which the store checkpoints it.
walburst() {
  local program=$1 dir="$WORK/walburst" app="org#walburst"
  mkdir -p "$dir/alice/config" "$dir/alice/data" "$dir/alice/work" "$dir/bob/config" "$dir/bob/data" "$dir/bob/work"
  XDG_CONFIG_HOME="$dir/alice/config" XDG_DATA_HOME="$dir/alice/data" \
    "$program" send "$app" 127.0.0.1 "$CHAT_PORT" "http://127.0.0.1:$HTTP_PORT" burst-pw "$dir/alice/work" ||
    { echo "the burst of sends failed" >&2; return 1; }
  XDG_CONFIG_HOME="$dir/bob/config" XDG_DATA_HOME="$dir/bob/data" \
    "$program" receive "$app" 127.0.0.1 "$CHAT_PORT" "http://127.0.0.1:$HTTP_PORT" burst-pw "$dir/bob/work" ||
    { echo "the received backlog failed" >&2; return 1; }
}

# A start over the log a killed process left, under an application key of its own: alice's
# process is killed mid-burst with about 3 MB in her store's write-ahead log; the next process
# starts over it with her kept login and sends 2,000 texts, and her log grows past what was left
# by about the 256 pages the store lets commits pile on while the left log is copied, no more.
walburstLeftLog() {
  local program=$1 dir="$WORK/walburst-left" app="org#walleft" status=0
  mkdir -p "$dir/config" "$dir/data" "$dir/work"
  XDG_CONFIG_HOME="$dir/config" XDG_DATA_HOME="$dir/data" \
    "$program" killed "$app" 127.0.0.1 "$CHAT_PORT" "http://127.0.0.1:$HTTP_PORT" left-pw "$dir/work" || status=$?
  [ "$status" = 137 ] || { echo "the burst to be killed ended with $status, not by SIGKILL" >&2; return 1; }
  XDG_CONFIG_HOME="$dir/config" XDG_DATA_HOME="$dir/data" \
    "$program" restart "$app" 127.0.0.1 "$CHAT_PORT" "http://127.0.0.1:$HTTP_PORT" left-pw "$dir/work" ||
    { echo "the start over the left log failed" >&2; return 1; }
}

# A member named "Bob" and a ban of "BOB", one process per user (groupcase), against a server of its
# own that holds the users under an application key per way.
groupcase() {
  local dir="$WORK/$2/case" app="org#${2}case" http chat
  startServer "$dir" --account "$app:alice:alice-pw" --account "$app:bob:bob-pw"
  pair "$1" "$dir" "$app" "$chat" "$http" || { echo "the member named in another case failed ($2)" >&2; return 1; }
}

# Conferences one after another, one process under an application key of its own: alice creates,
# joins and leaves a conference 120 times against this one server (what the conference example
# does at each run), past the conferences the server keeps per user, and each creation succeeds;
# then she joins one she left again by its id and password and disbands it as its creator.
confcycle() {
  local program=$1 dir="$WORK/confcycle"
  mkdir -p "$dir/config" "$dir/data" "$dir/work"
  XDG_CONFIG_HOME="$dir/config" XDG_DATA_HOME="$dir/data" \
    "$program" "org#confcycle" 127.0.0.1 "$CHAT_PORT" "http://127.0.0.1:$HTTP_PORT" cycle-pw "$dir/work" 120 ||
    { echo "the conference cycles failed" >&2; return 1; }
}

# Both ways run the same scenarios, each under application keys of its own (NAME, NAMEban, ...).
bothWays() {
  local way=$1 dir=$2
  pair "$dir/consumer" "$WORK/$way" "org#$way"
  groupban "$dir/groupban" "$way"
  callcut "$dir/callcut" "$way"
  autologin "$dir/autologin" "$way"
  lockedstore "$dir/lockedstore" "$way"
  rtccall "$dir/rtccall" "$way"
  groupinvite "$dir/groupinvite" "$way"
  deleteddownload "$dir/deleteddownload" "$way"
  groupcase "$dir/groupcase" "$way"
  loginorder "$dir/loginorder" "$way"
  loginburst "$dir/loginburst" "$way"
}

for part in $PARTS; do
  case "$part" in
    cmake)
      echo "== through the CMake package"
      cmake -S "$SOURCE_DIR/tests/install/consumer" -B "$WORK/cmake-build" -G Ninja \
        -DCMAKE_PREFIX_PATH="$PREFIX" > "$WORK/configure.log" || { cat "$WORK/configure.log"; exit 1; }
      cmake --build "$WORK/cmake-build" > "$WORK/build.log" || { cat "$WORK/build.log"; exit 1; }
      mkdir -p "$WORK/cmake-bin"
      for program in consumer groupban callcut autologin lockedstore rtccall groupinvite deleteddownload groupcase \
        loginorder loginburst; do
        ln -s "$WORK/cmake-build/$program" "$WORK/cmake-bin/$program"
      done
      bothWays cmake "$WORK/cmake-bin"
      ;;
    pkgconfig)
      echo "== through pkg-config"
      mkdir -p "$WORK/pc-bin"
      for program in main groupban callcut autologin lockedstore rtccall groupinvite deleteddownload groupcase \
        loginorder loginburst; do
        pcBuild "$program"
        ln -s "$WORK/pc-$program" "$WORK/pc-bin/$([ "$program" = main ] && echo consumer || echo "$program")"
      done
      bothWays pkgconfig "$WORK/pc-bin"
      ;;
    single)
      echo "== scenarios built one way"
      for program in awayinvite calleegone awaytablet walburst confcycle; do pcBuild "$program"; done
      awayinvite "$WORK/pc-awayinvite"
      calleegone "$WORK/pc-calleegone"
      awaytablet
      walburst "$WORK/pc-walburst"
      walburstLeftLog "$WORK/pc-walburst"
      confcycle "$WORK/pc-confcycle"
      ;;
    *) echo "no part $part (cmake, pkgconfig or single)" >&2; exit 2 ;;
  esac
done
echo "every part ran: $PARTS"
