#!/usr/bin/env bash
# Starts the local server on free loopback ports and runs an example of the public interface
# against it (its test: client_api, call_api, conference_api); further arguments go to the server.
# The example runs in an empty folder, which it must leave empty, and must write nothing to stderr.
#
#   run_with_localserver.sh LOCALSERVER EXAMPLE [SERVER-ARGUMENT]...
set -euo pipefail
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
SERVER=$1
EXAMPLE=$2
shift 2
: > "$WORK/ports"
"$SERVER" --encrypt --port-file "$WORK/ports" "$@" > "$WORK/server.log" 2>&1 &
SERVER_PID=$!
for _ in $(seq 1 200); do
  grep -q '^chat=' "$WORK/ports" && break
  kill -0 "$SERVER_PID" 2>/dev/null || { echo "the local server did not start" >&2; exit 1; }
  sleep 0.05
done
HTTP_PORT=$(sed -n 's/^http=//p' "$WORK/ports")
CHAT_PORT=$(sed -n 's/^chat=//p' "$WORK/ports")
# The example runs in an empty folder of its own: afterwards it must still be empty (the library
# writes only into its own folders), and with console logging off nothing may reach stderr.
mkdir "$WORK/cwd"
status=0
(cd "$WORK/cwd" && "$EXAMPLE" --host 127.0.0.1 --http-port "$HTTP_PORT" --chat-port "$CHAT_PORT") \
  2> "$WORK/stderr" || status=$?
cat "$WORK/stderr" >&2
if [ "$status" -ne 0 ]; then exit "$status"; fi
left=$(ls -A "$WORK/cwd")
if [ -n "$left" ]; then
  echo "the example left files in its current folder: $left" >&2
  exit 1
fi
if [ -s "$WORK/stderr" ]; then
  echo "the example wrote to stderr with console logging off" >&2
  exit 1
fi
