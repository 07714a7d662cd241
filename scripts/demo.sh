#!/bin/sh
# Builds kovrel and shows its main job: a command detached and supervised,
# its output relayed line by line to a file, pidfiles that refuse a second
# copy, and a stop by SIGTERM that removes them.
set -eu
cd "$(dirname "$0")/.."
"$(pwd)/scripts/deps.sh" build
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOVREL_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc 2>/dev/null || echo 2)" >/dev/null
kovrel=$(pwd)/build/kovrel
demo=$(mktemp -d /tmp/kovrel-demo.XXXXXX)
cd "$demo"

echo "== starting: kovrel -P super.pid -p child.pid -o out.log -R 1 -t ticker sh -c '...'"
"$kovrel" -P super.pid -p child.pid -o out.log -R 1 -t ticker \
  sh -c 'for i in 1 2 3; do echo "tick $i from $$"; sleep 0.3; done'
echo "supervisor pid $(cat super.pid), command pid $(cat child.pid)"
ps -o pid,sid,args -p "$(cat super.pid)"

echo "== a second copy is refused:"
"$kovrel" -P super.pid -p child.pid -o out.log sh -c 'echo never' || echo "(exit status $?)"

sleep 2.5
echo "== out.log after a restart:"
cat out.log

echo "== stopping the supervisor with SIGTERM"
kill -TERM "$(cat super.pid)"
for _ in 1 2 3 4 5 6 7 8 9 10; do [ -e super.pid ] || break; sleep 0.1; done
ls "$demo"
rm -rf "$demo"
