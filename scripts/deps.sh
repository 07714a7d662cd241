#!/bin/sh
# Installs from Debian's archive what building ("build") or testing ("test")
# kovrel needs and the machine lacks.
set -eu
want="cmake g++ make"
if [ "${1:-build}" = test ]; then
  want="$want libgtest-dev mandoc"
fi
missing=""
for pkg in $want; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "ok installed" || missing="$missing $pkg"
done
if [ -n "$missing" ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends $missing
fi
