#!/bin/sh
# A stand-in import process speaking the import exchange: one request per line; the named source
# file says what to do, one command per line:
#   sleep <seconds>   progress <value>   error <text>   noise <text>   crash
#   gate <path>       (waits until the file exists)
while IFS= read -r request; do
  file=$(printf '%s' "$request" | sed -n 's/.*"SourceFile":"\([^"]*\)".*/\1/p')
  echo "$$" >> "$file.pids"
  failed=""
  while read -r cmd arg; do
    case "$cmd" in
      sleep) sleep "$arg" ;;
      gate) while [ ! -e "$arg" ]; do sleep 0.05; done ;;
      progress) printf '{"Completed":false,"Error":"","Progress":%s,"Duration":0,"Message":""}\n' "$arg" ;;
      noise) echo "$arg" ;;
      crash) kill -9 $$ ;;
      error) printf '{"Completed":true,"Error":"%s","Progress":0,"Duration":5,"Message":""}\n' "$arg"; failed=1 ;;
    esac
  done < "$file"
  [ -n "$failed" ] || printf '{"Completed":true,"Error":"","Progress":1,"Duration":5,"Message":""}\n'
done
