#!/bin/sh
# Runs the native server for a Windows test under Wine, which can start a
# Linux program but neither wait for it nor end it: the server's own
# variables unset, no lookups beyond loopback, for at most $4 seconds; its
# output in <data>/server.log and, once it has ended, its exit code in
# <data>/server.rc (written whole, last).
server=$1 data=$2 port=$3 limit=$4
unset EXECUTOR_PORT EXECUTOR_BIND EXECUTOR_DATA EXECUTOR_TLS
export EXECUTOR_METADATA_URL="" EXECUTOR_IP_ECHO_URL=""
export EXECUTOR_RELEASE_URL="http://127.0.0.1:9/executor/stable/manifest.json"
timeout -k 5 "$limit" "$server" --data "$data" --port "$port" >"$data/server.log" 2>&1
echo $? >"$data/server.rc.part"
mv "$data/server.rc.part" "$data/server.rc"
