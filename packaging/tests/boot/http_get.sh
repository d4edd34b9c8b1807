#!/bin/bash
# Prints the body of a plain-HTTP GET, for containers without curl.
#
#   http_get.sh HOST:PORT PATH
set -eu
exec 3<>"/dev/tcp/${1%:*}/${1##*:}"
printf 'GET %s HTTP/1.0\r\nHost: %s\r\n\r\n' "$2" "$1" >&3
sed '1,/^\r$/d' <&3
