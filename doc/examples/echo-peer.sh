#!/bin/sh
# An echo peer for a network client's test: serwer-echo on 127.0.0.1 in the background, a wait
# for its log's row that says it listens, one client, then SIGTERM. The log rows are in
# serwer-echo.log. Needs serwer-echo and, for the example's client, ncat (Debian: ncat).
set -u
port=${1:-7777}
log=serwer-echo.log
fail() {
    echo "echo-peer.sh: $*" >&2
    exit 1
}
command -v serwer-echo >/dev/null 2>&1 || fail "serwer-echo is not on PATH"
command -v ncat >/dev/null 2>&1 || fail "ncat, the example's client, is not on PATH (apt install ncat)"

# However the script ends, the server it started does not outlive it.
server=
stop_server() {
    if [ -n "$server" ] && kill -0 "$server" 2>/dev/null; then
        kill -TERM "$server" 2>/dev/null
        wait "$server" 2>/dev/null
    fi
}
trap stop_server EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# The log is there before the server starts, so that the wait below never looks for it before the
# background job has opened it (a busy machine may start the job late).
: >"$log" || fail "cannot write $log in $(pwd)"
# setsid: no terminal of its own, so it stays off the terminal this script runs in.
setsid serwer-echo --port "$port" --listen 127.0.0.1 >"$log" 2>&1 </dev/null &
server=$!
# The server listens once its log says that it waits for a connection; a failed pass shows the
# failed call's row with its error number (10048: the port is in use) and ends the server.
tries=0
until LC_ALL=C grep -qF 'Rozpoczęto oczekiwanie na połączenie' "$log"; do
    if ! kill -0 "$server" 2>/dev/null; then
        status=0
        wait "$server" || status=$?
        server=
        # Why: the failed call's row, or, for a value it refuses (a port that is no number),
        # the server's own line on standard error, which is in the log too.
        reason=$(LC_ALL=C grep -F 'nr [' "$log" | sed 's/^ *//')
        [ -n "$reason" ] || reason=$(LC_ALL=C grep '^serwer-echo: ' "$log")
        fail "serwer-echo could not listen on 127.0.0.1:$port (it ended with $status): $reason"
    fi
    tries=$((tries + 1))
    [ "$tries" -le 100 ] || fail "serwer-echo did not listen on 127.0.0.1:$port within 10 s"
    sleep 0.1
done

reply=$(printf 'hello' | ncat 127.0.0.1 "$port")   # the client under test goes here
kill -TERM "$server"
status=0
# 143: ended by SIGTERM, as asked. dash (Debian's sh) would report that end on standard error
# ("Terminated") when its wait is the one that finds it: the end is the one asked for, not news.
wait "$server" 2>/dev/null || status=$?
server=
echo "reply: $reply, serwer-echo ended with $status"
[ "$reply" = hello ] && [ "$status" -eq 143 ]
